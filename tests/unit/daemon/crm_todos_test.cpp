// The settlement timeline of the to-do detail and the finance path rule.
#include <gtest/gtest.h>

#include <vector>

#include "daemon/routes/crm_todos.h"
#include "finance/store.h"
#include "db/store_files.h"

namespace {

using qm::daemon::routes::settlement_timeline;
using qm::finance::SettlementEvent;

// The status follows from `confirmed`, and the amount follows from the id, so event(9, 50, 60) is
// a confirmed event of 900 minor units. The expected JSON further down relies on both.
SettlementEvent event(std::int32_t id, std::int64_t created, std::optional<std::int64_t> confirmed = std::nullopt) {
  SettlementEvent e;
  e.id = id;
  e.intent_id = 7;
  e.status = confirmed ? "confirmed" : "submitted";
  e.amount_minor = 100 * id;
  e.created_at = created;
  e.confirmed_at = confirmed;
  return e;
}

std::vector<std::int32_t> ids(const std::vector<qm::daemon::routes::CrmTodoSettlementTimelineItem>& items) {
  std::vector<std::int32_t> out;
  for (const auto& i : items) out.push_back(i.settlement_id);
  return out;
}

TEST(SettlementTimeline, OrdersByEffectiveTimeKeepsTiesAndCuts) {
  struct Case {
    const char* name;
    std::vector<SettlementEvent> newest_recorded_first;
    std::size_t keep;
    std::vector<std::int32_t> expected;
  };
  // The effective time is the confirmation time where there is one, otherwise the creation time,
  // newest first. In the second case the times are 300, 400 and 100, which gives 2, 3, 1. The last
  // case shows that the cut comes after the sort: event 1 is listed last but counts as 1000, so
  // keeping two yields 1 and 4.
  const std::vector<Case> cases = {
      {"empty", {}, 8, {}},
      {"confirmation moves an older event ahead", {event(3, 300), event(2, 200, 400), event(1, 100)}, 8, {2, 3, 1}},
      {"equal effective times keep the listed order", {event(5, 500), event(4, 500), event(3, 200, 500)}, 8, {5, 4, 3}},
      {"only the first ones are kept", {event(4, 400), event(3, 300), event(2, 200), event(1, 100, 1000)}, 2, {1, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(settlement_timeline(c.newest_recorded_first, c.keep)), c.expected) << c.name;
  }
}

TEST(SettlementTimeline, EntriesCarryTheShownFieldsInOrder) {
  SettlementEvent e = event(9, 50, 60);
  e.tx_signature = "sig";
  e.evidence_id = 3;
  const auto items = settlement_timeline({e}, 8);
  ASSERT_EQ(items.size(), 1u);
  // Comparing the dumped text instead of parsed values pins the key order as well, which
  // ordered_json takes from the record's fields.
  EXPECT_EQ(qm::record_json<nlohmann::ordered_json>(items[0]).dump(),
            R"({"settlement_id":9,"intent_id":7,"tx_signature":"sig","amount_minor":900,"status":"confirmed",)"
            R"("confirmed_at":60,"created_at":50,"evidence_id":3})");
}

TEST(FinancePath, OnlyANonBlankTextAtToolsFinanceSqlitePathCounts) {
  using nlohmann::json;
  const auto resolve_finance_db_path = [](const json& doc) {
    return qm::db::configured_store_file(qm::db::Store::Finance, doc);
  };
  EXPECT_EQ(resolve_finance_db_path(json{{"tools", {{"finance", {{"sqlite_path", "  /x/f.db "}}}}}}), "/x/f.db");
  // A missing document, a missing key, a blank text, a number and a plain text in place of the
  // finance object are handled alike: the answer is no path, not an exception.
  for (const json& none : {json(nullptr), json::object(), json{{"tools", {{"finance", {{"sqlite_path", "  "}}}}}},
                           json{{"tools", {{"finance", {{"sqlite_path", 3}}}}}}, json{{"tools", {{"finance", "p"}}}}}) {
    EXPECT_FALSE(resolve_finance_db_path(none).has_value()) << none.dump();
  }
}

}  // namespace
