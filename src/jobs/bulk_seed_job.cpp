#include "jobs/bulk_seed_job.h"

#include <map>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contacts/store.h"
#include "contacts/validation.h"
#include "config/recovery.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "todo/store.h"

namespace qm::jobs {
namespace {

using nlohmann::json;

constexpr const char* kSeedNotes = "Seeded by background CRM/finance workflow";
// A domain reserved for documentation and testing.
constexpr const char* kSeedEmailDomain = "example.com";
constexpr std::int64_t kBaseValueCents = 2'500'000;
constexpr std::int64_t kValueStepCents = 100'000;
constexpr std::int64_t kCloseInSecs = 2'592'000;
constexpr std::int64_t kDueInSecs = 1'209'600;
constexpr std::int64_t kSettlementFeeMinor = 500;

struct Counters {
  std::uint64_t contacts = 0, deals = 0, links = 0, intents = 0, settlements = 0, ledger_rows = 0;
};

struct SeedStores {
  contacts::ContactStore contacts;
  dealflow::DealflowStore deals;
  todo::TodoStore todos;
  finance::FinanceStore finance;
};

// Each store in its own file, else the job's database.
Result<SeedStores> open_seed_stores(const std::string& db_path) {
  const config::Config cfg = QM_TRY(config::load_or_bootstrap_config_with_recovery(db_path));
  const db::StoreFiles files = config::store_files_of(cfg, db_path);
  auto contact_store = QM_TRY(contacts::ContactStore::open(files.contacts));
  auto deal_store = QM_TRY(dealflow::DealflowStore::open(files.deals));
  auto todo_store = QM_TRY(todo::TodoStore::open(files.todo));
  auto finance_store = QM_TRY(finance::FinanceStore::open(files.finance));
  return SeedStores{std::move(contact_store), std::move(deal_store), std::move(todo_store), std::move(finance_store)};
}

// The user's intents by origin reference: a store holds one per reference,
// so an earlier run's intent is taken over instead of created again.
using IntentsByOrigin = std::map<std::string, finance::PaymentIntent, std::less<>>;

std::string seed_chain(std::string_view side, const std::string& deal) {
  return "seed:" + std::string(side) + ":intent:" + deal;
}

// Only the seeding writes its audit chain and side word on an intent; one
// without them is someone else's, whatever origin it names.
bool written_by_seeding(const finance::PaymentIntent& intent, std::string_view side, const std::string& deal) {
  return intent.audit_chain_id == seed_chain(side, deal) && intent.policy_ref == side;
}

// One side ("ar" or "ap") of an index: evidence, a submitted intent and its
// confirmed settlement, which the store posts to the ledger. A side an
// earlier run left complete is skipped, one it left part-way is finished;
// only what this run writes is counted. An intent of that origin that the
// seeding did not write is never taken over (the run stops), and one of its
// own that has been moved on since (cancelled, approved, ...) is left as the
// user put it and gets no synthetic settlement.
Result<void> seed_side(const SeedStores& s, const std::string& user_id, std::string_view side, std::int32_t deal_id,
                       std::int32_t contact_id, std::int32_t todo_id, std::int64_t amount,
                       const IntentsByOrigin& existing, Counters& n) {
  const std::string deal = std::to_string(deal_id);
  const std::string contact = std::to_string(contact_id);
  const std::string word(side);
  const std::string origin = word + ":deal:" + deal;

  std::optional<finance::PaymentIntent> intent;
  if (auto found = existing.find(origin); found != existing.end()) {
    if (!written_by_seeding(found->second, side, deal)) {
      return Error::runtime("Payment intent " + origin + " was not written by seeding; it is left as it is");
    }
    intent = found->second;
    if (intent->status != "draft" && intent->status != "submitted") return {};
    const auto settled = QM_TRY(s.finance.list_settlements_by_origin(user_id, std::nullopt, std::nullopt, intent->id, 1));
    if (!settled.empty()) return {};
  } else {
    const finance::EvidenceRecord evidence = QM_TRY(s.finance.create_evidence_record(
        user_id, "payment_intent", deal_id, "seed:" + word + ":deal:" + deal + ":contact:" + contact,
        std::string("Synthetic seed evidence"), std::string("agent_jobs_worker")));
    finance::NewPaymentIntent wanted;
    wanted.user_id = user_id;
    wanted.contact_id = contact_id;
    wanted.deal_id = deal_id;
    wanted.todo_id = todo_id;
    wanted.amount_minor = amount;
    wanted.currency = "USD";
    wanted.due_at = finance::now_ts() + kDueInSecs;
    wanted.origin_ref = origin;
    wanted.policy_ref = word;
    wanted.evidence_id = evidence.id;
    wanted.audit_chain_id = seed_chain(side, deal);
    intent = QM_TRY(s.finance.create_payment_intent(wanted));
    ++n.intents;
  }
  finance::SettlementEventInput settlement;
  settlement.user_id = user_id;
  settlement.intent_id = intent->id;
  settlement.contact_id = intent->contact_id;
  settlement.deal_id = deal_id;
  settlement.todo_id = intent->todo_id;
  settlement.tx_signature = "seed_" + word + "_" + deal + "_" + std::to_string(intent->contact_id);
  const std::int64_t now = finance::now_ts();
  settlement.slot = now;
  settlement.confirmed_at = now;
  settlement.amount_minor = intent->amount_minor;
  settlement.fee_amount_minor = kSettlementFeeMinor;
  settlement.status = "confirmed";
  settlement.raw_payload = R"({"source":"seed"})";
  settlement.evidence_id = intent->evidence_id;
  settlement.audit_chain_id = intent->audit_chain_id;
  // A settlement the store would refuse leaves the intent where it stands.
  QM_TRY(s.finance.check_settlement_event(settlement));
  if (intent->status == "draft") {
    QM_TRY(s.finance.update_payment_intent_status_with_audit(intent->id, "submitted", "agent", std::nullopt));
  }
  QM_TRY(s.finance.record_settlement_event(settlement));
  ++n.settlements;
  n.ledger_rows += 2;
  return {};
}

Result<void> seed_index(const SeedStores& s, const std::string& user_id, std::uint32_t i,
                        const IntentsByOrigin& existing, Counters& n) {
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
  // Both sides carry the value computed for the index, whatever the stored deal holds.
  for (std::string_view side : {"ar", "ap"}) {
    QM_TRY(seed_side(s, user_id, side, deal.id, contact.id, item.id, value, existing, n));
  }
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
  IntentsByOrigin existing;
  for (auto& intent : QM_TRY(stores.finance.list_payment_intents(user_id, -1))) {
    std::string origin = intent.origin_ref;
    existing.emplace(std::move(origin), std::move(intent));
  }
  Counters n;
  for (std::uint32_t i = 1; i <= count; ++i) QM_TRY(seed_index(stores, user_id, i, existing, n));
  return summary(n);
}

}  // namespace qm::jobs
