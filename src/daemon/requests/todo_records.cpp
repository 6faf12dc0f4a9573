/*
 * Builds the field tables that let the generic reader fill the to-do, result, reminder and
 * scheduler records. Each QM_RECORD defines the record's schema_for, which builds its schema once,
 * and a static Registrar that adds the schema to the shared registry during static initialisation.
 * F_OR and F_WORDS only attach descriptions to an entry; reading does not apply them.
 */
#include "daemon/requests/todo_records.h"

#include "daemon/requests/schema.h"
#include "reminders/reminder_status.h"
#include "todo/sizing.h"

namespace qm::daemon {

namespace {

// The field entry stores this function's address, so the table is built at the first call, not
// when the record registers.
const Words& modality_words() {
  static const Words words =
      detail::words_of(todo::kModalityWords, "Read trimmed and ASCII lower-cased; any other word is refused.");
  return words;
}

const Words& reminder_status_words() {
  static const Words words =
      detail::words_of(reminders::kReminderStatusWords, "Compared exactly; any other word reads as the first.");
  return words;
}

}  // namespace

// Linked to-do items
QM_RECORD(CrmCreateLinkedTodoRequest, body, F(user_id), F(title), F(notes), F(dod), F(contact_id), F(deal_id));
// Ten entries make the schema's length text "struct CrmUpdateTodoRequest with 10 elements", so
// adding a field changes that text.
QM_RECORD(CrmUpdateTodoRequest, body,
          F(user_id), F(todo_id), F(title), F(notes), F(t_shirt_size), F(story_points), F(due_at), F_OR(clear_due_at),
          F(dod), F_OR(clear_dod));
QM_RECORD(CrmUnlinkTodoContactRequest, body, F(user_id), F(todo_id));
QM_RECORD(CrmUnlinkTodoDealRequest, body, F(user_id), F(todo_id));
QM_RECORD(CrmDeleteLinkedTodoRequest, body, F(user_id), F(todo_id));
// Results of to-do items
QM_RECORD(CrmCreateTodoResultRequest, body, F(user_id), F(todo_id), F_WORDS(F(modality), modality_words), F(summary),
          F(details), F(occurred_at));
QM_RECORD(CrmUpdateTodoResultRequest, body, F(user_id), F(result_id), F_WORDS(F(modality), modality_words), F(summary),
          F(details), F(occurred_at));
QM_RECORD(CrmDeleteTodoResultRequest, body, F(user_id), F(result_id));
// Reminders and the scheduler
QM_RECORD(CrmCreateReminderRequest, body, F(user_id), F(title), F(due_at));
QM_RECORD(CrmUpdateReminderRequest, body, F(user_id), F(id), F(title), F(due_at));
QM_RECORD(CrmDeleteReminderRequest, body, F(user_id), F(id));
QM_RECORD(CrmSchedulerTickRequest, body, F(user_id), F_OR(stale_after_days), F_OR(sla_hours), F_OR(limit));
// Queries
QM_RECORD(CrmTodoDetailQuery, query, F(user_id), F(todo_id));
QM_RECORD(CrmTodoResultsQuery, query, F(user_id), F(todo_id), F_OR(limit));
// The fallback for `status` is the table's first word, the same one the rule says an unknown word
// reads as.
QM_RECORD(CrmRemindersQuery, query, F(user_id), F_WORDS(F_OR(status), reminder_status_words), F_OR(limit));

}  // namespace qm::daemon
