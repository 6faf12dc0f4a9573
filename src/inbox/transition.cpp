/*
 * Moves one inbox item to the status an action leads to, and reports a finished move as UI events.
 * transition_inbox_item finds the item, looks the move up in the state table, passes the action to
 * the store behind the item and writes the inbox status last; the first refusal ends the run. The
 * apply_to helpers give an empty Refusal both when the record was changed and when the action does
 * not concern it, so the caller carries on in either case. Stores are opened afresh for each call.
 * announce_inbox_transition is a separate step that needs the InboxTransition of a successful
 * move.
 */
#include "inbox/transition.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "inbox/assembly.h"
#include "inbox/inbox_state_store.h"
#include "reminders/reminder_store.h"
#include "scheduler/scheduling_store.h"
#include "tasks/task_store.h"
#include "todo/store.h"

namespace qm::inbox {

namespace {

// Added directly to `now` and the reminder's due time, so all three must be in seconds.
constexpr std::int64_t kSnoozeSeconds = 900;

using Refusal = std::optional<TransitionRefusal>;
using Kind = TransitionRefusal::Kind;

Refusal refuse(Kind kind, std::string message) { return TransitionRefusal{kind, std::move(message)}; }

// Reminder and task errors pass through the to-do store's predicate too: a missing record becomes
// not_found, any other error failed.
Refusal store_failure(const Error& e) {
  return refuse(todo::is_record_not_found(e) ? Kind::not_found : Kind::failed, e.display());
}

// An update that matched no row: the record went away after the inbox was read.
Refusal changed_or_gone(const Result<bool>& changed) {
  if (!changed.ok()) return store_failure(changed.error());
  // Borrows the to-do store's wording for a missing record, although the callers here are reminder
  // operations.
  if (!*changed) return refuse(Kind::not_found, Error::runtime(std::string(todo::kRecordNotFound)).display());
  return std::nullopt;
}

Refusal apply_to_reminder(const std::string& path, const std::string& user_id, const InboxItemResponse& item,
                          InboxAction action, std::int64_t now) {
  auto store = reminders::ReminderStore::open(path);
  if (!store.ok()) return refuse(Kind::failed, store.error().display());
  switch (action) {
    case InboxAction::Complete:
      return changed_or_gone(store->complete_reminder(user_id, item.source_id));
    case InboxAction::Reopen:
      return changed_or_gone(store->reopen_reminder(user_id, item.source_id));
    // The quarter of an hour counts from the later of `now` and the due time, and a missing due
    // time counts as `now`. With `now` at 1000, a reminder due at 4000 moves to 4900; one due at
    // 400, or without a due time, moves to 1900.
    case InboxAction::Snooze: {
      // Saturating: a reminder due at the far end of time stays there.
      const std::int64_t due = scheduler::saturating_add(std::max(now, item.due_at.value_or(now)), kSnoozeSeconds);
      return changed_or_gone(store->snooze_reminder(user_id, item.source_id, due));
    }
    // Acknowledge, start, block and dismiss have no counterpart in the reminder, so only the inbox
    // status will change.
    default:
      return std::nullopt;
  }
}

Refusal apply_to_todo(const std::string& path, const std::string& user_id, const InboxItemResponse& item,
                      InboxAction action) {
  // Returns before the store is opened, so for the other actions, snooze among them, a to-do store
  // that cannot be opened does not stop the move.
  if (action != InboxAction::Complete && action != InboxAction::Reopen) return std::nullopt;
  auto store = todo::TodoStore::open(path);
  if (!store.ok()) return refuse(Kind::failed, store.error().display());
  // These checks come before the write below, so a refused completion leaves the to-do unchanged.
  if (action == InboxAction::Complete) {
    auto todo = store->get_item(item.source_id);
    if (!todo.ok()) return refuse(Kind::not_found, todo.error().display());
    if (todo->user_id != user_id) return refuse(Kind::not_owned, "Todo does not belong to user");
    // Results are looked up only for a to-do that demands one. A lookup that breaks is failed,
    // while a clear "none logged" is invalid, so the caller can tell the two apart.
    if (todo->requires_result) {
      auto logged = store->has_results(item.source_id, user_id);
      if (!logged.ok()) return refuse(Kind::failed, logged.error().display());
      if (!*logged) return refuse(Kind::invalid, "Todo requires a logged result before marking done");
    }
  }
  // One call serves both directions: Complete writes true, and Reopen, the only other action that
  // gets this far, writes false.
  auto updated = store->set_completed(item.source_id, action == InboxAction::Complete);
  if (!updated.ok()) return store_failure(updated.error());
  return std::nullopt;
}

Refusal apply_to_task(const std::string& path, const InboxItemResponse& item, InboxAction action) {
  if (action != InboxAction::Complete && action != InboxAction::Reopen) return std::nullopt;
  auto store = tasks::TaskStore::open(path);
  if (!store.ok()) return refuse(Kind::failed, store.error().display());
  // Completing a task switches it off and reopening switches it on, so the flag is the reverse of
  // the one a to-do gets.
  auto updated = store->set_enabled(item.source_id, action == InboxAction::Reopen);
  if (!updated.ok()) return store_failure(updated.error());
  return std::nullopt;
}

Refusal apply_to_source(const db::StoreFiles& files, const std::string& user_id, const InboxItemResponse& item,
                        InboxAction action, std::int64_t now) {
  if (item.source_type == "reminder") return apply_to_reminder(files.reminders, user_id, item, action, now);
  if (item.source_type == "todo") return apply_to_todo(files.todo, user_id, item, action);
  if (item.source_type == "task") return apply_to_task(files.tasks, item, action);
  return std::nullopt;
}

}  // namespace

bool inbox_item_actionable(const InboxItemResponse& item) {
  // Compared as text, so an unknown status makes the item not actionable instead of raising an
  // error.
  const std::string& s = item.status;
  return item.owner == "human" && item.requires_human_action &&
         (s == "new" || s == "acknowledged" || s == "in_progress" || s == "blocked");
}

TransitionOutcome transition_inbox_item(const std::string& db_path, const std::string& user_id,
                                        const std::string& origin_ref, InboxAction action, std::int64_t now) {
  // Leaves `done` empty, so an outcome has exactly one of its two fields set.
  auto stop = [](Kind kind, std::string message) { return TransitionOutcome{std::nullopt, refuse(kind, message)}; };
  auto found = find_inbox_item(db_path, user_id, origin_ref);
  if (!found.ok()) return stop(Kind::failed, found.error().display());
  // The outer result tells whether the lookup worked, the inner optional whether it found an item.
  if (!*found) return stop(Kind::not_found, "Inbox item not found");
  const auto current = parse_inbox_status_state((*found)->status);
  if (!current) return stop(Kind::invalid, "Invalid current inbox status");
  // Asked before any source record is touched, so a forbidden move, such as completing an item
  // already done, changes nothing there.
  const auto next = inbox_fsm::transition(*current, action);
  if (!next) return stop(Kind::invalid, "Invalid inbox transition");

  const db::StoreFiles files = config::stored_store_files(db_path);
  if (auto refused = apply_to_source(files, user_id, **found, action, now)) return {std::nullopt, std::move(refused)};

  // The item is moved out of `found`, which must not be read afterwards; `from` comes from the
  // status parsed earlier.
  InboxTransition done{std::move(**found), std::string(status_text(*current)), std::string(status_text(*next))};
  auto states = InboxStateStore::open(files.inbox_states);
  if (!states.ok()) return stop(Kind::failed, states.error().display());
  if (auto stored = states->set_status(user_id, origin_ref, done.to); !stored.ok()) {
    return stop(Kind::failed, stored.error().display());
  }
  return {std::move(done), std::nullopt};
}

void announce_inbox_transition(const UiEventSender& events, const std::string& user_id, const std::string& action,
                               const std::string& origin_ref, const InboxTransition& t, std::int64_t now) {
  using nlohmann::ordered_json;
  const InboxItemResponse& item = t.item;
  // Each status goes out under two keys, `from` with `previous_status` and `to` with
  // `next_status`, so the pairs must stay equal. The result of sending is dropped: the transition
  // is already stored by then.
  ordered_json first = {{"action", action},
                        {"actor", "human"},
                        {"from", t.from},
                        {"next_status", t.to},
                        {"origin_ref", origin_ref},
                        {"previous_status", t.from},
                        {"reason", "manual_transition"},
                        {"source_id", item.source_id},
                        {"source_type", item.source_type},
                        {"to", t.to}};
  (void)events.send(UiEvent{"inbox_transition", user_id, "inbox", t.to, std::move(first), now});
  if (item.source_type != "todo" && item.source_type != "reminder" && item.source_type != "task") return;
  ordered_json second = {{"action", action},           {"from", t.from},
                         {"origin_ref", origin_ref},   {"source_id", item.source_id},
                         {"source_type", item.source_type}, {"to", t.to}};
  (void)events.send(UiEvent{item.source_type + "_state_changed", user_id, item.source_type, t.to, std::move(second),
                            now});
}

}  // namespace qm::inbox
