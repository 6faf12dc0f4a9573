// Keyword tests of one turn: the domain actions the user's own message asks
// for, whether the standing context backs an autonomy action, and the one
// listing call that answers a question about a connector's tools. All tests
// are substring searches over ASCII-lower-cased text, without word boundaries.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "guardrails/user_words.h"
#include "interfaces/providers/llm_provider.h"

namespace qm::services::agent {

// The nine domain actions, byte for byte, in the order of the default policy.
inline constexpr std::string_view kDomainActions[] = {
    "email.read_metadata", "email.read_body",    "email.read_attachment", "email.reply",      "email.send_followup",
    "email.send_summary",  "crm.update_contact", "tasks.schedule",        "agent_jobs.create",
};

// Whether any of the needles is a substring.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles);

// Lower-cases the text itself. Only the user's own plain words ask
// (guardrails/user_words.h): what the message quotes, pastes or asks about
// asks nothing, and an action its words negate or leave in doubt is none.
std::unordered_set<std::string> detect_domains_from_user_turn(std::string_view user_turn);
std::unordered_set<std::string> detect_domains_from_user_words(const guardrails::UserWords& words);
// The schedules the user's own message gives: a repetition word with a time
// unit, a day or a daypart ("every day", "each Monday", "every 2 hours",
// "once a week", "on weekday mornings") or a word that holds both ("daily",
// "fortnightly"). Whole ASCII words in any letter case; a repetition word
// without a unit ("every detail", "each of them") is none.
struct UserSchedule {
  std::uint32_t count = 0;    // how many the message gives
  std::uint32_t minutes = 0;  // the shortest period among them; 0 for none
  bool operator==(const UserSchedule&) const = default;
};
UserSchedule schedule_in_user_words(std::string_view user_turn);
// The context text must already be lower-cased; an unknown action is false.
bool domain_supported_by_context(std::string_view action, std::string_view context_lower);

struct ConnectorInventoryRequirement {
  std::string tool;          // "mcp", "zapier" or "github"
  std::string display_name;  // "MCP", "Zapier MCP" or "GitHub MCP"
  std::optional<std::string> server;  // through the general mcp tool to this server
  bool operator==(const ConnectorInventoryRequirement&) const = default;
};

// "zapier", "github", "mcp": the first the lower-cased text contains.
std::optional<std::string> infer_connector_inventory_label(std::string_view user_turn_lower);
bool looks_like_connector_inventory_request(std::string_view user_turn_lower);
std::optional<ConnectorInventoryRequirement> select_connector_inventory_requirement(std::string_view label,
                                                                                    bool zapier_registered,
                                                                                    bool github_registered,
                                                                                    bool mcp_registered);
// call `mcp` with `{"action":"list_tools","server":"zapier"}`
std::string connector_inventory_action_instruction(const ConnectorInventoryRequirement& requirement);
bool is_matching_connector_inventory_call(const interfaces::providers::ToolCall& call,
                                          const ConnectorInventoryRequirement& requirement);

}  // namespace qm::services::agent
