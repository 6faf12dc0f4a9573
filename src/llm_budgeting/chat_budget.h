// Reservation and commit around one chat request of the agent service. The
// agent holds an optional shared budget manager and passes it in; without
// one, requests go unmetered. Inside a job's budget scope on this thread the
// request is background work (priority tier, background budgets and permits).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "llm_budgeting/llm_budget_manager.h"

namespace qm::llm_budgeting {

// None without a manager; a refusal is the error (already recorded as a denial).
Result<std::optional<BudgetReservation>> reserve_chat_budget(const std::shared_ptr<const LlmBudgetManager>& manager,
                                                             std::string_view user_id, std::string_view request_kind,
                                                             std::string_view system_prompt,
                                                             std::string_view user_prompt,
                                                             std::vector<std::string> messages,
                                                             std::uint32_t completion_tokens,
                                                             std::optional<nlohmann::json> metadata);

// Records the answer's usage. Without a manager or a reservation nothing is
// recorded; the reservation's permits go back either way. `with_request`:
// see LlmBudgetStore::record_event.
Result<void> commit_chat_budget(const std::shared_ptr<const LlmBudgetManager>& manager,
                                std::optional<BudgetReservation> reservation,
                                std::optional<LlmUsageMetadata> usage, std::optional<nlohmann::json> metadata,
                                bool with_request = false);

}  // namespace qm::llm_budgeting
