// The unified inbox over HTTP. Every request builds the inbox afresh
// (inbox/assembly.h); a transition is inbox/transition.h's.
#include <algorithm>
#include <chrono>

#include "capacity/reevaluation.h"
#include "config/config.h"
#include "daemon/routes/inbox.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "inbox/assembly.h"
#include "inbox/inbox_fsm.h"
#include "inbox/transition.h"

namespace qm::daemon::routes {

using inbox::InboxAction;

namespace {

// A system clock set before 1970 would give a negative count; it is returned as 0.
std::int64_t now_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Gives each refusal of a transition its HTTP status. The failed kind leaves the switch and shares
// the 500 at the end.
int status_of(inbox::TransitionRefusal::Kind kind) {
  switch (kind) {
    case inbox::TransitionRefusal::Kind::invalid: return 400;
    case inbox::TransitionRefusal::Kind::not_owned: return 403;
    case inbox::TransitionRefusal::Kind::not_found: return 404;
    case inbox::TransitionRefusal::Kind::failed: break;
  }
  return 500;
}

}  // namespace

http::HttpResponse inbox(AppState state, const http::Headers&, InboxQuery query) {
  // A limit outside the bounds is moved to the nearest one instead of being refused. The explicit
  // type makes all three arguments 64-bit unsigned, as std::clamp needs a common type.
  const std::uint64_t limit = std::clamp<std::uint64_t>(query.limit.value_or(InboxQuery::default_limit),
                                                               InboxQuery::min_limit, InboxQuery::max_limit);
  auto items = inbox::build_inbox_items(state.db_path, query.user_id, limit,
                                        query.offset.value_or(InboxQuery::default_offset),
                                        query.include_done.value_or(InboxQuery::default_include_done));
  if (!items.ok()) return error_response(500, items.error());
  return respond(InboxResponse{std::move(items).value()});
}

http::HttpResponse inbox_actionable_count(AppState state, const http::Headers&, InboxQuery query) {
  // Only user_id is read from the shared query; limit, offset and include_done have no effect on
  // the count.
  auto count = inbox::count_actionable_items(state.db_path, query.user_id);
  if (!count.ok()) return error_response(500, count.error());
  return respond(InboxActionableCountResponse{*count});
}

http::HttpResponse inbox_transition(AppState state, const http::Headers&, InboxTransitionRequest request) {
  // An unknown action is refused with 400 before the clock or the stores are used.
  const auto action = inbox::parse_inbox_action(request.action);
  if (!action) return error_response(400, "Unsupported inbox action");
  // Read once, so the stored transition and its announcement carry the same time.
  const std::int64_t now = now_seconds();
  auto outcome = inbox::transition_inbox_item(state.db_path, request.user_id, request.origin_ref, *action, now);
  // Must precede the dereference of done below, which is read only when there is no refusal.
  if (outcome.refusal) return error_response(status_of(outcome.refusal->kind), outcome.refusal->message);
  const inbox::InboxTransition& done = *outcome.done;
  inbox::announce_inbox_transition(state.ui_event_sender, request.user_id, request.action, request.origin_ref, done,
                                   now);
  if (done.item.source_type == "todo" && *action == InboxAction::Complete) {
    capacity::reevaluate_deal_of_completed_todo(config::stored_store_files(state.db_path), state.ui_event_sender,
                                                request.user_id, done.item.source_id);
  }
  return respond(InboxTransitionResponse{"ok", request.origin_ref, done.from, done.to});
}

}  // namespace qm::daemon::routes
