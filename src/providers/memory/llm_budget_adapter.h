// The language-model budget manager seen as the memory store's metering.
#pragma once
#include <memory>

#include "providers/memory/memory_budget.h"

namespace qm::llm_budgeting {
class LlmBudgetManager;
}

namespace qm::providers::memory {

// Structured requests go to the background lane; null in, null out.
std::shared_ptr<const MemoryBudget> memory_budget_from(std::shared_ptr<const llm_budgeting::LlmBudgetManager> manager);

}  // namespace qm::providers::memory
