// The CRM view's to-do routes: to-do items linked to contacts and deals, the
// results logged against them and the user's reminders, with their answer
// records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contacts/financial_summary.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"
#include "daemon/routes/crm_answers.h"
#include "finance/records.h"
#include "reminders/reminder_store.h"
#include "todo/records.h"

namespace qm::daemon::routes {

// Declares the answer records of the to-do and reminder routes, then the handlers. A record is a
// plain struct paired with an each_field overload, which hands a callable the key and the matching
// member one after another. A member added to a struct therefore stays invisible to such a
// callable until its each_field names it too. The handlers receive an already typed query or
// request record along with the state and the headers, and return a finished HTTP response.
struct CrmCreateLinkedTodoResponse {
  std::string status;
  // Starts at 0, so a record built without an id holds a defined value.
  std::int32_t todo_id = 0;
  std::string origin_ref;
};
// The overload sits in the record's own namespace, so argument-dependent lookup finds it from an
// unqualified call. The callable is used once per field and for that reason is not forwarded.
template <class F>
void each_field(const CrmCreateLinkedTodoResponse& r, F&& f) {
  f("status", r.status);
  f("todo_id", r.todo_id);
  f("origin_ref", r.origin_ref);
}

// One settlement event as the to-do detail shows it.
using CrmTodoSettlementTimelineItem = contacts::SettlementTimelineItem;

struct CrmTodoDetailResponse {
  todo::TodoItem todo;
  // An empty list is still handed to the callable, so a to-do without settlements does not lose
  // the key.
  std::vector<CrmTodoSettlementTimelineItem> recent_settlements;
};
template <class F>
void each_field(const CrmTodoDetailResponse& r, F&& f) {
  f("todo", r.todo);
  f("recent_settlements", r.recent_settlements);
}

// Returns the whole item after a change, where the deletion record below has only an id and a
// flag.
struct CrmTodoMutationResponse {
  std::string status;
  todo::TodoItem todo;
};
template <class F>
void each_field(const CrmTodoMutationResponse& r, F&& f) {
  f("status", r.status);
  f("todo", r.todo);
}

struct CrmDeleteLinkedTodoResponse {
  std::string status;
  std::int32_t todo_id = 0;
  // False until set, so a deletion is reported only when the code building the record says so.
  bool deleted = false;
};
template <class F>
void each_field(const CrmDeleteLinkedTodoResponse& r, F&& f) {
  f("status", r.status);
  f("todo_id", r.todo_id);
  f("deleted", r.deleted);
}

struct CrmTodoResultsResponse {
  // Kept beside the list so that an answer with no results still names its to-do.
  std::int32_t todo_id = 0;
  std::vector<todo::TodoResult> results;
};
template <class F>
void each_field(const CrmTodoResultsResponse& r, F&& f) {
  f("todo_id", r.todo_id);
  f("results", r.results);
}

// The answer of a result creation and of a result update.
struct CrmTodoResultMutationResponse {
  std::string status;
  todo::TodoResult result;
};
using CrmCreateTodoResultResponse = CrmTodoResultMutationResponse;
using CrmUpdateTodoResultResponse = CrmTodoResultMutationResponse;
// Both aliases name the same type, so this one overload serves creation and update. Adding another
// for either alias would be a redefinition.
template <class F>
void each_field(const CrmTodoResultMutationResponse& r, F&& f) {
  f("status", r.status);
  f("result", r.result);
}

struct CrmDeleteTodoResultResponse {
  std::string status;
  std::int32_t result_id = 0;
  // Defaults to false for the same reason as in the to-do deletion record.
  bool deleted = false;
};
template <class F>
void each_field(const CrmDeleteTodoResultResponse& r, F&& f) {
  f("status", r.status);
  f("result_id", r.result_id);
  f("deleted", r.deleted);
}

struct CrmRemindersResponse {
  std::vector<reminders::ReminderItem> reminders;
};
template <class F>
void each_field(const CrmRemindersResponse& r, F&& f) {
  f("reminders", r.reminders);
}

struct CrmReminderMutationResponse {
  std::string status;
  reminders::ReminderItem reminder;
};
template <class F>
void each_field(const CrmReminderMutationResponse& r, F&& f) {
  f("status", r.status);
  f("reminder", r.reminder);
}

// The to-do's settlement events as contacts::settlement_timeline orders them.
std::vector<CrmTodoSettlementTimelineItem> settlement_timeline(const std::vector<finance::SettlementEvent>& events,
                                                               std::size_t keep);

// State and request arrive by value, so the handler owns them and may move out of them. The
// headers are only borrowed for the call and must be copied if kept longer.
http::HttpResponse crm_create_linked_todo(AppState state, const http::Headers& headers,
                                          CrmCreateLinkedTodoRequest request);
http::HttpResponse crm_todo_detail(AppState state, const http::Headers& headers, CrmTodoDetailQuery query);
http::HttpResponse crm_update_todo(AppState state, const http::Headers& headers, CrmUpdateTodoRequest request);
http::HttpResponse crm_delete_linked_todo(AppState state, const http::Headers& headers,
                                          CrmDeleteLinkedTodoRequest request);
http::HttpResponse crm_unlink_todo_contact(AppState state, const http::Headers& headers,
                                           CrmUnlinkTodoContactRequest request);
http::HttpResponse crm_unlink_todo_deal(AppState state, const http::Headers& headers,
                                        CrmUnlinkTodoDealRequest request);
http::HttpResponse crm_todo_results(AppState state, const http::Headers& headers, CrmTodoResultsQuery query);
http::HttpResponse crm_create_todo_result(AppState state, const http::Headers& headers,
                                          CrmCreateTodoResultRequest request);
http::HttpResponse crm_update_todo_result(AppState state, const http::Headers& headers,
                                          CrmUpdateTodoResultRequest request);
http::HttpResponse crm_delete_todo_result(AppState state, const http::Headers& headers,
                                          CrmDeleteTodoResultRequest request);
// Lookups take a Query record and changes take a Request record, here and for the to-dos above.
http::HttpResponse crm_reminders(AppState state, const http::Headers& headers, CrmRemindersQuery query);
http::HttpResponse crm_reminder_create(AppState state, const http::Headers& headers, CrmCreateReminderRequest request);
http::HttpResponse crm_reminder_update(AppState state, const http::Headers& headers, CrmUpdateReminderRequest request);
http::HttpResponse crm_reminder_delete(AppState state, const http::Headers& headers, CrmDeleteReminderRequest request);


}  // namespace qm::daemon::routes
