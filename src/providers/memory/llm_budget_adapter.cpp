/*
 * Translates the memory store's metering calls into calls on the budget manager. A reserve call
 * wraps the manager's reservation in an opaque handle, the caller holds it during the model call,
 * and the matching commit unwraps it and moves it back to the manager with the usage. Metadata,
 * commit timing and the wait choice are converted on the way, so the store needs none of the
 * manager's types.
 */
#include "providers/memory/llm_budget_adapter.h"

#include "llm_budgeting/llm_budget_manager.h"

namespace qm::providers::memory {
namespace {

using interfaces::providers::EmbeddingUsageMetadata;
using interfaces::providers::LlmUsageMetadata;
using llm_budgeting::BudgetReservation;

// Owns the manager's reservation by value, so dropping the handle destroys the reservation with
// it.
struct Held final : MemoryBudgetReservation {
  explicit Held(BudgetReservation r) : reservation(std::move(r)) {}
  BudgetReservation reservation;
};

// Goes through JSON text to change the object type; insertion order is lost, so {"b":1,"a":2}
// becomes {"a":2,"b":1}.
nlohmann::json plain(const nlohmann::ordered_json& m) { return nlohmann::json::parse(m.dump()); }

llm_budgeting::RecordCommit record_commit(LedgerCommit when) {
  // Has no default case, so a compiler can warn when an enumerator is added; a value outside the
  // enumeration falls through to the immediate commit.
  switch (when) {
    case LedgerCommit::now: return llm_budgeting::RecordCommit::now;
    case LedgerCommit::with_next_write: return llm_budgeting::RecordCommit::with_request;
    case LedgerCommit::started: return llm_budgeting::RecordCommit::started;
  }
  return llm_budgeting::RecordCommit::now;
}

llm_budgeting::PermitWait wait_of(bool queued) {
  return queued ? llm_budgeting::PermitWait::Queued : llm_budgeting::PermitWait::Immediate;
}

class ManagerBudget final : public MemoryBudget {
 public:
  explicit ManagerBudget(std::shared_ptr<const llm_budgeting::LlmBudgetManager> m) : manager_(std::move(m)) {}

  Result<MemoryBudgetReservationHandle> reserve_chat(const MemoryChatBudgetRequest& r) const override {
    // A refused reservation returns the manager's error from here, and no handle is made.
    auto held = QM_TRY(manager_->reserve_chat(r.user_id, r.request_kind, std::nullopt, /*background=*/true,
                                              r.system_prompt, r.user_prompt, r.extra_prompts, r.completion_tokens,
                                              plain(r.metadata), wait_of(r.queued)));
    return MemoryBudgetReservationHandle(std::make_unique<Held>(std::move(held)));
  }
  Result<void> commit_chat(MemoryBudgetReservationHandle h, const std::optional<LlmUsageMetadata>& usage,
                           const nlohmann::ordered_json& metadata, LedgerCommit when) const override {
    // A null handle means nothing was reserved, so there is nothing to record and the commit
    // succeeds.
    if (!h) return {};
    // The cast is unchecked: the handle must come from reserve_chat of this adapter. It is used up
    // even when the commit fails, so a commit cannot be repeated with it.
    return manager_->commit_chat(std::move(static_cast<Held&>(*h).reservation), usage, plain(metadata),
                                 record_commit(when));
  }
  Result<MemoryBudgetReservationHandle> reserve_embedding(const MemoryEmbeddingBudgetRequest& r) const override {
    auto held = QM_TRY(
        manager_->reserve_embedding(r.user_id, r.request_kind, r.model, r.inputs, std::nullopt, plain(r.metadata),
                                    wait_of(r.queued)));
    return MemoryBudgetReservationHandle(std::make_unique<Held>(std::move(held)));
  }
  Result<void> commit_embedding(MemoryBudgetReservationHandle h, const std::optional<EmbeddingUsageMetadata>& usage,
                                const nlohmann::ordered_json& metadata, LedgerCommit when) const override {
    if (!h) return {};
    // The same rule as for chat: only a handle from reserve_embedding belongs here, as both kinds
    // share the type Held.
    return manager_->commit_embedding(std::move(static_cast<Held&>(*h).reservation), usage, plain(metadata),
                                      record_commit(when));
  }

 private:
  // Shared ownership keeps the manager alive as long as the store holds the adapter.
  std::shared_ptr<const llm_budgeting::LlmBudgetManager> manager_;
};

}  // namespace

std::shared_ptr<const MemoryBudget> memory_budget_from(std::shared_ptr<const llm_budgeting::LlmBudgetManager> manager) {
  // Null is passed on because ManagerBudget uses its manager without checking it.
  if (!manager) return nullptr;
  return std::make_shared<ManagerBudget>(std::move(manager));
}

}  // namespace qm::providers::memory
