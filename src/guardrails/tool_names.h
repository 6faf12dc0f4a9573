// The effective name of a model's tool call: the name cleaned of white space,
// trailing text, leaked markers and quotes, then the reminder aliases mapped.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm::guardrails {

std::string normalize_tool_name(std::string_view name);
// The registered name an alias stands for ("reminder" -> "reminders").
std::optional<std::string_view> map_tool_name_alias(std::string_view name);
// normalize_tool_name, then the alias when there is one.
std::string effective_tool_name(std::string_view name);

}  // namespace qm::guardrails
