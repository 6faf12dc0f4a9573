// The CRM view's to-do, result and reminder routes. Each request opens the
// stores it needs in their own files (db/store_files.h), so an item made here
// is the one the inbox and the tools show. Every write is one store
// operation; a listing of reminders reads them and never marks them fired,
// which is left to the reminder dispatch job and the chat pipeline.
#include "daemon/routes/crm_todos.h"

#include "finance/store.h"

#include <algorithm>

#include "config/config.h"
#include "contacts/store.h"
#include "core/text.h"
#include "dealflow/store.h"
#include "daemon/responses.h"
#include "daemon/routes/crm_common.h"
#include "daemon/route_guard.h"
#include "todo/store.h"

namespace qm::daemon::routes {

using nlohmann::ordered_json;

namespace {

// The item detail asks for up to 100 settlement events but passes 8 to the timeline as the number
// to keep.
constexpr std::int64_t kTimelineRead = 100;
constexpr std::size_t kTimelineShown = 8;
// The tops for effective_limit: a request for 5000 results is cut to 500, one for 5000 reminders
// to 1000.
constexpr std::uint64_t kMaxResults = 500;
constexpr std::uint64_t kMaxReminders = 1000;

// Makes a text of blanks the same as a missing one: "  x " gives "x", while "   " gives none. The
// trimmed view is copied, so the result does not depend on the request staying alive.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Keeps the limit between 1 and `most`, the fallback included: with a top of 500, 0 becomes 1 and
// 900 becomes 500. `most` must be at least 1, as std::clamp needs ordered bounds, and small enough
// for the signed result.
std::int64_t effective_limit(const std::optional<std::uint64_t>& asked, std::uint64_t fallback, std::uint64_t most) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(asked.value_or(fallback), 1, most));
}

std::string todo_ref(std::int32_t id) { return "todo:" + std::to_string(id); }

// The file is looked up from the stored configuration on each call and no store is kept between
// requests. The openers here return a plain result, unlike crm::open_deals, so each handler turns
// a failure into its own 500.
Result<todo::TodoStore> open_todos(const AppState& state) {
  return todo::TodoStore::open(config::stored_store_file(state.db_path, db::Store::Todo));
}

Result<reminders::ReminderStore> open_reminders(const AppState& state) {
  return reminders::ReminderStore::open(config::stored_store_file(state.db_path, db::Store::Reminders));
}

// Needed by the item detail alone, for the settlements behind its timeline.
Result<finance::FinanceStore> open_finance_store(const AppState& state) {
  return finance::FinanceStore::open(config::stored_store_file(state.db_path, db::Store::Finance));
}

// These two are given before a store is opened, so a senseless id costs no file access.
http::HttpResponse todo_id_refused() { return error_response(400, "todo_id must be greater than 0"); }
http::HttpResponse reminder_id_refused() { return error_response(400, "Reminder id must be greater than 0"); }

// A linked contact or deal must exist and be the user's own.
std::optional<http::HttpResponse> check_links(const AppState& state, const CrmCreateLinkedTodoRequest& request) {
  // The macros return from this function, and the refusal becomes the optional's value; reaching
  // the end with none means the links may be used. The contact is checked first, so its refusal is
  // the one given when both links are bad. Each store is closed at the end of its block.
  if (request.contact_id) {
    QM_CRM_FOUND(contacts, crm::open_contacts(state));
    QM_CRM_FOUND(contact, crm::owned_contact(contacts, *request.contact_id, request.user_id));
  }
  if (request.deal_id) {
    QM_CRM_FOUND(deals, crm::open_deals(state));
    QM_CRM_FOUND(deal, crm::owned_deal(deals, *request.deal_id, request.user_id));
  }
  return std::nullopt;
}

// The item, when it is the user's; the answer to give otherwise.
struct OwnedTodo {
  // Exactly one of the two is set, so callers test the refusal first and may then dereference the
  // item.
  std::optional<todo::TodoItem> item;
  std::optional<http::HttpResponse> refusal;
};

// The item is read by id alone, which is why its user is compared here. A failed read of whatever
// kind answers 404, another user's item 403.
OwnedTodo owned_todo(const todo::TodoStore& store, std::int32_t id, const std::string& user_id) {
  auto item = store.get_item(id);
  if (!item.ok()) return {std::nullopt, error_response(404, item.error())};
  if (item->user_id != user_id) return {std::nullopt, error_response(403, "Todo does not belong to user")};
  return {std::move(item).value(), std::nullopt};
}

// Names the link to remove; the other one is kept.
enum class DropLink { Contact, Deal };

// Shared by the two unlink routes, which differ only in the link they drop.
http::HttpResponse unlink(const AppState& state, const std::string& user_id, std::int32_t todo_id, DropLink drop) {
  if (todo_id <= 0) return todo_id_refused();
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  OwnedTodo owned = owned_todo(*store, todo_id, user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  const todo::TodoItem& item = *owned.item;
  // set_links takes both links at once, so the one that stays has to be passed again. For item 5
  // with contact 3 and deal 9, dropping the contact calls set_links(5, none, 9). That is why the
  // item is read first.
  auto linked = drop == DropLink::Contact ? store->set_links(item.id, std::nullopt, item.deal_id)
                                          : store->set_links(item.id, item.contact_id, std::nullopt);
  if (!linked.ok()) return error_response(400, linked.error());
  return respond(CrmTodoMutationResponse{"ok", std::move(linked).value()});
}

}  // namespace

// Stands outside the unnamed namespace, so it can be called from other sources. It forwards to the
// contacts code, which keeps one implementation of the timeline.
std::vector<CrmTodoSettlementTimelineItem> settlement_timeline(const std::vector<finance::SettlementEvent>& events,
                                                               std::size_t keep) {
  return contacts::settlement_timeline(events, keep);
}

// The checks run before the to-do store is opened: first the title, then the links. An item is
// thus not created with a contact or deal that is missing or belongs to someone else.
http::HttpResponse crm_create_linked_todo(AppState state, const http::Headers&, CrmCreateLinkedTodoRequest request) {
  const std::string title(text::trim(request.title));
  if (title.empty()) return error_response(400, "title cannot be empty");
  if (auto refused = check_links(state, request)) return std::move(*refused);
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  auto item = store->create_item_with_links(request.user_id, title, trimmed_or_none(request.notes), std::nullopt,
                                            request.contact_id, request.deal_id, trimmed_or_none(request.dod));
  if (!item.ok()) return error_response(500, item.error());
  const std::string ref = todo_ref(item->id);
  // ordered_json keeps the order written here, which is already ascending; a new key goes in at
  // its place. `ref` is copied into the payload because the answer uses it again.
  ordered_json payload = {{"contact_id", json_value<ordered_json>(item->contact_id)},
                          {"deal_id", json_value<ordered_json>(item->deal_id)},
                          {"origin_ref", ref},
                          {"todo_id", item->id}};
  (void)state.ui_event_sender.send(
      UiEvent{"todo_linked", request.user_id, "todo", "created", std::move(payload), todo::now_ts()});
  return respond(CrmCreateLinkedTodoResponse{"ok", item->id, ref});
}

// Joins two stores: the item from the to-do file and its settlements from the finance file. The
// item's owner is settled before finance is opened, and a finance failure fails the whole answer
// with 500 instead of showing an empty timeline.
http::HttpResponse crm_todo_detail(AppState state, const http::Headers&, CrmTodoDetailQuery query) {
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  OwnedTodo owned = owned_todo(*store, query.todo_id, query.user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  auto finance = open_finance_store(state);
  if (!finance.ok()) return error_response(500, finance.error());
  // Asks with the item's deal as well as the item itself; the deal may be none.
  auto events =
      finance->list_settlements_by_origin(query.user_id, owned.item->deal_id, owned.item->id, std::nullopt, kTimelineRead);
  if (!events.ok()) return error_response(500, events.error());
  // The item is moved out only here, after its deal id has served the settlement read.
  return respond(CrmTodoDetailResponse{std::move(*owned.item), settlement_timeline(*events, kTimelineShown)});
}

// No separate ownership read: the user id goes to the store with the change, and its refusal is
// answered with 400.
http::HttpResponse crm_update_todo(AppState state, const http::Headers&, CrmUpdateTodoRequest request) {
  if (request.todo_id <= 0) return todo_id_refused();
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  todo::TodoDetailsChange change;
  // A blank title reaches the store as none, just like one that was not sent. The same holds for
  // the other trimmed texts.
  change.title = trimmed_or_none(request.title);
  change.notes = trimmed_or_none(request.notes);
  change.t_shirt_size = trimmed_or_none(request.t_shirt_size);
  change.story_points = request.story_points;
  change.dod = trimmed_or_none(request.dod);
  // Since a blank text and a missing one both arrive as none, removing the value needs a flag of
  // its own. The due time has one for the same reason: its absence cannot also mean "clear it".
  change.clear_dod = request.clear_dod.value_or(CrmUpdateTodoRequest::default_clear_dod);
  change.due_at = request.due_at;
  change.clear_due_at = request.clear_due_at.value_or(CrmUpdateTodoRequest::default_clear_due_at);
  auto updated = store->update_item_details(request.todo_id, request.user_id, change);
  if (!updated.ok()) return error_response(400, updated.error());
  return respond(CrmTodoMutationResponse{"ok", std::move(updated).value()});
}

http::HttpResponse crm_delete_linked_todo(AppState state, const http::Headers&, CrmDeleteLinkedTodoRequest request) {
  if (request.todo_id <= 0) return todo_id_refused();
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  // One read of the item: a missing item and another user's look the same.
  auto item = store->get_item(request.todo_id);
  // Only "not found" may go on to the 404 below; a read that failed for another reason is a 500,
  // so a store failure is not passed off as a missing item.
  if (!item.ok() && !todo::is_record_not_found(item.error())) return error_response(500, item.error());
  if (!item.ok() || item->user_id != request.user_id) return error_response(404, "todo not found for user");
  // The deletion goes by id alone, so the comparison of users above must stay in front of it.
  auto deleted = store->delete_item(request.todo_id);
  if (!deleted.ok()) return error_response(500, deleted.error());
  // Nothing was removed, for instance because another request deleted the item after the read
  // above. It is answered as missing and no event is sent.
  if (!*deleted) return error_response(404, "todo not found");
  ordered_json payload = {{"origin_ref", todo_ref(request.todo_id)}, {"todo_id", request.todo_id}};
  (void)state.ui_event_sender.send(
      UiEvent{"todo_deleted", request.user_id, "todo", "deleted", std::move(payload), todo::now_ts()});
  return respond(CrmDeleteLinkedTodoResponse{"ok", request.todo_id, true});
}

// The item keeps its deal link, which is written back unchanged.
http::HttpResponse crm_unlink_todo_contact(AppState state, const http::Headers&, CrmUnlinkTodoContactRequest request) {
  return unlink(state, request.user_id, request.todo_id, DropLink::Contact);
}

// The counterpart: the deal link goes and the contact link is written back.
http::HttpResponse crm_unlink_todo_deal(AppState state, const http::Headers&, CrmUnlinkTodoDealRequest request) {
  return unlink(state, request.user_id, request.todo_id, DropLink::Deal);
}

// The owner is checked on the item first, so another user's item gives 403 and not a list.
http::HttpResponse crm_todo_results(AppState state, const http::Headers&, CrmTodoResultsQuery query) {
  const std::int64_t limit = effective_limit(query.limit, CrmTodoResultsQuery::default_limit, kMaxResults);
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  OwnedTodo owned = owned_todo(*store, query.todo_id, query.user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  auto results = store->list_results(query.todo_id, query.user_id, limit);
  if (!results.ok()) return error_response(500, results.error());
  return respond(CrmTodoResultsResponse{query.todo_id, std::move(results).value()});
}

// Leaves both the item's ownership and the values to the store, which gets the user id; its
// refusal is answered with 400.
http::HttpResponse crm_create_todo_result(AppState state, const http::Headers&, CrmCreateTodoResultRequest request) {
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  auto created = store->create_result(request.todo_id, request.user_id, request.modality, request.summary,
                                      request.details, request.occurred_at);
  if (!created.ok()) return error_response(400, created.error());
  return respond(CrmCreateTodoResultResponse{"ok", std::move(created).value()});
}

// Addressed by the result's own id with the user id; the item it hangs on is not part of the call.
http::HttpResponse crm_update_todo_result(AppState state, const http::Headers&, CrmUpdateTodoResultRequest request) {
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  auto updated = store->update_result(request.result_id, request.user_id, request.modality, request.summary,
                                      request.details, request.occurred_at);
  if (!updated.ok()) return error_response(400, updated.error());
  return respond(CrmUpdateTodoResultResponse{"ok", std::move(updated).value()});
}

// A result that was not there is no error: the answer is 200 with deleted false, unlike the
// deletion of an item, which answers 404.
http::HttpResponse crm_delete_todo_result(AppState state, const http::Headers&, CrmDeleteTodoResultRequest request) {
  auto store = open_todos(state);
  if (!store.ok()) return error_response(500, store.error());
  auto deleted = store->delete_result(request.result_id, request.user_id);
  if (!deleted.ok()) return error_response(400, deleted.error());
  return respond(CrmDeleteTodoResultResponse{"ok", request.result_id, *deleted});
}

http::HttpResponse crm_reminders(AppState state, const http::Headers&, CrmRemindersQuery query) {
  auto store = open_reminders(state);
  if (!store.ok()) return error_response(500, store.error());
  // Between 1 and 1000, so a limit of 0 still lists one reminder.
  const std::int64_t limit = effective_limit(query.limit, CrmRemindersQuery::default_limit, kMaxReminders);
  auto listed = store->list_reminders(query.user_id, reminders::reminder_status_from_option(query.status), limit);
  if (!listed.ok()) return error_response(400, listed.error());
  return respond(CrmRemindersResponse{std::move(listed).value()});
}

// Only the title is checked here; the due time goes to the store as sent, and a refusal there
// answers 400.
http::HttpResponse crm_reminder_create(AppState state, const http::Headers&, CrmCreateReminderRequest request) {
  const std::string title(text::trim(request.title));
  if (title.empty()) return error_response(400, "Reminder title is required");
  auto store = open_reminders(state);
  if (!store.ok()) return error_response(500, store.error());
  auto created = store->create_reminder(request.user_id, title, request.due_at);
  if (!created.ok()) return error_response(400, created.error());
  return respond(CrmReminderMutationResponse{"ok", std::move(created).value()});
}

// The title and due time go to the store as the request has them; unlike in create, no trimming or
// blank check happens here.
http::HttpResponse crm_reminder_update(AppState state, const http::Headers&, CrmUpdateReminderRequest request) {
  if (request.id <= 0) return reminder_id_refused();
  auto store = open_reminders(state);
  if (!store.ok()) return error_response(500, store.error());
  auto updated = store->update_reminder(request.user_id, request.id, request.title, request.due_at);
  if (!updated.ok()) return error_response(400, updated.error());
  return respond(CrmReminderMutationResponse{"ok", std::move(updated).value()});
}

http::HttpResponse crm_reminder_delete(AppState state, const http::Headers&, CrmDeleteReminderRequest request) {
  if (request.id <= 0) return reminder_id_refused();
  auto store = open_reminders(state);
  if (!store.ok()) return error_response(500, store.error());
  auto deleted = store->delete_reminder(request.user_id, request.id);
  if (!deleted.ok()) return error_response(400, deleted.error());
  // The event goes out only when a reminder was really removed. The contact and deal routes
  // differ: they send a "noop" event in that case. The answer below reports deleted either way.
  if (*deleted) {
    ordered_json payload = {{"id", request.id}, {"origin_ref", "reminder:" + std::to_string(request.id)}};
    (void)state.ui_event_sender.send(
        UiEvent{"reminder_deleted", request.user_id, "reminders", "deleted", std::move(payload), todo::now_ts()});
  }
  return respond(CrmDeleteResponse{"ok", request.id, *deleted});
}

}  // namespace qm::daemon::routes
