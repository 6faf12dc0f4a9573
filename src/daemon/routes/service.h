// The handlers of the routes the daemon serves today. Each receives its own
// copy of the state; the protected ones have passed the token check (and
// their request record has been read) before they are called.
#pragma once
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/reading.h"

namespace qm::daemon::routes {

http::HttpResponse health();
http::HttpResponse doctor(AppState state, const http::Headers& headers, NoRecord);
http::HttpResponse security_audit(AppState state, const http::Headers& headers, NoRecord);
http::HttpResponse reload_config(AppState state, const http::Headers& headers, NoRecord);
http::HttpResponse factory_reset_config(AppState state, const http::Headers& headers, NoRecord);

// Builds the agent afresh from the stored document and swaps it in, then
// brings the schedule in line (reload and reset share it). Reloads run one at
// a time; the swap holds the handle's lock only for the exchange, so the
// scheduler restart never waits on a job that waits for the agent.
Result<void> rebuild_and_swap_agent(const AppState& state, const std::optional<config::Config>& schedule_source);

}  // namespace qm::daemon::routes
