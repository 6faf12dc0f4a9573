// What particular records do beyond the shared rules, seen in the typed
// values the handlers receive.
#include <gtest/gtest.h>

#include "daemon/requests/records.h"

namespace qm::daemon {
namespace {

// Feeds raw JSON bodies and query strings to read_body and read_query, then checks either the
// typed record that comes back or the text and status of the refusal. The table of schemas is
// checked first, through all_records and find_record. The tests share no state. Those that expect
// a value assert ok() before they call record(), so a refused input fails there and not in the
// access.
TEST(Records, AllAreRegisteredWithTheirTexts) {
  std::size_t bodies = 0, queries = 0;
  for (const Schema* s : all_records()) {
    (s->source == Source::body ? bodies : queries)++;
    EXPECT_EQ(find_record(s->name), s);
    // The equality works both ways: a body record whose name ends in Query fails, and so does a
    // query record without that ending.
    EXPECT_EQ(s->name.ends_with("Query"), s->source == Source::query) << s->name;
  }
  // Exact totals, so adding or removing a record means changing the matching number here.
  EXPECT_EQ(bodies, 58u);
  EXPECT_EQ(queries, 29u);
  EXPECT_EQ(find_record("ClearUserDataRequest")->length_text, "struct ClearUserDataRequest with 1 element");
  EXPECT_EQ(find_record("CrmCreateDealRequest")->length_text, "struct CrmCreateDealRequest with 17 elements");
  EXPECT_EQ(find_record("SigningIntent")->struct_text, "struct SigningIntent");
  EXPECT_EQ(find_record("NoSuchRecord"), nullptr);
}

TEST(Records, SigningIntentArrayMayStopAfterTheRequiredValues) {
  // In the array form the position decides the field. Seven values are fixed and the tails add 0,
  // 1, 3 or 4, so arrays of 7, 8, 10 and 11 values must be read.
  for (const char* tail : {"", ",\"s\"", ",\"s\",\"c\",\"a\"", ",\"s\",\"c\",\"a\",\"k\""}) {
    const std::string in = std::string(R"(["r1","agent","u","pay",100,"p",true)") + tail + "]";
    SCOPED_TRACE(in);
    const auto r = read_body<security::policy::SigningIntent>(in);
    ASSERT_TRUE(r.ok()) << r.refusal().text;
    EXPECT_EQ(r.record().amount_atomic, 100u);
    EXPECT_TRUE(r.record().context_requires_approval);
    // The first tail value lands in scheme_id and the fourth in idempotency_key, so only the
    // longest tail sets both.
    EXPECT_EQ(r.record().scheme_id.has_value(), *tail != '\0');
    EXPECT_EQ(r.record().idempotency_key.has_value(), std::string_view(tail).ends_with("\"k\""));
  }
  // Column 96 is the closing brace: a field counts as missing only once the object has ended.
  const auto missing = read_body<security::policy::SigningIntent>(
      R"({"request_id":"r","actor":"a","user_id":"u","action_type":"t","context_requires_approval":false})");
  EXPECT_EQ(missing.refusal().text,
            "Failed to deserialize the JSON body into the target type: missing field `amount_atomic` at line 1 "
            "column 96");
  // Null is refused for this required flag and does not turn into false.
  const auto null_flag = read_body<security::policy::SigningIntent>(R"(["r","a","u","t",1,"p",null])");
  EXPECT_EQ(null_flag.refusal().status, 422);
}

TEST(Records, OptionalsKeepNoneApartFromValues) {
  const auto tick = read_body<AutonomyTickRequest>("{}");
  ASSERT_TRUE(tick.ok());
  EXPECT_FALSE(tick.record().user_id);
  EXPECT_FALSE(tick.record().force);

  const auto todo = read_body<CrmUpdateTodoRequest>(R"({"user_id":"u","todo_id":3,"clear_due_at":false,"clear_dod":null})");
  ASSERT_TRUE(todo.ok());
  // Compares against an optional, so this passes only if false was stored; an absent value would
  // not equal false.
  EXPECT_EQ(todo.record().clear_due_at, false);
  EXPECT_FALSE(todo.record().clear_dod);

  const auto search = read_body<SearchUnifiedRequest>(R"({"user_id":"u","query":"q","entity_types":[]})");
  ASSERT_TRUE(search.ok());
  // An empty list is still a value. The assert also guards the dereference below.
  ASSERT_TRUE(search.record().entity_types);
  EXPECT_TRUE(search.record().entity_types->empty());

  const auto reindex = read_body<SearchReindexRequest>("[null]");
  ASSERT_TRUE(reindex.ok());
  EXPECT_FALSE(reindex.record().user_id);

  // A key with nothing after the equals sign gives an empty string, not an absent value.
  const auto ui = read_query<UiEventStreamQuery>("user_id=");
  ASSERT_TRUE(ui.ok());
  EXPECT_EQ(ui.record().user_id, "");

  // The keys user_id and user fill separate fields, although one name begins with the other.
  const auto budget = read_query<LlmBudgetSummaryQuery>("user_id=u&user=v");
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget.record().user, "v");
  EXPECT_FALSE(budget.record().window);
}

TEST(Records, ValuesArriveTyped) {
  const auto deal = read_body<CrmCreateDealRequest>(
      R"({"user_id":"u","title":"t","value_cents":-5,"story_points":3,"required_story_points_new_job":3,)"
      R"("deal_intake_requested":true,"stage":"a\u00e9\"b"})");
  ASSERT_TRUE(deal.ok()) << deal.refusal().text;
  EXPECT_EQ(deal.record().value_cents, -5);
  EXPECT_EQ(deal.record().story_points, 3);
  // The body holds a plain 3, so a number without a fraction is accepted here too.
  EXPECT_EQ(deal.record().required_story_points_new_job, 3.0);
  EXPECT_EQ(deal.record().deal_intake_requested, true);
  EXPECT_EQ(deal.record().stage, "a\xC3\xA9\"b");

  const auto profile = read_body<CrmCapacityUpsertWorkingProfileRequest>(
      R"(["u","o",null,7.5,null,-2147483648,null])");
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile.record().weekly_hours_target, 7.5);
  // The lowest value a signed 32-bit integer can hold.
  EXPECT_EQ(profile.record().committed_story_points_override, -2147483648);

  // Elements of one list may mix the object and array forms; in the second, the signature is value
  // two and the fee value six.
  const auto watch = read_body<CrmFinanceWatchInboundSettlementsRequest>(
      R"({"user_id":"u","transfers":[{"tx_signature":"s1","amount_minor":-7},[null,"s2",1,2,3,4]]})");
  ASSERT_TRUE(watch.ok());
  ASSERT_EQ(watch.record().transfers.size(), 2u);
  EXPECT_EQ(watch.record().transfers[0].tx_signature, "s1");
  EXPECT_EQ(watch.record().transfers[0].amount_minor, -7);
  EXPECT_FALSE(watch.record().transfers[0].request_ref);
  EXPECT_EQ(watch.record().transfers[1].tx_signature, "s2");
  EXPECT_EQ(watch.record().transfers[1].fee_amount_minor, 4);

  const auto list = read_query<CrmListQuery>("user_id=u&stage=&stale_after_days=-3&contact_id=7");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.record().stage, "");
  EXPECT_EQ(list.record().stale_after_days, -3);
  EXPECT_EQ(list.record().contact_id, 7);
  EXPECT_FALSE(list.record().limit);
}

TEST(Records, SharedShapesKeepTheirOwnNames) {
  // Same fields, different records: each refusal names its own.
  EXPECT_EQ(read_body<CrmCapacityEvaluateDealRequest>("[]").refusal().text,
            "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
            "CrmCapacityEvaluateDealRequest with 9 elements at line 1 column 2");
  // Null is refused for its type, so the text names the struct without an element count.
  EXPECT_EQ(read_body<CrmUnlinkTodoDealRequest>("null").refusal().text,
            "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct "
            "CrmUnlinkTodoDealRequest at line 1 column 4");
}

}  // namespace
}  // namespace qm::daemon
