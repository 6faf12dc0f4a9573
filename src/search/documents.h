// What each kind of store record contributes to the search index. Pure:
// text is copied as stored.
#pragma once
#include <string>
#include <string_view>

#include "contacts/records.h"
#include "dealflow/records.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "search/search_document.h"
#include "tasks/task_store.h"
#include "todo/records.h"

namespace qm::search {

SearchDocument contact_to_search_document(const contacts::Contact& c);
SearchDocument deal_to_search_document(const dealflow::Deal& d);
SearchDocument todo_to_search_document(const todo::TodoItem& t);
SearchDocument task_to_search_document(const tasks::ScheduledTask& t);
// A reminder handed to callers carries no owner: the caller names it.
SearchDocument reminder_to_search_document(std::string_view user_id, const reminders::ReminderItem& r);
SearchDocument plan_to_search_document(const planning::PlanItem& p);

}  // namespace qm::search
