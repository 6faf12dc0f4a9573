/*
 * Lists the fields of the contact, note and deal records and ties the stage fields to word lists.
 * The three lists share dealflow::fsm::kStageWords but differ in their notes, because a stage is
 * treated differently when a deal is created, moved or filtered. Only the move list also carries
 * the allowed moves. Each list is a function-local static, built on first use.
 */
#include "daemon/requests/crm_records.h"

#include "daemon/requests/schema.h"
#include "dealflow/fsm.h"

namespace qm::daemon {

namespace {

// Serves deal creation, where the stage may be left out and default_stage stands in; the refusal
// concerns a word that was sent.
const Words& new_stage_words() {
  static const Words words =
      detail::words_of(dealflow::fsm::kStageWords, "Read trimmed and ASCII case folded; any other word is refused.");
  return words;
}

const Words& stage_move_words() {
  static const Words words = [] {
    // Filled in a lambda because the moves are added after words_of returns, while the finished
    // object is const.
    Words w = detail::words_of(dealflow::fsm::kStageWords,
                               "Read trimmed and ASCII case folded; any other word is refused, and so is a move the "
                               "moves do not list (a deal may always stay in its stage).");
    // Copied from the state machine's own table, so a new move added to kStageMoves shows up here
    // without an edit.
    w.moves.assign(dealflow::fsm::kStageMoves.begin(), dealflow::fsm::kStageMoves.end());
    return w;
  }();
  return words;
}

// An unlisted word is no error in a filter, unlike in the two lists above.
const Words& stage_filter_words() {
  static const Words words = detail::words_of(
      dealflow::fsm::kStageWords, "Read trimmed and ASCII case folded; any other word matches only itself.");
  return words;
}

}  // namespace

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
QM_RECORD(CrmCreateDealRequest, body, F(user_id), F(title), F(account_name), F_WORDS(F_OR(stage), new_stage_words),
          F(owner), F(value_cents), F(confidence_bps), F(t_shirt_size), F(story_points), F(expected_close_at),
          F(risk_level), F(notes), F_OR(deal_intake_requested), F(required_story_points_new_job),
          F_OR(required_upfront_cost_minor), F_OR(current_cash_minor), F(intake_urgency));
// Has no stage field: a stage change goes through the move record below, whose list carries the
// moves.
QM_RECORD(CrmUpdateDealRequest, body,
          F(user_id), F(id), F(title), F(account_name), F(value_cents), F(t_shirt_size), F(story_points));
QM_RECORD(CrmDeleteDealRequest, body, F(user_id), F(id));
// Plain F, since a move has no default stage to fall back on.
QM_RECORD(CrmMoveDealStageRequest, body, F(user_id), F(id), F_WORDS(F(stage), stage_move_words));
QM_RECORD(CrmCloneDealRequest, body, F(user_id), F(id), F(title), F(owner));
QM_RECORD(CrmAttachDealContactRequest, body, F(user_id), F(deal_id), F(contact_id), F_OR(role));
// Queries
QM_RECORD(CrmListQuery, query, F(user_id), F_OR(limit), F_OR(offset), F_WORDS(F(stage), stage_filter_words),
          F(lifecycle), F(contact_id), F_OR(stale_after_days));
QM_RECORD(CrmContactNotesQuery, query, F(user_id), F(contact_id), F_OR(limit));
QM_RECORD(CrmDealNotesQuery, query, F(user_id), F(deal_id), F_OR(limit));
// Both ids are optional and either may be none, so the route also has to deal with neither being
// given.
QM_RECORD(CrmContactFinancialSummaryQuery, query, F(user_id), F(contact_id), F(id));
QM_RECORD(CrmDealContactsQuery, query, F(user_id), F(deal_id), F_OR(limit));

}  // namespace qm::daemon
