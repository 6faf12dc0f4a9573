// The unified inbox routes: GET /inbox, GET /inbox/actionable_count and
// POST /inbox/transition and their answer records.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"
#include "inbox/item.h"

namespace qm::daemon::routes {

struct InboxResponse {
  std::vector<inbox::InboxItemResponse> items;
};
// f receives each field's name and value; the name is the key of the answer, so it can differ from
// the member only by changing it here.
template <class F>
void each_field(const InboxResponse& r, F&& f) {
  f("items", r.items);
}

struct InboxActionableCountResponse {
  // A plain number, which lets a client show a count without fetching the items.
  std::uint64_t actionable_count = 0;
};
template <class F>
void each_field(const InboxActionableCountResponse& r, F&& f) {
  f("actionable_count", r.actionable_count);
}

// Built only for a transition that was carried out: status is then "ok", and origin_ref repeats
// the one in the request.
struct InboxTransitionResponse {
  std::string status;
  std::string origin_ref;
  // The state before the action, with the state after it in next_status.
  std::string previous_status;
  std::string next_status;
};
template <class F>
void each_field(const InboxTransitionResponse& r, F&& f) {
  f("status", r.status);
  f("origin_ref", r.origin_ref);
  f("previous_status", r.previous_status);
  f("next_status", r.next_status);
}

http::HttpResponse inbox(AppState state, const http::Headers& headers, InboxQuery query);
http::HttpResponse inbox_actionable_count(AppState state, const http::Headers& headers, InboxQuery query);
// Refusals are answered with 400, 403, 404 or 500.
http::HttpResponse inbox_transition(AppState state, const http::Headers& headers, InboxTransitionRequest request);

}  // namespace qm::daemon::routes
