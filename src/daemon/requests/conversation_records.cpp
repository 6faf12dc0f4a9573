/*
 * Lists the fields of the chat, memory, autonomy, stream, audit and budget records, and ties the
 * budget window to its list of accepted words.
 */
#include "daemon/requests/conversation_records.h"

#include "daemon/requests/schema.h"

namespace qm::daemon {

namespace {

// Built on the first call and kept from then on, so the returned reference stays valid and does
// not depend on initialization order between files.
const Words& summary_window_words() {
  static const Words words = detail::words_of(llm_budgeting::kSummaryWindows,
                                              "Read trimmed and case-folded; any other word reads as the first.");
  return words;
}

}  // namespace

QM_RECORD(ProcessTextRequest, body, F(user_id), F(text), F(prompt));
QM_RECORD(MemorySearchRequest, body, F(user_id), F(query), F_OR(limit));
QM_RECORD(ClearHistoryRequest, body, F(user_id));
QM_RECORD(ClearUserDataRequest, body, F(user_id));
QM_RECORD(PreloadBootRequest, body, F(user_id));
QM_RECORD(AutonomyTickRequest, body, F_OR(user_id), F_OR(force));

QM_RECORD(ChatHistoryQuery, query, F(user_id), F_OR(limit));
QM_RECORD(AutonomyStatusQuery, query, F_OR(user_id));
QM_RECORD(AutonomyHistoryQuery, query, F_OR(user_id), F_OR(limit));
QM_RECORD(UiEventStreamQuery, query, F(user_id));
QM_RECORD(ReminderStreamQuery, query, F(user_id));
QM_RECORD(ReminderDeliveryEventsQuery, query, F(user_id), F_OR(limit));
QM_RECORD(AuditEventsQuery, query, F(user_id), F_OR(limit));
// An absent window falls back to kSummaryWindows.front(), the same word an unknown one reads as,
// so both give the same summary window.
QM_RECORD(LlmBudgetSummaryQuery, query, F_WORDS(F_OR(window), summary_window_words), F(user), F(model), F(job),
          F_OR(limit));

}  // namespace qm::daemon
