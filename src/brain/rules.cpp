/*
 * Lowers a message's text, tests keyword rules on it and keeps the resulting record in a plugin's
 * single cell. An event first has to pass the plugin's event mask; it is then wrapped in a Message
 * and handed to the definition's decide function, whose Update is stored under a mutex. For table
 * cells that function is RuleTable::decide. The definition is constant and shared between plugins,
 * while each plugin owns its record.
 */
#include "brain/rules.h"

#include <charconv>
#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qm::brain {

std::string lower(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII text skips the round trip through UTF-16. On the other path the byte length may change,
  // so offsets into the lowered text need not fit the raw text.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the same result on every machine; under Turkish rules "I" would become a
  // dotless i and miss its keyword.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// An empty group can never match, while a rule with no groups matches every text. Keywords must be
// written in lower case, since only the text is lowered.
bool Rule::matches(std::string_view lowered) const {
  for (const auto& group : groups) {
    bool found = false;
    for (const auto keyword : group) {
      if (lowered.find(keyword) != std::string_view::npos) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The rule keeps views, so the keywords' characters must outlive it, as string literals do.
Rule any_of(std::initializer_list<std::string_view> keywords) { return Rule{{std::vector(keywords)}}; }

// Each keyword becomes a group of one. An empty list therefore gives a rule that matches
// everything, whereas an empty any_of matches nothing.
Rule all_of(std::initializer_list<std::string_view> keywords) {
  Rule rule;
  for (const auto keyword : keywords) rule.groups.push_back({keyword});
  return rule;
}

bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> keywords) {
  for (const auto keyword : keywords)
    if (lowered.find(keyword) != std::string_view::npos) return true;
  return false;
}

std::optional<std::size_t> first_match(const std::vector<Rule>& rules, std::string_view lowered) {
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i].matches(lowered)) return i;
  return std::nullopt;
}

nlohmann::json f32(float value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return static_cast<double>(value);
  // to_chars chose the shortest digits that read back as the same float, so 0.7f became "0.7" and
  // parses to the double 0.7. It writes no terminator, hence the string around the buffer.
  return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

namespace {

// The code point at `at` and its length; an invalid byte reads as itself, one byte long.
std::pair<UChar32, std::int32_t> code_point_at(std::string_view text, std::size_t at) {
  std::int32_t i = static_cast<std::int32_t>(at);
  const std::int32_t start = i;
  UChar32 c = 0;
  // U8_NEXT moves i past what it read and sets c to a negative value for ill-formed bytes. It
  // advances at least one byte, which keeps the loop in split_words moving.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  return {c, i - start};
}

}  // namespace

// The words are views into the text and live only as long as it does. start is npos between words:
// in " ab c" it becomes 1, "ab" is cut at index 3, start becomes 4, and "c" is added after the
// loop.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = code_point_at(text, i);
    // A negative code point marks ill-formed input and counts as part of a word.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<std::size_t>(len);
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Spans from the first word's first byte to the last word's end, so inner white space is kept.
// This works because the words all point into the same buffer.
std::string_view trim_space(std::string_view text) {
  const auto words = split_words(text);
  if (words.empty()) return {};
  const char* begin = words.front().data();
  const char* end = words.back().data() + words.back().size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

const std::string& Message::lowered() const {
  if (!lowered_) {
    // Every plugin of one dispatch lowers the same text: keep the last result per thread.
    thread_local std::string last_raw;
    thread_local std::string last_lowered;
    if (last_raw != event_.text) {
      // Lowering comes before last_raw is updated: if it throws, the cached pair still belongs
      // together.
      last_lowered = lower(event_.text);
      last_raw = event_.text;
    }
    // Copied into the message, so the returned reference stays valid when the thread's cache moves
    // on to another text.
    lowered_ = last_lowered;
  }
  return *lowered_;
}

Update RuleTable::decide(std::string_view lowered) const {
  for (const auto& row : rows)
    if (row.rule.matches(lowered)) return Update::replace(row.record);
  return miss;
}

// The decision runs outside the lock, which covers only the store; decide functions must therefore
// not rely on mutex_ for state of their own. Keep leaves early and the old record stands, while
// Clear stores null.
Result<void> CellPlugin::on_event(const BrainEvent& event, const BrainContext& context) {
  if (!acts_on(def_->events, event.kind)) return {};
  const Message message(event, context);
  Update update = def_->decide(message);
  if (update.mode == Update::Mode::Keep) return {};
  std::lock_guard lock(mutex_);
  record_ = update.mode == Update::Mode::Replace ? std::move(update.record) : nlohmann::json();
  return {};
}

nlohmann::json CellPlugin::state() const {
  std::lock_guard lock(mutex_);
  return nlohmann::json{{std::string(def_->cell), record_}};
}

CellDefinition table_cell(std::string_view name, std::string_view description, std::uint8_t events,
                          std::string_view cell, RuleTable table) {
  return CellDefinition{name, description, events, cell,
                        [table = std::move(table)](const Message& m) { return table.decide(m.lowered()); }};
}

void add_cell_plugin(FactoryMap& out, CellDefinition def) {
  // The map key is a view taken from this definition, and the factory's captured pointer keeps the
  // definition alive. Plugins from one factory share it but start with their own empty record.
  auto shared = std::make_shared<const CellDefinition>(std::move(def));
  out.emplace_back(shared->name, [shared](const nlohmann::json&) -> BrainPluginPtr {
    return std::make_shared<CellPlugin>(shared);
  });
}

}  // namespace qm::brain
