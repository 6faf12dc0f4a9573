// One table per store tool: every action word its dispatch accepts, grouped
// in rows whose first word is the canonical one, and what a row's calls do.
// The tool's canonical call, its metadata and its native dispatch all read
// this one table, so the word the authority gate judges and the word that
// runs cannot differ. A call's word is read in its normal form
// (text::normal_action: letter case, separators, camelCase and surrounding
// blanks do not count); the table's words are written in that form. A word
// no row lists is refused by the tool unrun. The tool modules accept
// canonical words only.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "interfaces/tool.h"

namespace qm::tools {

// What a row's calls do, as the gate sees it.
enum class Effect : std::uint8_t {
  Read,     // changes nothing
  Change,   // changes or removes the user's own records
  Erase,    // removes many records at once
  Guarded,  // a change the turn needs authority for: the table's action class
};

enum class NoAction : std::uint8_t {};

template <class A = NoAction>
struct ActionRow {
  std::array<std::string_view, 6> words;  // the canonical word, then its aliases
  Effect effect = Effect::Read;
  A action{};

  constexpr std::string_view canonical() const { return words[0]; }
};

// How a tool reads its action word and classifies its calls.
struct ActionReading {
  interfaces::ContentSource source = interfaces::ContentSource::General;
  std::string_view guarded_class;  // the action class of the Guarded rows
};

namespace action_table_detail {

// The call's action word as the tool reads it; none when it is not a string.
inline std::optional<std::string> action_word(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("action");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return text::normal_action(it->get_ref<const std::string&>());
}

// A word no row names reads as a call that changes nothing: the tool
// refuses it unrun.
inline interfaces::ToolMetadata metadata_for(const ActionReading& reading, std::optional<Effect> effect) {
  interfaces::ToolMetadata m;
  m.content_source = reading.source;
  switch (effect.value_or(Effect::Read)) {
    case Effect::Read:
      break;
    case Effect::Erase:
      m.bulk_operation = true;
      m.erases_in_bulk = true;
      [[fallthrough]];
    case Effect::Change:
      m.side_effect = interfaces::SideEffect::Local;
      break;
    case Effect::Guarded:
      m.action_classes = {std::string(reading.guarded_class)};
      m.side_effect = interfaces::SideEffect::Local;
      m.required_authority = interfaces::AuthorityRequirement::TrustedAuthority;
      break;
  }
  return m;
}

}  // namespace action_table_detail

template <class A, std::size_t N>
struct ActionTable {
  ActionReading reading;
  std::array<ActionRow<A>, N> rows;

  // The row listing `word` exactly, or null.
  constexpr const ActionRow<A>* find(std::string_view word) const {
    for (const auto& row : rows) {
      for (std::string_view w : row.words) {
        if (!w.empty() && w == word) return &row;
      }
    }
    return nullptr;
  }

  // The row the call's action selects, read as the tool reads it, or null.
  const ActionRow<A>* row_of_call(const nlohmann::json& args) const {
    const auto word = action_table_detail::action_word(args);
    return word ? find(*word) : nullptr;
  }

  // The call with its action word spelled canonically; a call whose word
  // names no row is returned as it came.
  nlohmann::json canonical_call(nlohmann::json args) const {
    if (const ActionRow<A>* row = row_of_call(args)) args["action"] = std::string(row->canonical());
    return args;
  }

  interfaces::ToolMetadata metadata(const nlohmann::json& args) const {
    const ActionRow<A>* row = row_of_call(args);
    interfaces::ToolMetadata m =
        action_table_detail::metadata_for(reading, row ? std::optional<Effect>(row->effect) : std::nullopt);
    m.deletes_record = row != nullptr && row->effect == Effect::Change && row->canonical() == "delete";
    return m;
  }
};

}  // namespace qm::tools
