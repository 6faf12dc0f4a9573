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

// The answer (500) to a reload or reset that finds another one under way.
inline constexpr std::string_view kReloadRunning = "configuration reload already running";

}  // namespace qm::daemon::routes
