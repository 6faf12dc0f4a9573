#include "daemon/requests/conversation_records.h"

#include "daemon/requests/schema.h"

namespace qm::daemon {

QM_RECORD(ProcessTextRequest, body, F(user_id), F(text), F(prompt));
QM_RECORD(MemorySearchRequest, body, F(user_id), F(query), F(limit));
QM_RECORD(ClearHistoryRequest, body, F(user_id));
QM_RECORD(ClearUserDataRequest, body, F(user_id));
QM_RECORD(PreloadBootRequest, body, F(user_id));
QM_RECORD(AutonomyTickRequest, body, F(user_id), F(force));

QM_RECORD(ChatHistoryQuery, query, F(user_id), F(limit));
QM_RECORD(AutonomyStatusQuery, query, F(user_id));
QM_RECORD(AutonomyHistoryQuery, query, F(user_id), F(limit));
QM_RECORD(UiEventStreamQuery, query, F(user_id));
QM_RECORD(ReminderStreamQuery, query, F(user_id));
QM_RECORD(ReminderDeliveryEventsQuery, query, F(user_id), F(limit));
QM_RECORD(AuditEventsQuery, query, F(user_id), F(limit));
QM_RECORD(LlmBudgetSummaryQuery, query, F(window), F(user), F(model), F(job), F(limit));

}  // namespace qm::daemon
