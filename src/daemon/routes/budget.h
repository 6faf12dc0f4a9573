// The model budget routes: GET /llm/budget/config, /llm/budget/health and
// /llm/budget/summary, each over the configuration stored at the moment.
#pragma once
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/conversation_records.h"

namespace qm::daemon::routes {

http::HttpResponse llm_budget_config(const AppState& state, NoRecord);
http::HttpResponse llm_budget_health(const AppState& state, NoRecord);
http::HttpResponse llm_budget_summary(const AppState& state, LlmBudgetSummaryQuery query);

}  // namespace qm::daemon::routes
