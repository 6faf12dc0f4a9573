// Shared pieces of the tool-call execution files.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "services/agent/tool_calls.h"

namespace qm::services::agent {

inline constexpr std::string_view kAgentLogTarget = "quillmote_bot::services::agent";

struct ToolCallExecutor::Call {
  std::string_view user_id;
  std::string name;          // effective name
  nlohmann::json arguments;  // normalised, unredacted
  nlohmann::json redacted;   // what records and events show
  interfaces::ToolMetadata metadata;  // the tool's classification of exactly these arguments
};

// Compact JSON text; empty when it cannot be written.
std::string json_text(const nlohmann::json& value);

}  // namespace qm::services::agent
