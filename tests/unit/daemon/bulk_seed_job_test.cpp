/*
 * Runs the bulk seeding job against a database and reads the result back through the contact, deal
 * and to-do stores. The job and the stores share only the database path, so the checks cover what
 * was really written. One test follows the ids that link the records of a single index; the other
 * seeds three indexes over records that already exist.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "contacts/store.h"
#include "daemon/jobs/bulk_seed_job.h"
#include "dealflow/store.h"
#include "support/store_sql.h"
#include "todo/store.h"
#include "user_data_env.h"

namespace qm::daemon {
namespace {

using test::ok;
using test::query_int;

TEST(BulkSeedJob, OneIndexLinksContactDealAndTodo) {
  const std::string db = test::own_db();
  const std::string summary = ok(run_bulk_crm_finance_seed_job("seeder", db, 1));
  // rfind with position 0 matches only at the start, so the rest of the summary is left open.
  EXPECT_EQ(summary.rfind("Created 1 contacts, 1 deals, 1 deal-contact links, ", 0), 0u) << summary;

  const auto contacts = ok(ok(contacts::ContactStore::open(db)).list_contacts("seeder", 10));
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].full_name, "Contact 1");
  EXPECT_EQ(contacts[0].email, "contact1@example.com");
  EXPECT_EQ(contacts[0].company, "Account 1");
  EXPECT_EQ(contacts[0].job_title, "Decision Maker");
  EXPECT_EQ(contacts[0].is_decision_maker, true);

  auto deal_store = ok(dealflow::DealflowStore::open(db));
  const auto deals = ok(deal_store.list_deals("seeder", std::nullopt, 10));
  ASSERT_EQ(deals.size(), 1u);
  EXPECT_EQ(deals[0].title, "Deal 1 - Account 1");
  EXPECT_EQ(deals[0].stage, "qualified");
  EXPECT_EQ(deals[0].value_cents, 2'500'000);
  EXPECT_EQ(deals[0].owner, "agent");
  const auto roles = ok(deal_store.list_deal_contacts(deals[0].id));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].contact_id, contacts[0].id);
  EXPECT_EQ(roles[0].role, "primary");
  EXPECT_EQ(ok(deal_store.list_deal_notes(deals[0].id, "seeder", 10)).size(), 1u);

  auto todo_store = ok(todo::TodoStore::open(db));
  const auto items = ok(todo_store.list_items("seeder", todo::TodoStatus::All, 10));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "Settle receivable/payable for Deal 1 - Account 1");
  EXPECT_EQ(items[0].contact_id, contacts[0].id);
  EXPECT_EQ(items[0].deal_id, deals[0].id);
  EXPECT_EQ(items[0].dod, "Both receivable and payable intents confirmed with ledger projection");
}

TEST(BulkSeedJob, DealValuesStepWithTheIndexAndExistingRecordsAreTakenOver) {
  const std::string db = test::own_db();
  auto contact_store = ok(contacts::ContactStore::open(db));
  contacts::NewContact existing;
  existing.user_id = "taker";
  // Only the user and the name are set, so these are enough for the job to recognise the contact
  // of index 1.
  existing.full_name = "Contact 1";
  const auto kept = ok(contact_store.create_contact(existing));
  auto deal_store = ok(dealflow::DealflowStore::open(db));
  const auto lost = ok(deal_store.create_deal("taker", "Deal 2 - Account 2", {}));
  // A deal in this stage is not reused: index 2 gets a new deal although the title matches.
  ok(deal_store.move_deal_stage(lost.id, "closed_lost"));

  const std::string summary = ok(run_bulk_crm_finance_seed_job("taker", db, 3));
  // The count is 3 although Contact 1 was there before, so a record taken over counts as created.
  EXPECT_EQ(summary.rfind("Created 3 contacts, 3 deals, 3 deal-contact links, ", 0), 0u) << summary;
  EXPECT_EQ(ok(contact_store.list_contacts("taker", 10)).size(), 3u) << "Contact 1 is taken over";
  const auto deals = ok(deal_store.list_deals("taker", std::nullopt, 10));
  // One lost deal plus the three seeded ones makes four.
  ASSERT_EQ(deals.size(), 4u) << "the lost deal stays beside a new one of its title";
  std::map<std::string, std::int64_t> values;
  for (const auto& d : deals) {
    // The lost deal shares its title with a new one and would compete for the same map key, so it
    // is left out. A missing value becomes 0, which matches none of the expected amounts.
    if (d.stage != "closed_lost") values[d.title] = d.value_cents.value_or(0);
  }
  // Values are in cents and grow by 100,000 per index: 2,500,000, then 2,600,000, then 2,700,000.
  EXPECT_EQ(values, (std::map<std::string, std::int64_t>{{"Deal 1 - Account 1", 2'500'000},
                                                         {"Deal 2 - Account 2", 2'600'000},
                                                         {"Deal 3 - Account 3", 2'700'000}}));
  const auto deal_one = std::find_if(deals.begin(), deals.end(), [](const auto& d) { return d.title == "Deal 1 - Account 1"; });
  // The seeded deal must point at the contact made before the job ran, which shows that its id was
  // kept.
  EXPECT_EQ(ok(deal_store.list_deal_contacts(deal_one->id))[0].contact_id, kept.id);
}

}  // namespace
}  // namespace qm::daemon
