/*
 * Wraps one chat request in a reservation before the call and a commit after it, and turns both
 * into no-ops when there is no budget manager. The two calls form a pair: the optional reservation
 * returned by the first is handed to the second, which consumes it. Whether the request counts as
 * background work depends on the calling thread's job scope, so the reservation must be made on
 * the thread that opened the scope.
 */
#include "llm_budgeting/chat_budget.h"

namespace qm::llm_budgeting {

Result<std::optional<BudgetReservation>> reserve_chat_budget(const std::shared_ptr<const LlmBudgetManager>& manager,
                                                             std::string_view user_id, std::string_view request_kind,
                                                             std::string_view system_prompt,
                                                             std::string_view user_prompt,
                                                             std::vector<std::string> messages,
                                                             std::uint32_t completion_tokens,
                                                             std::optional<nlohmann::json> metadata) {
  // An empty optional inside a successful result means unmetered, which keeps it distinct from a
  // refusal.
  if (!manager) return std::optional<BudgetReservation>();
  // The job id itself is read from the scope again inside reserve_chat.
  const bool background = current_budget_job_id().has_value();
  auto reservation = QM_TRY(manager->reserve_chat(user_id, request_kind, std::nullopt, background, system_prompt,
                                                  user_prompt, messages, completion_tokens, metadata));
  return std::optional<BudgetReservation>(std::move(reservation));
}

Result<void> commit_chat_budget(const std::shared_ptr<const LlmBudgetManager>& manager,
                                std::optional<BudgetReservation> reservation,
                                std::optional<LlmUsageMetadata> usage, std::optional<nlohmann::json> metadata,
                                bool with_request) {
  // `reservation` is a by-value parameter, so returning early still destroys it and releases what
  // it holds.
  if (!manager || !reservation) return {};
  return manager->commit_chat(std::move(*reservation), usage, metadata,
                              with_request ? RecordCommit::with_request : RecordCommit::now);
}

}  // namespace qm::llm_budgeting
