// The CRM view's to-do routes: to-do items linked to contacts and deals, the
// results logged against them and the user's reminders, with their answer
// records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"
#include "finance/records.h"
#include "reminders/reminder_store.h"
#include "todo/records.h"

namespace qm::daemon::routes {

struct CrmCreateLinkedTodoResponse {
  std::string status;
  std::int32_t todo_id = 0;
  std::string origin_ref;
  nlohmann::ordered_json to_json() const;
};

// One settlement event as the to-do detail shows it.
struct CrmTodoSettlementTimelineItem {
  std::int32_t settlement_id = 0;
  std::int32_t intent_id = 0;
  std::optional<std::string> tx_signature;
  std::int64_t amount_minor = 0;
  std::string status;
  std::optional<std::int64_t> confirmed_at;
  std::int64_t created_at = 0;
  std::optional<std::int32_t> evidence_id;
  nlohmann::ordered_json to_json() const;
};

struct CrmTodoDetailResponse {
  todo::TodoItem todo;
  std::vector<CrmTodoSettlementTimelineItem> recent_settlements;
  nlohmann::ordered_json to_json() const;
};

struct CrmTodoMutationResponse {
  std::string status;
  todo::TodoItem todo;
  nlohmann::ordered_json to_json() const;
};

struct CrmDeleteLinkedTodoResponse {
  std::string status;
  std::int32_t todo_id = 0;
  bool deleted = false;
  nlohmann::ordered_json to_json() const;
};

struct CrmTodoResultsResponse {
  std::int32_t todo_id = 0;
  std::vector<todo::TodoResult> results;
  nlohmann::ordered_json to_json() const;
};

// The answer of a result creation and of a result update.
struct CrmTodoResultMutationResponse {
  std::string status;
  todo::TodoResult result;
  nlohmann::ordered_json to_json() const;
};
using CrmCreateTodoResultResponse = CrmTodoResultMutationResponse;
using CrmUpdateTodoResultResponse = CrmTodoResultMutationResponse;

struct CrmDeleteTodoResultResponse {
  std::string status;
  std::int32_t result_id = 0;
  bool deleted = false;
  nlohmann::ordered_json to_json() const;
};

struct CrmRemindersResponse {
  std::vector<reminders::ReminderItem> reminders;
  nlohmann::ordered_json to_json() const;
};

struct CrmReminderMutationResponse {
  std::string status;
  reminders::ReminderItem reminder;
  nlohmann::ordered_json to_json() const;
};

struct CrmReminderDeleteResponse {
  std::string status;
  std::int32_t id = 0;
  bool deleted = false;
  nlohmann::ordered_json to_json() const;
};

// Greatest effective time (confirmed, else recorded) first; equal times keep
// their order; at most `keep` entries.
std::vector<CrmTodoSettlementTimelineItem> settlement_timeline(const std::vector<finance::SettlementEvent>& events,
                                                               std::size_t keep);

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
http::HttpResponse crm_reminders(AppState state, const http::Headers& headers, CrmRemindersQuery query);
http::HttpResponse crm_reminder_create(AppState state, const http::Headers& headers, CrmCreateReminderRequest request);
http::HttpResponse crm_reminder_update(AppState state, const http::Headers& headers, CrmUpdateReminderRequest request);
http::HttpResponse crm_reminder_delete(AppState state, const http::Headers& headers, CrmDeleteReminderRequest request);


}  // namespace qm::daemon::routes
