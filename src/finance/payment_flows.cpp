/*
 * Carries payments from proposal through decision and submission to settlement, and matches
 * transfers, statements and evidence to the ledger. Submission and transfer matching both advance
 * the intent, record a settlement event and then hand the stored event to a shared follow-up step.
 * What cannot be linked is queued as an external settlement exception, which triage can later
 * replay into a settlement. Refusals that must travel with partial results are returned inside the
 * outcome, while other failures come back as errors. Lasting state sits in the finance store, so
 * the order of the store calls decides what remains after a failure.
 */
#include "finance/payment_flows.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "finance/ledger_ops.h"
#include "finance/statement.h"

namespace qm::finance {

namespace {

constexpr std::string_view kIntentNotOwned = "Intent does not belong to user";

// Writes JSON on one line, keeping non-ASCII text as it is. Invalid UTF-8 is replaced; the default
// handler would throw, and the payload may hold error text or stored values of any content.
std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The settlement of a submission could not be stored although the transfer
// happened: queued for triage and replay, and said so.
std::string queue_linkage_failure(const FinanceStore& store, const std::string& user_id, const PaymentIntent& intent,
                                  const std::string& tx_signature, const std::string& memo_uuid, const Error& failure) {
  // The payload and the suggested intent id passed below are what replay_lost_linkage later uses
  // to find the intent and the memo again.
  const nlohmann::json payload = {{"intent_id", intent.id},
                                  {"linkage_error", failure.display()},
                                  {"memo_uuid", memo_uuid},
                                  {"submit_mode", "manual_tx_signature"},
                                  {"tx_signature", tx_signature}};
  auto queued = store.record_external_settlement_exception(user_id, request_to_pay_ref(intent.id), tx_signature,
                                                           intent.amount_minor, "linkage_persistence_failed",
                                                           compact(payload), intent.id);
  if (queued.ok()) {
    return "on-chain submit succeeded but settlement linkage persistence failed; queued exception #" +
           std::to_string(queued->id) + " (reason=linkage_persistence_failed, tx_signature=" + tx_signature + ")";
  }
  // With no exception stored, this message is what carries the signature and both errors back to
  // the caller.
  return "on-chain submit succeeded but settlement linkage persistence failed and recovery queue write also failed "
         "(tx_signature=" +
         tx_signature + "): persistence_error=" + failure.display() + " queue_error=" + queued.error().display();
}

}  // namespace

Result<PaymentIntent> propose_payment_intent(const FinanceStore& store, NewPaymentIntent draft) {
  draft.origin_ref = "todo:" + std::to_string(draft.todo_id);
  const auto evidence = QM_TRY(store.create_evidence_record(draft.user_id, "todo", draft.todo_id, draft.origin_ref,
                                                            std::string("daemon payment intent proposal"),
                                                            std::string("agent")));
  draft.evidence_id = evidence.id;
  return store.create_payment_intent(draft);
}

// The status move is recorded under the decider. A claimed actor goes into a separate audit row on
// the same chain, written only after the move has succeeded, so a refused decision leaves no claim
// behind.
Result<PaymentIntent> decide_payment_intent(const FinanceStore& store, std::int32_t intent_id, std::string_view target,
                                            const std::string& decider, const std::optional<std::string>& reason,
                                            const std::optional<std::string>& claimed_actor) {
  PaymentIntent moved = QM_TRY(store.update_payment_intent_status_with_audit(intent_id, target, decider, reason));
  if (claimed_actor) {
    // No snapshots: the row states a claim and never links states of the chain.
    const NewAuditEvent claim{decider,       moved.audit_chain_id.value_or("intent:unknown"),
                              "payment_intent_decision", moved.id, std::string("decision_actor_claimed"),
                              claimed_actor, reason,     std::nullopt, std::nullopt};
    QM_TRY(store.log_audit_event(claim));
  }
  return moved;
}

Result<SubmitOutcome> submit_payment_intent(const FinanceStore& store, const SettlementEffects& effects,
                                            const std::string& user_id, std::int32_t intent_id, const Submission& s) {
  SubmitOutcome out;
  // The move to "submitted" comes first, so an intent that may not be submitted stops here before
  // any settlement is written. Later refusals are returned in the outcome beside the moved intent,
  // not as an error, because that move has already been stored.
  out.intent = QM_TRY(store.update_payment_intent_status_with_audit(intent_id, "submitted", "agent", std::nullopt));
  // Refers into out, so out.intent must not be moved or reassigned while this name is in use.
  const PaymentIntent& intent = out.intent;
  const std::string tx_signature(s.tx_signature ? text::trim(*s.tx_signature) : std::string_view());
  if (tx_signature.empty()) {
    out.refusal = "tx_signature is required for on-chain settlement submission";
    return out;
  }
  const nlohmann::json payload = {
      {"memo_format", "uuidv7"}, {"memo_uuid", s.memo_uuid}, {"submit_mode", "manual_tx_signature"}};
  // A confirmation time alone decides the event's status: present means "confirmed", absent means
  // "submitted". The amount is taken from the intent, since the submission brings only a
  // signature, times and a fee.
  auto settlement = store.record_settlement_event(SettlementEventInput{
      user_id, intent.id, intent.contact_id, intent.deal_id, intent.todo_id, tx_signature, s.slot, s.confirmed_at,
      intent.amount_minor, s.fee_amount_minor, s.confirmed_at ? "confirmed" : "submitted", payload.dump(),
      intent.evidence_id, std::nullopt});
  if (!settlement.ok()) {
    out.refusal = queue_linkage_failure(store, user_id, intent, tx_signature, s.memo_uuid, settlement.error());
    return out;
  }
  // Must come before the next statement, which moves the settlement out of the result.
  follow_stored_settlement(effects, user_id, intent, *settlement, "submit_payment_intent",
                    "Auto-close check failed after internal settlement confirmation");
  out.settlement = std::move(settlement).value();
  return out;
}

// Expects the settlements newest first, because the front one supplies the latest status. For an
// intent of 10000 with 4000 settled, 6000 remains and the standing is partial; with 12000 settled,
// nothing remains and 2000 is overpaid.
SettlementStanding settlement_standing(const PaymentIntent& intent, const std::vector<SettlementEvent>& settlements) {
  SettlementStanding s;
  for (const auto& e : settlements) {
    if (counts_as_settled(e)) s.total_settled_minor += e.amount_minor;
  }
  const std::int64_t total = s.total_settled_minor;
  s.remaining_minor = intent.amount_minor - total > 0 ? intent.amount_minor - total : 0;
  s.overpaid_minor = total - intent.amount_minor > 0 ? total - intent.amount_minor : 0;
  s.partial_settled = total > 0 && total < intent.amount_minor;
  // A partial standing overrides the newest event's own status. With no events at all, the
  // intent's status is shown.
  s.latest_status =
      s.partial_settled ? "partial_settled" : (settlements.empty() ? intent.status : settlements.front().status);
  return s;
}

// Failed checks on the reference, the intent or its owner queue an exception and end the match. A
// differing amount queues one too, but the transfer is still recorded as a settlement.
MatchOutcome match_observed_transfer(const FinanceStore& store, const SettlementEffects& effects,
                                     const ObservedTransfer& o, std::string_view trigger,
                                     std::string_view close_warning) {
  auto queue = [&](std::string reason, const std::optional<std::string>& ref, std::optional<std::int64_t> amount,
                   const std::optional<std::string>& payload, std::optional<std::int32_t> suggested) {
    return store.record_external_settlement_exception(o.user_id, ref, o.tx_signature, amount, reason, payload,
                                                      suggested);
  };
  // Ends the match with a queued exception. If the queue write fails as well, the outcome is
  // queue_refused and carries both the reason and the queue's error.
  auto stop = [&](std::string reason, std::optional<std::int32_t> suggested) {
    auto queued = queue(reason, o.request_ref, o.amount_minor, std::nullopt, suggested);
    if (!queued.ok()) return MatchOutcome{MatchOutcome::Kind::queue_refused, reason, std::nullopt, queued.error()};
    return MatchOutcome{MatchOutcome::Kind::queued, reason, std::move(queued).value(), std::nullopt};
  };

  if (!o.request_ref) return stop("missing_request_ref", std::nullopt);
  const auto intent_id = parse_request_to_pay_intent_id(*o.request_ref);
  if (!intent_id) return stop("malformed_request_ref", std::nullopt);
  auto read = store.get_payment_intent(*intent_id);
  if (!read.ok()) return stop("intent_not_found_for_request_ref", std::nullopt);
  PaymentIntent intent = std::move(read).value();
  // The intent's id is still passed on as a suggestion, so triage can see which one the reference
  // named.
  if (intent.user_id != o.user_id) return stop("intent_not_owned", intent.id);

  MatchOutcome out{MatchOutcome::Kind::recorded, {}, std::nullopt, std::nullopt};
  bool partial = false;
  // Without an observed amount there is nothing to compare, and the settlement below takes the
  // intent's amount. Expecting 10000 and observing 7000 gives a difference of 3000, a partial
  // payment with remainder 3000; observing 12000 gives -2000, queued as an overage of 2000.
  if (o.amount_minor && *o.amount_minor != intent.amount_minor) {
    // Differences in 128 bits, clamped: an absurd observed amount still queues.
    const __int128 diff = static_cast<__int128>(intent.amount_minor) - *o.amount_minor;
    const __int128 magnitude = diff < 0 ? -diff : diff;
    const auto clamped = static_cast<std::int64_t>(
        magnitude > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max() : magnitude);
    partial = diff > 0;
    nlohmann::json comparison = {{"expected_amount_minor", intent.amount_minor},
                                 {"observed_amount_minor", *o.amount_minor},
                                 {partial ? "remainder_minor" : "overage_minor", clamped}};
    auto queued = queue(partial ? "partial_underpayment" : "overpayment", o.request_ref, o.amount_minor,
                        compact(comparison), intent.id);
    // A failed queue write does not stop the match; the flag just stays unset and the settlement
    // is still attempted.
    out.amount_exception_queued = queued.ok();
    if (queued.ok()) out.exception = std::move(queued).value();
  }
  // Reports the intent as it stands at the moment of failure, after any move already made, and
  // keeps the amount exception noted above.
  auto fail = [&](Error e) {
    out.kind = MatchOutcome::Kind::failed;
    out.error = std::move(e);
    out.intent = intent;
    return out;
  };
  // Only a "requested" intent is advanced here; one in any other status goes to the settlement
  // step unchanged.
  if (intent.status == "requested") {
    auto advanced = store.update_payment_intent_status_with_audit(intent.id, "submitted", "agent", std::nullopt);
    if (!advanced.ok()) return fail(advanced.error());
    intent = std::move(advanced).value();
  }
  auto settlement = store.record_settlement_event(SettlementEventInput{
      o.user_id, intent.id, intent.contact_id, intent.deal_id, intent.todo_id, o.tx_signature, o.slot,
      o.confirmed_at, o.amount_minor.value_or(intent.amount_minor), o.fee_amount_minor,
      o.confirmed_at ? "confirmed" : "submitted", std::nullopt, intent.evidence_id, std::nullopt});
  if (!settlement.ok()) return fail(settlement.error());
  // Puts an underpaid intent back to "requested", so a later transfer for the remainder can pass
  // through the same steps. This has to follow the settlement record, which is written while the
  // intent is still "submitted".
  if (partial && intent.status == "submitted") {
    auto back = store.update_payment_intent_status_with_audit(intent.id, "requested", "agent", std::nullopt);
    if (!back.ok()) return fail(back.error());
    intent = std::move(back).value();
  }
  // The follow-up sees the intent after a partial payment has sent it back. It must run before the
  // moves below empty both values.
  follow_stored_settlement(effects, o.user_id, intent, *settlement, trigger, close_warning);
  out.intent = std::move(intent);
  out.settlement = std::move(settlement).value();
  return out;
}

InboundWatch watch_inbound_transfers(const FinanceStore& store, const SettlementEffects& effects,
                                     std::vector<ObservedTransfer> transfers) {
  InboundWatch out;
  for (ObservedTransfer& t : transfers) {
    // Trimmed in place because the match stores this same field with the settlement or exception.
    t.tx_signature = std::string(text::trim(t.tx_signature));
    if (t.tx_signature.empty()) {
      ++out.invalid;
      continue;
    }
    const MatchOutcome m = match_observed_transfer(store, effects, t, "watch_inbound_settlements",
                                                   "Auto-close check failed after watcher-confirmed settlement");
    // Counted apart from the outcome's kind: an underpaid transfer that was recorded adds one to
    // queued_exceptions and one to matched.
    if (m.amount_exception_queued) ++out.queued_exceptions;
    switch (m.kind) {
      case MatchOutcome::Kind::queued: ++out.queued_exceptions; break;
      case MatchOutcome::Kind::queue_refused:
      case MatchOutcome::Kind::failed: ++out.invalid; break;
      case MatchOutcome::Kind::recorded: ++out.matched; break;
    }
  }
  return out;
}

// Returns nothing on success and the refusal text otherwise. The intent comes from the first
// source that yields one: the id asked for, the exception's suggestion, its request reference,
// then its payload.
std::optional<std::string> replay_lost_linkage(const FinanceStore& store, const UiEventSender& events,
                                               const std::string& user_id, const ExternalSettlementException& ex,
                                               std::optional<std::int32_t> asked_intent_id) {
  std::optional<std::int32_t> intent_id = asked_intent_id;
  if (!intent_id) intent_id = ex.suggested_intent_id;
  if (!intent_id && ex.request_ref) intent_id = parse_request_to_pay_intent_id(*ex.request_ref);
  if (!intent_id) intent_id = parse_exception_payload_intent_id(ex.raw_payload);
  if (!intent_id) return "linkage replay requires suggested_intent_id or recoverable request_ref";
  const std::string signature(ex.tx_signature ? text::trim(*ex.tx_signature) : std::string_view());
  if (signature.empty()) return "linkage replay requires tx_signature on exception";
  auto intent = store.get_payment_intent(*intent_id);
  if (!intent.ok()) return intent.error().display();
  if (intent->user_id != user_id) return std::string(kIntentNotOwned);
  const auto memo = extract_memo_uuid(ex.raw_payload);
  const nlohmann::json payload = {{"memo_format", "uuidv7"},
                                  {"memo_uuid", memo ? nlohmann::json(*memo) : nlohmann::json(nullptr)},
                                  {"recovery_exception_id", ex.id},
                                  {"submit_mode", "replay_linkage_exception"}};
  // Recorded as "submitted" with no slot, confirmation time or fee, as none is taken from the
  // exception. An exception without an amount falls back to the intent's.
  auto settlement = store.record_settlement_event(SettlementEventInput{
      user_id, intent->id, intent->contact_id, intent->deal_id, intent->todo_id, signature, std::nullopt,
      std::nullopt, ex.amount_minor.value_or(intent->amount_minor), std::nullopt, "submitted", compact(payload),
      intent->evidence_id, std::nullopt});
  if (!settlement.ok()) return settlement.error().display();
  emit_finance_settlement_timeline_event(events, user_id, *intent, *settlement, "replay_linkage_exception");
  return std::nullopt;
}

Result<ExceptionTriage> triage_settlement_exception(const FinanceStore& store, const UiEventSender& events,
                                                    const std::string& user_id, std::int32_t exception_id,
                                                    std::string_view status,
                                                    std::optional<std::int32_t> suggested_intent_id) {
  // The replay runs before the exception is updated, so when it is refused the exception keeps its
  // status and can be tried again. Other statuses, and other reason codes, go straight to the
  // update.
  if (text::trim(status) == "matched") {
    const auto ex = QM_TRY(store.get_external_settlement_exception(user_id, exception_id));
    if (ex.reason_code == "linkage_persistence_failed") {
      if (auto refused = replay_lost_linkage(store, events, user_id, ex, suggested_intent_id)) {
        return ExceptionTriage{std::nullopt, std::move(refused)};
      }
    }
  }
  auto updated = QM_TRY(store.update_external_settlement_exception(user_id, exception_id, status, suggested_intent_id));
  return ExceptionTriage{std::move(updated), std::nullopt};
}

Result<StatementImport> import_statement(const FinanceStore& store, const std::string& user_id,
                                         std::string_view source_format, const std::optional<std::string>& source_ref,
                                         std::vector<StatementLineImportRecord> records,
                                         const std::optional<std::string>& raw_statement) {
  // Given records win; the raw text is parsed only when there are none, and the source format then
  // chooses how it is read.
  if (records.empty()) {
    if (!raw_statement || text::trim(*raw_statement).empty()) {
      return Error::refusal("Either lines[] or raw_statement must be provided");
    }
    records = QM_TRY(parse_statement_import_records(source_format, text::trim(*raw_statement)));
  }
  StatementImport out;
  out.lines = QM_TRY(import_statement_lines(store, user_id, source_format, source_ref, records));
  // Each comparison adds 0 or 1. Lines already stored are counted by their present status, so a
  // repeated import can include "ignored" lines that fall under none of the three.
  for (const auto& line : out.lines) {
    out.matched += line.status == "matched";
    out.partial_match += line.status == "partial_match";
    out.unmatched += line.status == "unmatched";
  }
  for (const auto& line : out.lines) {
    // The lines are committed by now, so an error here does not undo them. Running the same import
    // again finds them by hash and syncs them once more. Matched lines are synced too, but not
    // counted as queued.
    const bool synced = QM_TRY(store.sync_statement_line_exception(user_id, line.id)).has_value();
    if (synced && (line.status == "partial_match" || line.status == "unmatched")) ++out.queued_exceptions;
  }
  return out;
}

// The evidence record is created first because the link needs its id. The target decides whether
// the outcome holds an intent or a settlement; the other stays unset.
Result<EvidenceAttachment> attach_evidence(const FinanceStore& store, const std::string& user_id,
                                           EvidenceTarget target, std::int32_t target_id,
                                           const std::optional<std::string>& artifact_refs,
                                           const std::optional<std::string>& attestation,
                                           const std::optional<std::string>& captured_by) {
  const bool to_intent = target == EvidenceTarget::intent;
  EvidenceAttachment out;
  out.evidence = QM_TRY(store.create_evidence_record(user_id, to_intent ? "payment_intent" : "settlement_event",
                                                     target_id, artifact_refs, attestation, captured_by));
  if (to_intent) {
    out.intent = QM_TRY(store.attach_evidence_to_intent(user_id, target_id, out.evidence.id));
  } else {
    out.settlement = QM_TRY(store.attach_evidence_to_settlement(user_id, target_id, out.evidence.id));
  }
  return out;
}

}  // namespace qm::finance
