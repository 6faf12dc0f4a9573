#include "guardrails/tool_arguments.h"

#include <array>

namespace qm::guardrails {

void normalize_tool_arguments(nlohmann::json& arguments) {
  static constexpr std::array<const char*, 3> kWrappers = {"parameters", "args", "arguments"};
  if (!arguments.is_object()) return;
  const nlohmann::json* wrapper = nullptr;
  for (const char* key : kWrappers) {
    if (const auto it = arguments.find(key); it != arguments.end()) {
      wrapper = &*it;
      break;
    }
  }
  if (wrapper == nullptr || !wrapper->is_object()) return;
  const nlohmann::json inner = *wrapper;
  for (const auto& [key, value] : inner.items()) {
    if (!arguments.contains(key)) arguments[key] = value;
  }
  for (const char* key : kWrappers) arguments.erase(key);
}

}  // namespace qm::guardrails
