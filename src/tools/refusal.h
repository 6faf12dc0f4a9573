// What a native tool answers for a call it refuses unrun: its arguments, an
// unknown action word or the tool's own rule. Shaped as the tool modules
// shape theirs, so the tool-call batch skips the call and the turn goes on;
// store failures and another user's records stay errors.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace qm::tools {

inline nlohmann::json invalid_args(std::string message) {
  return {{"code", "invalid_args"}, {"error", std::move(message)}, {"status", "error"}};
}

}  // namespace qm::tools
