// The tool loop's judgement of one turn: the keyword classification of the
// current user message, the answers given before any model call when a needed
// tool family is missing, and the rules that send a model reply back with a
// "SYSTEM CORRECTION" (each kind at most three times) or end the turn with a
// fixed apology.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/providers/llm_provider.h"
#include "services/agent/turn_domains.h"

namespace qm::services::agent {

inline constexpr std::uint32_t kMaxCorrectionsPerKind = 3;

struct TurnProfile {
  // From the names of the agent's tools (exact comparison).
  bool workflow_tools_registered = false;
  bool crm_tools_registered = false;
  bool mcp_registered = false;
  bool zapier_registered = false;
  bool github_registered = false;
  // From the lower-cased user turn.
  bool heartbeat_turn = false;
  bool workflow_request = false;
  bool crm_mention = false;
  bool crm_request = false;
  bool web_words = false;
  bool dependency_request = false;
  bool connector_inventory_request = false;
  std::optional<std::string> connector_label;
  std::optional<ConnectorInventoryRequirement> connector_requirement;
};

struct CorrectionCounters {
  std::uint32_t workflow_corrections = 0;
  std::uint32_t dependency_corrections = 0;
  std::uint32_t crm_corrections = 0;  // shared by the text and tool-call CRM rules
  std::uint32_t connector_corrections = 0;
  std::uint32_t claim_corrections = 0;
};

TurnProfile classify_turn(std::string_view user_turn_lower, const std::vector<std::string>& tool_names);

// "search_internet" is not offered for a CRM question without web words when
// CRM tools are there.
bool withholds_search_internet(const TurnProfile& profile);

// The "no-op" answer that ends the turn before any model call, or none.
std::optional<std::string> up_front_answer(const TurnProfile& profile);

struct ReplyVerdict {
  enum class Kind { Accept, Correct, GiveUp };
  Kind kind = Kind::Accept;
  std::string text;  // Correct: appended to the prompt; GiveUp: the turn's answer
};

// A reply without tool calls and with a non-empty text.
ReplyVerdict judge_text_reply(const TurnProfile& profile, CorrectionCounters& counters, std::string_view reply,
                              bool tools_executed, std::size_t offered_tool_count);
// A reply with at least one tool call; Accept means the batch runs.
ReplyVerdict judge_tool_call_reply(const TurnProfile& profile, CorrectionCounters& counters,
                                   const std::vector<interfaces::providers::ToolCall>& calls);

}  // namespace qm::services::agent
