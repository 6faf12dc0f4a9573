// Payment intents over HTTP: creation from a to-do item, listing, approval
// and rejection with their chain, request-to-pay, submission with its
// settlement, and the settlement status of an intent.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/text.h"
#include "daemon/finance_handlers.h"
#include "daemon/finance_ledger_ops.h"
#include "daemon/finance_route_support.h"
#include "daemon/requests/finance_records.h"
#include "daemon/route_guard.h"
#include "dealflow/records.h"
#include "llm_budgeting/llm_budget_manager.h"
#include "logging/logging.h"
#include "todo/records.h"
#include "todo/store.h"
#include "daemon/log_target.h"

namespace qm::daemon {

using finance::PaymentIntent;

namespace finance_routes {

namespace {

// The common answer of creation and the decisions, which keeps their bodies identical in shape.
http::HttpResponse intent_mutation(const PaymentIntent& intent) {
  return respond_json({{"status", "ok"}, {"intent", json_of(intent)}});
}

// The intent of `intent_id` when it belongs to the user; otherwise the answer.
struct OwnedIntent {
  // Exactly one of the two is set. Callers test `refusal` first and may dereference `intent` only
  // when it is empty.
  std::optional<PaymentIntent> intent;
  std::optional<http::HttpResponse> refusal;
};

// Loads the intent, then compares its owner with the user. The flag changes only the wording of
// the ownership refusal: the displayed form of a runtime error instead of the bare text.
OwnedIntent owned_intent(const finance::FinanceStore& store, std::int32_t intent_id, std::string_view user_id,
                         bool refusal_as_runtime = false) {
  auto intent = store.get_payment_intent(intent_id);
  if (!intent.ok()) return {std::nullopt, store_error(intent.error())};
  if (intent->user_id != user_id) {
    return {std::nullopt, finance_error_response(refusal_as_runtime
                                                     ? Error::runtime(std::string(kIntentNotOwned)).display()
                                                     : std::string(kIntentNotOwned))};
  }
  return {std::move(intent).value(), std::nullopt};
}

}  // namespace

// Validates the request, opens the to-do and finance stores, checks that the to-do item is the
// user's, then stores an evidence record followed by the intent that refers to it. The event goes
// out last, so listeners hear only of intents that exist.
http::HttpResponse create_payment_intent(const AppState& state, CrmCreatePaymentIntentRequest req) {
  if (req.todo_id <= 0) return finance_error_response("todo_id must be greater than 0");
  if (req.amount_minor <= 0) return finance_error_response("amount_minor must be greater than 0");
  // One read of the configuration yields both paths, so the two stores come from the same setup.
  const db::StoreFiles files = config::stored_store_files(state.db_path);
  auto todos = todo::TodoStore::open(files.todo);
  if (!todos.ok()) return error_response(500, todos.error().display());
  auto opened = open_finance(files.finance);
  if (opened.refusal) return std::move(*opened.refusal);
  const finance::FinanceStore& store = *opened.store;

  auto item = todos->get_item(req.todo_id);
  if (!item.ok()) return store_error(item.error());
  if (item->user_id != req.user_id) return finance_error_response("Todo does not belong to user");
  // A contact or deal in the request takes precedence over the one linked to the to-do item. With
  // deal 7 in the request and deal 3 on the item, the intent gets 7; it is refused only if neither
  // names one.
  const auto contact_id = req.contact_id ? req.contact_id : item->contact_id;
  if (!contact_id) return finance_error_response("contact_id is required (direct or todo-linked)");
  const auto deal_id = req.deal_id ? req.deal_id : item->deal_id;
  if (!deal_id) return finance_error_response("deal_id is required (direct or todo-linked)");

  const std::string todo_ref = "todo:" + std::to_string(req.todo_id);
  auto evidence = store.create_evidence_record(req.user_id, "todo", req.todo_id, todo_ref,
                                               std::string("daemon payment intent proposal"), std::string("agent"));
  if (!evidence.ok()) return store_error(evidence.error());
  auto intent = store.create_payment_intent(finance::NewPaymentIntent{
      req.user_id, *contact_id, *deal_id, req.todo_id, req.amount_minor,
      req.currency.value_or(std::string(CrmCreatePaymentIntentRequest::default_currency)), req.due_at,
      todo_ref, req.policy_ref, evidence->id, std::nullopt});
  if (!intent.ok()) return store_error(intent.error());

  // The ids and amount are taken from the stored intent, not the request, so the inherited contact
  // and deal are included. The result of sending is ignored: the intent stands even if the event
  // reaches nobody.
  ordered_json payload = {{"intent_id", intent->id},       {"todo_id", intent->todo_id},
                          {"deal_id", intent->deal_id},     {"contact_id", intent->contact_id},
                          {"amount_minor", intent->amount_minor}, {"currency", intent->currency}};
  (void)state.ui_event_sender.send(
      UiEvent{"payment_intent_created", req.user_id, "finance", "created", std::move(payload), finance::now_ts()});
  return intent_mutation(*intent);
}

http::HttpResponse payment_intents(const AppState& state, CrmFinanceIntentsQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto intents =
      opened.store->list_payment_intents(query.user_id, query.limit.value_or(CrmFinanceIntentsQuery::default_limit));
  // A rejected listing is answered as a plain 400, without the finance code that the message
  // mapping would give.
  if (!intents.ok()) return error_response(400, intents.error().display());
  return respond_json({{"intents", json_list(*intents)}});
}

namespace {

// The three decisions. The actor of the audited move is the authenticated
// caller (the request's user); an actor the body claims is kept in an audit
// row of its own beside the move, so it never passes for the approver.
struct Decision {
  // The status the intent is moved to.
  const char* target;
  // When set, a missing or blank reason is refused before any store is opened.
  bool reason_required;
};

// Common path of the three decisions: check the reason, confirm ownership, make the audited move,
// then record a claimed actor if the body names one.
http::HttpResponse decide(const AppState& state, const CrmPaymentIntentMutationRequest& req, Decision decision) {
  std::optional<std::string> reason = req.decision_reason;
  if (decision.reason_required) {
    const std::string_view trimmed = reason ? text::trim(*reason) : std::string_view();
    if (trimmed.empty()) return finance_error_response("decision_reason is required");
    // The trimmed text is copied into a new string before `reason` is overwritten, because
    // `trimmed` points into the old value. A reason of "  paid twice " is stored as "paid twice".
    // Decisions that need no reason pass theirs on untrimmed.
    reason = std::string(trimmed);
  }
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  const finance::FinanceStore& store = *opened.store;
  auto owned = owned_intent(store, req.intent_id, req.user_id);
  if (owned.refusal) return std::move(*owned.refusal);

  // The store performs the move and its audit entry in one call and may refuse it, for instance
  // for a status change it does not allow. The actor is the request's user.
  auto moved = store.update_payment_intent_status_with_audit(req.intent_id, decision.target, req.user_id, reason);
  if (!moved.ok()) return store_error(moved.error());
  // Written after the move because it uses the chain id of the moved intent, or a fixed
  // placeholder chain if the intent has none. Nothing is added when the body claims no actor.
  if (req.decision_actor) {
    // No snapshots: the row states a claim and never links states of the chain.
    auto claimed = store.log_audit_event(finance::NewAuditEvent{
        req.user_id, moved->audit_chain_id.value_or("intent:unknown"), "payment_intent_decision", moved->id,
        std::string("decision_actor_claimed"), req.decision_actor, reason, std::nullopt, std::nullopt});
    if (!claimed.ok()) return store_error(claimed.error());
  }
  return intent_mutation(*moved);
}

}  // namespace

http::HttpResponse approve(const AppState& state, CrmPaymentIntentMutationRequest req) {
  return decide(state, req, {"approved", false});
}
http::HttpResponse approve_with_reason(const AppState& state, CrmPaymentIntentMutationRequest req) {
  return decide(state, req, {"approved", true});
}
// Rejecting moves the intent to "cancelled", the same status the contact summary treats as closed.
// A reason is mandatory.
http::HttpResponse reject(const AppState& state, CrmPaymentIntentMutationRequest req) {
  return decide(state, req, {"cancelled", true});
}

http::HttpResponse approval_chain(const AppState& state, CrmFinanceApprovalChainQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  // Asks for the runtime form of the ownership refusal, matching the missing-chain answer below,
  // which is worded the same way.
  auto owned = owned_intent(*opened.store, query.intent_id, query.user_id, true);
  if (owned.refusal) return std::move(*owned.refusal);
  // Without a chain id there is nothing to look the steps up by, so this is an error and not an
  // empty list.
  if (!owned.intent->audit_chain_id) {
    return finance_error_response(Error::runtime("Intent audit chain is missing").display());
  }
  auto steps = intent_approval_steps(*opened.store, query.user_id, *owned.intent->audit_chain_id,
                                     query.limit.value_or(CrmFinanceApprovalChainQuery::default_limit));
  if (!steps.ok()) return store_error(steps.error());
  return respond_json({{"steps", json_list(*steps)}});
}

// Moves the intent to "requested" and returns the reference a payer can quote. Intent 42 gives
// "qm:r2p:v1:42", which parse_request_to_pay_intent_id turns back into 42.
http::HttpResponse request_to_pay(const AppState& state, CrmPaymentIntentRequestToPayRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto owned = owned_intent(*opened.store, req.intent_id, req.user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  // The audited actor is the fixed "agent", not the user, so the ownership check above is what
  // ties this move to the caller.
  auto moved = opened.store->update_payment_intent_status_with_audit(req.intent_id, "requested", "agent", std::nullopt);
  if (!moved.ok()) return store_error(moved.error());
  return respond_json({{"status", "ok"}, {"intent", json_of(*moved)}, {"request_ref", request_to_pay_ref(moved->id)}});
}

namespace {

// The settlement of a submission could not be stored although the transfer
// happened: queue it for triage and replay, and say so.
http::HttpResponse queue_linkage_failure(const finance::FinanceStore& store, const std::string& user_id,
                                         const PaymentIntent& intent, const std::string& tx_signature,
                                         const std::string& memo_uuid, const Error& failure) {
  // The intent_id and memo_uuid keys are the ones the exception payload readers look for, so
  // renaming either would cut a queued exception off from its intent or memo.
  const nlohmann::json payload = {{"intent_id", intent.id},
                                  {"linkage_error", failure.display()},
                                  {"memo_uuid", memo_uuid},
                                  {"submit_mode", "manual_tx_signature"},
                                  {"tx_signature", tx_signature}};
  // Invalid UTF-8 in the signature or the error text would make a plain dump throw. The replace
  // handler substitutes those bytes, so the exception can still be queued.
  auto queued = store.record_external_settlement_exception(
      user_id, request_to_pay_ref(intent.id), tx_signature, intent.amount_minor, "linkage_persistence_failed",
      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), intent.id);
  // Even a successful queueing is answered as an error, because the settlement is not linked yet.
  // The exception number and the signature let the caller find it again. The code and status are
  // derived from phrases in this text, so rewording it can change them.
  if (queued.ok()) {
    return finance_error_response(
        "on-chain submit succeeded but settlement linkage persistence failed; queued exception #" +
        std::to_string(queued->id) + " (reason=linkage_persistence_failed, tx_signature=" + tx_signature + ")");
  }
  // No stored row can be pointed to here, so the answer itself carries the signature and both
  // errors.
  return finance_error_response(
      "on-chain submit succeeded but settlement linkage persistence failed and recovery queue write also failed "
      "(tx_signature=" +
      tx_signature + "): persistence_error=" + failure.display() + " queue_error=" + queued.error().display());
}

// A failed check is logged and not returned: the settlement is already stored, and an error answer
// would suggest that the submission had failed. Whether the deal was closed makes no difference to
// the caller.
void close_deal_after_confirmation(const AppState& state, const std::string& user_id, const PaymentIntent& intent,
                                   std::string_view warning) {
  auto closed = try_auto_close_deal_after_finance_confirmation(state, user_id, intent.deal_id);
  if (!closed.ok()) {
    logging::warn(kTarget, warning,
                  {{"error", closed.error().display()},
                   {"deal_id", std::to_string(intent.deal_id)},
                   {"intent_id", std::to_string(intent.id)}});
  }
}

}  // namespace

// Records a transfer made elsewhere; nothing here sends money. The path runs from the audited move
// to "submitted" through the settlement row and the timeline event to the deal check, which
// happens only for a confirmed settlement.
http::HttpResponse submit(const AppState& state, CrmPaymentIntentMutationRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  const finance::FinanceStore& store = *opened.store;
  auto owned = owned_intent(store, req.intent_id, req.user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  auto moved = store.update_payment_intent_status_with_audit(req.intent_id, "submitted", "agent", std::nullopt);
  if (!moved.ok()) return store_error(moved.error());
  const PaymentIntent& intent = *moved;

  // One fresh id per submission. It goes into the settlement's payload or, if that cannot be
  // stored, into the queued exception, so either record can be matched to the same submission.
  const std::string memo_uuid = llm_budgeting::new_request_id();
  // An absent signature and one made of blanks both become the empty string, so a single check
  // covers them.
  const std::string tx_signature(req.tx_signature ? text::trim(*req.tx_signature) : std::string_view());
  if (tx_signature.empty()) return finance_error_response("tx_signature is required for on-chain settlement submission");
  const nlohmann::json payload = {
      {"memo_format", "uuidv7"}, {"memo_uuid", memo_uuid}, {"submit_mode", "manual_tx_signature"}};
  // The confirmation time decides the status: with one the settlement is "confirmed", without one
  // it is "submitted". The amount is the intent's full amount, since the request has no say in it
  // here, and the contact, deal and to-do are copied from the intent.
  auto settlement = store.record_settlement_event(finance::SettlementEventInput{
      req.user_id, intent.id, intent.contact_id, intent.deal_id, intent.todo_id, tx_signature, req.slot,
      req.confirmed_at, intent.amount_minor, req.fee_amount_minor, req.confirmed_at ? "confirmed" : "submitted",
      payload.dump(), intent.evidence_id, std::nullopt});
  // The transfer may already have happened, so a failed write must not simply be reported and
  // forgotten.
  if (!settlement.ok()) return queue_linkage_failure(store, req.user_id, intent, tx_signature, memo_uuid, settlement.error());

  emit_finance_settlement_timeline_event(state, req.user_id, intent, *settlement, "submit_payment_intent");
  // Tests the status of the stored row, not the request, so the deal check follows what was
  // actually recorded.
  if (settlement->status == "confirmed") {
    close_deal_after_confirmation(state, req.user_id, intent,
                                  "Auto-close check failed after internal settlement confirmation");
  }
  // The intent shown is the row returned by the move to "submitted"; it is not read again after
  // the settlement was stored.
  return respond_json({{"status", "ok"}, {"intent", json_of(intent)}, {"settlement_event", json_of(*settlement)}});
}

// Compares what has been settled with the intent's amount and changes nothing.
http::HttpResponse settlement_status(const AppState& state, CrmFinanceSettlementStatusQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto owned = owned_intent(*opened.store, query.intent_id, query.user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  const PaymentIntent& intent = *owned.intent;
  auto settlements = opened.store->list_settlements_by_origin(
      query.user_id, std::nullopt, std::nullopt, query.intent_id,
      signed_limit(query.limit, CrmFinanceSettlementStatusQuery::default_limit));
  if (!settlements.ok()) return store_error(settlements.error());
  std::int64_t total = 0;
  for (const auto& s : *settlements) {
    // Rows that do not count are still listed and can still supply the latest status, but add
    // nothing to the total.
    if (counts_as_settled(s)) total += s.amount_minor;
  }
  // At most one of the two figures is above 0. For an intent of 1000, a total of 400 leaves 600
  // remaining and 0 overpaid, while a total of 1200 leaves 0 remaining and 200 overpaid.
  const std::int64_t remaining = intent.amount_minor - total > 0 ? intent.amount_minor - total : 0;
  const std::int64_t overpaid = total - intent.amount_minor > 0 ? total - intent.amount_minor : 0;
  // Strict on both sides: nothing settled and exactly the full amount are both not partial.
  const bool partial = total > 0 && total < intent.amount_minor;
  // Partial settlement overrides any stored status. Otherwise the first listed settlement speaks
  // for the intent, and with no settlements the intent's own status is used; the emptiness test
  // also guards the call to front().
  const std::string latest =
      partial ? "partial_settled" : (settlements->empty() ? intent.status : settlements->front().status);
  return respond_json({{"intent", json_of(intent)},
                       {"latest_status", latest},
                       {"total_settled_minor", total},
                       {"remaining_minor", remaining},
                       {"overpaid_minor", overpaid},
                       {"partial_settled", partial}});
}

}  // namespace finance_routes


}  // namespace qm::daemon
