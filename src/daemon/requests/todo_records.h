// Records of the CRM to-do, result, reminder and scheduler routes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/requests/reading.h"
#include "reminders/reminder_status.h"

namespace qm::daemon {

// POST /crm/todos
struct CrmCreateLinkedTodoRequest {
  std::string user_id;
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::string> dod;
  std::optional<std::int32_t> contact_id;
  std::optional<std::int32_t> deal_id;
};

// POST /crm/todos/update; the clearing flags keep none apart from false
struct CrmUpdateTodoRequest {
  std::string user_id;
  std::int32_t todo_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::int64_t> due_at;
  std::optional<bool> clear_due_at;
  std::optional<std::string> dod;
  std::optional<bool> clear_dod;
  // What the route uses for an absent field.
  static constexpr bool default_clear_due_at = false;
  static constexpr bool default_clear_dod = false;
};

// POST /crm/todos/unlink_contact
struct CrmUnlinkTodoContactRequest {
  std::string user_id;
  std::int32_t todo_id = 0;
};

// POST /crm/todos/unlink_deal
struct CrmUnlinkTodoDealRequest {
  std::string user_id;
  std::int32_t todo_id = 0;
};

// POST /crm/todos/delete
struct CrmDeleteLinkedTodoRequest {
  std::string user_id;
  std::int32_t todo_id = 0;
};

// POST /crm/todo_results
struct CrmCreateTodoResultRequest {
  std::string user_id;
  std::int32_t todo_id = 0;
  std::string modality;
  std::string summary;
  std::optional<std::string> details;
  std::optional<std::int64_t> occurred_at;
};

// POST /crm/todo_results/update
struct CrmUpdateTodoResultRequest {
  std::string user_id;
  std::int32_t result_id = 0;
  std::optional<std::string> modality;
  std::optional<std::string> summary;
  std::optional<std::string> details;
  std::optional<std::int64_t> occurred_at;
};

// POST /crm/todo_results/delete
struct CrmDeleteTodoResultRequest {
  std::string user_id;
  std::int32_t result_id = 0;
};

// POST /crm/reminders
struct CrmCreateReminderRequest {
  std::string user_id;
  std::string title;
  std::int64_t due_at = 0;
};

// POST /crm/reminders/update
struct CrmUpdateReminderRequest {
  std::string user_id;
  std::int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::int64_t> due_at;
};

// POST /crm/reminders/delete
struct CrmDeleteReminderRequest {
  std::string user_id;
  std::int32_t id = 0;
};

// POST /crm/scheduler_tick
struct CrmSchedulerTickRequest {
  std::string user_id;
  std::optional<std::int64_t> stale_after_days;
  std::optional<std::int64_t> sla_hours;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::int64_t default_stale_after_days = 14;
  static constexpr std::int64_t default_sla_hours = 48;
  static constexpr std::uint64_t default_limit = 100;
};

// GET /crm/todos/detail
struct CrmTodoDetailQuery {
  std::string user_id;
  std::int32_t todo_id = 0;
};

// GET /crm/todo_results
struct CrmTodoResultsQuery {
  std::string user_id;
  std::int32_t todo_id = 0;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::uint64_t default_limit = 50;
};

// GET /crm/reminders
struct CrmRemindersQuery {
  std::string user_id;
  std::optional<std::string> status;
  std::optional<std::uint64_t> limit;
  // What the route uses for an absent field.
  static constexpr std::string_view default_status = reminders::kReminderStatusWords.front().first;
  static constexpr std::uint64_t default_limit = 200;
};

const Schema& schema_for(const CrmCreateLinkedTodoRequest*);
const Schema& schema_for(const CrmUpdateTodoRequest*);
const Schema& schema_for(const CrmUnlinkTodoContactRequest*);
const Schema& schema_for(const CrmUnlinkTodoDealRequest*);
const Schema& schema_for(const CrmDeleteLinkedTodoRequest*);
const Schema& schema_for(const CrmCreateTodoResultRequest*);
const Schema& schema_for(const CrmUpdateTodoResultRequest*);
const Schema& schema_for(const CrmDeleteTodoResultRequest*);
const Schema& schema_for(const CrmCreateReminderRequest*);
const Schema& schema_for(const CrmUpdateReminderRequest*);
const Schema& schema_for(const CrmDeleteReminderRequest*);
const Schema& schema_for(const CrmSchedulerTickRequest*);
const Schema& schema_for(const CrmTodoDetailQuery*);
const Schema& schema_for(const CrmTodoResultsQuery*);
const Schema& schema_for(const CrmRemindersQuery*);

}  // namespace qm::daemon
