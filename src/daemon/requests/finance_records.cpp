/*
 * Lists the fields of the finance records, from payment intents through settlements and statement
 * lines to evidence and audit. Two records are elements and not whole bodies: the observed
 * transfer and the import line fill the vectors `transfers` and `lines`, and each has a field list
 * of its own. Every query but the audit chain check takes a limit with a default.
 */
#include "daemon/requests/finance_records.h"

#include "daemon/requests/schema.h"

namespace qm::daemon {

// Intents and settlements
QM_RECORD(CrmCreatePaymentIntentRequest, body,
          F(user_id), F(todo_id), F(contact_id), F(deal_id), F(amount_minor), F_OR(currency), F(due_at), F(policy_ref));
// One record serves approve, reject and submit alike, so everything beyond the two ids is
// optional.
QM_RECORD(CrmPaymentIntentMutationRequest, body,
          F(user_id), F(intent_id), F(decision_reason), F(decision_actor), F(tx_signature), F(slot), F(confirmed_at),
          F(fee_amount_minor));
QM_RECORD(CrmPaymentIntentRequestToPayRequest, body, F(user_id), F(intent_id));
QM_RECORD(CrmFinanceInboundObservedTransfer, body,
          F(request_ref), F(tx_signature), F(slot), F(confirmed_at), F(amount_minor), F(fee_amount_minor));
QM_RECORD(CrmFinanceWatchInboundSettlementsRequest, body, F(user_id), F(transfers));
// Carries the observed transfer's fields plus user_id, but request_ref is a plain string here and
// optional there.
QM_RECORD(CrmFinanceReconcileExternalSettlementRequest, body,
          F(user_id), F(request_ref), F(tx_signature), F(slot), F(confirmed_at), F(amount_minor), F(fee_amount_minor));
QM_RECORD(CrmFinanceUpdateSettlementExceptionRequest, body,
          F(user_id), F(exception_id), F(status), F(suggested_intent_id));
// Statements, evidence and audit
QM_RECORD(CrmFinanceStatementLineImportLine, body,
          F(line_ref), F(posted_at), F(description), F(amount_minor), F(currency), F(tx_signature), F(raw_payload));
QM_RECORD(CrmFinanceImportStatementLinesRequest, body,
          F(user_id), F(source_format), F(source_ref), F(raw_statement), F(lines));
QM_RECORD(CrmFinanceReconcileStatementLineRequest, body,
          F(user_id), F(line_id), F(status), F(matched_intent_id), F(matched_settlement_id), F(actor), F(reason));
// intent_id and settlement_id are both optional, so the record itself does not ensure that the
// evidence points at either.
QM_RECORD(CrmFinanceAttachEvidenceRequest, body,
          F(user_id), F(intent_id), F(settlement_id), F(artifact_refs), F(attestation), F(captured_by));
// Queries
QM_RECORD(CrmFinanceIntentsQuery, query, F(user_id), F_OR(limit));
// The limit is signed here and in the intents query; the other finance limits are unsigned and
// cannot hold a negative "no bound".
QM_RECORD(CrmFinanceApprovalChainQuery, query, F(user_id), F(intent_id), F_OR(limit));
QM_RECORD(CrmFinanceSettlementsQuery, query, F(user_id), F(deal_id), F(todo_id), F(intent_id), F_OR(limit));
QM_RECORD(CrmFinanceSettlementStatusQuery, query, F(user_id), F(intent_id), F_OR(limit));
QM_RECORD(CrmFinanceSettlementExceptionsQuery, query, F(user_id), F(status), F_OR(limit));
QM_RECORD(CrmFinanceStatementLinesQuery, query, F(user_id), F(status), F_OR(limit));
QM_RECORD(CrmFinanceAuditHistoryQuery, query,
          F(user_id), F(deal_id), F(intent_id), F(settlement_id), F(exception_id), F_OR(limit));
QM_RECORD(CrmFinanceAuditChainVerifyQuery, query, F(user_id), F(intent_id));

}  // namespace qm::daemon
