// The unified inbox over HTTP. Every request builds the inbox afresh
// (inbox/assembly.h); a transition finds its item there, changes the record
// behind it first and records the new status only when that worked, so the
// stored status never claims what the record does not show.
#include <algorithm>
#include <chrono>

#include "config/config.h"
#include "daemon/capacity_signals.h"
#include "daemon/inbox_handlers.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "inbox/assembly.h"
#include "inbox/inbox_fsm.h"
#include "inbox/inbox_state_store.h"
#include "reminders/reminder_store.h"
#include "scheduler/scheduling_store.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace qm::daemon {

using inbox::InboxAction;
using inbox::InboxItemResponse;
using nlohmann::ordered_json;

namespace {

// Upper bound for one page of the listing; the lower bound is 1, so a limit of 0 becomes 1 and
// 9000 becomes 500.
constexpr std::uint64_t kMaxPage = 500;
// Caps how many items are built for the count, so the reported number cannot exceed it.
constexpr std::uint64_t kCountedItems = 500;
// Larger than a page, because a transition has to find its item by origin_ref wherever it stands
// in the list.
constexpr std::uint64_t kTransitionSearch = 1000;
// Fifteen minutes.
constexpr std::int64_t kSnoozeSeconds = 900;

// A system clock set before 1970 gives a negative count, which is turned into 0.
std::int64_t now_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Separates a missing record, answered with 404, from other store errors, answered with 500.
http::HttpResponse store_failure(const Error& e) {
  return error_response(todo::is_record_not_found(e) ? 404 : 500, e.display());
}

// An update that matched no row: the record went away after the inbox was read.
http::HttpResponse record_gone() {
  return error_response(404, Error::runtime(std::string(todo::kRecordNotFound)).display());
}

// Folds the three results of an update into the convention the apply functions share: a response
// means stop and send it, while an empty optional means the transition may go on.
std::optional<http::HttpResponse> changed_or_gone(const Result<bool>& changed) {
  if (!changed.ok()) return store_failure(changed.error());
  if (!*changed) return record_gone();
  return std::nullopt;
}

std::optional<http::HttpResponse> apply_to_reminder(const std::string& path, const std::string& user_id,
                                                    const InboxItemResponse& item, InboxAction action) {
  auto store = reminders::ReminderStore::open(path);
  if (!store.ok()) return error_response(500, store.error().display());
  switch (action) {
    case InboxAction::Complete:
      return changed_or_gone(store->complete_reminder(user_id, item.source_id));
    case InboxAction::Reopen:
      return changed_or_gone(store->reopen_reminder(user_id, item.source_id));
    case InboxAction::Snooze: {
      // Counts from the later of now and the due time, so an overdue reminder does not land in the
      // past. With now at 1000, a due time of 400 gives 1900 and one of 5000 gives 5900; a
      // reminder without a due time counts from now.
      const std::int64_t now = now_seconds();
      // Saturating: a reminder due at the far end of time stays there.
      const std::int64_t due = scheduler::saturating_add(std::max(now, item.due_at.value_or(now)), kSnoozeSeconds);
      return changed_or_gone(store->snooze_reminder(user_id, item.source_id, due));
    }
    default:
      // Other actions have nothing to change on the reminder, and the empty result lets the inbox
      // status be stored.
      return std::nullopt;
  }
}

std::optional<http::HttpResponse> apply_to_todo(const std::string& path, const std::string& user_id,
                                                const InboxItemResponse& item, InboxAction action) {
  // Leaves before opening the store, so for other actions, snooze included, a to-do changes only
  // its inbox status.
  if (action != InboxAction::Complete && action != InboxAction::Reopen) return std::nullopt;
  auto store = todo::TodoStore::open(path);
  if (!store.ok()) return error_response(500, store.error().display());
  if (action == InboxAction::Complete) {
    auto todo = store->get_item(item.source_id);
    if (!todo.ok()) return error_response(404, todo.error().display());
    if (todo->user_id != user_id) return error_response(403, "Todo does not belong to user");
    // Some to-dos may be completed only once a result is logged. The check has to stand before
    // set_completed, and its 400 also keeps the inbox item from being marked done.
    if (todo->requires_result) {
      auto logged = store->has_results(item.source_id, user_id);
      if (!logged.ok()) return error_response(500, logged.error().display());
      if (!*logged) return error_response(400, "Todo requires a logged result before marking done");
    }
  }
  // Both actions that get this far share one call: Complete passes true and Reopen passes false.
  auto updated = store->set_completed(item.source_id, action == InboxAction::Complete);
  if (!updated.ok()) return store_failure(updated.error());
  return std::nullopt;
}

std::optional<http::HttpResponse> apply_to_task(const std::string& path, const InboxItemResponse& item,
                                                InboxAction action) {
  if (action != InboxAction::Complete && action != InboxAction::Reopen) return std::nullopt;
  auto store = tasks::TaskStore::open(path);
  if (!store.ok()) return error_response(500, store.error().display());
  // A task has no completed flag here; completing it disables it and reopening enables it again,
  // so the flag is true for Reopen.
  auto updated = store->set_enabled(item.source_id, action == InboxAction::Reopen);
  if (!updated.ok()) return store_failure(updated.error());
  return std::nullopt;
}

// Complete, reopen and snooze reach the record behind a to-do, reminder or
// task item; every other pair changes only the inbox status.
std::optional<http::HttpResponse> apply_to_source(const std::string& db_path, const std::string& user_id,
                                                  const InboxItemResponse& item, InboxAction action) {
  // Reminders, to-dos and tasks each have their own path derived from db_path, so the matching one
  // must go to each apply function.
  const db::StoreFiles files = config::stored_store_files(db_path);
  if (item.source_type == "reminder") return apply_to_reminder(files.reminders, user_id, item, action);
  if (item.source_type == "todo") return apply_to_todo(files.todo, user_id, item, action);
  if (item.source_type == "task") return apply_to_task(files.tasks, item, action);
  return std::nullopt;
}

void announce(const AppState& state, const InboxTransitionRequest& request, const InboxItemResponse& item,
              const std::string& from, const std::string& to) {
  const std::int64_t now = now_seconds();
  ordered_json first = {{"action", request.action},         {"actor", "human"},          {"from", from},
                        {"next_status", to},                {"origin_ref", request.origin_ref},
                        {"previous_status", from},          {"reason", "manual_transition"},
                        {"source_id", item.source_id},      {"source_type", item.source_type},
                        {"to", to}};
  (void)state.ui_event_sender.send(UiEvent{"inbox_transition", request.user_id, "inbox", to, std::move(first), now});
  if (item.source_type != "todo" && item.source_type != "reminder" && item.source_type != "task") return;
  ordered_json second = {{"action", request.action},    {"from", from},
                         {"origin_ref", request.origin_ref}, {"source_id", item.source_id},
                         {"source_type", item.source_type}, {"to", to}};
  (void)state.ui_event_sender.send(
      UiEvent{item.source_type + "_state_changed", request.user_id, item.source_type, to, std::move(second), now});
}

}  // namespace

ordered_json InboxResponse::to_json() const {
  ordered_json list = ordered_json::array();
  for (const auto& item : items) list.push_back(inbox::to_json(item));
  return {{"items", std::move(list)}};
}

ordered_json InboxActionableCountResponse::to_json() const { return {{"actionable_count", actionable_count}}; }

ordered_json InboxTransitionResponse::to_json() const {
  return {{"status", status}, {"origin_ref", origin_ref}, {"previous_status", previous_status},
          {"next_status", next_status}};
}

// The four statuses listed are the open ones that count; an item in another status is left out
// even if it belongs to a human and asks for action.
bool inbox_item_actionable(const InboxItemResponse& item) {
  const std::string& s = item.status;
  return item.owner == "human" && item.requires_human_action &&
         (s == "new" || s == "acknowledged" || s == "in_progress" || s == "blocked");
}

http::HttpResponse inbox(AppState state, const http::Headers&, InboxQuery query) {
  const std::uint64_t limit = std::clamp<std::uint64_t>(query.limit.value_or(InboxQuery::default_limit), 1, kMaxPage);
  auto items = inbox::build_inbox_items(state.db_path, query.user_id, limit,
                                        query.offset.value_or(InboxQuery::default_offset),
                                        query.include_done.value_or(InboxQuery::default_include_done));
  if (!items.ok()) return error_response(500, items.error().display());
  return respond(InboxResponse{std::move(items).value()});
}

// Takes the same query type as the listing but uses only user_id: limit, offset and include_done
// are ignored, so the count does not change with the page being viewed.
http::HttpResponse inbox_actionable_count(AppState state, const http::Headers&, InboxQuery query) {
  auto items = inbox::build_inbox_items(state.db_path, query.user_id, kCountedItems, 0, false);
  if (!items.ok()) return error_response(500, items.error().display());
  const auto count = std::count_if(items->begin(), items->end(), inbox_item_actionable);
  return respond(InboxActionableCountResponse{static_cast<std::uint64_t>(count)});
}

// Everything that can be refused without a write is checked first: the action name, the item, its
// current status and the move between statuses. Then come the source record, the stored status and
// the events, in that order.
http::HttpResponse inbox_transition(AppState state, const http::Headers&, InboxTransitionRequest request) {
  const auto action = inbox::parse_inbox_action(request.action);
  if (!action) return error_response(400, "Unsupported inbox action");
  // Finished items are included, unlike in the count, because Reopen must be able to find them.
  auto items = inbox::build_inbox_items(state.db_path, request.user_id, kTransitionSearch, 0, true);
  if (!items.ok()) return error_response(500, items.error().display());
  const auto found = std::find_if(items->begin(), items->end(),
                                  [&](const InboxItemResponse& i) { return i.origin_ref == request.origin_ref; });
  if (found == items->end()) return error_response(404, "Inbox item not found");
  const auto current = inbox::parse_inbox_status_state(found->status);
  if (!current) return error_response(400, "Invalid current inbox status");
  // The state machine gives no value for a pair it does not allow, and the request ends before the
  // source record is touched.
  const auto next = inbox::inbox_fsm::transition(*current, *action);
  if (!next) return error_response(400, "Invalid inbox transition");

  // A refusal here, such as a to-do still lacking its result, ends the request with the inbox
  // status unchanged and nothing announced.
  if (auto refused = apply_to_source(state.db_path, request.user_id, *found, *action)) return std::move(*refused);

  const std::string from(inbox::status_text(*current));
  const std::string to(inbox::status_text(*next));
  auto states = inbox::InboxStateStore::open(config::stored_store_files(state.db_path).inbox_states);
  if (!states.ok()) return error_response(500, states.error().display());
  // If this write fails the caller gets a 500, although the source record has already been changed
  // by the step above.
  if (auto stored = states->set_status(request.user_id, request.origin_ref, to); !stored.ok()) {
    return error_response(500, stored.error().display());
  }
  announce(state, request, *found, from, to);
  // Completing a to-do can matter to its deal, so the deal is looked at again once the completion
  // is stored. The response does not depend on the outcome.
  if (found->source_type == "todo" && *action == InboxAction::Complete) {
    reevaluate_deal_of_completed_todo(state, request.user_id, config::stored_store_files(state.db_path).todo,
                                      found->source_id);
  }
  return respond(InboxTransitionResponse{"ok", request.origin_ref, from, to});
}

}  // namespace qm::daemon
