// The model budget views: the budget configuration as the budget manager
// resolves it, the usage summary of the current hour or day under filters,
// and the health verdict over both; their records and their three routes.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/error.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/conversation_records.h"
#include "llm_budgeting/llm_budget_store.h"
#include "llm_budgeting/model_lanes.h"

namespace qm::daemon {

struct LlmBudgetConfigResponse {
  std::string provider_tier;
  llm_budgeting::ResolvedModelLane standard_lane;
  llm_budgeting::ResolvedModelLane priority_lane;
  llm_budgeting::EmbeddingPricingSnapshot embedding_pricing;
  llm_budgeting::ProviderTierRateLimitSnapshot provider_rate_limits;
  llm_budgeting::BudgetSnapshot interactive_budget;
  llm_budgeting::BudgetSnapshot background_budget;
  llm_budgeting::RateLimitSnapshot rate_limits;
  nlohmann::ordered_json to_json() const;
};

struct LlmBudgetSummaryFiltersResponse {
  std::string window;
  std::optional<std::string> user;
  std::optional<std::string> model;
  std::optional<std::string> job;
  nlohmann::ordered_json to_json() const;
};

// Leaves out `filtered_window` and its label when absent.
struct LlmBudgetSummaryResponse {
  LlmBudgetConfigResponse config;
  llm_budgeting::LlmBudgetUsageSummary summary;
  std::optional<llm_budgeting::UsagePeriodSummary> filtered_window;
  std::optional<std::string> filtered_window_label;
  LlmBudgetSummaryFiltersResponse filters;
  nlohmann::ordered_json to_json() const;
};

struct LlmBudgetHealthResponse {
  std::string status;
  std::string alert_level;
  std::vector<std::string> alerts;
  LlmBudgetConfigResponse config;
  bool usage_tracking_ready = false;
  nlohmann::ordered_json to_json() const;
};

Result<LlmBudgetConfigResponse> llm_budget_config_from_config(const config::Config& config);
// Opens the budget database (the memory section's sqlite_path, else the
// daemon's database) and reads the usage for the normalised query.
Result<LlmBudgetSummaryResponse> llm_budget_summary_from_config(const config::Config& config,
                                                                const LlmBudgetSummaryQuery& query,
                                                                const std::string& daemon_db_path);
// The alerts in check order, then status and level by the verdict table.
LlmBudgetHealthResponse judge_llm_budget_health(LlmBudgetConfigResponse config, bool usage_tracking_ready);

// GET /llm/budget/config, /llm/budget/health, /llm/budget/summary.
http::HttpResponse llm_budget_config(const AppState& state, NoRecord);
http::HttpResponse llm_budget_health(const AppState& state, NoRecord);
http::HttpResponse llm_budget_summary(const AppState& state, LlmBudgetSummaryQuery query);

}  // namespace qm::daemon
