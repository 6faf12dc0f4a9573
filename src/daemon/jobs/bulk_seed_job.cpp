#include "daemon/jobs/bulk_seed_job.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "contacts/store.h"
#include "contacts/validation.h"
#include "daemon/config_recovery.h"
#include "dealflow/store.h"
#include "todo/store.h"

namespace qm::daemon {
namespace {

using nlohmann::json;

constexpr const char* kSeedNotes = "Seeded by background CRM/finance workflow";
// A domain reserved for documentation and testing.
constexpr const char* kSeedEmailDomain = "example.com";
constexpr std::int64_t kBaseValueCents = 2'500'000;
constexpr std::int64_t kValueStepCents = 100'000;
// 30 days of 86,400 seconds, added to the current time for the expected close.
constexpr std::int64_t kCloseInSecs = 2'592'000;

struct Counters {
  std::uint64_t contacts = 0, deals = 0, links = 0, intents = 0, settlements = 0, ledger_rows = 0;
};

// Owns the stores for the length of one job, so they are opened once and not per index.
struct SeedStores {
  contacts::ContactStore contacts;
  dealflow::DealflowStore deals;
  todo::TodoStore todos;
};

// Each store's configured path, else the job's database.
Result<SeedStores> open_seed_stores(const std::string& db_path) {
  const config::Config cfg = QM_TRY(load_or_bootstrap_config_with_recovery(db_path));
  // The resolvers take a document with the tools section under a `tools` key, so it is wrapped
  // again here; without that section they get an empty object.
  json doc = json::object();
  if (cfg.tools) doc["tools"] = *cfg.tools;
  const std::string contacts_path = contacts::resolve_contact_db_path(doc).value_or(db_path);
  const std::string deals_path = dealflow::resolve_dealflow_db_path(doc).value_or(db_path);
  const std::string todo_path = todo::resolve_todo_db_path(doc).value_or(db_path);
  // An error in opening any of the stores returns before the first record is seeded.
  auto contact_store = QM_TRY(contacts::ContactStore::open(contacts_path));
  auto deal_store = QM_TRY(dealflow::DealflowStore::open(deals_path));
  auto todo_store = QM_TRY(todo::TodoStore::open(todo_path));
  return SeedStores{std::move(contact_store), std::move(deal_store), std::move(todo_store)};
}

Result<void> seed_index(const SeedStores& s, const std::string& user_id, std::uint32_t i, Counters& n) {
  const std::string index = std::to_string(i);
  const std::string account = "Account " + index;

  contacts::NewContact person;
  person.user_id = user_id;
  person.full_name = "Contact " + index;
  person.email = "contact" + index + "@" + kSeedEmailDomain;
  person.company = account;
  person.job_title = "Decision Maker";
  person.is_decision_maker = true;
  person.notes = kSeedNotes;
  const contacts::Contact contact = QM_TRY(s.contacts.create_contact(std::move(person)));
  ++n.contacts;

  // Index 1 gets the base value and each later one a step more: index 3 gives 2,500,000 + 100,000
  // * 2 = 2,700,000 cents. The cast keeps the arithmetic in signed 64 bits.
  const std::int64_t value = kBaseValueCents + kValueStepCents * (static_cast<std::int64_t>(i) - 1);
  dealflow::DealFields fields;
  fields.account_name = account;
  fields.stage = "qualified";
  fields.owner = "agent";
  fields.value_cents = value;
  fields.confidence_bps = 6500;
  fields.t_shirt_size = "M";
  fields.story_points = 5;
  fields.expected_close_at = dealflow::now_ts() + kCloseInSecs;
  fields.risk_level = "medium";
  fields.notes = kSeedNotes;
  const dealflow::Deal deal = QM_TRY(s.deals.create_deal(user_id, "Deal " + index + " - " + account, fields));
  ++n.deals;

  QM_TRY(s.deals.attach_contact_to_deal(deal.id, contact.id, "primary"));
  ++n.links;

  const todo::TodoItem item = QM_TRY(s.todos.create_item_with_links(
      user_id, "Settle receivable/payable for " + deal.title, std::string("Seeded finance execution task"),
      std::nullopt, contact.id, deal.id,
      std::string("Both receivable and payable intents confirmed with ledger projection")));
  (void)item;
  return {};
}

std::string summary(const Counters& n) {
  return "Created " + std::to_string(n.contacts) + " contacts, " + std::to_string(n.deals) + " deals, " +
         std::to_string(n.links) + " deal-contact links, " + std::to_string(n.intents) + " AR/AP intents, " +
         std::to_string(n.settlements) + " confirmed settlements, and " + std::to_string(n.ledger_rows) +
         " general ledger projection rows.";
}

}  // namespace

Result<std::string> run_bulk_crm_finance_seed_job(const std::string& user_id, const std::string& db_path,
                                                  std::uint32_t count) {
  const SeedStores stores = QM_TRY(open_seed_stores(db_path));
  Counters n;
  // Starts at 1, which the value formula relies on; a count of zero creates nothing and still
  // returns a summary.
  for (std::uint32_t i = 1; i <= count; ++i) QM_TRY(seed_index(stores, user_id, i, n));
  return summary(n);
}

}  // namespace qm::daemon
