// The benches measure the daemon's own work: no model limit refuses a call
// (unset limits would take their defaults, which a bench reaches in seconds).
#pragma once
#include "config/config.h"

namespace qm::bench {

inline void lift_model_limits(config::Config& c) {
  c.llm->rate_limits = config::LlmRateLimitsConfig{1000000000, 4000000000u, 100000, 100000};
  const config::LlmBudgetLaneConfig lane{1e9, 1e9};
  c.llm->budgets = config::LlmBudgetsConfig{lane, lane, 1e9, 1e9, 1e9, 1e9};
}

}  // namespace qm::bench
