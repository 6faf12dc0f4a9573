/*
 * Ties each request record of the agent-job, search, inbox and signer routes to a table of its
 * fields, which the JSON body reader and the query reader then walk to fill the struct. Tables
 * tagged body and query feed those two readers respectively. For body records the order of fields
 * is part of the contract, since a body sent as an array is matched to them by position.
 */
#include "daemon/requests/job_records.h"

#include "daemon/requests/schema.h"
#include "inbox/inbox_fsm.h"
#include "search/search_document.h"

namespace qm::daemon {

namespace {

// Built on the first call, so the list does not depend on the order in which files initialize
// their statics.
const Words& entity_type_words() {
  static const Words words = detail::words_of(search::kEntityTypes,
                                              "Each read trimmed and ASCII lower-cased; a blank one is skipped, and a "
                                              "word no record kind has matches nothing.");
  return words;
}

const Words& inbox_action_words() {
  static const Words words =
      detail::words_of(inbox::kActionWords, "Read trimmed and ASCII lower-cased; any other word is refused.");
  return words;
}

}  // namespace

QM_RECORD(AgentJobCreateRequest, body, F(user_id), F(title), F(payload_json), F(idempotency_key), F_OR(priority),
          F(scheduled_at));
QM_RECORD(AgentJobMutationRequest, body, F(user_id), F(job_id));
QM_RECORD(SearchUnifiedRequest, body, F(user_id), F(query), F_WORDS(F(entity_types), entity_type_words), F_OR(limit),
          F_OR(offset));
QM_RECORD(SearchReindexRequest, body, F(user_id));
QM_RECORD(InboxTransitionRequest, body, F(user_id), F(origin_ref), F_WORDS(F(action), inbox_action_words));
QM_RECORD(SignerIdRequest, body, F(request_id));

QM_RECORD(AgentJobsListQuery, query, F(user_id), F(status), F_OR(limit));
QM_RECORD(AgentJobDetailQuery, query, F(user_id), F(job_id), F_OR(events_limit), F_OR(runs_limit));
QM_RECORD(AgentJobsStreamQuery, query, F(user_id), F_OR(limit));
QM_RECORD(InboxQuery, query, F(user_id), F_WITHIN(F_OR(limit), limit), F_OR(offset), F_OR(include_done));

}  // namespace qm::daemon

namespace qm::security::policy {

// The defaulted fields must stay last: the array form may end early only where every remaining
// field is defaulted.
QM_RECORD(SigningIntent, body, F(request_id), F(actor), F(user_id), F(action_type), F(amount_atomic), F(payee),
          F(context_requires_approval), F_DEFAULT(scheme_id), F_DEFAULT(chain_id), F_DEFAULT(payment_authority),
          F_DEFAULT(idempotency_key));

}  // namespace qm::security::policy
