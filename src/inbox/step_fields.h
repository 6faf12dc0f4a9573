// Readers of one loosely written plan step: its title (the step text), status,
// priority, owner, T-shirt size, story points and likely time estimate, and
// the plan-step reference a to-do item's notes may carry. Pure functions: a
// reader that finds nothing gives no value and the caller picks the default.
#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::inbox {

// A JSON string step trimmed, else the first non-blank string of "title",
// "description", "name", "text", "step" (trimmed).
std::optional<std::string> parse_plan_step_title(const nlohmann::json& step);

// A status word ("ack" -> "acknowledged", "completed" -> "done", ...), or
// `fallback` for anything else.
std::string parse_plan_status(const std::optional<std::string>& raw, const std::string& fallback);
// "low", "high", "urgent" (also "critical"), else "normal".
std::string parse_plan_priority(const std::optional<std::string>& raw);
// The first "priority: <word>" label in the text.
std::optional<std::string> parse_plan_priority_from_text(std::string_view text);
// The first "owner: human|agent" label in the text, lower-cased.
std::optional<std::string> parse_plan_owner_from_text(std::string_view text);

// XS..XXL from a size field, else from a "T-shirt size:" label.
std::optional<std::string> parse_plan_step_t_shirt_size(const nlohmann::json& step, std::string_view text);
// A positive integer field, else a positive "Story points:" label.
std::optional<std::int32_t> parse_plan_step_story_points(const nlohmann::json& step, std::string_view text);
// "Time estimate: N weeks|days|hours|minutes", tried unit by unit in that
// order; a count of 0 counts as 1; a product beyond 32 bits saturates.
std::optional<std::int32_t> parse_time_estimate_minutes_from_text(std::string_view text);

// The "PlanStepRef: plan_step:<plan>:<step>" label, lower-cased.
std::optional<std::string> extract_plan_step_ref_from_details(const std::optional<std::string>& details);

// ASCII digits only (other scripts' digits fail), after an optional "+"
// when `plus` allows it, within the range of T.
template <class T>
std::optional<T> ascii_number(std::string_view digits, bool plus = false) {
  if (plus && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}
inline std::optional<std::int32_t> ascii_int32(std::string_view digits) { return ascii_number<std::int32_t>(digits); }
// The string field `key` of an object step, or null.
const nlohmann::json* string_field(const nlohmann::json& step, std::string_view key);

}  // namespace qm::inbox
