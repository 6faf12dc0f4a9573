#include "daemon/requests/crm_records.h"

#include "daemon/requests/schema.h"

namespace qm::daemon {

// Contacts
QM_RECORD(CrmCreateContactRequest, body,
          F(user_id), F(full_name), F(email), F(phone), F(company), F(job_title), F(is_decision_maker), F(notes),
          F(followup_due_at));
QM_RECORD(CrmUpdateContactRequest, body,
          F(user_id), F(id), F(full_name), F(email), F(phone), F(company), F(job_title), F(is_decision_maker));
QM_RECORD(CrmDeleteContactRequest, body, F(user_id), F(id));
// Notes of contacts and deals
QM_RECORD(CrmCreateContactNoteRequest, body, F(user_id), F(contact_id), F(body), F(author));
QM_RECORD(CrmUpdateContactNoteRequest, body, F(user_id), F(note_id), F(body), F(author));
QM_RECORD(CrmDeleteContactNoteRequest, body, F(user_id), F(note_id));
QM_RECORD(CrmCreateDealNoteRequest, body, F(user_id), F(deal_id), F(body), F(author));
QM_RECORD(CrmUpdateDealNoteRequest, body, F(user_id), F(note_id), F(body), F(author));
QM_RECORD(CrmDeleteDealNoteRequest, body, F(user_id), F(note_id));
// Deals
QM_RECORD(CrmCreateDealRequest, body,
          F(user_id), F(title), F(account_name), F(stage), F(owner), F(value_cents), F(confidence_bps),
          F(t_shirt_size), F(story_points), F(expected_close_at), F(risk_level), F(notes), F_OR(deal_intake_requested),
          F(required_story_points_new_job), F_OR(required_upfront_cost_minor), F_OR(current_cash_minor),
          F(intake_urgency));
QM_RECORD(CrmUpdateDealRequest, body,
          F(user_id), F(id), F(title), F(account_name), F(value_cents), F(t_shirt_size), F(story_points));
QM_RECORD(CrmDeleteDealRequest, body, F(user_id), F(id));
QM_RECORD(CrmMoveDealStageRequest, body, F(user_id), F(id), F(stage));
QM_RECORD(CrmCloneDealRequest, body, F(user_id), F(id), F(title), F(owner));
QM_RECORD(CrmAttachDealContactRequest, body, F(user_id), F(deal_id), F(contact_id), F(role));
// Queries
QM_RECORD(CrmListQuery, query,
          F(user_id), F_OR(limit), F_OR(offset), F(stage), F(lifecycle), F(contact_id), F_OR(stale_after_days));
QM_RECORD(CrmContactNotesQuery, query, F(user_id), F(contact_id), F_OR(limit));
QM_RECORD(CrmDealNotesQuery, query, F(user_id), F(deal_id), F_OR(limit));
QM_RECORD(CrmContactFinancialSummaryQuery, query, F(user_id), F(contact_id), F(id));
QM_RECORD(CrmDealContactsQuery, query, F(user_id), F(deal_id), F_OR(limit));

}  // namespace qm::daemon
