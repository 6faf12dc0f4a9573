// The authority decision on one tool call: what the turn may do (actions the
// user's own message asks for, and actions the autonomy policy delegates and
// the context document and heartbeat support) against what the tool says the
// call does, with the e-mail rules. Pure functions; a denial is a value.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "interfaces/tool.h"

namespace qm::guardrails {

// The authority of one agent turn, built once by the tool loop.
struct RuntimeAuthority {
  std::unordered_set<std::string> heartbeat_allowed_actions;
  std::unordered_set<std::string> user_turn_domains;
};

enum class AuthorityBasis : std::uint8_t { UserTurn, ContextHeartbeat };

// "user_turn" / "context_heartbeat"; nothing for no basis.
std::optional<std::string> authority_basis_word(std::optional<AuthorityBasis> basis);

struct ToolAuthorityDecision {
  std::vector<std::string> reason_codes;  // empty when allowed, else [reason_code]
  std::optional<std::string> domain;      // the matched action, else the first listed
  std::optional<std::string> reason_code;
  bool allowed = false;
  std::optional<AuthorityBasis> authority_basis;

  bool operator==(const ToolAuthorityDecision&) const = default;
};

ToolAuthorityDecision evaluate_tool_authority(const interfaces::ToolMetadata& metadata, const nlohmann::json& arguments,
                                              const RuntimeAuthority& authority);

// Probes of an e-mail send's arguments, read anywhere in the call (a
// connector's forwarded `arguments` or `payload`, nested messages); keys
// compare in any letter case, with or without '_' and '-'.
bool email_has_attachments(const nlohmann::json& arguments);
bool has_direct_email_recipient(const nlohmann::json& arguments);
bool has_thread_reply_grounding(const nlohmann::json& arguments);

// Whether the autonomy policy delegates the action to the context heartbeat.
bool domain_allowed_by_policy(const config::AutonomyPolicyConfig& policy, std::string_view action);

// Bulk or erasing action words, or a list argument naming several targets.
bool is_scope_expanding_or_target_changing_call(std::string_view tool_name, const nlohmann::json& arguments);

// A call the injection screen stops in a flagged turn: erasing in bulk,
// opaque, with a side effect, reading more than e-mail metadata, or an HTTP
// request (which can carry data out whatever its method).
bool is_sensitive_call(std::string_view tool_name, const interfaces::ToolMetadata& metadata);

}  // namespace qm::guardrails
