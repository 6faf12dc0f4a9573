/*
 * Flattens a tool call's JSON arguments in place, with the tool's schema ruling out wrapper keys,
 * and separately tests one value for content.
 */
#include "guardrails/tool_arguments.h"

#include <array>

#include "core/text.h"

namespace qm::guardrails {

void normalize_tool_arguments(nlohmann::json& arguments, const nlohmann::json* schema) {
  static constexpr std::array<const char*, 3> kWrappers = {"parameters", "args", "arguments"};
  if (!arguments.is_object()) return;
  // A key the tool declares (the MCP tools' "arguments") is its own argument, not a wrapper.
  const auto declared = [&](const char* key) {
    if (!schema || !schema->is_object()) return false;
    const auto props = schema->find("properties");
    return props != schema->end() && props->is_object() && props->contains(key);
  };
  const nlohmann::json* wrapper = nullptr;
  for (const char* key : kWrappers) {
    if (declared(key)) continue;
    if (const auto it = arguments.find(key); it != arguments.end()) {
      wrapper = &*it;
      break;
    }
  }
  // Only the first undeclared key present counts: {"parameters": 1, "args": {"x": 2}} stays as it
  // is.
  if (wrapper == nullptr || !wrapper->is_object()) return;
  // Copied because wrapper points into arguments, which the loop below writes to.
  const nlohmann::json inner = *wrapper;
  for (const auto& [key, value] : inner.items()) {
    // The top level wins: {"id": 1, "args": {"id": 2, "n": 3}} ends as {"id": 1, "n": 3}.
    if (!arguments.contains(key)) arguments[key] = value;
  }
  for (const char* key : kWrappers) {
    if (!declared(key)) arguments.erase(key);
  }
}

bool carries_value(const nlohmann::json& value) {
  if (value.is_string()) return !text::trim(value.get_ref<const std::string&>()).empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // Zero counts as a value; false and null do not.
  return value.is_number() || value == true;
}

}  // namespace qm::guardrails
