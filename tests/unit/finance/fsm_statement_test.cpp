// The status machines and the statement-line functions: pure, so tables of cases.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "finance/fsm.h"
#include "finance/statement.h"

namespace qm::test {
namespace {

using namespace qm::finance;
using std::nullopt;
using std::optional;
using std::string;

// The same raw word goes to both normalisers, and each has its own vocabulary: "PENDING" is known
// for settlements but not for intents, and "paid" is the reverse. Outer blanks and letter case are
// ignored, so "  PENDING-CHAIN " becomes "submitted" in both. A blank inside the word is kept, so
// "dra ft" matches nothing.
TEST(FinanceFsm, LooseWordsNormalisePerVocabulary) {
  struct Case {
    const char* word;
    // nullopt means the word is not in that vocabulary; an unknown or blank word is an empty
    // answer here, not an error.
    optional<string> intent, settlement;
  };
  const Case cases[] = {
      {"  PENDING-CHAIN ", "submitted", "submitted"}, {"PENDING", nullopt, "submitted"},
      {"paid", "confirmed", nullopt},                 {"rtp", "requested", nullopt},
      {"Settled", "confirmed", "confirmed"},          {"canceled", "cancelled", "cancelled"},
      {"error", "failed", "failed"},                  {"broadcast", "submitted", nullopt},
      {"needs-approval", "approval_required", nullopt}, {"new", "draft", nullopt},
      {"refund", nullopt, nullopt},                   {"", nullopt, nullopt},
      {"   ", nullopt, nullopt},                      {"dra ft", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsm::normalize_payment_intent_status(c.word), c.intent) << c.word;
    EXPECT_EQ(fsm::normalize_settlement_status(c.word), c.settlement) << c.word;
  }
}

// The loops cover the full product of 8 by 8 statuses, so a pair missing from the set is checked
// as refused. The set has 25 moves; with the 8 cases of staying put, 33 pairs pass and 31 must
// fail. Nothing leaves "confirmed", and "cancelled" can go back to "draft" alone. A new status
// must be added to the array as well as the set, or its refusals go untested.
TEST(FinanceFsm, IntentTransitionsFollowTheMachine) {
  const char* statuses[] = {"draft",     "approval_required", "approved", "requested",
                            "submitted", "confirmed",         "failed",   "cancelled"};
  // Allowed moves, besides staying put.
  const std::set<string> allowed = {
      "draft>approval_required", "draft>approved",       "draft>requested",      "draft>submitted",
      "draft>failed",            "draft>cancelled",      "approval_required>approved",
      "approval_required>failed", "approval_required>cancelled", "approved>requested", "approved>submitted",
      "approved>failed",         "approved>cancelled",   "requested>submitted",  "requested>confirmed",
      "requested>failed",        "requested>cancelled",  "submitted>requested",  "submitted>confirmed",
      "submitted>failed",        "submitted>cancelled",  "failed>approved",      "failed>submitted",
      "failed>cancelled",        "cancelled>draft"};
  for (const char* from : statuses) {
    for (const char* to : statuses) {
      // Staying put is decided here and not listed in the set. The string wrapper makes == compare
      // the text; two char pointers would compare addresses.
      const bool expected = string(from) == to || allowed.count(string(from) + ">" + to) > 0;
      EXPECT_EQ(fsm::can_transition_payment_intent(from, to), expected) << from << " -> " << to;
    }
  }
  // The move from draft to approved is allowed, so the capital letter alone causes this refusal.
  EXPECT_FALSE(fsm::can_transition_payment_intent("Draft", "approved"));  // callers pass canonical words
  EXPECT_FALSE(fsm::can_transition_payment_intent("draft", "paid"));
}

// Unlike the intent machine, this rule takes loose words on both sides: "settled" may follow
// "pending" as a confirmation. The first event needs just a known word, so "error" may open a
// history and "refund" may not. An unknown previous word blocks the append too. After "failed" a
// new submission is allowed, but a direct jump to "confirmed" is not.
TEST(FinanceFsm, SettlementAppendRule) {
  struct Case {
    // nullopt stands for a settlement that has no earlier event.
    optional<std::string_view> previous;
    const char* next;
    bool allowed;
  };
  const Case cases[] = {
      {nullopt, "error", true},        {nullopt, "refund", false},         {nullopt, "confirmed", true},
      {"confirmed", "confirmed", true}, {"confirmed", "failed", false},    {"pending", "settled", true},
      {"failed", "confirmed", false},  {"failed", "submitted", true},      {"failed", "cancelled", true},
      {"cancelled", "submitted", false}, {"bogus", "submitted", false},    {"submitted", "cancelled", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsm::can_append_settlement_transition(c.previous, c.next), c.allowed)
        << c.previous.value_or("<none>") << " -> " << c.next;
  }
}

TEST(StatementLines, HashLengthPrefixesEveryField) {
  StatementLineKey base{"u1", "csv", nullopt, nullopt, nullopt, nullopt, 100, "USD", nullopt, nullopt};
  const string h = compute_statement_line_hash(base);
  // 64 lowercase hex digits, that is 256 bits written out.
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), string::npos);
  // Absent and empty texts, and an absent or zero posting time, are the same line.
  StatementLineKey same = base;
  same.source_ref = "";
  same.posted_at = 0;
  EXPECT_EQ(compute_statement_line_hash(same), h);
  // A separator inside a value cannot shift text between fields.
  StatementLineKey a = base, b = base;
  // Joined with a plain "|", both pairs would read x|y|z. With the length in front of each text
  // the two differ: 3 and 1 for a, against 1 and 3 for b.
  a.description = "x|y";
  a.tx_signature = std::string_view("z");
  b.description = "x";
  b.tx_signature = std::string_view("y|z");
  EXPECT_NE(compute_statement_line_hash(a), compute_statement_line_hash(b));
  StatementLineKey negative = base;
  // The amount is part of the line's identity, and negative amounts must hash as well as positive
  // ones.
  negative.amount_minor = -2500;
  EXPECT_NE(compute_statement_line_hash(negative), h);
}

TEST(StatementLines, CurrencyAndFormatWords) {
  EXPECT_EQ(normalize_statement_currency("  usdc ").value(), "USDC");
  EXPECT_EQ(normalize_statement_currency("USD1").value(), "USD1");
  // "us" is too short and "ABCDEFGHIJK", with 11 letters, too long. The others that are not blank
  // have an acceptable length and fail on a character: the inner space, the hyphen, the letter
  // outside ASCII. Digits are fine, as "USD1" above shows.
  for (const char* bad : {"us", "US DOLLAR", "", "   ", "ABCDEFGHIJK", "US-D", "ÉUR"}) {
    EXPECT_EQ(normalize_statement_currency(bad).error().display(),
              "runtime error: statement line currency must be a 3-10 char uppercase symbol")
        << bad;
  }
  EXPECT_EQ(normalize_statement_source_format("  OFX ").value(), "ofx");
  // message() gives the bare text, while display() above puts "runtime error: " in front. A blank
  // format has its own message, apart from an unknown one.
  EXPECT_EQ(normalize_statement_source_format("xml").error().message(), "Unsupported statement source_format");
  EXPECT_EQ(normalize_statement_source_format(" ").error().message(), "statement source_format is required");
}

TEST(StatementLines, RequestToPayReferences) {
  struct Case {
    const char* text;
    optional<std::int32_t> id;
  };
  // The id must be a positive 32-bit number: 2147483647 is read, and 2147483648 gives nullopt
  // instead of wrapping to a negative id. Blanks around the whole text are dropped, but one
  // between the digits refuses it.
  const Case cases[] = {{"qm:r2p:v1:42", 42},          {"  qm:r2p:v1:+7 ", 7},   {"qm:r2p:v1:0", nullopt},
                        {"qm:r2p:v1:-3", nullopt},     {"qm:r2p:v1:", nullopt},  {"qm:r2p:v1:4 2", nullopt},
                        {"QM:R2P:V1:42", nullopt},     {"qm:r2p:v1:99999999999", nullopt},
                        {"qm:r2p:v1:2147483647", 2147483647}, {"qm:r2p:v1:2147483648", nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_request_to_pay_intent_id(c.text), c.id) << c.text;

  // The description wins when both texts hold a reference; the payload is searched when the
  // description has none.
  EXPECT_EQ(extract_request_ref_from_statement("pay qm:r2p:v1:17 now", "qm:r2p:v1:99"), "qm:r2p:v1:17");
  // The payload is searched as plain text, whatever its JSON keys are, and the closing quote ends
  // the digits.
  EXPECT_EQ(extract_request_ref_from_statement("no reference", "{\"memo\":\"qm:r2p:v1:99\"}"), "qm:r2p:v1:99");
  // An occurrence without digits is passed over and the search goes on. The digits of the next one
  // are taken up to the first other character, so "12abc" yields 12, whereas the parser above
  // wants the whole text to match.
  EXPECT_EQ(extract_request_ref_from_statement("qm:r2p:v1:x then qm:r2p:v1:12abc", nullopt), "qm:r2p:v1:12");
  EXPECT_EQ(extract_request_ref_from_statement(nullopt, nullopt), nullopt);
}

TEST(StatementLines, ExceptionReasonCodes) {
  struct Case {
    std::int64_t amount;
    const char* description;
    bool signature;
    const char* status;
    const char* reason;
  };
  // For negative amounts the words are tried in order, ignoring case and matching inside longer
  // words: "Coffee" contains "fee", and "Chargeback fee" stops at the fee before the chargeback is
  // looked at. No known word gives "reversal_correction". For zero and positive amounts the words
  // do not count, so "refund fee" is judged by its status.
  const Case cases[] = {
      {-100, "Coffee shop", false, "unmatched", "bank_fee"},
      {-100, "Chargeback fee", false, "unmatched", "bank_fee"},
      {-100, "CHARGEBACK", false, "unmatched", "chargeback_external_rail"},
      {-100, "CHARGEBACK", true, "unmatched", "refund"},
      {-100, "Debit was returned", false, "unmatched", "returned_debit"},
      {-100, "Reversal of payment", false, "unmatched", "refund"},
      {-100, "Transfer out", false, "unmatched", "reversal_correction"},
      {100, "refund fee", false, "partial_match", "statement_line_partial_match"},
      {0, "anything", false, "ignored", "statement_line_unmatched"},
  };
  for (const auto& c : cases) {
    StatementLine line;
    line.amount_minor = c.amount;
    line.description = c.description;
    line.status = c.status;
    // A signature turns the same "CHARGEBACK" line from the external rail reason into "refund".
    if (c.signature) line.tx_signature = "sig";
    EXPECT_EQ(classify_statement_line_exception_reason(line), c.reason) << c.description;
  }
}

TEST(StatementLines, MemoIdentifier) {
  // The value is trimmed but keeps its case, and its shape is not checked: "Ab-1" is no real UUID
  // and still passes.
  EXPECT_EQ(extract_memo_uuid(R"( {"memo_uuid":"  Ab-1 "} )"), "Ab-1");
  // The payload has to be one JSON object and nothing more, so text after the closing brace spoils
  // an otherwise good value. A number is not turned into text.
  for (const char* none : {R"({"memo_uuid":7})", R"(["memo_uuid"])", R"({"memo_uuid":"x"} trailing)",
                           R"({"memo_uuid":"   "})", "not json"}) {
    EXPECT_EQ(extract_memo_uuid(std::string(none)), nullopt) << none;
  }
  EXPECT_EQ(extract_memo_uuid(nullopt), nullopt);
}

TEST(StatementLines, DecimalAmountsAreExactInTheCurrencyScale) {
  struct Case {
    const char* text;
    const char* currency;
    std::int64_t minor;
  };
  // The currency sets the scale: 2 digits for USD, 0 for JPY, 3 for KWD, 6 for USDC, 8 for BTC.
  // Halves go away from zero, so 0.125 USD is 12.5 cents and becomes 13. The decimal is handled
  // exactly: 1.005 is 100.5 cents and gives 101, where a binary double lies slightly lower and
  // would give 100. Commas are dropped, not read as a decimal point, so "12,50" is 1250 dollars.
  const Case cases[] = {
      {"1,234.56", "USD", 123456}, {"-12.50", "usd", -1250},   {"0.125", "USD", 13},
      {"-0.125", "USD", -13},      {"1.005", "USD", 101},      {"1e2", "USD", 10000},
      {"12,50", "USD", 125000},    {"1500", "JPY", 1500},      {"1.5", "JPY", 2},
      {"1.234", "KWD", 1234},      {"2.5", "USDC", 2500000},   {"0.00000001", "BTC", 1},
      {"+3", "EUR", 300},          {"0.004", "EUR", 0},        {"92233720368547758.07", "USD", INT64_MAX},
      {"-92233720368547758.08", "USD", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto r = parse_decimal_amount_minor(c.text, c.currency);
    // ASSERT leaves the test here on a failure, so value() is not asked of an error.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.minor) << c.text << " " << c.currency;
  }
  for (const char* bad : {"inf", "-Infinity", "nan", "", "12.3.4", "abc", "1e", "1.2x", "."}) {
    EXPECT_EQ(parse_decimal_amount_minor(bad, "USD").error().message(), "statement amount is not a valid decimal")
        << bad;
  }
  // One cent above INT64_MAX. The same digits with a minus sign are INT64_MIN and pass in the
  // table above.
  EXPECT_EQ(parse_decimal_amount_minor("92233720368547758.08", "USD").error().message(),
            "statement amount is out of range");
  EXPECT_EQ(parse_decimal_amount_minor("1e30", "USD").error().message(), "statement amount is out of range");
}

}  // namespace
}  // namespace qm::test
