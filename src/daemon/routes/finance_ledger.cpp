// Money that arrived or is reported: inbound watching, external
// reconciliation and the settlement listing; statements (import, listing,
// manual reconciliation); settlement exceptions with the replay of a lost
// linkage; evidence, the audit history and the audit-chain check.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "daemon/routes/finance.h"
#include "daemon/routes/finance_support.h"
#include "daemon/requests/finance_records.h"
#include "daemon/route_guard.h"
#include "finance/ledger_ops.h"
#include "finance/payment_flows.h"

namespace qm::daemon::routes {

namespace finance_routes {

namespace {

using finance::MatchOutcome;

// Bundles what a settlement may touch beyond the finance store: the paths of the stored files and
// the sender for UI events. Both inbound watching and external reconciliation pass it on.
finance::SettlementEffects effects_of(const AppState& state) {
  return {config::stored_store_files(state.db_path), state.ui_event_sender};
}

}  // namespace

http::HttpResponse watch_inbound(const AppState& state, CrmFinanceWatchInboundSettlementsRequest req) {
  auto opened = open_finance(state);
  // open_finance fills either the store or the refusal, so the refusal has to be tested before the
  // store is dereferenced. That answer comes from error_response with 500 and does not pass
  // through the finance phrase table.
  if (opened.refusal) return std::move(*opened.refusal);
  std::vector<finance::ObservedTransfer> transfers;
  transfers.reserve(req.transfers.size());
  // Taken by non-const reference because the strings are moved out of the request; its transfers
  // must not be read after this loop.
  for (auto& t : req.transfers) {
    // The request's one user_id is copied into each transfer, so a batch is always handled for a
    // single user.
    transfers.push_back({req.user_id, std::move(t.request_ref), std::move(t.tx_signature), t.slot, t.confirmed_at,
                         t.amount_minor, t.fee_amount_minor});
  }
  const finance::InboundWatch w =
      finance::watch_inbound_transfers(*opened.store, effects_of(state), std::move(transfers));
  // The status is "ok" even if no transfer matched; a caller learns about queued and invalid ones
  // from the counts alone.
  return respond(CrmFinanceWatchInboundSettlementsResponse{"ok", w.matched, w.queued_exceptions, w.invalid});
}

namespace {

// Words the reason code of a queued transfer for the caller. Any code other than the two tested
// here gets the ownership text, so a new reason needs its own line.
std::string_view queued_reason_text(std::string_view code) {
  if (code == "malformed_request_ref") return "request_ref must match qm:r2p:v1:<intent_id>";
  if (code == "intent_not_found_for_request_ref") return "No intent matched request_ref";
  return kIntentNotOwned;
}

}  // namespace

http::HttpResponse reconcile_external(const AppState& state, CrmFinanceReconcileExternalSettlementRequest req) {
  // The trimmed copy is both checked and passed to the match, so a signature of only blanks counts
  // as missing and padding does not reach the store.
  const std::string signature(text::trim(req.tx_signature));
  // The wording carries the status: it contains "tx_signature is required", which the phrase table
  // maps to 422. The check comes before the store is opened, so a refused request opens nothing.
  if (signature.empty()) return finance_error_response("tx_signature is required for on-chain settlement submission");
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  const MatchOutcome m = finance::match_observed_transfer(
      *opened.store, effects_of(state),
      {req.user_id, req.request_ref, signature, req.slot, req.confirmed_at, req.amount_minor, req.fee_amount_minor},
      "reconcile_external_settlement", "Auto-close check failed after external settlement confirmation");
  // Each kind tells which optional members of the outcome may be dereferenced: exception for
  // queued, error for the two failures, intent and settlement for recorded. There is no default,
  // so a compiler can warn when a kind is added.
  switch (m.kind) {
    // Nothing was settled, but the transfer is kept as an exception, hence 202 instead of an error
    // status. The answer carries that exception with the reason in words.
    case MatchOutcome::Kind::queued: {
      return respond(
          CrmSettlementQueuedResponse{*m.exception, std::string(queued_reason_text(m.reason)), "queued_exception"},
          202);
    }
    case MatchOutcome::Kind::queue_refused:
    case MatchOutcome::Kind::failed:
      return store_error(*m.error);
    case MatchOutcome::Kind::recorded:
      break;
  }
  // Reached only through the recorded case, the one in which both the intent and the settlement
  // are read.
  return respond(CrmPaymentIntentSubmitResponse{"ok", *m.intent, *m.settlement});
}

http::HttpResponse settlements(const AppState& state, CrmFinanceSettlementsQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  // A missing limit becomes the query's default, and one above the signed 64-bit maximum is capped
  // there: 9223372036854775808 is passed as 9223372036854775807 instead of turning negative.
  auto listed = opened.store->list_settlements_by_origin(
      query.user_id, query.deal_id, query.todo_id, query.intent_id,
      signed_limit(query.limit, CrmFinanceSettlementsQuery::default_limit));
  if (!listed.ok()) return store_error(listed.error());
  return respond(CrmSettlementsResponse{std::move(listed).value()});
}

// --- statements -------------------------------------------------------------

http::HttpResponse import_statement(const AppState& state, CrmFinanceImportStatementLinesRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  std::vector<finance::StatementLineImportRecord> records;
  // Moves each line's strings and payload into the record the import takes. The statement's own
  // fields, such as source_ref and raw_statement, stay in the request and are still read below.
  for (auto& l : req.lines) {
    records.push_back({std::move(l.line_ref), l.posted_at, l.amount_minor, std::move(l.currency),
                       std::move(l.description), std::move(l.tx_signature), std::move(l.raw_payload)});
  }
  auto imported = finance::import_statement(*opened.store, req.user_id, req.source_format, req.source_ref,
                                            std::move(records), req.raw_statement);
  if (!imported.ok()) return store_error(imported.error());
  // Counted before the lines are moved into the answer, where they are the last member.
  const std::uint64_t count = imported->lines.size();
  return respond(CrmFinanceImportStatementLinesResponse{"ok", count, imported->matched, imported->partial_match,
                                                        imported->unmatched, imported->queued_exceptions,
                                                        std::move(imported->lines)});
}

http::HttpResponse statement_lines(const AppState& state, CrmFinanceStatementLinesQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  // The status filter is handed over as received; this handler does not check its value, and a
  // failure of the listing goes through the finance error mapping.
  auto lines = finance::list_statement_lines(*opened.store, query.user_id, query.status,
                                    signed_limit(query.limit, CrmFinanceStatementLinesQuery::default_limit));
  if (!lines.ok()) return store_error(lines.error());
  return respond(CrmFinanceStatementLinesResponse{std::move(lines).value()});
}

http::HttpResponse reconcile_line(const AppState& state, CrmFinanceReconcileStatementLineRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  // The manual decision is stored first, with the actor and reason given in the request.
  auto line = finance::reconcile_statement_line(*opened.store, req.user_id, req.line_id, req.status,
                                                req.matched_intent_id, req.matched_settlement_id, req.actor,
                                                req.reason);
  if (!line.ok()) return store_error(line.error());
  // Brings the line's exception into step with its new status. It has to follow the
  // reconciliation, since it works from the line that call returned, and the answer shows both
  // results.
  auto exception = opened.store->sync_statement_line_exception(req.user_id, line->id);
  if (!exception.ok()) return store_error(exception.error());
  return respond(CrmFinanceReconcileStatementLineResponse{"ok", *line, *exception});
}

// --- settlement exceptions --------------------------------------------------

http::HttpResponse settlement_exceptions(const AppState& state, CrmFinanceSettlementExceptionsQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  // The same pattern as the other listings: the limit is made signed, a failure is mapped by its
  // text, and the rows are moved into the answer.
  auto listed = finance::list_external_settlement_exceptions(
      *opened.store, query.user_id, query.status,
      signed_limit(query.limit, CrmFinanceSettlementExceptionsQuery::default_limit));
  if (!listed.ok()) return store_error(listed.error());
  return respond(CrmFinanceSettlementExceptionsResponse{std::move(listed).value()});
}

http::HttpResponse update_settlement_exception(const AppState& state, CrmFinanceUpdateSettlementExceptionRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto triaged = finance::triage_settlement_exception(*opened.store, state.ui_event_sender, req.user_id,
                                                      req.exception_id, req.status, req.suggested_intent_id);
  // Triage can fail in two ways: the call itself returns an error, or it succeeds and carries a
  // refusal text. Both must be ruled out before the exception is dereferenced.
  if (!triaged.ok()) return store_error(triaged.error());
  // The refusal is plain text, so its status depends on the phrases it contains; with none of them
  // it becomes 400.
  if (triaged->refusal) return finance_error_response(*triaged->refusal);
  return respond(CrmFinanceUpdateSettlementExceptionResponse{"ok", *triaged->exception});
}

// --- evidence and audit -----------------------------------------------------

http::HttpResponse attach_evidence(const AppState& state, CrmFinanceAttachEvidenceRequest req) {
  // Evidence hangs on one target only. Neither this message nor the next contains a phrase of the
  // table, so both are answered as finance.invalid_request with 400.
  if (req.intent_id && req.settlement_id) {
    return finance_error_response("Provide exactly one of intent_id or settlement_id (not both)");
  }
  if (!req.intent_id && !req.settlement_id) {
    return finance_error_response("Provide exactly one of intent_id or settlement_id (none provided)");
  }
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  const finance::FinanceStore& store = *opened.store;
  const bool to_intent = req.intent_id.has_value();
  // The two checks above leave exactly one id set, which makes this dereference valid on either
  // branch.
  const std::int32_t target = to_intent ? *req.intent_id : *req.settlement_id;
  // The target is loaded first to compare its owner with the requesting user, so evidence is not
  // attached to another user's record. Each branch reads its own kind of record because the id
  // alone does not tell which it is.
  if (to_intent) {
    auto intent = store.get_payment_intent(target);
    if (!intent.ok()) return store_error(intent.error());
    // The text contains "does not belong to user", which the table turns into 403; rewording it
    // would change the status.
    if (intent->user_id != req.user_id) return finance_error_response(kIntentNotOwned);
  } else {
    auto settlement = finance::get_settlement_event(store, target);
    if (!settlement.ok()) return store_error(settlement.error());
    if (settlement->user_id != req.user_id) return finance_error_response("Settlement event does not belong to user");
  }
  // Runs only after the ownership check has passed, with the target kind chosen by the same flag
  // that chose the id.
  auto attached = finance::attach_evidence(store, req.user_id,
                                          to_intent ? finance::EvidenceTarget::intent
                                                    : finance::EvidenceTarget::settlement,
                                          target, req.artifact_refs, req.attestation, req.captured_by);
  if (!attached.ok()) return store_error(attached.error());
  return respond(CrmFinanceAttachEvidenceResponse{"ok", attached->evidence, attached->intent, attached->settlement});
}

http::HttpResponse audit_history(const AppState& state, CrmFinanceAuditHistoryQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  // All four ids go into one filter beside the user id; the handler neither requires one of them
  // nor checks how they combine.
  auto events = opened.store->get_audit_history(
      query.user_id, signed_limit(query.limit, CrmFinanceAuditHistoryQuery::default_limit),
      finance::AuditHistoryFilter{query.intent_id, query.settlement_id, query.exception_id, query.deal_id});
  if (!events.ok()) return store_error(events.error());
  return respond(CrmFinanceAuditHistoryResponse{std::move(events).value()});
}

http::HttpResponse verify_audit_chain(const AppState& state, CrmFinanceAuditChainVerifyQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  // The report is passed on without being judged here. Only a call that fails becomes an error
  // answer, so a caller has to read the report itself for the result.
  auto report = opened.store->verify_intent_audit_chain_continuity(query.user_id, query.intent_id);
  if (!report.ok()) return store_error(report.error());
  return respond(CrmFinanceAuditChainVerifyResponse{*report});
}

}  // namespace finance_routes

}  // namespace qm::daemon::routes
