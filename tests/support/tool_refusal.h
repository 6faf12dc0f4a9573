// What a native tool refused a call with: the `error` of its invalid_args
// answer, the shape a tool module refuses with, which the tool-call batch
// skips. Anything else (an error, a success) reads as not refused.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::test {

inline std::string refusal_text(const Result<nlohmann::json>& r) {
  if (!r.ok()) return "<failed: " + r.error().display() + ">";
  const nlohmann::json& answer = *r;
  if (answer.size() != 3 || answer.value("status", "") != "error" || answer.value("code", "") != "invalid_args" ||
      !answer.contains("error") || !answer["error"].is_string()) {
    return "<not refused: " + answer.dump() + ">";
  }
  return answer["error"].get<std::string>();
}

}  // namespace qm::test
