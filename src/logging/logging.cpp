/*
 * Sends log lines from this program, GLib and the vault through one shared spdlog sink, with a
 * level per target. The first install() picks a filter from the environment or a fallback, swaps
 * the real output into the sink and re-levels the loggers that already exist; later calls change
 * nothing. Loggers are created on first use and cached in State under its mutex, so logging before
 * installation also works, with default settings. log() drops disabled levels early, then escapes
 * the message and fields into a single line.
 */
#include "logging/logging.h"

#include <glib.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/text.h"
#include "core/utf8.h"
#include "logging/loggable.h"
#include "vault/vault.h"

namespace qm::logging {
namespace {

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// Accepts names in either case and the digits 0 (off) to 5 (trace), so "WARN" and "2" mean the
// same.
std::optional<Level> parse_level(std::string_view s) {
  std::string v(s);
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const std::pair<const char*, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn},
      {"error", Level::Error}, {"off", Level::Off},     {"5", Level::Trace},   {"4", Level::Debug},
      {"3", Level::Info},      {"2", Level::Warn},      {"1", Level::Error},   {"0", Level::Off}};
  for (const auto& [name, level] : kNames) {
    if (v == name) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

template <class F>
void for_each_item(std::string_view text, F&& f) {
  std::size_t i = 0;
  // `<=` lets the loop run once more after a trailing comma, so "a," yields "a" and an empty item,
  // and empty text yields one empty item. Callers have to skip the empty ones.
  while (i <= text.size()) {
    std::size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    f(text::trim(text.substr(i, j - i)));
    i = j + 1;
  }
}

struct State {
  std::mutex mu;
  bool installed = false;
  Filter filter = Filter::parse("info,quillmote_bot=debug");
  // Loggers keep a pointer to this distributing sink, so install() can replace the sinks beneath
  // it and loggers handed out earlier follow along.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  State() {
    sink->add_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
    // Set after add_sink, since the distributing sink passes the formatter to the sinks it holds
    // at that moment.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                      spdlog::pattern_time_type::utc));
  }
};

State& state() {
  static State* s = new State();  // lives to the very end; loggers may run in static destructors
  return *s;
}

// The caller must hold s.mu. The level is worked out once, when the logger is created, so a change
// of filter has to revisit every cached logger, as install() does.
std::shared_ptr<spdlog::logger> logger_locked(State& s, std::string_view target) {
  auto it = s.loggers.find(std::string(target));
  if (it != s.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  l->set_level(to_spdlog(s.filter.level_for(target)));
  s.loggers.emplace(std::string(target), l);
  return l;
}

// These limits count input bytes; escaping can make the output longer, as one control byte becomes
// six characters.
constexpr std::size_t kMaxFieldBytes = 1024;
constexpr std::size_t kMaxMessageBytes = 8192;

// Appends `text` escaped for a log line, cut after `max_bytes` of input.
// `quoted`: inside a quoted field value, where quotes and backslashes are escaped too.
void append_escaped(std::string& out, std::string_view text, std::size_t max_bytes, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t n = text::utf8_sequence(text, i, cp);
    // Checked before anything is written, so a character is kept whole or left out: with a limit
    // of 4, "abc€" (6 bytes) stops at 3 and becomes "abc... (6 bytes)". An invalid byte counts as
    // one.
    if (i + std::max<std::size_t>(n, 1) > max_bytes) break;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const char c = text[i];
    if (n == 1 && (cp < 0x20 || cp == 0x7F)) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 0xF];
      }
    } else if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
}

// Printable ASCII only and short enough: written as it is.
bool plain(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// True for values that would blur the name=value layout when bare; an empty one is written as ""
// so that it stays visible.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) return true;
  }
  return false;
}

void append_field(std::string& line, const Field& f) {
  line += ' ';
  line.append(f.name);
  line += '=';
  // Both checks are needed: plain() lets spaces and quotes through, while needs_quotes() ignores
  // length and non-ASCII bytes. "a b" fails the first, "é" the second, and both end up quoted.
  if (!needs_quotes(f.value) && plain(f.value, kMaxFieldBytes)) {
    line.append(f.value);
    return;
  }
  line += '"';
  append_escaped(line, f.value, kMaxFieldBytes, true);
  line += '"';
}

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key = fields[i].key;
    if ((key != "MESSAGE" && key != "GLIB_DOMAIN") || fields[i].value == nullptr) continue;
    const char* v = static_cast<const char*>(fields[i].value);
    // GLib marks a NUL-terminated value with a negative length; otherwise the length is exact and
    // the value need not end in NUL.
    std::string value = fields[i].length < 0 ? std::string(v) : std::string(v, static_cast<std::size_t>(fields[i].length));
    if (key == "MESSAGE") message = std::move(value);
    if (key == "GLIB_DOMAIN") domain = std::move(value);
  }
  Level l = Level::Info;
  // `level` is a set of flags, so the bits are tested from the most severe down. GLib's message
  // and info levels stay at Info.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    l = Level::Error;
  } else if (level & G_LOG_LEVEL_WARNING) {
    l = Level::Warn;
  } else if (level & G_LOG_LEVEL_DEBUG) {
    l = Level::Debug;
  }
  log(l, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Strict: one unreadable item makes the whole filter not ok(), though directives read before it
// remain in the result. Text with no items at all is not ok() either. A bare level is stored with
// an empty target, which level_for() reads as the default.
Filter Filter::parse(std::string_view text) {
  Filter f;
  bool bad = false, any = false;
  for_each_item(text, [&](std::string_view item) {
    // for_each_item cannot be stopped early, so the items after a bad one are passed over here.
    if (item.empty() || bad) return;
    any = true;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level: taking a misspelt one for a target would
      // silence every other target.
      if (auto level = parse_level(item)) {
        f.directives_.push_back({"", *level});
      } else {
        bad = true;
      }
      return;
    }
    const auto target = text::trim(item.substr(0, eq));
    const auto level = parse_level(text::trim(item.substr(eq + 1)));
    if (!valid_target(target) || !level) {
      bad = true;
      return;
    }
    f.directives_.push_back({std::string(target), *level});
  });
  f.ok_ = any && !bad;
  return f;
}

// Lenient, unlike parse(): items without a readable level are skipped, and one good item is enough
// for ok(). Targets from this syntax must match in full, which exact_ records for level_for().
Filter Filter::parse_spdlog(std::string_view text) {
  Filter f;
  f.exact_ = true;
  for_each_item(text, [&](std::string_view item) {
    if (item.empty()) return;
    const auto eq = item.find('=');
    const auto name = eq == std::string_view::npos ? std::string_view{} : text::trim(item.substr(0, eq));
    const auto level = parse_level(eq == std::string_view::npos ? item : text::trim(item.substr(eq + 1)));
    if (!level) return;
    f.directives_.push_back({std::string(name), *level});
  });
  f.ok_ = !f.directives_.empty();
  return f;
}

// The longest matching target wins whatever the order, and among equals the later one. With
// "info,quillmote_bot=debug", the target "quillmote_bot::logging" gets Debug and "glib" gets Info.
Level Filter::level_for(std::string_view target) const {
  std::optional<Level> fallback;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      fallback = d.level;
      continue;
    }
    // The prefix is compared as plain text, without regard to "::" boundaries: "quillmote_bot"
    // also matches "quillmote_bot2".
    const bool match = exact_ ? target == d.target : target.substr(0, d.target.size()) == d.target;
    if (match && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  if (best) return best->level;
  // Without a bare level, unmatched targets are silent in the prefix syntax but stay at Info in
  // the spdlog one.
  return fallback.value_or(exact_ ? Level::Info : Level::Off);
}

// Ignores targets: the result is a bound over all directives, and Off when there are none. Using
// min relies on Level's values rising from Trace to Off.
Level Filter::most_verbose() const {
  Level out = Level::Off;
  for (const auto& d : directives_) out = std::min(out, d.level);
  return out;
}

namespace {

struct Choice {
  Filter filter;
  std::string used;                     // where it came from, for the warning below
  std::optional<std::string> rejected;  // a QUILLMOTE_LOG that is no filter
};

// QUILLMOTE_LOG, else SPDLOG_LEVEL, else `fallback`.
Choice filter_from_env_or(std::string_view fallback) {
  std::optional<std::string> rejected;
  // A blank value counts as unset and is not reported. One that fails to parse is remembered for
  // install() to warn about, and the search moves on to the next source.
  if (const char* raw = std::getenv("QUILLMOTE_LOG"); raw && !text::trim(raw).empty()) {
    if (text::is_valid_utf8(raw)) {
      Filter f = Filter::parse(raw);
      if (f.ok()) return {std::move(f), "QUILLMOTE_LOG", std::nullopt};
    }
    rejected = raw;
  }
  if (const char* raw = std::getenv("SPDLOG_LEVEL"); raw && text::is_valid_utf8(raw)) {
    Filter f = Filter::parse_spdlog(raw);
    if (f.ok()) return {std::move(f), "SPDLOG_LEVEL=" + std::string(raw), std::move(rejected)};
  }
  // The fallback is returned without a check of ok(), so callers must pass a well-formed one.
  return {Filter::parse(fallback), std::string(fallback), std::move(rejected)};
}

void install(Choice choice, bool to_stderr) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    // A repeated call leaves here, before the hooks and the warning below, so its choice is
    // dropped entirely.
    if (s.installed) return;
    s.installed = true;
    s.filter = std::move(choice.filter);
    const char* no_color = std::getenv("NO_COLOR");
    const bool plain = no_color != nullptr && *no_color != '\0';
    // Colour only on a terminal: files and pipes get plain lines.
    const auto mode = plain ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    std::shared_ptr<spdlog::sinks::sink> out;
    if (to_stderr) {
      out = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    } else {
      out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    }
    // set_sinks does not carry the formatter over to the new sink, so it has to be set again
    // afterwards.
    s.sink->set_sinks({out});
    s.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                      spdlog::pattern_time_type::utc));
    // Loggers made before installation got their level from the default filter.
    for (auto& [target, l] : s.loggers) l->set_level(to_spdlog(s.filter.level_for(target)));
    // Code that logs through spdlog's own default logger lands here too.
    spdlog::set_default_logger(logger_locked(s, "quillmote_bot"));
  }
  // GLib's records (libsecret, GIO) and the vault's notices go through the same output.
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
  vault::set_notice_sink([](std::string_view message, const std::vector<vault::NoticeField>& fields) {
    std::vector<Field> out;
    for (const auto& f : fields) out.push_back({f.name, f.value});
    log(Level::Warn, kVaultTarget, message, out);
  });
  // Has to stay outside the locked block: warn() leads to logger(), which takes the same
  // non-recursive mutex. Only choice.filter was moved from, so the other members are still usable.
  if (choice.rejected) {
    warn("quillmote_bot::logging", "QUILLMOTE_LOG is not a filter (level or target=level items, comma-separated); ignored",
         {{"QUILLMOTE_LOG", *choice.rejected}, {"filter", choice.used}});
  }
}

}  // namespace

namespace {
// For a module named "worker" the fallback is "info,quillmote_bot=debug,worker=debug". The name
// has to satisfy valid_target(), or the last item is refused.
Choice choose(std::string_view module_name) {
  return filter_from_env_or("info,quillmote_bot=debug," + std::string(module_name) + "=debug");
}
}  // namespace

// Reports the filter that init_tracing() would choose, without installing it; a rejected
// QUILLMOTE_LOG goes unmentioned here.
Filter choose_filter(std::string_view module_name) { return choose(module_name).filter; }

void init_tracing(std::string_view module_name) { install(choose(module_name), false); }

// Takes a complete filter text rather than a module name, and sends the lines to stderr, leaving
// stdout to the program's own output.
void init_tracing_to_stderr(std::string_view default_filter) {
  install(filter_from_env_or(default_filter), true);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return logger_locked(s, target);
}

bool enabled(Level level, std::string_view target) {
  // Off is ruled out first because spdlog ranks it above every level, so should_log() would accept
  // it. Asking about a new target also creates and caches its logger.
  return level != Level::Off && logger(target)->should_log(to_spdlog(level));
}

std::string loggable(std::string_view text, std::size_t max_bytes) {
  if (plain(text, max_bytes)) return std::string(text);
  std::string out;
  // Unquoted form: quotes and backslashes stay as they are, since the result becomes part of a
  // message.
  append_escaped(out, text, max_bytes, false);
  return out;
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (level == Level::Off) return;
  auto l = logger(target);
  const auto lvl = to_spdlog(level);
  // Tested before any text is built, so a disabled call costs little more than the logger lookup.
  if (!l->should_log(lvl)) return;
  std::string line;
  if (plain(message, kMaxMessageBytes)) {
    line.assign(message);
  } else {
    append_escaped(line, message, kMaxMessageBytes, false);
  }
  for (const auto& f : fields) append_field(line, f);
  // Passed as a string view, the line is taken literally and not as a format string, so braces in
  // a message or a value are printed unchanged.
  l->log(lvl, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace qm::logging
