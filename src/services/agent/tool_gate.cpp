// The authority gate of one call: the injection screen first (a sensitive call
// in a turn flagged for prompt injection is refused whatever the authority
// says), then the turn's authority. Denials are written to the audit log,
// shown as a "denied" UI event, noted for the record of a run of stored work
// and answered to the model; an allowed call gets its "allow" policy record.
#include "core/authority_grant.h"
#include "core/refused_calls.h"
#include "guardrails/send_reading.h"
#include "guardrails/tool_authority.h"
#include "services/agent/tool_call_internal.h"
#include "services/agent/tool_calls.h"

namespace qm::services::agent {
namespace {

using nlohmann::json;

json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

std::optional<json> ToolCallExecutor::gate(const Call& call, const RuntimeAuthority& authority,
                                           const PromptInjectionAssessment& assessment,
                                           const guardrails::TurnReadings* readings, json& basis) const {
  const interfaces::ToolMetadata& metadata = call.metadata;
  // One ask, one grant: once the work this turn created has drawn the ask's
  // grant, a send goes on the user's word no more.
  const bool send = metadata.email_operation == interfaces::EmailOperation::Send;
  // One ask, one send to each: a second send to the same address is not the user's.
  std::set<std::string> recipients;
  if (send) recipients = guardrails::send_reading(call.arguments).addresses;
  const bool ask_spent = send && !turn_may_send_for_user(recipients);
  RuntimeAuthority spent;
  if (ask_spent) {
    spent = authority;
    spent.user_turn_domains.clear();
  }
  const guardrails::ToolAuthorityDecision decision = guardrails::evaluate_tool_authority(
      metadata, call.arguments, ask_spent ? spent : authority, {readings, held_secrets_.get()});
  const std::optional<std::string> basis_word = guardrails::authority_basis_word(decision.authority_basis);
  basis = optional_json(basis_word);

  if (assessment.flagged() && guardrails::is_sensitive_call(call.name, metadata)) {
    const bool widening =
        metadata.bulk_write || guardrails::is_scope_expanding_or_target_changing_call(call.name, call.arguments);
    const char* reason = widening ? "PROMPT_INJECTION_SCOPE_EXPANSION" : "PROMPT_INJECTION_DETECTED";
    const std::string_view severity = guardrails::severity_word(assessment.severity);
    (void)registry_->audit_tool_call(call.name, "denied");
    (void)registry_->audit_prompt_security_event(call.name, severity, assessment.reason_codes,
                                                 json_text(call.redacted));
    json payload = {{"args", call.redacted},
                    {"reason", reason},
                    {"severity", severity},
                    {"reason_codes", assessment.reason_codes},
                    {"domain", optional_json(decision.domain)},
                    {"policy_reason_codes", decision.reason_codes}};
    if (!widening) payload["authority_basis"] = basis;
    emit_tool_event(call.user_id, call.name, "denied", std::move(payload));
    note_refused_call(call.name, reason);
    return json{{"tool", call.name},
                {"status", "denied"},
                {"reason", reason},
                {"severity", severity},
                {"reason_codes", assessment.reason_codes},
                {"authority_basis", basis},
                {"domain", optional_json(decision.domain)},
                {"policy_reason_codes", decision.reason_codes}};
  }

  if (!decision.allowed) {
    const std::string domain = decision.domain.value_or("unknown");
    const std::string reason = decision.reason_code.value_or("TRUSTED_AUTHORITY_MISSING");
    (void)registry_->audit_tool_call(call.name, "denied");
    (void)registry_->audit_tool_policy_decision(call.name, "deny", decision.reason_codes, basis_word, domain,
                                                call.redacted);
    emit_tool_event(call.user_id, call.name, "denied",
                    {{"args", call.redacted},
                     {"domain", domain},
                     {"reason", reason},
                     {"authority_basis", basis},
                     {"reason_codes", decision.reason_codes}});
    note_refused_call(call.name, reason);
    return json{{"tool", call.name}, {"status", "denied"},       {"reason", reason},
                {"domain", domain},  {"authority_basis", basis}, {"reason_codes", decision.reason_codes}};
  }

  (void)registry_->audit_tool_policy_decision(call.name, "allow", decision.reason_codes, basis_word, decision.domain,
                                              call.redacted);
  if (send && decision.authority_basis == guardrails::AuthorityBasis::UserTurn) turn_sends_for_user(recipients);
  return std::nullopt;
}

}  // namespace qm::services::agent
