// The request-to-pay reference and the readers of a settlement exception's payload.
#include <gtest/gtest.h>

#include <limits>

#include "finance/statement.h"

namespace {

using namespace qm::finance;

TEST(RequestToPayRef, ReadsOnlyAPositiveIdAfterTheExactPrefix) {
  // The whole text has to be the prefix and a number. Blanks outside are dropped, but one right
  // after the prefix is not, and a tail such as "42a" refuses everything. A plus sign and leading
  // zeros are accepted, so several texts can name the same id.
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
  // Builder and parser must agree, up to the largest id; a changed prefix in one of them breaks
  // this round trip.
  for (std::int32_t id : {1, 7, 1000, std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(parse_request_to_pay_intent_id(request_to_pay_ref(id)), id);
  }
  EXPECT_EQ(request_to_pay_ref(42), "qm:r2p:v1:42");
}

TEST(ExceptionPayload, IntentIdOnlyFromAnIntegerLiteral) {
  // The kind of JSON literal decides, not its value: 17.0 and 1e3 are whole numbers but written as
  // floating point, and "17" is a string, so none of them gives an id. The value must then lie
  // between 1 and the 32-bit maximum.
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
  EXPECT_EQ(extract_memo_uuid(R"({"memo_uuid":"  abc  "})"), "abc");
  // Malformed JSON, a wrong top-level type, a missing key and a blank value all end in nullopt, so
  // the caller cannot tell them apart.
  for (const char* payload : {R"({"memo_uuid":"   "})", R"({"memo_uuid":5})", R"({"memo":"x"})", "[]", "{"}) {
    EXPECT_EQ(extract_memo_uuid(std::string(payload)), std::nullopt) << payload;
  }
  EXPECT_EQ(extract_memo_uuid(std::nullopt), std::nullopt);
}

}  // namespace
