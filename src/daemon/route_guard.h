// How a protected route is built: the request record is read first (its
// refusal is the reader's own answer), then the token is checked, then the
// handler gets its own copy of the state.
#pragma once
#include <utility>

#include "daemon/app_state.h"
#include "daemon/auth.h"
#include "daemon/http/router.h"
#include "daemon/requests/reading.h"
#include "daemon/responses.h"

namespace qm::daemon {

template <class R>
using GuardedHandler = http::HttpResponse (*)(AppState, const http::Headers&, R);

template <class R>
http::Handler guard_route(const AppState& state, GuardedHandler<R> fn) {
  return [state, fn](const http::HttpRequest& req) -> http::HttpResponse {
    const RequestParts parts{req.headers.get("content-type"), req.body, req.query};
    auto record = read_request<R>(parts);
    if (!record) return refusal_response(record.refusal());
    if (auto refused = authorize(req.headers, state.auth_token)) return std::move(*refused);
    return fn(state, req.headers, std::move(record).record());
  };
}

}  // namespace qm::daemon
