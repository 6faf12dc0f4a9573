// Payment intents over HTTP: creation from a to-do item, listing, approval
// and rejection with their chain, request-to-pay, submission with its
// settlement, and the settlement status of an intent.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/text.h"
#include "daemon/routes/finance.h"
#include "daemon/routes/finance_support.h"
#include "daemon/requests/finance_records.h"
#include "daemon/route_guard.h"
#include "dealflow/records.h"
#include "finance/ledger_ops.h"
#include "finance/payment_flows.h"
#include "finance/statement.h"
#include "llm_budgeting/llm_budget_manager.h"
#include "todo/records.h"
#include "todo/store.h"

namespace qm::daemon::routes {

using finance::PaymentIntent;

namespace finance_routes {

namespace {

// Shared by creation and the three decisions, so all four answer with "ok" and a copy of the
// intent.
http::HttpResponse intent_mutation(const PaymentIntent& intent) {
  return respond(CrmPaymentIntentMutationResponse{"ok", intent});
}

// The intent of `intent_id` when it belongs to the user; otherwise the answer.
struct OwnedIntent {
  // Exactly one of the two members is set. Callers test refusal first and dereference intent only
  // when there is none.
  std::optional<PaymentIntent> intent;
  std::optional<http::HttpResponse> refusal;
};

// Loads the intent by id and then compares its user with the caller's. Every handler here that
// takes an intent id passes through this check before it reads further or changes anything.
OwnedIntent owned_intent(const finance::FinanceStore& store, std::int32_t intent_id, std::string_view user_id,
                         bool refusal_as_runtime = false) {
  auto intent = store.get_payment_intent(intent_id);
  // A failed load keeps the store's own error and is not reported as an ownership refusal.
  if (!intent.ok()) return {std::nullopt, store_error(intent.error())};
  if (intent->user_id != user_id) {
    // The flag changes only the wording: the display form of a runtime error, or the bare
    // constant. approval_chain asks for the first, which matches its own message about a missing
    // chain.
    return {std::nullopt, finance_error_response(refusal_as_runtime
                                                     ? Error::runtime(std::string(kIntentNotOwned)).display()
                                                     : std::string(kIntentNotOwned))};
  }
  return {std::move(intent).value(), std::nullopt};
}

}  // namespace

http::HttpResponse create_payment_intent(const AppState& state, CrmCreatePaymentIntentRequest req) {
  // Both numbers are checked before any store is opened. Zero and negative values are refused, so
  // 1 is the smallest accepted id or amount.
  if (req.todo_id <= 0) return finance_error_response("todo_id must be greater than 0");
  if (req.amount_minor <= 0) return finance_error_response("amount_minor must be greater than 0");
  // One lookup yields both paths, so the to-do and finance stores come from the same
  // configuration.
  const db::StoreFiles files = config::stored_store_files(state.db_path);
  auto todos = todo::TodoStore::open(files.todo);
  if (!todos.ok()) return error_response(500, todos.error());
  auto opened = open_finance(files.finance);
  if (opened.refusal) return std::move(*opened.refusal);
  // The store is reached through opened, which has to stay in scope as long as this reference is
  // used.
  const finance::FinanceStore& store = *opened.store;

  auto item = todos->get_item(req.todo_id);
  if (!item.ok()) return store_error(item.error());
  // Must come before the fallbacks below, because they take the contact and the deal from this
  // item.
  if (item->user_id != req.user_id) return finance_error_response("Todo does not belong to user");
  // A value in the request wins over the link on the to-do. With 9 in the request and 7 on the
  // item the result is 9; with nothing in the request it is 7; with neither the request is
  // refused.
  const auto contact_id = req.contact_id ? req.contact_id : item->contact_id;
  if (!contact_id) return finance_error_response("contact_id is required (direct or todo-linked)");
  const auto deal_id = req.deal_id ? req.deal_id : item->deal_id;
  if (!deal_id) return finance_error_response("deal_id is required (direct or todo-linked)");

  // The fields are filled by position, so a change of their order in the record has to be repeated
  // here. Contact and deal can be dereferenced because both were checked above, and a missing
  // currency is replaced by the default.
  auto intent = finance::propose_payment_intent(
      store, {req.user_id, *contact_id, *deal_id, req.todo_id, req.amount_minor,
              req.currency.value_or(std::string(CrmCreatePaymentIntentRequest::default_currency)), req.due_at, {},
              req.policy_ref, std::nullopt, std::nullopt});
  if (!intent.ok()) return store_error(intent.error());

  // Built from the returned intent and not from the request, so it shows the contact, deal and
  // currency that were finally chosen. The event goes out only after the proposal succeeded, and
  // the result of sending is dropped, so a failed send does not alter the answer.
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
  // A failed listing answers 400 directly, while the other finance store calls in these handlers
  // go through store_error.
  if (!intents.ok()) return error_response(400, intents.error());
  return respond(CrmPaymentIntentsResponse{std::move(intents).value()});
}

namespace {

// The three decisions; the authenticated caller (the request's user) decides.
struct Decision {
  // The status the intent is moved to, "approved" or "cancelled".
  const char* target;
  bool reason_required;
};

// Common path of approve, approve_with_reason and reject: check the reason, open the store, check
// ownership, then move the intent. A missing reason is thus refused without opening the store.
http::HttpResponse decide(const AppState& state, const CrmPaymentIntentMutationRequest& req, Decision decision) {
  std::optional<std::string> reason = req.decision_reason;
  if (decision.reason_required) {
    // An absent reason becomes an empty view and meets the same refusal as one of blanks only. "
    // late  " is passed on as "late". When no reason is required, the text goes on untrimmed.
    const std::string_view trimmed = reason ? text::trim(*reason) : std::string_view();
    if (trimmed.empty()) return finance_error_response("decision_reason is required");
    // The view points into reason itself, so a separate string is built before the assignment
    // replaces that buffer.
    reason = std::string(trimmed);
  }
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  const finance::FinanceStore& store = *opened.store;
  auto owned = owned_intent(store, req.intent_id, req.user_id);
  if (owned.refusal) return std::move(*owned.refusal);

  // The request's user is passed as the one deciding; decision_actor travels separately.
  auto moved =
      finance::decide_payment_intent(store, req.intent_id, decision.target, req.user_id, reason, req.decision_actor);
  if (!moved.ok()) return store_error(moved.error());
  return intent_mutation(*moved);
}

}  // namespace

// A reason is optional here, but one that is given still reaches the store call.
http::HttpResponse approve(const AppState& state, CrmPaymentIntentMutationRequest req) {
  return decide(state, req, {"approved", false});
}
// Ends in the same status as approve; only the demand for a reason differs.
http::HttpResponse approve_with_reason(const AppState& state, CrmPaymentIntentMutationRequest req) {
  return decide(state, req, {"approved", true});
}
// A rejected intent gets the status "cancelled"; there is no separate rejected status here.
http::HttpResponse reject(const AppState& state, CrmPaymentIntentMutationRequest req) {
  return decide(state, req, {"cancelled", true});
}

http::HttpResponse approval_chain(const AppState& state, CrmFinanceApprovalChainQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto owned = owned_intent(*opened.store, query.intent_id, query.user_id, true);
  if (owned.refusal) return std::move(*owned.refusal);
  // An intent may lack a chain id. This check is what makes the dereference in the next call
  // valid.
  if (!owned.intent->audit_chain_id) {
    return finance_error_response(Error::runtime("Intent audit chain is missing").display());
  }
  auto steps = finance::intent_approval_steps(*opened.store, query.user_id, *owned.intent->audit_chain_id,
                                     query.limit.value_or(CrmFinanceApprovalChainQuery::default_limit));
  if (!steps.ok()) return store_error(steps.error());
  return respond(CrmFinanceApprovalChainResponse{std::move(steps).value()});
}

http::HttpResponse request_to_pay(const AppState& state, CrmPaymentIntentRequestToPayRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto owned = owned_intent(*opened.store, req.intent_id, req.user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  // The target status and "agent" are fixed here and not taken from the request.
  auto moved = opened.store->update_payment_intent_status_with_audit(req.intent_id, "requested", "agent", std::nullopt);
  if (!moved.ok()) return store_error(moved.error());
  // The reference is computed from the intent's id, so it needs no field of its own on the intent.
  return respond(CrmPaymentIntentRequestToPayResponse{"ok", *moved, finance::request_to_pay_ref(moved->id)});
}

http::HttpResponse submit(const AppState& state, CrmPaymentIntentMutationRequest req) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  const finance::FinanceStore& store = *opened.store;
  auto owned = owned_intent(store, req.intent_id, req.user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  // Failure can show in two places: the call itself may fail, or it may succeed and carry a
  // refusal. Both have to be tested before the settlement is dereferenced for the answer.
  auto submitted = finance::submit_payment_intent(
      store, {config::stored_store_files(state.db_path), state.ui_event_sender}, req.user_id, req.intent_id,
      {req.tx_signature, req.slot, req.confirmed_at, req.fee_amount_minor, llm_budgeting::new_request_id()});
  if (!submitted.ok()) return store_error(submitted.error());
  if (submitted->refusal) return finance_error_response(*submitted->refusal);
  return respond(CrmPaymentIntentSubmitResponse{"ok", submitted->intent, *submitted->settlement});
}

http::HttpResponse settlement_status(const AppState& state, CrmFinanceSettlementStatusQuery query) {
  auto opened = open_finance(state);
  if (opened.refusal) return std::move(*opened.refusal);
  auto owned = owned_intent(*opened.store, query.intent_id, query.user_id);
  if (owned.refusal) return std::move(*owned.refusal);
  const PaymentIntent& intent = *owned.intent;
  // The standing below is computed from this list alone, so the limit also bounds which
  // settlements its totals cover. With a limit of 1, a second settlement would not be counted.
  auto settlements = opened.store->list_settlements_by_origin(
      query.user_id, std::nullopt, std::nullopt, query.intent_id,
      signed_limit(query.limit, CrmFinanceSettlementStatusQuery::default_limit));
  if (!settlements.ok()) return store_error(settlements.error());
  const finance::SettlementStanding standing = finance::settlement_standing(intent, *settlements);
  // Filled by position. The three amounts in the middle share one type, so swapping them would
  // still compile: total settled, remaining, overpaid.
  return respond(CrmSettlementStatusResponse{intent, standing.latest_status, standing.total_settled_minor,
                                             standing.remaining_minor, standing.overpaid_minor,
                                             standing.partial_settled});
}

}  // namespace finance_routes


}  // namespace qm::daemon::routes
