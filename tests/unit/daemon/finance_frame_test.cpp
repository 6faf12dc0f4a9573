// The finance error codes, the request-to-pay reference and the exception
// payload readers.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "daemon/finance_frame.h"

namespace {

using namespace qm::daemon;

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
  const auto response = finance_error_response("runtime error: Intent does not belong to user");
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, R"({"code":"finance.not_owner","error":"runtime error: Intent does not belong to user"})");
}

TEST(RequestToPayRef, ReadsOnlyAPositiveIdAfterTheExactPrefix) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"qm:r2p:v1:42", 42},
      {" qm:r2p:v1:42\n", 42},
      {"qm:r2p:v1:+42", 42},
      {"qm:r2p:v1:0042", 42},
      {"qm:r2p:v1:2147483647", std::numeric_limits<std::int32_t>::max()},
      {"qm:r2p:v1:2147483648", std::nullopt},
      {"qm:r2p:v1:99999999999999999999", std::nullopt},
      {"QM:R2P:V1:42", std::nullopt},
      {"qm:r2p:v2:42", std::nullopt},
      {"xqm:r2p:v1:42", std::nullopt},
      {"qm:r2p:v1:", std::nullopt},
      {"qm:r2p:v1: 42", std::nullopt},
      {"qm:r2p:v1:4 2", std::nullopt},
      {"qm:r2p:v1:42a", std::nullopt},
      {"qm:r2p:v1:+", std::nullopt},
      {"qm:r2p:v1:-", std::nullopt},
      {"qm:r2p:v1:0", std::nullopt},
      {"qm:r2p:v1:-5", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(parse_request_to_pay_intent_id(text), id) << text;
  for (std::int32_t id : {1, 7, 1000, std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(parse_request_to_pay_intent_id(request_to_pay_ref(id)), id);
  }
  EXPECT_EQ(request_to_pay_ref(42), "qm:r2p:v1:42");
}

TEST(ExceptionPayload, IntentIdOnlyFromAnIntegerLiteral) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int32_t>>> cases = {
      {std::nullopt, std::nullopt},
      {"not json", std::nullopt},
      {"[17]", std::nullopt},
      {R"({"intent":17})", std::nullopt},
      {R"({"intent_id":"17"})", std::nullopt},
      {R"({"intent_id":17.0})", std::nullopt},
      {R"({"intent_id":1e3})", std::nullopt},
      {R"({"intent_id":0})", std::nullopt},
      {R"({"intent_id":-4})", std::nullopt},
      {R"({"intent_id":true})", std::nullopt},
      {R"({"intent_id":null})", std::nullopt},
      {R"({"intent_id":17})", 17},
      {R"({"intent_id":2147483647})", std::numeric_limits<std::int32_t>::max()},
      {R"({"intent_id":2147483648})", std::nullopt},
  };
  for (const auto& [payload, id] : cases) EXPECT_EQ(parse_exception_payload_intent_id(payload), id) << *payload;
}

TEST(ExceptionPayload, MemoUuidIsATrimmedNonBlankString) {
  EXPECT_EQ(parse_exception_payload_memo_uuid(R"({"memo_uuid":"  abc  "})"), "abc");
  for (const char* payload : {R"({"memo_uuid":"   "})", R"({"memo_uuid":5})", R"({"memo":"x"})", "[]", "{"}) {
    EXPECT_EQ(parse_exception_payload_memo_uuid(std::string(payload)), std::nullopt) << payload;
  }
  EXPECT_EQ(parse_exception_payload_memo_uuid(std::nullopt), std::nullopt);
}

}  // namespace
