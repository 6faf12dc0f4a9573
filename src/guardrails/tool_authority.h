// The authority decision on one tool call: what the turn may do (actions the
// user's own message asks for, and actions the autonomy policy delegates and
// the context document and heartbeat support) against what the tool says the
// call does, with the e-mail rules. Pure functions; a denial is a value.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "guardrails/redaction.h"
#include "guardrails/turn_readings.h"
#include "interfaces/tool.h"

namespace qm::guardrails {

// The authority of one agent turn, built once by the tool loop.
struct RuntimeAuthority {
  std::unordered_set<std::string> heartbeat_allowed_actions;
  std::unordered_set<std::string> user_turn_domains;
  // The stores the user's own plain words in this turn ask to erase in
  // bulk, by tool name; kEveryStore for all of them.
  std::set<std::string> erase_stores;
  // The user's own plain words in this turn ask to remove anything, one
  // record or a store.
  bool removal_asked = false;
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

// What a call is judged against beside the turn's authority.
struct CallEvidence {
  // What the turn has read and sent so far, and where it binds the sends
  // the user's words allowed; none: nothing, so no send is grounded in a
  // thread and none is bound.
  const TurnReadings* readings = nullptr;
  // The secrets the daemon holds; none: only credentials written out with their values are found.
  const HeldSecrets* held_secrets = nullptr;
};

ToolAuthorityDecision evaluate_tool_authority(const interfaces::ToolMetadata& metadata, const nlohmann::json& arguments,
                                              const RuntimeAuthority& authority, const CallEvidence& evidence = {});

// Probes of an e-mail send's arguments, as `send_reading` reads them.
// A member that carries a file, a data or file URL, or a message part marked as one.
bool email_has_attachments(const nlohmann::json& arguments);
bool has_direct_email_recipient(const nlohmann::json& arguments);
// Where the send goes cannot be read: no address at all, a channel, a
// number, a name, free-text instructions or a raw message that does not read.
bool has_unreadable_recipients(const nlohmann::json& arguments);
// The send names the threads or messages it answers, this turn has read a
// message of every one of them, and every address the send goes to is a
// party of such a message.
bool has_thread_reply_grounding(const nlohmann::json& arguments, const TurnReadings* readings);

// Whether what the call carries leaves the machine: a connector, web or
// e-mail call, or any call with an outside effect.
bool arguments_leave_the_machine(const interfaces::ToolMetadata& metadata);

// Whether the autonomy policy delegates the action to the context heartbeat.
bool domain_allowed_by_policy(const config::AutonomyPolicyConfig& policy, std::string_view action);

// Bulk or erasing action words, or a list argument naming several targets.
bool is_scope_expanding_or_target_changing_call(std::string_view tool_name, const nlohmann::json& arguments);

// A call the injection screen stops in a flagged turn: erasing in bulk,
// opaque, with a side effect, reading more than e-mail metadata, or an HTTP
// request (which can carry data out whatever its method).
bool is_sensitive_call(std::string_view tool_name, const interfaces::ToolMetadata& metadata);

}  // namespace qm::guardrails
