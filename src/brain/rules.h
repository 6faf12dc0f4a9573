// The rule engine the keyword plugins share: full Unicode lower-casing, keyword
// rules over the lowered text (plain substring tests, first match wins), and
// the one-cell plugin that a table of rules and records turns into.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/plugin.h"

namespace qm::brain {

// Full Unicode lower-casing (ICU, root locale: final sigma, dotted I);
// invalid UTF-8 sequences become U+FFFD.
std::string lower(std::string_view text);

// A keyword rule: every group must find one of its keywords in the text, a
// keyword being a plain substring (no word boundaries). An any-of rule is one
// group; an all-of rule is one group per keyword.
struct Rule {
  std::vector<std::vector<std::string_view>> groups;
  bool matches(std::string_view lowered) const;
};

Rule any_of(std::initializer_list<std::string_view> keywords);
Rule all_of(std::initializer_list<std::string_view> keywords);
bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> keywords);

// Index of the first matching rule, or none.
std::optional<std::size_t> first_match(const std::vector<Rule>& rules, std::string_view lowered);

// A 32-bit float as the JSON number of its shortest decimal form, so stored
// records read 0.7 rather than 0.699999988.
nlohmann::json f32(float value);

// Words split at Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);
// The text without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

// The event's text with its lowered form computed once, on first use.
class Message {
 public:
  explicit Message(const BrainEvent& event, const BrainContext& context) : event_(event), context_(context) {}
  std::string_view raw() const { return event_.text; }
  const std::string& lowered() const;
  const BrainEvent& event() const { return event_; }
  // The context's user id; the empty text stands for none.
  const std::string& user_key() const { return context_.user_id; }

 private:
  const BrainEvent& event_;
  const BrainContext& context_;
  mutable std::optional<std::string> lowered_;
};

// Which events a plugin acts on; the rest are ignored.
enum EventMask : std::uint8_t {
  kOnStart = 1u << static_cast<unsigned>(BrainEvent::Kind::Start),
  kOnTick = 1u << static_cast<unsigned>(BrainEvent::Kind::Tick),
  kOnUser = 1u << static_cast<unsigned>(BrainEvent::Kind::UserMessage),
  kOnReply = 1u << static_cast<unsigned>(BrainEvent::Kind::AssistantResponse),
};
inline bool acts_on(std::uint8_t mask, BrainEvent::Kind kind) {
  return (mask & (1u << static_cast<unsigned>(kind))) != 0;
}

// What one event does to a one-cell plugin's record.
struct Update {
  enum class Mode : std::uint8_t { Keep, Replace, Clear };
  Mode mode = Mode::Keep;
  nlohmann::json record;
  static Update keep() { return {}; }
  static Update replace(nlohmann::json record) { return {Mode::Replace, std::move(record)}; }
  static Update clear() { return {Mode::Clear, nullptr}; }
};

// Rows tested in order, the first matching one's record stored; on a miss
// the `miss` update applies (a default record, keep, or clear).
struct RuleTable {
  struct Row {
    Rule rule;
    nlohmann::json record;
  };
  std::vector<Row> rows;
  Update miss;
  Update decide(std::string_view lowered) const;
};

// A plugin with one state cell, decided from the message alone.
struct CellDefinition {
  std::string_view name;
  std::string_view description;
  std::uint8_t events = kOnUser;
  std::string_view cell;  // the cell's name in state()
  std::function<Update(const Message&)> decide;
};

class CellPlugin final : public BrainPlugin {
 public:
  explicit CellPlugin(std::shared_ptr<const CellDefinition> def) : def_(std::move(def)) {}
  std::string_view name() const override { return def_->name; }
  std::string_view description() const override { return def_->description; }
  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override;
  nlohmann::json state() const override;

 private:
  std::shared_ptr<const CellDefinition> def_;
  mutable std::mutex mutex_;
  nlohmann::json record_;  // null while the cell is empty
};

// A definition whose decision is a rule table over the lowered text.
CellDefinition table_cell(std::string_view name, std::string_view description, std::uint8_t events,
                          std::string_view cell, RuleTable table);

// The plugin families register their factories here by plugin name.
using FactoryMap = std::vector<std::pair<std::string_view, BrainPluginFactory>>;
// A factory that ignores its configuration and builds a plugin from the definition.
void add_cell_plugin(FactoryMap& out, CellDefinition def);
// A factory that ignores its configuration and builds a fresh T.
template <class T>
void add_plugin(FactoryMap& out, std::string_view name) {
  out.emplace_back(name, [](const nlohmann::json&) -> BrainPluginPtr { return std::make_shared<T>(); });
}

}  // namespace qm::brain
