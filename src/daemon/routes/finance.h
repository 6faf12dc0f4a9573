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
#include <vector>

#include "core/error.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/finance_records.h"
#include "finance/records.h"
#include "finance/store.h"

namespace qm::daemon::routes {

// The answer records of the finance handlers.
struct CrmPaymentIntentsResponse {
  // Moved in from the store's listing. A user without intents is answered with an empty list, not
  // a refusal.
  std::vector<finance::PaymentIntent> intents;
};
// The callable receives the string literal as the key, so a C++ member can be renamed without
// changing the answer, while editing the literal changes what clients read.
template <class F>
void each_field(const CrmPaymentIntentsResponse& r, F&& f) {
  f("intents", r.intents);
}

// An intent created, approved or rejected.
struct CrmPaymentIntentMutationResponse {
  // The handlers that create and decide set this to "ok"; refusals are separate responses and do
  // not use this record.
  std::string status;
  finance::PaymentIntent intent;
};
template <class F>
void each_field(const CrmPaymentIntentMutationResponse& r, F&& f) {
  f("status", r.status);
  f("intent", r.intent);
}

// Intent and settlement are both plain values, not optionals, so submit can build this only once
// it has a settlement in hand. A refused submission is answered by other means.
struct CrmPaymentIntentSubmitResponse {
  std::string status;
  finance::PaymentIntent intent;
  finance::SettlementEvent settlement_event;
};
template <class F>
void each_field(const CrmPaymentIntentSubmitResponse& r, F&& f) {
  f("status", r.status);
  f("intent", r.intent);
  f("settlement_event", r.settlement_event);
}

struct CrmPaymentIntentRequestToPayResponse {
  std::string status;
  finance::PaymentIntent intent;
  // Derived by finance::request_to_pay_ref from the id of the intent just moved to "requested".
  std::string request_ref;
};
template <class F>
void each_field(const CrmPaymentIntentRequestToPayResponse& r, F&& f) {
  f("status", r.status);
  f("intent", r.intent);
  f("request_ref", r.request_ref);
}

// A reported settlement that matched no intent of the user, kept as an exception (202).
struct CrmSettlementQueuedResponse {
  // The exception leads and the status comes last, unlike in the neighbouring records. each_field
  // follows the same order, so keep the two in step when adding a member.
  finance::ExternalSettlementException exception;
  std::string reason;
  std::string status;
};
template <class F>
void each_field(const CrmSettlementQueuedResponse& r, F&& f) {
  f("exception", r.exception);
  f("reason", r.reason);
  f("status", r.status);
}

struct CrmSettlementsResponse {
  std::vector<finance::SettlementEvent> settlements;
};
template <class F>
void each_field(const CrmSettlementsResponse& r, F&& f) {
  f("settlements", r.settlements);
}

// A snapshot computed per request: settlement_status loads the intent, lists its settlements and
// copies the figures of finance::settlement_standing into these members.
struct CrmSettlementStatusResponse {
  finance::PaymentIntent intent;
  std::string latest_status;
  // The three amounts are 64-bit whole numbers of minor units, so no fraction is ever rounded. The
  // handler fills them by position, so their order here is part of the contract with it.
  std::int64_t total_settled_minor = 0;
  std::int64_t remaining_minor = 0;
  std::int64_t overpaid_minor = 0;
  // Taken from the standing along with the amounts and not worked out again from them here.
  bool partial_settled = false;
};
template <class F>
void each_field(const CrmSettlementStatusResponse& r, F&& f) {
  f("intent", r.intent);
  f("latest_status", r.latest_status);
  f("total_settled_minor", r.total_settled_minor);
  f("remaining_minor", r.remaining_minor);
  f("overpaid_minor", r.overpaid_minor);
  f("partial_settled", r.partial_settled);
}

struct CrmFinanceWatchInboundSettlementsResponse {
  std::string status;
  // The three counters start at zero, so a run that handled nothing still reports each of them.
  std::uint64_t matched = 0;
  std::uint64_t queued_exceptions = 0;
  std::uint64_t invalid = 0;
};
template <class F>
void each_field(const CrmFinanceWatchInboundSettlementsResponse& r, F&& f) {
  f("status", r.status);
  f("matched", r.matched);
  f("queued_exceptions", r.queued_exceptions);
  f("invalid", r.invalid);
}

struct CrmFinanceSettlementExceptionsResponse {
  // Holds the same element type that the update record below returns singly, so a client can read
  // both alike.
  std::vector<finance::ExternalSettlementException> exceptions;
};
template <class F>
void each_field(const CrmFinanceSettlementExceptionsResponse& r, F&& f) {
  f("exceptions", r.exceptions);
}

struct CrmFinanceUpdateSettlementExceptionResponse {
  std::string status;
  finance::ExternalSettlementException exception;
};
template <class F>
void each_field(const CrmFinanceUpdateSettlementExceptionResponse& r, F&& f) {
  f("status", r.status);
  f("exception", r.exception);
}

struct CrmFinanceStatementLinesResponse {
  std::vector<finance::StatementLine> lines;
};
template <class F>
void each_field(const CrmFinanceStatementLinesResponse& r, F&& f) {
  f("lines", r.lines);
}

struct CrmFinanceImportStatementLinesResponse {
  std::string status;
  // The counters are unsigned and must only be counted up; subtracting 1 from 0 would wrap to the
  // largest 64-bit value.
  std::uint64_t imported = 0;
  std::uint64_t matched = 0;
  std::uint64_t partial_match = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t queued_exceptions = 0;
  // The lines go out together with the counters, so the caller needs no second request to see
  // them.
  std::vector<finance::StatementLine> lines;
};
template <class F>
void each_field(const CrmFinanceImportStatementLinesResponse& r, F&& f) {
  f("status", r.status);
  f("imported", r.imported);
  f("matched", r.matched);
  f("partial_match", r.partial_match);
  f("unmatched", r.unmatched);
  f("queued_exceptions", r.queued_exceptions);
  f("lines", r.lines);
}

struct CrmFinanceReconcileStatementLineResponse {
  std::string status;
  finance::StatementLine line;
  // Empty when the answer has no exception to show. each_field still passes the optional itself,
  // so the callable has to accept std::optional and decide how an empty one appears.
  std::optional<finance::ExternalSettlementException> exception;
};
template <class F>
void each_field(const CrmFinanceReconcileStatementLineResponse& r, F&& f) {
  f("status", r.status);
  f("line", r.line);
  f("exception", r.exception);
}

struct CrmFinanceAttachEvidenceResponse {
  std::string status;
  finance::EvidenceRecord evidence;
  // The intent and the settlement are independent optionals, so either, both or neither may be set
  // beside the evidence, which is always present.
  std::optional<finance::PaymentIntent> intent;
  std::optional<finance::SettlementEvent> settlement_event;
};
template <class F>
void each_field(const CrmFinanceAttachEvidenceResponse& r, F&& f) {
  f("status", r.status);
  f("evidence", r.evidence);
  f("intent", r.intent);
  f("settlement_event", r.settlement_event);
}

struct CrmFinanceAuditHistoryResponse {
  // Same element type as the approval chain's list below, but under the key "events" where that
  // one uses "steps". The two answers are not interchangeable for a client.
  std::vector<finance::AuditEvent> events;
};
template <class F>
void each_field(const CrmFinanceAuditHistoryResponse& r, F&& f) {
  f("events", r.events);
}

struct CrmFinanceApprovalChainResponse {
  // Filled by approval_chain with the steps found under the intent's audit chain id. An intent
  // lacking that id is refused and never yields an empty list here.
  std::vector<finance::AuditEvent> steps;
};
template <class F>
void each_field(const CrmFinanceApprovalChainResponse& r, F&& f) {
  f("steps", r.steps);
}

struct CrmFinanceAuditChainVerifyResponse {
  // Passed on as one nested value, so the report's own fields stay below the key "report".
  finance::AuditChainContinuityReport report;
};
template <class F>
void each_field(const CrmFinanceAuditChainVerifyResponse& r, F&& f) {
  f("report", r.report);
}

// The twenty finance handlers.
namespace finance_routes {
// The handlers borrow the state and take the record by value. They get no headers, so the user has
// to be in the record already; the ownership checks compare against its user_id.
http::HttpResponse payment_intents(const AppState& state, CrmFinanceIntentsQuery query);
http::HttpResponse create_payment_intent(const AppState& state, CrmCreatePaymentIntentRequest req);
// The three decisions share one request type and differ in the target status and in whether a
// reason is demanded.
http::HttpResponse approve(const AppState& state, CrmPaymentIntentMutationRequest req);
http::HttpResponse approve_with_reason(const AppState& state, CrmPaymentIntentMutationRequest req);
http::HttpResponse reject(const AppState& state, CrmPaymentIntentMutationRequest req);
// Uses the decisions' request type but reads other members of it: the transaction signature, slot,
// confirmation time and fee, where the decisions read the reason and the actor.
http::HttpResponse submit(const AppState& state, CrmPaymentIntentMutationRequest req);
// Has a request type of its own, from which only the intent id and the user are read.
http::HttpResponse request_to_pay(const AppState& state, CrmPaymentIntentRequestToPayRequest req);
http::HttpResponse approval_chain(const AppState& state, CrmFinanceApprovalChainQuery query);
// Changes nothing: it loads the intent and its settlements and derives the standing anew each
// time.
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
