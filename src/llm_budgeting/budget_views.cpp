/*
 * Builds three views of the model budget: the resolved configuration, a usage summary under
 * filters, and a health verdict. The summary path normalises the filter first, then queries the
 * store with it, and embeds the configuration view in its answer. The verdict is a pure function
 * over an already resolved configuration view, so a caller resolves the view first and passes it
 * in. Lookups that can fail return their error at once through QM_TRY, so no partly filled view
 * reaches the caller.
 */
#include "llm_budgeting/budget_views.h"

#include "core/text.h"
#include "llm_budgeting/llm_budget_manager.h"

namespace qm::llm_budgeting {

namespace {

// A blank filter becomes none, so "  " means no filter rather than a search for an empty name.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string normalized_window(const std::optional<std::string>& window) {
  if (!window) return std::string(UsageSummaryFilter::default_window);
  std::string w(text::trim(*window));
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, and a plain char above 127 may be negative.
  for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view known : kSummaryWindows) {
    if (w == known) return w;
  }
  // An unknown window falls back silently instead of failing, so " HOUR " gives "hour" while
  // "week" gives the first known window.
  return std::string(kSummaryWindows.front());
}

std::uint32_t normalized_limit(std::optional<std::uint64_t> limit) {
  const std::uint64_t v = limit.value_or(UsageSummaryFilter::default_limit);
  // The clamp runs on the 64-bit value, so the narrowing cast cannot wrap: absent gives 12, 0
  // gives 1 and 5000000000 gives 50.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, 50));
}

}  // namespace

nlohmann::ordered_json LlmBudgetConfigResponse::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

nlohmann::ordered_json LlmBudgetSummaryFiltersResponse::to_json() const {
  return record_json<nlohmann::ordered_json>(*this);
}

nlohmann::ordered_json LlmBudgetSummaryResponse::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

nlohmann::ordered_json LlmBudgetHealthResponse::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

Result<LlmBudgetConfigResponse> llm_budget_config_from_config(const config::Config& config) {
  using llm_budgeting::LlmServiceTier;
  LlmBudgetConfigResponse view;
  view.provider_rate_limits = QM_TRY(llm_budgeting::provider_tier_rate_limit_snapshot(config));
  // Copied from the snapshot rather than resolved again, so the two fields of the view cannot
  // disagree.
  view.provider_tier = view.provider_rate_limits.provider_tier;
  view.standard_lane = QM_TRY(llm_budgeting::resolve_model_lane(config, LlmServiceTier::Standard));
  view.priority_lane = QM_TRY(llm_budgeting::resolve_model_lane(config, LlmServiceTier::Priority));
  // Must stay ahead of the pricing access below, which dereferences config.llm.
  if (!config.llm) return Error::config("llm config is not initialized");
  // Without an embeddings section the embedding pricing keeps its default-constructed values; that
  // is not an error.
  if (config.llm->pricing && config.llm->pricing->embeddings) {
    view.embedding_pricing.model = config.llm->pricing->embeddings->model;
    view.embedding_pricing.input_per_1m_tokens_usd = config.llm->pricing->embeddings->input_per_1m_tokens_usd;
  }
  // The flag picks the budget set: false for interactive work, true for background work.
  view.interactive_budget = QM_TRY(llm_budgeting::budget_snapshot(config, false));
  view.background_budget = QM_TRY(llm_budgeting::budget_snapshot(config, true));
  view.rate_limits = QM_TRY(llm_budgeting::rate_limit_snapshot(config));
  return view;
}

Result<LlmBudgetSummaryResponse> llm_budget_summary_from_config(const config::Config& config,
                                                                const UsageSummaryFilter& query,
                                                                const std::string& budget_db_path) {
  const auto store = QM_TRY(llm_budgeting::LlmBudgetStore::open(budget_db_path));
  QM_TRY(llm_budgeting::now_ts());  // a clock before 1970 fails here, before any query
  LlmBudgetSummaryFiltersResponse filters{normalized_window(query.window), trimmed(query.user), trimmed(query.model),
                                          trimmed(query.job)};
  // The views point into the strings held by `filters`, so `filters` must stay in place until the
  // query has returned; it is moved into the response only after that.
  auto as_view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  LlmBudgetSummaryResponse response;
  response.summary = QM_TRY(store.usage_summary_filtered(filters.window, as_view(filters.user), as_view(filters.model),
                                                         as_view(filters.job), normalized_limit(query.limit)));
  const bool hour = filters.window == "hour";
  // The store's summary already holds both periods, so the window only selects one of them here,
  // and the label is chosen by the same flag to match.
  response.filtered_window = hour ? response.summary.current_hour : response.summary.today;
  response.filtered_window_label = hour ? "This hour" : "Today";
  response.config = QM_TRY(llm_budget_config_from_config(config));
  response.filters = std::move(filters);
  return response;
}

// Alerts are gathered first and the status is derived from them. `usage_tracking_ready` is passed
// through and does not influence status or level.
LlmBudgetHealthResponse judge_llm_budget_health(LlmBudgetConfigResponse config, bool usage_tracking_ready) {
  std::vector<std::string> alerts;
  auto unpriced = [](const llm_budgeting::ResolvedModelLane& lane) {
    // A lane counts as unpriced when either price is unset; a price of zero is still a price.
    return !lane.input_per_1m_tokens_usd || !lane.output_per_1m_tokens_usd;
  };
  if (unpriced(config.standard_lane)) alerts.emplace_back("standard_pricing_unconfigured");
  if (unpriced(config.priority_lane)) alerts.emplace_back("priority_pricing_unconfigured");
  // `version` here and `limits` below are references into `config`, which is why `config` is moved
  // into the result only at the end.
  const auto& version = config.standard_lane.pricing_version;
  if (!version || text::trim(*version).empty()) alerts.emplace_back("pricing_version_missing");
  if (config.provider_tier == "free" && !config.provider_rate_limits.gpt_4_1_mini_short_context.rpm) {
    alerts.emplace_back("free_tier_chat_model_not_supported");
  }
  const auto& limits = config.rate_limits;
  const bool background_over = limits.background_concurrent_requests &&
                               *limits.background_concurrent_requests > limits.concurrent_requests.value_or(0);
  if (background_over) alerts.emplace_back("background_concurrency_exceeds_global");

  LlmBudgetHealthResponse health;
  // Tested before the general case because this alert is also in the list and would otherwise be
  // reported as a plain warning. A background limit of 8 against a global 4 gives degraded and
  // critical; 4 against 4 raises no alert.
  if (background_over) {
    health.status = "degraded";
    health.alert_level = "critical";
  } else if (!alerts.empty()) {
    health.status = "warning";
    health.alert_level = "warning";
  } else {
    health.status = "ok";
    health.alert_level = "none";
  }
  health.alerts = std::move(alerts);
  health.config = std::move(config);
  health.usage_tracking_ready = usage_tracking_ready;
  return health;
}

}  // namespace qm::llm_budgeting
