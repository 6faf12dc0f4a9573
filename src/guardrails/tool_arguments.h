// Tool-call argument clean-up: models sometimes wrap a call's arguments in one
// more object; one such level is flattened before anything reads them.
#pragma once
#include <nlohmann/json.hpp>

namespace qm::guardrails {

// Brings up the members of the first of "parameters", "args", "arguments"
// that is present (when it holds an object) where the top level lacks them,
// then drops all three keys. Non-objects are left alone. A key that the
// tool's parameter schema declares as a property is no wrapper and stays.
void normalize_tool_arguments(nlohmann::json& arguments, const nlohmann::json* schema = nullptr);

// Whether an argument's value holds something: a text beyond blanks, a
// non-empty list or object, a number, true.
bool carries_value(const nlohmann::json& value);

}  // namespace qm::guardrails
