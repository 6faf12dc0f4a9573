// The model budget views: the budget configuration as the budget manager
// resolves it, the usage summary of the current hour or day under filters,
// and the health verdict over both, with their records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/error.h"
#include "llm_budgeting/llm_budget_store.h"
#include "llm_budgeting/model_lanes.h"
#include "llm_budgeting/summary_windows.h"

namespace qm::llm_budgeting {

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
template <class F>
void each_field(const LlmBudgetConfigResponse& r, F&& f) {
  f("provider_tier", r.provider_tier);
  f("standard_lane", r.standard_lane);
  f("priority_lane", r.priority_lane);
  f("embedding_pricing", r.embedding_pricing);
  f("provider_rate_limits", r.provider_rate_limits);
  f("interactive_budget", r.interactive_budget);
  f("background_budget", r.background_budget);
  f("rate_limits", r.rate_limits);
}

struct LlmBudgetSummaryFiltersResponse {
  std::string window;
  std::optional<std::string> user;
  std::optional<std::string> model;
  std::optional<std::string> job;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const LlmBudgetSummaryFiltersResponse& r, F&& f) {
  f("window", r.window);
  f("user", r.user);
  f("model", r.model);
  f("job", r.job);
}

// Leaves out `filtered_window` and its label when absent.
struct LlmBudgetSummaryResponse {
  LlmBudgetConfigResponse config;
  llm_budgeting::LlmBudgetUsageSummary summary;
  std::optional<llm_budgeting::UsagePeriodSummary> filtered_window;
  std::optional<std::string> filtered_window_label;
  LlmBudgetSummaryFiltersResponse filters;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const LlmBudgetSummaryResponse& r, F&& f) {
  f("config", r.config);
  f("summary", r.summary);
  f("filtered_window", omitted_when_absent(r.filtered_window));
  f("filtered_window_label", omitted_when_absent(r.filtered_window_label));
  f("filters", r.filters);
}

struct LlmBudgetHealthResponse {
  std::string status;
  std::string alert_level;
  std::vector<std::string> alerts;
  LlmBudgetConfigResponse config;
  bool usage_tracking_ready = false;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const LlmBudgetHealthResponse& r, F&& f) {
  f("status", r.status);
  f("alert_level", r.alert_level);
  f("alerts", r.alerts);
  f("config", r.config);
  f("usage_tracking_ready", r.usage_tracking_ready);
}

// What the usage summary is asked for, as given: the window is trimmed and
// case-folded ("hour", anything else "day"), the filters trimmed (blank:
// none), the limit kept within 1..50.
struct UsageSummaryFilter {
  std::optional<std::string> window;
  std::optional<std::string> user;
  std::optional<std::string> model;
  std::optional<std::string> job;
  std::optional<std::uint64_t> limit;
  static constexpr std::string_view default_window = kSummaryWindows.front();
  static constexpr std::uint64_t default_limit = 12;
};

Result<LlmBudgetConfigResponse> llm_budget_config_from_config(const config::Config& config);
// Opens the budget database at `budget_db_path` and reads the usage for the
// normalised filter.
Result<LlmBudgetSummaryResponse> llm_budget_summary_from_config(const config::Config& config,
                                                                const UsageSummaryFilter& filter,
                                                                const std::string& budget_db_path);
// The alerts in check order, then status and level by the verdict table.
LlmBudgetHealthResponse judge_llm_budget_health(LlmBudgetConfigResponse config, bool usage_tracking_ready);

}  // namespace qm::llm_budgeting
