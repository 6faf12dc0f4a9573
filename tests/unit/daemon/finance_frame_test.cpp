// The finance error codes and their answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/routes/finance_frame.h"

namespace {

using namespace qm::daemon;
using namespace qm::daemon::routes;

TEST(FinanceErrors, FirstPhraseFoundDecidesCodeAndStatus) {
  struct Case {
    std::string message;
    std::string_view code;
    int status;
  };
  const std::vector<Case> cases = {
      {"runtime error: Invalid payment intent transition: confirmed -> approved", "finance.invalid_intent_transition",
       409},
      {"runtime error: Invalid settlement transition: confirmed -> submitted", "finance.invalid_settlement_transition",
       409},
      {"runtime error: Intent does not belong to user", "finance.not_owner", 403},
      {"Todo does not belong to user; evidence_id is required", "finance.not_owner", 403},
      {"runtime error: evidence_id is required for payment intent status transition", "finance.evidence_required", 422},
      {"tx_signature is required for on-chain settlement submission", "finance.tx_signature_required", 422},
      {"contact_id is required (direct or todo-linked)", "finance.missing_linkage", 422},
      {"deal_id is required (direct or todo-linked)", "finance.missing_linkage", 422},
      {"settlement has an orphan link", "finance.missing_linkage", 422},
      {"decision_reason is required", "finance.invalid_request", 400},
      {"runtime error: Record not found", "finance.invalid_request", 400},
      {"Evidence_id is required", "finance.invalid_request", 400},
      {"", "finance.invalid_request", 400},
  };
  for (const auto& c : cases) {
    const auto [code, status] = finance_error_code_and_status(c.message);
    EXPECT_EQ(code, c.code) << c.message;
    EXPECT_EQ(status, c.status) << c.message;
  }
  // The answer carries the message unchanged, including its "runtime error: " prefix, and the body
  // is compared as text, so "code" has to come before "error".
  const auto response = finance_error_response("runtime error: Intent does not belong to user");
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, R"({"code":"finance.not_owner","error":"runtime error: Intent does not belong to user"})");
}

}  // namespace
