// The finance routes under /crm/finance/: payment intents and their
// decisions, submission and request-to-pay, settlements (status, inbound
// watching, external reconciliation, listing), statement import and
// reconciliation, settlement exceptions, evidence and the audit trail.
// Each request opens its own finance store on the configured path. The
// daemon's policy layer refuses every one of these paths before it reaches
// a handler; the handlers stay registered behind it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/finance_records.h"
#include "finance/records.h"
#include "finance/store.h"

namespace qm::daemon::routes {

// The twenty finance handlers.
namespace finance_routes {
http::HttpResponse payment_intents(const AppState& state, CrmFinanceIntentsQuery query);
http::HttpResponse create_payment_intent(const AppState& state, CrmCreatePaymentIntentRequest req);
http::HttpResponse approve(const AppState& state, CrmPaymentIntentMutationRequest req);
http::HttpResponse approve_with_reason(const AppState& state, CrmPaymentIntentMutationRequest req);
http::HttpResponse reject(const AppState& state, CrmPaymentIntentMutationRequest req);
http::HttpResponse submit(const AppState& state, CrmPaymentIntentMutationRequest req);
http::HttpResponse request_to_pay(const AppState& state, CrmPaymentIntentRequestToPayRequest req);
http::HttpResponse approval_chain(const AppState& state, CrmFinanceApprovalChainQuery query);
http::HttpResponse settlement_status(const AppState& state, CrmFinanceSettlementStatusQuery query);
http::HttpResponse settlements(const AppState& state, CrmFinanceSettlementsQuery query);
http::HttpResponse reconcile_external(const AppState& state, CrmFinanceReconcileExternalSettlementRequest req);
http::HttpResponse watch_inbound(const AppState& state, CrmFinanceWatchInboundSettlementsRequest req);
http::HttpResponse settlement_exceptions(const AppState& state, CrmFinanceSettlementExceptionsQuery query);
http::HttpResponse update_settlement_exception(const AppState& state, CrmFinanceUpdateSettlementExceptionRequest req);
http::HttpResponse statement_lines(const AppState& state, CrmFinanceStatementLinesQuery query);
http::HttpResponse import_statement(const AppState& state, CrmFinanceImportStatementLinesRequest req);
http::HttpResponse reconcile_line(const AppState& state, CrmFinanceReconcileStatementLineRequest req);
http::HttpResponse attach_evidence(const AppState& state, CrmFinanceAttachEvidenceRequest req);
http::HttpResponse audit_history(const AppState& state, CrmFinanceAuditHistoryQuery query);
http::HttpResponse verify_audit_chain(const AppState& state, CrmFinanceAuditChainVerifyQuery query);
}  // namespace finance_routes

}  // namespace qm::daemon::routes
