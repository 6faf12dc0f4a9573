#include "config_tool/document_check.h"

#include <array>
#include <filesystem>
#include <optional>
#include <utility>

#include "config_tool/secrets.h"
#include "core/text.h"
#include "vault/private_file.h"

namespace qm::config_tool {
namespace {

using Json = nlohmann::json;

// Older top-level keys, read as the current ones.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAliases = {{
    {"heartbeat_file", "heartbeat_source"},
    {"prompt_file", "prompt_source"},
    {"llm_budgeting", "llm"},
}};

constexpr std::array<std::string_view, 4> kSourceKeys = {"prompt_source", "prompt_file", "heartbeat_source",
                                                          "heartbeat_file"};

std::string current_key(const std::string& key) {
  for (const auto& [old, now] : kAliases) {
    if (key == old) return std::string(now);
  }
  return key;
}

std::optional<std::string> reading_error(const OJson& document) {
  auto read = config::Config::from_json(Json(document));
  if (read.ok()) return std::nullopt;
  return read.error().display();
}

// The document cut down to the one member at `path` (objects on the way).
OJson only(const std::vector<std::string>& path, const OJson& value) {
  OJson out = value;
  for (auto it = path.rbegin(); it != path.rend(); ++it) out = OJson{{*it, std::move(out)}};
  return out;
}

// A key the reader skipped: what it wrote back lacks it. The free sections
// keep whatever they hold.
std::optional<std::string> dropped_key(const OJson& given, const OJson& written, std::vector<std::string>& path) {
  if (!given.is_object() || !written.is_object()) return std::nullopt;
  for (const auto& [key, value] : given.items()) {
    const std::string name = path.empty() ? current_key(key) : key;
    if (path.empty() && (name == "tools" || name == "brains")) continue;
    const auto it = written.find(name);
    path.push_back(key);
    if (it == written.end()) return join_path(path);
    if (auto deeper = dropped_key(value, *it, path)) return deeper;
    path.pop_back();
  }
  return std::nullopt;
}

// A source given as a text that is no http(s) address is read from that file.
std::optional<Refusal> unreadable_source_file(const OJson& candidate) {
  if (!candidate.is_object()) return std::nullopt;
  for (std::string_view key : kSourceKeys) {
    const auto it = candidate.find(std::string(key));
    if (it == candidate.end() || !it->is_string()) continue;
    const std::string named(text::trim(it->get_ref<const std::string&>()));
    if (named.starts_with("http://") || named.starts_with("https://")) continue;
    if (!named.empty() && vault::read_text_file(named)) continue;
    return Refusal{std::string(key) + " names the file \"" + named +
                       "\", which cannot be read as text (the daemon would take an empty text)",
                   std::string(key)};
  }
  return std::nullopt;
}

// A store file the daemon could not open: the path is a directory, or
// something that is no directory stands where its directory would be made.
// Only absolute paths are judged: a relative one is the daemon's to resolve.
std::optional<Refusal> unusable_store_file(const config::Config& config) {
  namespace fs = std::filesystem;
  for (const auto& [setting, file] : config::database_file_settings(config)) {
    const fs::path path(file);
    if (!path.is_absolute()) continue;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      return Refusal{setting + " names \"" + file + "\", which is a directory, not a database file", setting};
    }
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      const fs::file_status st = fs::status(dir, ec);
      if (fs::exists(st)) {
        if (fs::is_directory(st)) break;
        return Refusal{setting + " names \"" + file + "\", whose directory cannot be made: \"" + dir.string() +
                           "\" is not a directory",
                       setting};
      }
      if (dir == dir.parent_path()) break;
    }
  }
  return std::nullopt;
}

// Leaves the caller gave that came out of normalisation changed.
void note_changes(const OJson& given, const OJson& normalised, std::vector<std::string>& path,
                  std::vector<std::string>& notes) {
  if (given.is_object() && normalised.is_object()) {
    for (const auto& [key, value] : given.items()) {
      const auto it = normalised.find(path.empty() ? current_key(key) : key);
      if (it == normalised.end()) continue;
      path.push_back(path.empty() ? current_key(key) : key);
      note_changes(value, *it, path, notes);
      path.pop_back();
    }
    return;
  }
  if (given.is_null() || given.is_structured() || normalised.is_structured() || given == normalised) return;
  const OJson shown_given = masked(only(path, given));
  const OJson shown_now = masked(only(path, normalised));
  const DocumentPath at{path};
  notes.push_back(at.text() + ": the daemon's rules changed " + find_value(shown_given, at)->dump() + " to " +
                  find_value(shown_now, at)->dump());
}

}  // namespace

std::string locate_reading_error(const OJson& document) {
  const auto failure = reading_error(document);
  if (!failure) return {};
  std::vector<std::string> path;
  const OJson* node = &document;
  auto named_in_failure = [&]() -> std::string {
    // "missing field `runtime`", "duplicate field `llm`": the message names it.
    const auto open = failure->find('`');
    const auto close = open == std::string::npos ? open : failure->find('`', open + 1);
    return close == std::string::npos ? std::string() : failure->substr(open + 1, close - open - 1);
  };
  while (node->is_object()) {
    if (!path.empty() && reading_error(only(path, OJson::object())) == failure) {
      // The record fails without any of its members: one is missing.
      const std::string missing = named_in_failure();
      if (!missing.empty()) path.push_back(missing);
      break;
    }
    const OJson* next = nullptr;
    for (const auto& [key, value] : node->items()) {
      path.push_back(key);
      if (reading_error(only(path, value)) == failure) {
        next = &value;
        break;
      }
      path.pop_back();
    }
    if (next == nullptr) break;
    node = next;
  }
  if (!path.empty()) return join_path(path);
  // Both keys of a duplicate read well alone.
  return named_in_failure();
}

std::variant<CheckedDocument, Refusal> check_document(const OJson& candidate) {
  if (auto field = find_masked_field(candidate)) {
    return Refusal{*field + " holds a mask shown in place of a secret (\"" + std::string(kMask) +
                       "\" or \"[secret #N]\"): write the secret itself there, or leave the field out",
                   *field};
  }
  if (auto refused = unreadable_source_file(candidate)) return *refused;
  auto read = config::Config::from_json(Json(candidate));
  if (!read.ok()) return Refusal{read.error().display(), locate_reading_error(candidate)};
  std::vector<std::string> path;
  if (auto key = dropped_key(candidate, read->serialize(), path)) {
    return Refusal{*key + " is not a configuration field: the daemon would drop it unread", *key};
  }
  config::Config normalised = config::Config::apply_security_defaults(std::move(read).value());
  if (auto valid = normalised.validate(); !valid.ok()) {
    const std::string& message = valid.error().message();
    return Refusal{valid.error().display(), message.substr(0, message.find(' '))};
  }
  if (auto refused = unusable_store_file(normalised)) return *refused;
  CheckedDocument checked{std::move(normalised), {}};
  path.clear();
  note_changes(candidate, checked.config.serialize(), path, checked.notes);
  return checked;
}

}  // namespace qm::config_tool
