// Money that arrived or is reported: inbound watching, external
// reconciliation and the settlement listing; statements (import, listing,
// manual reconciliation); settlement exceptions with the replay of a lost
// linkage; evidence, the audit history and the audit-chain check.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "daemon/finance_handlers.h"
#include "daemon/finance_ledger_ops.h"
#include "daemon/finance_route_support.h"
#include "daemon/requests/finance_records.h"
#include "daemon/route_guard.h"
#include "daemon/statement_readers.h"
#include "logging/logging.h"
#include "daemon/log_target.h"

namespace qm::daemon {

using finance::PaymentIntent;
using finance::SettlementEvent;

namespace finance_routes {

namespace {

// Serialises without indentation and keeps non-ASCII characters as they are. The replace handler
// turns invalid UTF-8 into the replacement character; the default handler would throw from dump(),
// and the text stored here can come from outside.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// --- matching one observed settlement --------------------------------------

struct Observed {
  // The first three members are references, so the strings they bind to must outlive the
  // match_observed call. Both callers keep them in named variables or in the request for that
  // long.
  const std::string& user_id;
  const std::optional<std::string>& request_ref;
  const std::string& tx_signature;  // trimmed, never empty
  std::optional<std::int64_t> slot;
  // Its presence decides the recorded status: with a value the settlement is stored as
  // "confirmed", without one as "submitted".
  std::optional<std::int64_t> confirmed_at;
  // When absent, no comparison is made and the settlement is recorded with the intent's own
  // amount.
  std::optional<std::int64_t> amount_minor;
  std::optional<std::int64_t> fee_amount_minor;
};

// Which members are filled depends on kind. A queued outcome has reason and exception,
// queue_refused has reason and error, failed has error and intent, and recorded has intent and
// settlement. Callers dereference the optionals after switching on kind, so a new return path must
// keep these pairings.
struct MatchOutcome {
  enum class Kind { queued, queue_refused, failed, recorded } kind;
  std::string reason;  // the queued reason code
  std::optional<finance::ExternalSettlementException> exception;
  std::optional<Error> error;
  std::optional<PaymentIntent> intent;
  std::optional<SettlementEvent> settlement;
  // Kept apart from kind because a wrong amount does not stop the match: an outcome can be
  // recorded, or failed, and still have put an amount exception in the queue.
  bool amount_exception_queued = false;
};

// The two texts that differ between callers: trigger goes into the timeline event and
// close_warning is the log message when the auto-close check fails. Both are views, so they need
// storage that outlives the call; the callers pass literals.
struct Route {
  std::string_view trigger;
  std::string_view close_warning;
};

// Works in two stages. Until the intent is found and its owner confirmed, a problem ends the match
// through stop and no settlement is recorded. After that, a wrong amount is queued as a side
// effect, while the settlement itself is still recorded, announced and, if confirmed, followed by
// the deal's auto-close check.
MatchOutcome match_observed(const AppState& state, const finance::FinanceStore& store, const Observed& o,
                            const Route& route) {
  // Binds the user and transaction signature that every exception from this match shares, so stop
  // and the amount check supply only what differs.
  auto queue = [&](std::string reason, const std::optional<std::string>& ref, std::optional<std::int64_t> amount,
                   const std::optional<std::string>& payload, std::optional<std::int32_t> suggested) {
    return store.record_external_settlement_exception(o.user_id, ref, o.tx_signature, amount, reason, payload,
                                                      suggested);
  };
  // Ends the match with an exception in place of a settlement. If the exception cannot be stored
  // either, the outcome becomes queue_refused with the store's error, so the caller does not
  // report it as queued.
  auto stop = [&](std::string reason, std::optional<std::int32_t> suggested) {
    auto queued = queue(reason, o.request_ref, o.amount_minor, std::nullopt, suggested);
    if (!queued.ok()) return MatchOutcome{MatchOutcome::Kind::queue_refused, reason, std::nullopt, queued.error()};
    return MatchOutcome{MatchOutcome::Kind::queued, reason, std::move(queued).value(), std::nullopt};
  };

  if (!o.request_ref) return stop("missing_request_ref", std::nullopt);
  // Expects the form that queued_reason_text spells out, so "qm:r2p:v1:42" names intent 42. A
  // reference that does not parse is queued under its own reason code and the store is not asked.
  const auto intent_id = parse_request_to_pay_intent_id(*o.request_ref);
  if (!intent_id) return stop("malformed_request_ref", std::nullopt);
  auto read = store.get_payment_intent(*intent_id);
  if (!read.ok()) return stop("intent_not_found_for_request_ref", std::nullopt);
  PaymentIntent intent = std::move(read).value();
  // This check must come before any write, since the steps below change the intent's status and
  // link a settlement to it. Of the early stops, this one alone suggests an intent id, because an
  // intent has been read by now.
  if (intent.user_id != o.user_id) return stop("intent_not_owned", intent.id);

  // Starts as recorded; fail switches the kind if a later store call goes wrong.
  MatchOutcome out{MatchOutcome::Kind::recorded, {}, std::nullopt, std::nullopt};
  bool partial = false;
  // An exact amount, or no amount at all, skips this block and leaves partial false. With 1000
  // expected, an observed 600 gives a diff of 400 and queues partial_underpayment with
  // remainder_minor 400; an observed 1200 gives -200 and queues overpayment with overage_minor
  // 200.
  if (o.amount_minor && *o.amount_minor != intent.amount_minor) {
    // Differences in 128 bits, clamped: an absurd observed amount still queues.
    const __int128 diff = static_cast<__int128>(intent.amount_minor) - *o.amount_minor;
    const __int128 magnitude = diff < 0 ? -diff : diff;
    // The 128-bit magnitude can exceed what the JSON number and the store's 64-bit fields hold.
    // With 1 expected and the smallest 64-bit value observed, it is 9223372036854775809 and is cut
    // to 9223372036854775807.
    const auto clamped = static_cast<std::int64_t>(
        magnitude > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max() : magnitude);
    // Set from the sign of diff, not from the clamped magnitude, which has lost it. It picks the
    // reason code and JSON key here and decides the step back to "requested" further down.
    partial = diff > 0;
    nlohmann::json comparison = {{"expected_amount_minor", intent.amount_minor},
                                 {"observed_amount_minor", *o.amount_minor},
                                 {partial ? "remainder_minor" : "overage_minor", clamped}};
    auto queued = queue(partial ? "partial_underpayment" : "overpayment", o.request_ref, o.amount_minor,
                        compact(comparison), intent.id);
    // A failure to queue is noted only by leaving this flag false; the settlement is still
    // recorded below.
    out.amount_exception_queued = queued.ok();
    if (queued.ok()) out.exception = std::move(queued).value();
  }
  // Turns out into a failed outcome with the intent as last read or updated. An amount exception
  // queued earlier stays flagged in it, so the caller can still count it.
  auto fail = [&](Error e) {
    out.kind = MatchOutcome::Kind::failed;
    out.error = std::move(e);
    out.intent = intent;
    return out;
  };
  // A requested intent moves to "submitted" before the settlement is written. An intent in another
  // status is left as it is, and its settlement is recorded all the same.
  if (intent.status == "requested") {
    auto advanced = store.update_payment_intent_status_with_audit(intent.id, "submitted", "agent", std::nullopt);
    if (!advanced.ok()) return fail(advanced.error());
    // Takes the returned row, so the partial check below and the timeline event see the new status
    // and not the one first read.
    intent = std::move(advanced).value();
  }
  // The contact, deal, to-do and evidence links are copied from the intent, since the observed
  // transfer carries none of them. A missing observed amount falls back to the expected one.
  auto settlement = store.record_settlement_event(finance::SettlementEventInput{
      o.user_id, intent.id, intent.contact_id, intent.deal_id, intent.todo_id, o.tx_signature, o.slot,
      o.confirmed_at, o.amount_minor.value_or(intent.amount_minor), o.fee_amount_minor,
      o.confirmed_at ? "confirmed" : "submitted", std::nullopt, intent.evidence_id, std::nullopt});
  if (!settlement.ok()) return fail(settlement.error());
  // An underpaid intent goes back to "requested" so that it stays open for the remainder, and a
  // later transfer passes through the same step to "submitted" again. This runs after the
  // settlement is stored; if the settlement fails, the intent has not been moved back.
  if (partial && intent.status == "submitted") {
    auto back = store.update_payment_intent_status_with_audit(intent.id, "requested", "agent", std::nullopt);
    if (!back.ok()) return fail(back.error());
    intent = std::move(back).value();
  }
  // Placed after the last status change, so the event is built from the intent as it finally
  // stands and is not sent for a match that failed.
  emit_finance_settlement_timeline_event(state, o.user_id, intent, *settlement, route.trigger);
  if (settlement->status == "confirmed") {
    // A failure here is logged and not returned: the settlement is already stored, and reporting
    // an error would make the caller treat it as not recorded.
    auto closed = try_auto_close_deal_after_finance_confirmation(state, o.user_id, intent.deal_id);
    if (!closed.ok()) {
      logging::warn(kTarget, route.close_warning,
                    {{"error", closed.error().display()},
                     {"deal_id", std::to_string(intent.deal_id)},
                     {"intent_id", std::to_string(intent.id)}});
    }
  }
  out.intent = std::move(intent);
  out.settlement = std::move(settlement).value();
  return out;
}

}  // namespace

// Handles the transfers one by one and lets a bad one raise a counter without ending the batch.
// Once the store is open the answer has status "ok", so a caller must read the counters to learn
// what happened to its transfers.
http::HttpResponse watch_inbound(const AppState& state, CrmFinanceWatchInboundSettlementsRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  std::uint64_t matched = 0, queued = 0, invalid = 0;
  const Route route{"watch_inbound_settlements", "Auto-close check failed after watcher-confirmed settlement"};
  for (const auto& t : req.transfers) {
    const std::string signature(text::trim(t.tx_signature));
    // match_observed relies on a non-empty signature, so a blank one is counted as invalid and
    // dropped before it can become an exception.
    if (signature.empty()) {
      ++invalid;
      continue;
    }
    const MatchOutcome m = match_observed(
        state, *opened.store,
        Observed{req.user_id, t.request_ref, signature, t.slot, t.confirmed_at, t.amount_minor, t.fee_amount_minor},
        route);
    // Counted in addition to the switch below. A transfer paying 600 of 1000 adds one to matched
    // and one to queued_exceptions, so the three counters can sum to more than the number of
    // transfers.
    if (m.amount_exception_queued) ++queued;
    switch (m.kind) {
      case MatchOutcome::Kind::queued: ++queued; break;
      case MatchOutcome::Kind::queue_refused:
      case MatchOutcome::Kind::failed: ++invalid; break;
      case MatchOutcome::Kind::recorded: ++matched; break;
    }
  }
  return respond_json({{"status", "ok"}, {"matched", matched}, {"queued_exceptions", queued}, {"invalid", invalid}});
}

namespace {

// Maps the stored reason code to the sentence shown to the caller. The code intent_not_owned takes
// the final return; a new code in match_observed needs its own branch here, or it will be reported
// as an ownership problem.
std::string_view queued_reason_text(std::string_view code) {
  if (code == "malformed_request_ref") return "request_ref must match qm:r2p:v1:<intent_id>";
  if (code == "intent_not_found_for_request_ref") return "No intent matched request_ref";
  return kIntentNotOwned;
}

}  // namespace

// The single-transfer counterpart of watch_inbound, built on the same match_observed. Here each
// outcome is turned into its own response instead of a counter, and a blank signature is refused
// before the store is opened.
http::HttpResponse reconcile_external(const AppState& state, CrmFinanceReconcileExternalSettlementRequest req) {
  const std::string signature(text::trim(req.tx_signature));
  if (signature.empty()) return finance_error_response("tx_signature is required for on-chain settlement submission");
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  // Observed keeps a reference to an optional string, so the value gets a named variable that
  // lives as long as the outcome is being worked out.
  const std::optional<std::string> ref = req.request_ref;
  const MatchOutcome m = match_observed(
      state, *opened.store,
      Observed{req.user_id, ref, signature, req.slot, req.confirmed_at, req.amount_minor, req.fee_amount_minor},
      Route{"reconcile_external_settlement", "Auto-close check failed after external settlement confirmation"});
  switch (m.kind) {
    case MatchOutcome::Kind::queued: {
      // Members in ascending key order; the exception keeps its own field order.
      return respond_json({{"exception", json_of(*m.exception)},
                           {"reason", queued_reason_text(m.reason)},
                           {"status", "queued_exception"}},
                          202);
    }
    case MatchOutcome::Kind::queue_refused:
    case MatchOutcome::Kind::failed:
      // Both kinds carry an error, which makes the dereference valid. For queue_refused it is the
      // error from storing the exception, not the reason the match stopped.
      return store_error(*m.error);
    case MatchOutcome::Kind::recorded:
      break;
  }
  // Reached only for a recorded outcome, where intent and settlement are both set. An underpaid
  // intent appears here with the status it was moved back to.
  return respond_json({{"status", "ok"}, {"intent", json_of(*m.intent)}, {"settlement_event", json_of(*m.settlement)}});
}

http::HttpResponse settlements(const AppState& state, CrmFinanceSettlementsQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto listed = opened.store->list_settlements_by_origin(
      query.user_id, query.deal_id, query.todo_id, query.intent_id,
      signed_limit(query.limit, CrmFinanceSettlementsQuery::default_limit));
  if (!listed.ok()) return store_error(listed.error());
  return respond_json({{"settlements", json_list(*listed)}});
}

// --- statements -------------------------------------------------------------

http::HttpResponse import_statement(const AppState& state, CrmFinanceImportStatementLinesRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  const finance::FinanceStore& store = *opened.store;
  std::vector<StatementLineImportRecord> records;
  if (!req.lines.empty()) {
    // The strings are moved out of the request, so its lines must not be read after this loop.
    for (auto& l : req.lines) {
      records.push_back({std::move(l.line_ref), l.posted_at, l.amount_minor, std::move(l.currency),
                         std::move(l.description), std::move(l.tx_signature), std::move(l.raw_payload)});
    }
  } else if (req.raw_statement && !text::trim(*req.raw_statement).empty()) {
    // The view passed here points into req.raw_statement, which stays untouched while the parser
    // runs.
    auto parsed = parse_statement_import_records(req.source_format, text::trim(*req.raw_statement));
    if (!parsed.ok()) return store_error(parsed.error());
    records = std::move(parsed).value();
  } else {
    return store_error(Error::runtime("Either lines[] or raw_statement must be provided"));
  }
  auto lines = import_statement_lines(store, req.user_id, req.source_format, req.source_ref, records);
  if (!lines.ok()) return store_error(lines.error());
  std::uint64_t matched = 0, partial = 0, unmatched = 0, queued = 0;
  for (const auto& line : *lines) {
    // The comparison adds 1 or 0. A line with some other status appears in imported and in lines
    // but in none of the three counters.
    matched += line.status == "matched";
    partial += line.status == "partial_match";
    unmatched += line.status == "unmatched";
  }
  // Runs after the import because the sync needs the id of a stored line. A failure ends the
  // request with an error, although the lines are already imported and earlier ones already
  // synced.
  for (const auto& line : *lines) {
    auto synced = store.sync_statement_line_exception(req.user_id, line.id);
    if (!synced.ok()) return store_error(synced.error());
    // The sync may succeed without an exception to return. Only a returned one on a partly matched
    // or unmatched line is counted, so an exception that comes back for a matched line does not
    // raise the total.
    if (*synced && (line.status == "partial_match" || line.status == "unmatched")) ++queued;
  }
  return respond_json({{"status", "ok"},
                       {"imported", lines->size()},
                       {"matched", matched},
                       {"partial_match", partial},
                       {"unmatched", unmatched},
                       {"queued_exceptions", queued},
                       {"lines", json_list(*lines)}});
}

http::HttpResponse statement_lines(const AppState& state, CrmFinanceStatementLinesQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto lines = list_statement_lines(*opened.store, query.user_id, query.status,
                                    signed_limit(query.limit, CrmFinanceStatementLinesQuery::default_limit));
  if (!lines.ok()) return store_error(lines.error());
  return respond_json({{"lines", json_list(*lines)}});
}

// Changes the line first and then syncs its exception from the line's id, so the two stay in step.
// If the sync fails the caller gets an error even though the reconciliation itself went through.
http::HttpResponse reconcile_line(const AppState& state, CrmFinanceReconcileStatementLineRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto line = reconcile_statement_line(*opened.store, req.user_id, req.line_id, req.status, req.matched_intent_id,
                                       req.matched_settlement_id, req.actor, req.reason);
  if (!line.ok()) return store_error(line.error());
  auto exception = opened.store->sync_statement_line_exception(req.user_id, line->id);
  if (!exception.ok()) return store_error(exception.error());
  return respond_json({{"status", "ok"}, {"line", json_of(*line)}, {"exception", json_of(*exception)}});
}

// --- settlement exceptions --------------------------------------------------

http::HttpResponse settlement_exceptions(const AppState& state, CrmFinanceSettlementExceptionsQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto listed = list_external_settlement_exceptions(
      *opened.store, query.user_id, query.status,
      signed_limit(query.limit, CrmFinanceSettlementExceptionsQuery::default_limit));
  if (!listed.ok()) return store_error(listed.error());
  return respond_json({{"exceptions", json_list(*listed)}});
}

namespace {

// Stores the settlement a submission lost, from what its exception kept.
std::optional<http::HttpResponse> replay_linkage(const AppState& state, const finance::FinanceStore& store,
                                                 const CrmFinanceUpdateSettlementExceptionRequest& req,
                                                 const finance::ExternalSettlementException& ex) {
  // The first source that yields an id wins: the request, the exception's suggestion, its request
  // reference, then its payload. If the request says 7 and the exception suggests 5, intent 7 is
  // used; a reference that does not parse simply lets the payload have its turn.
  std::optional<std::int32_t> intent_id = req.suggested_intent_id;
  if (!intent_id) intent_id = ex.suggested_intent_id;
  if (!intent_id && ex.request_ref) intent_id = parse_request_to_pay_intent_id(*ex.request_ref);
  if (!intent_id) intent_id = parse_exception_payload_intent_id(ex.raw_payload);
  if (!intent_id) return finance_error_response("linkage replay requires suggested_intent_id or recoverable request_ref");
  // An absent signature and one of blanks both end up as an empty string, so the single check
  // below refuses either.
  const std::string signature(ex.tx_signature ? text::trim(*ex.tx_signature) : std::string_view());
  if (signature.empty()) return finance_error_response("linkage replay requires tx_signature on exception");
  auto intent = store.get_payment_intent(*intent_id);
  if (!intent.ok()) return store_error(intent.error());
  // The id may come from the request or from stored text, so the owner is checked here, before a
  // settlement is tied to the intent.
  if (intent->user_id != req.user_id) return finance_error_response(kIntentNotOwned);
  const auto memo = parse_exception_payload_memo_uuid(ex.raw_payload);
  // Marks the settlement as recovered and names the exception it came from. memo_uuid is written
  // as null when the payload holds none, so the key is present either way.
  const nlohmann::json payload = {{"memo_format", "uuidv7"},
                                  {"memo_uuid", memo ? nlohmann::json(*memo) : nlohmann::json(nullptr)},
                                  {"recovery_exception_id", ex.id},
                                  {"submit_mode", "replay_linkage_exception"}};
  // The slot, confirmation time and fee are left empty and the status is "submitted", because this
  // function has no confirmation to pass on. For the same reason there is no auto-close check
  // here, unlike in match_observed.
  auto settlement = store.record_settlement_event(finance::SettlementEventInput{
      req.user_id, intent->id, intent->contact_id, intent->deal_id, intent->todo_id, signature, std::nullopt,
      std::nullopt, ex.amount_minor.value_or(intent->amount_minor), std::nullopt, "submitted", compact(payload),
      intent->evidence_id, std::nullopt});
  if (!settlement.ok()) return store_error(settlement.error());
  emit_finance_settlement_timeline_event(state, req.user_id, *intent, *settlement, "replay_linkage_exception");
  // An empty result means the replay worked and the caller may go on to update the exception; a
  // response means it was refused.
  return std::nullopt;
}

}  // namespace

http::HttpResponse update_settlement_exception(const AppState& state, CrmFinanceUpdateSettlementExceptionRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  const finance::FinanceStore& store = *opened.store;
  // The status is trimmed for this comparison only; the store receives it as it was sent.
  if (text::trim(req.status) == "matched") {
    auto ex = store.get_external_settlement_exception(req.user_id, req.exception_id);
    if (!ex.ok()) return store_error(ex.error());
    // Other reason codes get just the status change. For this one the replay runs before the
    // update, so a refused replay returns early and the exception is not marked matched without
    // its settlement.
    if (ex->reason_code == "linkage_persistence_failed") {
      if (auto refused = replay_linkage(state, store, req, *ex)) return std::move(*refused);
    }
  }
  auto updated = store.update_external_settlement_exception(req.user_id, req.exception_id, req.status,
                                                           req.suggested_intent_id);
  if (!updated.ok()) return store_error(updated.error());
  return respond_json({{"status", "ok"}, {"exception", json_of(*updated)}});
}

// --- evidence and audit -----------------------------------------------------

http::HttpResponse attach_evidence(const AppState& state, CrmFinanceAttachEvidenceRequest req) {
  // Both shape checks come before the store is opened. Together they guarantee that exactly one id
  // is set, which the choice of target below depends on.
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
  const std::int32_t target = to_intent ? *req.intent_id : *req.settlement_id;
  // The target is read and its owner compared before the evidence record is created, so a wrong id
  // or a foreign target leaves nothing behind.
  if (to_intent) {
    auto intent = store.get_payment_intent(target);
    if (!intent.ok()) return store_error(intent.error());
    if (intent->user_id != req.user_id) return finance_error_response(kIntentNotOwned);
  } else {
    auto settlement = get_settlement_event(store, target);
    if (!settlement.ok()) return store_error(settlement.error());
    if (settlement->user_id != req.user_id) return finance_error_response("Settlement event does not belong to user");
  }
  // Created before the link because linking needs its id. If linking then fails, the caller gets
  // an error and the evidence record is not removed here.
  auto evidence = store.create_evidence_record(req.user_id, to_intent ? "payment_intent" : "settlement_event", target,
                                               req.artifact_refs, req.attestation, req.captured_by);
  if (!evidence.ok()) return store_error(evidence.error());
  // The side that was not linked stays null, so the response has both the intent and
  // settlement_event keys whichever target was used.
  ordered_json intent_json = nullptr, settlement_json = nullptr;
  if (to_intent) {
    auto linked = store.attach_evidence_to_intent(req.user_id, target, evidence->id);
    if (!linked.ok()) return store_error(linked.error());
    intent_json = json_of(*linked);
  } else {
    auto linked = store.attach_evidence_to_settlement(req.user_id, target, evidence->id);
    if (!linked.ok()) return store_error(linked.error());
    settlement_json = json_of(*linked);
  }
  return respond_json({{"status", "ok"},
                       {"evidence", json_of(*evidence)},
                       {"intent", std::move(intent_json)},
                       {"settlement_event", std::move(settlement_json)}});
}

http::HttpResponse audit_history(const AppState& state, CrmFinanceAuditHistoryQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto events = opened.store->get_audit_history(
      query.user_id, signed_limit(query.limit, CrmFinanceAuditHistoryQuery::default_limit),
      finance::AuditHistoryFilter{query.intent_id, query.settlement_id, query.exception_id, query.deal_id});
  if (!events.ok()) return store_error(events.error());
  return respond_json({{"events", json_list(*events)}});
}

// An error response here means that the check could not be run. What the check found is returned
// inside the report, so callers must read the report and not rely on the HTTP status.
http::HttpResponse verify_audit_chain(const AppState& state, CrmFinanceAuditChainVerifyQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto report = opened.store->verify_intent_audit_chain_continuity(query.user_id, query.intent_id);
  if (!report.ok()) return store_error(report.error());
  return respond_json({{"report", json_of(*report)}});
}

}  // namespace finance_routes

}  // namespace qm::daemon
