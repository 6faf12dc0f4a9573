#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "contacts/store.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "jobs/bulk_seed_job.h"
#include "support/store_sql.h"
#include "support/user_data_env.h"
#include "todo/store.h"

namespace qm::jobs {
namespace {

using test::ok;
using test::query_int;

TEST(BulkSeedJob, OneIndexLinksContactDealAndTodo) {
  const std::string db = test::own_db();
  const std::string summary = ok(run_bulk_crm_finance_seed_job("seeder", db, 1));
  EXPECT_EQ(summary,
            "Created 1 contacts, 1 deals, 1 deal-contact links, 2 AR/AP intents, 2 confirmed settlements, and 4 "
            "general ledger projection rows.");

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

  auto finance_store = ok(finance::FinanceStore::open(db));
  const std::string deal = std::to_string(deals[0].id);
  const std::string contact = std::to_string(contacts[0].id);
  const auto intents = ok(finance_store.list_payment_intents("seeder", -1));
  ASSERT_EQ(intents.size(), 2u);
  std::set<std::string> sides;
  for (const auto& intent : intents) {
    const std::string side = intent.policy_ref.value_or("");
    sides.insert(side);
    SCOPED_TRACE(side);
    EXPECT_EQ(intent.status, "submitted");
    EXPECT_EQ(intent.amount_minor, 2'500'000);
    EXPECT_EQ(intent.currency, "USD");
    EXPECT_EQ(intent.origin_ref, side + ":deal:" + deal);
    EXPECT_EQ(intent.audit_chain_id, "seed:" + side + ":intent:" + deal);
    EXPECT_EQ(intent.contact_id, contacts[0].id);
    EXPECT_EQ(intent.todo_id, items[0].id);
    const auto settled = ok(finance_store.list_settlements_by_origin("seeder", std::nullopt, std::nullopt, intent.id, 10));
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].status, "confirmed");
    EXPECT_EQ(settled[0].fee_amount_minor, 500);
    EXPECT_EQ(settled[0].amount_minor, 2'500'000);
    EXPECT_EQ(settled[0].raw_payload, R"({"source":"seed"})");
    EXPECT_EQ(settled[0].audit_chain_id, intent.audit_chain_id);
    ASSERT_TRUE(intent.evidence_id);
    EXPECT_EQ(query_int(finance_store, "SELECT count(*) FROM evidence_records WHERE id = " +
                                           std::to_string(*intent.evidence_id) + " AND entity_type = 'payment_intent' "
                                           "AND entity_id = " + deal + " AND artifact_refs = 'seed:" + side +
                                           ":deal:" + deal + ":contact:" + contact + "'"),
              1);
  }
  EXPECT_EQ(sides, (std::set<std::string>{"ap", "ar"}));
  EXPECT_EQ(query_int(finance_store, "SELECT count(*) FROM ledger_projection_entries WHERE user_id = 'seeder'"), 4);
}

TEST(BulkSeedJob, ALaterRunSkipsCompleteSidesAndFinishesOnesLeftPartWay) {
  const std::string db = test::own_db();
  ok(run_bulk_crm_finance_seed_job("twice", db, 2));
  const auto second = run_bulk_crm_finance_seed_job("twice", db, 2);
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(*second,
            "Created 2 contacts, 2 deals, 2 deal-contact links, 0 AR/AP intents, 0 confirmed settlements, and 0 "
            "general ledger projection rows.");
  auto finance_store = ok(finance::FinanceStore::open(db));
  EXPECT_EQ(ok(finance_store.list_payment_intents("twice", -1)).size(), 4u);
  EXPECT_EQ(query_int(finance_store, "SELECT count(*) FROM ledger_projection_entries WHERE user_id = 'twice'"), 8);
  EXPECT_EQ(ok(ok(contacts::ContactStore::open(db)).list_contacts("twice", 10)).size(), 2u);
  EXPECT_EQ(ok(ok(todo::TodoStore::open(db)).list_items("twice", todo::TodoStatus::All, 10)).size(), 2u);

}

// A receivable intent already at the origin the seeding would write: taken
// over only when the seeding wrote it (its audit chain and side word) and it
// still waits for payment; anyone else's stops the run, untouched.
TEST(BulkSeedJob, OnlyItsOwnWaitingIntentsAreTakenOverAndSettled) {
  const std::string db = test::own_db();
  auto finance_store = ok(finance::FinanceStore::open(db));
  struct Case {
    std::string user;
    bool seeding_chain;
    std::string policy;
    std::string status;  // moved to before the run
    std::string summary;  // "" when the run fails
    std::string status_after;
    std::size_t settlements;
  };
  const std::string ok_run = "Created 1 contacts, 1 deals, 1 deal-contact links, 1 AR/AP intents, ";
  const std::vector<Case> cases = {
      {"own-draft", true, "ar", "draft", ok_run + "2 confirmed settlements, and 4 general ledger projection rows.",
       "submitted", 1},
      {"own-submitted", true, "ar", "submitted",
       ok_run + "2 confirmed settlements, and 4 general ledger projection rows.", "submitted", 1},
      {"own-cancelled", true, "ar", "cancelled",
       ok_run + "1 confirmed settlements, and 2 general ledger projection rows.", "cancelled", 0},
      {"own-approved", true, "ar", "approved",
       ok_run + "1 confirmed settlements, and 2 general ledger projection rows.", "approved", 0},
      {"foreign", false, "", "draft", "", "draft", 0},
      {"foreign-side-word", false, "ar", "draft", "", "draft", 0},
      {"foreign-chain-only", true, "", "submitted", "", "submitted", 0},
  };
  for (const auto& c : cases) {
    auto contact_store = ok(contacts::ContactStore::open(db));
    contacts::NewContact person;
    person.user_id = c.user;
    person.full_name = "Contact 1";
    const auto contact = ok(contact_store.create_contact(person));
    const auto deal = ok(ok(dealflow::DealflowStore::open(db)).create_deal(c.user, "Deal 1 - Account 1", {}));
    const auto item = ok(ok(todo::TodoStore::open(db)).create_item(c.user, "Earlier task", std::nullopt, std::nullopt));
    const auto evidence = ok(finance_store.create_evidence_record(c.user, "payment_intent", deal.id, std::nullopt,
                                                                  std::nullopt, std::nullopt));
    finance::NewPaymentIntent earlier;
    earlier.user_id = c.user;
    earlier.contact_id = contact.id;
    earlier.deal_id = deal.id;
    earlier.todo_id = item.id;
    earlier.amount_minor = 1234;
    earlier.currency = "USD";
    earlier.origin_ref = "ar:deal:" + std::to_string(deal.id);
    if (!c.policy.empty()) earlier.policy_ref = c.policy;
    if (c.seeding_chain) earlier.audit_chain_id = "seed:ar:intent:" + std::to_string(deal.id);
    earlier.evidence_id = evidence.id;
    const auto left = ok(finance_store.create_payment_intent(earlier));
    if (c.status != "draft") ok(finance_store.update_payment_intent_status(left.id, c.status));

    const auto run = run_bulk_crm_finance_seed_job(c.user, db, 1);
    if (c.summary.empty()) {
      ASSERT_FALSE(run.ok()) << c.user;
      EXPECT_EQ(run.error().message(),
                "Payment intent ar:deal:" + std::to_string(deal.id) + " was not written by seeding; it is left as it is");
    } else {
      ASSERT_TRUE(run.ok()) << c.user << ": " << run.error().display();
      EXPECT_EQ(*run, c.summary) << c.user;
    }
    EXPECT_EQ(ok(finance_store.get_payment_intent(left.id)).status, c.status_after) << c.user;
    const auto settled = ok(finance_store.list_settlements_by_origin(c.user, std::nullopt, std::nullopt, left.id, 10));
    ASSERT_EQ(settled.size(), c.settlements) << c.user;
    if (!settled.empty()) {
      EXPECT_EQ(settled[0].amount_minor, 1234) << "the earlier intent's own amount is settled";
    }
  }
}

TEST(BulkSeedJob, DealValuesStepWithTheIndexAndExistingRecordsAreTakenOver) {
  const std::string db = test::own_db();
  auto contact_store = ok(contacts::ContactStore::open(db));
  contacts::NewContact existing;
  existing.user_id = "taker";
  existing.full_name = "Contact 1";
  const auto kept = ok(contact_store.create_contact(existing));
  auto deal_store = ok(dealflow::DealflowStore::open(db));
  const auto lost = ok(deal_store.create_deal("taker", "Deal 2 - Account 2", {}));
  ok(deal_store.move_deal_stage(lost.id, "closed_lost"));

  const std::string summary = ok(run_bulk_crm_finance_seed_job("taker", db, 3));
  EXPECT_EQ(summary.rfind("Created 3 contacts, 3 deals, 3 deal-contact links, 6 AR/AP intents, ", 0), 0u) << summary;
  EXPECT_EQ(ok(contact_store.list_contacts("taker", 10)).size(), 3u) << "Contact 1 is taken over";
  const auto deals = ok(deal_store.list_deals("taker", std::nullopt, 10));
  ASSERT_EQ(deals.size(), 4u) << "the lost deal stays beside a new one of its title";
  std::map<std::string, std::int64_t> values;
  for (const auto& d : deals) {
    if (d.stage != "closed_lost") values[d.title] = d.value_cents.value_or(0);
  }
  EXPECT_EQ(values, (std::map<std::string, std::int64_t>{{"Deal 1 - Account 1", 2'500'000},
                                                         {"Deal 2 - Account 2", 2'600'000},
                                                         {"Deal 3 - Account 3", 2'700'000}}));
  const auto deal_one = std::find_if(deals.begin(), deals.end(), [](const auto& d) { return d.title == "Deal 1 - Account 1"; });
  EXPECT_EQ(ok(deal_store.list_deal_contacts(deal_one->id))[0].contact_id, kept.id);
}

}  // namespace
}  // namespace qm::jobs
