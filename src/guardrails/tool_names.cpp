/*
 * Reduces the raw name a model gives a tool call to one plain name, cleaning it before the alias
 * lookup so that a wrapped or marked alias still matches.
 */
#include "guardrails/tool_names.h"

#include <array>

#include "core/text.h"

namespace qm::guardrails {
namespace {

// Quotes and brackets trimmed from both ends of a name.
constexpr std::array<std::string_view, 20> kWrapChars = {
    "\"", "'", "(", ")", ",",      ":",      ";",      "<",      ">",      "[",
    "]",  "`", "{", "}", "\u2018", "\u2019", "\u201C", "\u201D", "\u300C", "\u300D",
};

// Length in bytes, not characters, as a curly quote takes three; 0 means no mark.
std::size_t wrap_prefix(std::string_view s) {
  for (std::string_view c : kWrapChars) {
    if (s.starts_with(c)) return c.size();
  }
  return 0;
}

std::size_t wrap_suffix(std::string_view s) {
  for (std::string_view c : kWrapChars) {
    if (s.ends_with(c)) return c.size();
  }
  return 0;
}

}  // namespace

std::string normalize_tool_name(std::string_view name) {
  std::string_view s = text::trim(name);
  if (const auto lf = s.find('\n'); lf != std::string_view::npos) s = s.substr(0, lf);
  // Cut before the peeling, so that a quote left in front of the marker becomes the last
  // character: "reminder"[TOOL_CALLS]x ends as reminder.
  if (const auto marker = s.find("[TOOL_CALLS]"); marker != std::string_view::npos) s = s.substr(0, marker);
  // One mark a pass, the front first, until neither end has one; a name of marks only ends empty.
  while (!s.empty()) {
    if (const auto n = wrap_prefix(s)) {
      s.remove_prefix(n);
    } else if (const auto m = wrap_suffix(s)) {
      s.remove_suffix(m);
    } else {
      break;
    }
  }
  return std::string(s);
}

std::optional<std::string_view> map_tool_name_alias(std::string_view name) {
  // Peeling can bare inner spaces, as in "reminder ", so trim again.
  const std::string_view s = text::trim(name);
  if (s == "reminder" || s == "set_reminder" || s == "create_reminder" || s == "reminders.create") {
    return std::string_view("reminders");
  }
  return std::nullopt;
}

std::string effective_tool_name(std::string_view name) {
  std::string normalized = normalize_tool_name(name);
  if (const auto alias = map_tool_name_alias(normalized)) return std::string(*alias);
  return normalized;
}

}  // namespace qm::guardrails
