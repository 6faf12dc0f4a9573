// The payment policy: which requested payments are allowed, need the user's
// approval, or are refused. Fixed for the life of the signer service.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::security::policy {

// One requested payment, as read from POST /signer/preview.
struct SigningIntent {
  std::string request_id;
  std::string actor;
  std::string user_id;
  std::string action_type;
  std::uint64_t amount_atomic = 0;  // smallest indivisible unit of the asset
  std::string payee;
  bool context_requires_approval = false;
  std::optional<std::string> scheme_id;
  std::optional<std::string> chain_id;
  std::optional<std::string> payment_authority;
  std::optional<std::string> idempotency_key;

  bool operator==(const SigningIntent&) const = default;
};

struct AmountLimits {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // Strictly above either limit.
  bool exceeded_by(std::uint64_t amount) const { return amount > first || amount > second; }
};

enum class Verdict { Allow, Prompt, Deny };

struct PolicyDecision {
  Verdict verdict;
  std::string reason_code;
};

struct PolicyEngine {
  std::vector<std::string> trusted_payees;  // exact, case-sensitive
  AmountLimits user_limits;                 // above: ask the user
  AmountLimits global_limits;               // above: refuse

  bool is_trusted(const std::string& payee) const;
  PolicyDecision evaluate(const SigningIntent& intent) const;
};

PolicyEngine default_policy_engine();

// Allow and prompt pass; deny fails with its reason code (SecurityPolicy).
Result<void> ensure_policy_allows(const PolicyDecision& decision);

}  // namespace qm::security::policy
