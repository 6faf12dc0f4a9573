/*
 * Answers the three model budget routes from a configuration read afresh for each request. The
 * config view is computed from that configuration alone, while health and summary also run a usage
 * summary against the budget database. A failure to get the configuration or the view is a 500;
 * the health route treats a failed summary as a finding instead.
 */
#include "daemon/routes/budget.h"

#include "daemon/responses.h"
#include "factories/agent_factory.h"
#include "llm_budgeting/budget_views.h"

namespace qm::daemon::routes {

using namespace llm_budgeting;

namespace {

// As stored now: a change another process saved shows at once.
Result<std::shared_ptr<const config::Config>> stored_config(const AppState& state) {
  return config::Config::shared_from_store(state.db_path, config::Config::Reading::AsStoredNow);
}

// Takes the query by value so its strings can be moved into the filter.
UsageSummaryFilter filter_of(LlmBudgetSummaryQuery query) {
  return {std::move(query.window), std::move(query.user), std::move(query.model), std::move(query.job), query.limit};
}

// The memory section's sqlite_path, else the daemon's database.
std::string budget_file(const config::Config& config, const AppState& state) {
  return factories::budget_db_path(config, state.db_path);
}

}  // namespace

http::HttpResponse llm_budget_config(const AppState& state, NoRecord) {
  auto cfg = stored_config(state);
  if (!cfg.ok()) return error_response(500, cfg.error());
  // The first star opens the Result, the second the shared pointer, so the ok test must come
  // first.
  auto view = llm_budget_config_from_config(**cfg);
  if (!view.ok()) return error_response(500, view.error());
  return respond(view.value());
}

http::HttpResponse llm_budget_health(const AppState& state, NoRecord) {
  auto cfg = stored_config(state);
  if (!cfg.ok()) return error_response(500, cfg.error());
  auto view = llm_budget_config_from_config(**cfg);
  if (!view.ok()) return error_response(500, view.error());
  // The summary of an empty query serves as a probe: only its success is kept, and a failure
  // reaches the judgement as false.
  const bool ready = llm_budget_summary_from_config(**cfg, filter_of({}), budget_file(**cfg, state)).ok();
  return respond(judge_llm_budget_health(std::move(view).value(), ready));
}

http::HttpResponse llm_budget_summary(const AppState& state, LlmBudgetSummaryQuery query) {
  auto cfg = stored_config(state);
  if (!cfg.ok()) return error_response(500, cfg.error());
  auto summary = llm_budget_summary_from_config(**cfg, filter_of(std::move(query)), budget_file(**cfg, state));
  if (!summary.ok()) return error_response(500, summary.error());
  return respond(summary.value());
}

}  // namespace qm::daemon::routes
