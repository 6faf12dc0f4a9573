/*
 * Adapts the finance store to the payment interface the deal tool works with, so the deal code
 * handles intents, settlements and evidence without the store's own types. The opener yields a
 * function that opens a store at a given path and wraps it in an adapter that owns it. Each
 * adapter call goes to the store and copies the result into the deal tool's structs; a store error
 * is handed back through QM_TRY.
 */
#include "tools/deal_finance.h"

#include "finance/store.h"

namespace qm::tools {
namespace {

using finance::FinanceStore;

// Besides the fields the deal code computes with, the whole record travels as JSON, which
// payment_intent puts in its answer as is.
DealFinance::Intent intent_of(const finance::PaymentIntent& i) {
  nlohmann::json j;
  finance::to_json(j, i);
  return {i.id, i.deal_id, i.status, i.amount_minor, std::move(j)};
}

class StoreDealFinance final : public DealFinance {
 public:
  explicit StoreDealFinance(FinanceStore store) : store_(std::move(store)) {}

  Result<std::vector<Intent>> list_payment_intents(const std::string& user_id, std::int64_t limit) override {
    std::vector<Intent> out;
    for (const auto& i : QM_TRY(store_.list_payment_intents(user_id, limit))) out.push_back(intent_of(i));
    return out;
  }

  Result<std::vector<Settlement>> list_deal_settlements(const std::string& user_id, std::int32_t deal_id,
                                                        std::int64_t limit) override {
    std::vector<Settlement> out;
    // User and deal narrow the listing; the two optional filters are left unset.
    for (const auto& s : QM_TRY(store_.list_settlements_by_origin(user_id, deal_id, std::nullopt, std::nullopt, limit))) {
      // Filled by position, so this order must follow the order of Settlement's fields.
      out.push_back({s.id, s.intent_id, s.status, s.amount_minor, s.confirmed_at, s.created_at});
    }
    return out;
  }

  Result<Evidence> create_evidence_record(const std::string& user_id, std::string_view entity_type,
                                          std::int32_t entity_id, const std::string& artifact_ref,
                                          std::string_view attestation, std::string_view author) override {
    const auto e = QM_TRY(store_.create_evidence_record(user_id, entity_type, entity_id, artifact_ref,
                                                        std::string(attestation), std::string(author)));
    nlohmann::json j;
    finance::to_json(j, e);
    return Evidence{e.id, std::move(j)};
  }

  Result<Intent> create_payment_intent(const NewIntent& in) override {
    finance::NewPaymentIntent n;
    n.user_id = in.user_id;
    n.contact_id = in.contact_id;
    n.deal_id = in.deal_id;
    n.todo_id = in.todo_id;
    n.amount_minor = in.amount_minor;
    n.currency = in.currency;
    n.due_at = in.due_at;
    n.origin_ref = in.origin_ref;
    n.policy_ref = in.policy_ref;
    n.evidence_id = in.evidence_id;
    return intent_of(QM_TRY(store_.create_payment_intent(n)));
  }

  Result<Intent> update_payment_intent_status(std::int32_t intent_id, std::string_view status) override {
    return intent_of(QM_TRY(store_.update_payment_intent_status(intent_id, status)));
  }

 private:
  FinanceStore store_;
};

}  // namespace

DealFinanceOpener finance_store_for_deals() {
  return [](const std::string& db_path) -> Result<std::shared_ptr<DealFinance>> {
    // A failed open returns its error here, before an adapter exists.
    return std::shared_ptr<DealFinance>(std::make_shared<StoreDealFinance>(QM_TRY(FinanceStore::open(db_path))));
  };
}

}  // namespace qm::tools
