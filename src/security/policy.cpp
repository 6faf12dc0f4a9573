#include "security/policy.h"

#include <algorithm>

namespace qm::security::policy {

bool PolicyEngine::is_trusted(const std::string& payee) const {
  return std::find(trusted_payees.begin(), trusted_payees.end(), payee) != trusted_payees.end();
}

PolicyDecision PolicyEngine::evaluate(const SigningIntent& intent) const {
  // Refusals come first: a caller asking for approval must not turn an
  // untrusted payee or an over-limit amount into something the user can wave through.
  if (!is_trusted(intent.payee)) return {Verdict::Deny, "DENY_UNTRUSTED_FACILITATOR_OR_PAYEE"};
  if (global_limits.exceeded_by(intent.amount_atomic)) return {Verdict::Deny, "DENY_GLOBAL_LIMIT"};
  if (intent.context_requires_approval) return {Verdict::Prompt, "PROMPT_CONTEXT_REQUIRED"};
  if (user_limits.exceeded_by(intent.amount_atomic)) return {Verdict::Prompt, "PROMPT_USER_LIMIT_EXCEEDED"};
  return {Verdict::Allow, "ALLOW_AUTO_POLICY_OK"};
}

PolicyEngine default_policy_engine() {
  return PolicyEngine{
      .trusted_payees = {"merchant.localhost"},
      .user_limits = {100000, 500000},
      .global_limits = {1000000, 5000000},
  };
}

Result<void> ensure_policy_allows(const PolicyDecision& decision) {
  if (decision.verdict == Verdict::Deny) return Error::security_policy(decision.reason_code);
  return {};
}

}  // namespace qm::security::policy
