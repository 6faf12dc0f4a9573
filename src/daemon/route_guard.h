// How a protected route is built: the request record is read first (its
// refusal is the reader's own answer), then the token is checked, then the
// handler gets its own copy of the state. A request with a body to take in
// has its token checked from the head instead, before any of the body is
// read: a client without the token cannot make the server hold its bytes.
#pragma once
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "daemon/app_state.h"
#include "daemon/auth.h"
#include "daemon/http/router.h"
#include "daemon/requests/reading.h"
#include "daemon/responses.h"

namespace qm::daemon {

// The head check of every protected route: one function over the token, not
// one per route.
http::Policy token_head_check(std::string token);

// `fn` takes (state, headers, record), or (state, record) when it needs no headers.
// The copies a handler makes of itself share one state, which it only reads;
// the state is copied once, not once per copy of the handler.
template <class R, class Fn>
http::Handler guard_route(const AppState& state, Fn fn) {
  auto handler = [state = std::make_shared<const AppState>(state), fn](const http::HttpRequest& req)
      -> http::HttpResponse {
    const RequestParts parts{req.headers.get("content-type"), req.body, req.query};
    auto record = read_request<R>(parts);
    if (!record) return refusal_response(record.refusal());
    if (auto refused = authorize(req.headers, state->auth_token)) return std::move(*refused);
    if constexpr (std::is_invocable_v<Fn&, const AppState&, R>) {
      return fn(*state, std::move(record).record());
    } else {
      return fn(*state, req.headers, std::move(record).record());
    }
  };
  return http::Handler(std::move(handler), record_source<R>() == Source::body, token_head_check(state.auth_token));
}

}  // namespace qm::daemon
