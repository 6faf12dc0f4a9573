/*
 * Answers one finance action for one user. The execute method matches the action word against the
 * action table, requires a user_id, gets the store, and then either answers directly or hands over
 * to one of the helpers above it. The same table feeds the enum in the schema, the classification
 * of a call and its normal form, so a new action needs a row there as well as a branch in execute.
 * Store errors are passed up through QM_TRY, and successful replies are built by ok().
 */
#include "tools/finance_tool.h"

#include "tools/action_table.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using finance::FinanceStore;

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kCashWindowSeconds = 2592000;  // 30 days

// Words in their normal form, no aliases. Moving an intent and attaching evidence are
// changes (the first two are refused here in any case).
constexpr ActionTable<NoAction, 8> kFinanceActions{
    {interfaces::ContentSource::General, {}},
    {{
        {{"approve_payment_intent"}, Effect::Change},
        {{"submit_payment_intent"}, Effect::Change},
        {{"attach_evidence"}, Effect::Change},
        {{"get_audit_history"}, Effect::Read},
        {{"get_settlement_status"}, Effect::Read},
        {{"get_cash_capacity"}, Effect::Read},
        {{"list_settlements_by_origin"}, Effect::Read},
        {{"list_payment_intents"}, Effect::Read},
    }}};

template <class R>
json to_array(const std::vector<R>& records) {
  // Starting from an array makes an empty list come out as []; a default-constructed json would
  // stay null.
  json out = json::array();
  for (const auto& r : records) {
    json j;
    finance::to_json(j, r);
    out.push_back(std::move(j));
  }
  return out;
}

template <class R>
json record(const R& r) {
  json j;
  finance::to_json(j, r);
  return j;
}

// Adds the success mark to a reply object. It is written last, so a member already named status
// would be replaced; record data therefore goes under a key of its own, such as intent.
json ok(json members) {
  members["status"] = "ok";
  return members;
}

// The store looks an intent up by id alone, so the owner is compared here. Call this before
// showing an intent or linking anything to it; an id that belongs to another user ends in a
// refusal and the record is not returned.
Result<finance::PaymentIntent> owned_intent(const FinanceStore& store, const std::string& user_id, std::int32_t id) {
  auto intent = QM_TRY(store.get_payment_intent(id));
  if (intent.user_id != user_id) return Error::refusal("Intent does not belong to user");
  return intent;
}

Result<json> settlement_status(const FinanceStore& store, const json& args, const std::string& user,
                               std::int64_t limit) {
  const auto intent_id = id_arg(args, "intent_id");
  if (!intent_id) return invalid_args("Missing intent_id");
  const std::int32_t id = *intent_id;
  const auto intent = QM_TRY(owned_intent(store, user, id));
  const auto events = QM_TRY(store.list_settlements_by_origin(user, std::nullopt, std::nullopt, id, limit));
  // With no events yet, the intent's own status stands in. Otherwise the first event counts as the
  // latest, which relies on the order in which the store lists them.
  const std::string latest = events.empty() ? intent.status : events.front().status;
  return ok({{"intent", record(intent)}, {"latest_status", latest}, {"settlements", to_array(events)}});
}

// An intent_id takes precedence: when both ids are given, the settlement_id is not looked at. The
// bundle becomes text before it reaches the store, and its shape is not checked here.
Result<json> attach_evidence(const FinanceStore& store, const json& args, const std::string& user) {
  const json* bundle = arg(args, "evidence_bundle");
  if (!bundle) return invalid_args("Missing evidence_bundle");
  // Compact JSON text. The replace handler puts U+FFFD in place of invalid UTF-8, where the
  // default handler would throw.
  const std::string artifact_refs = bundle->dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string actor = string_arg(args, "actor").value_or("agent");
  const std::string reason = string_arg(args, "reason").value_or("manual evidence attachment");
  if (const auto intent_id = id_arg(args, "intent_id")) {
    // Checked before the evidence record is created, so that a foreign intent leaves no unattached
    // record behind.
    QM_TRY(owned_intent(store, user, *intent_id));
    const auto evidence =
        QM_TRY(store.create_evidence_record(user, "payment_intent", *intent_id, artifact_refs, reason, actor));
    const auto intent = QM_TRY(store.attach_evidence_to_intent(user, *intent_id, evidence.id));
    return ok({{"evidence", record(evidence)}, {"intent", record(intent)}});
  }
  if (const auto settlement_id = id_arg(args, "settlement_id")) {
    const auto evidence =
        QM_TRY(store.create_evidence_record(user, "settlement_event", *settlement_id, artifact_refs, reason, actor));
    const auto settlement = QM_TRY(store.attach_evidence_to_settlement(user, *settlement_id, evidence.id));
    return ok({{"evidence", record(evidence)}, {"settlement_event", record(settlement)}});
  }
  return invalid_args("Missing intent_id or settlement_id");
}

Result<json> cash_capacity(const FinanceStore& store, const json& args, const std::string& user,
                           std::int64_t limit) {
  // One reading of the clock serves both defaults, so the default window is exactly 2592000
  // seconds long. A missing window_start counts back from now even when the call gives its own
  // window_end.
  const std::int64_t now = finance::now_ts();
  finance::CashQuery q;
  q.user_id = user;
  q.window_start = QM_TRY_ARG(time_arg(args, "window_start")).value_or(now - kCashWindowSeconds);
  q.window_end = QM_TRY_ARG(time_arg(args, "window_end")).value_or(now);
  q.current_cash_minor = int64_arg(args, "current_cash_minor").value_or(0);
  q.required_upfront_cost_minor = int64_arg(args, "required_upfront_cost_minor").value_or(0);
  q.limit = limit;
  const auto f = QM_TRY(store.cash_figures(q));
  return ok({{"window_start", f.window_start},
             {"window_end", f.window_end},
             {"baseline_cash_minor", f.baseline_cash_minor},
             {"confirmed_inflow_minor", f.confirmed_inflow_minor},
             {"confirmed_fee_minor", f.confirmed_fee_minor},
             {"net_cash_change_minor", f.net_cash_change_minor},
             {"available_cash_minor", f.available_cash_minor},
             {"required_upfront_cost_minor", f.required_upfront_cost_minor},
             {"cash_pass", f.cash_pass},
             {"confirmed_settlement_count", f.confirmed_settlement_count}});
}

}  // namespace

std::string_view FinanceTool::description() const {
  return "Manage agentic on-chain finance intents and settlement events linked to contact/deal/todo context.";
}

json FinanceTool::parameters() const {
  const json str = {{"type", "string"}};
  const json integer = {{"type", "integer"}};
  json actions = json::array();
  // Taken from the action table, so the words offered to the caller and the words recognised by
  // execute cannot drift apart.
  for (const auto& row : kFinanceActions.rows) actions.push_back(row.canonical());
  json p = json::object();
  p["action"] = {{"type", "string"}, {"enum", actions}};
  p["user_id"] = str;
  for (const char* key : {"deal_id", "intent_id", "settlement_id", "amount_minor", "due_at", "slot", "confirmed_at",
                          "fee_amount_minor", "window_start", "window_end", "current_cash_minor",
                          "required_upfront_cost_minor", "limit"}) {
    p[key] = integer;
  }
  for (const char* key : {"currency", "origin_ref", "policy_ref", "actor", "reason", "tx_signature"}) p[key] = str;
  // An empty schema, which places no restriction on the value.
  p["evidence_bundle"] = json::object();
  return {{"type", "object"}, {"properties", p}, {"required", json::array({"action", "user_id"})}};
}

interfaces::ToolMetadata FinanceTool::metadata(const json& arguments) const { return kFinanceActions.metadata(arguments); }

json FinanceTool::canonical_call(json arguments) const { return kFinanceActions.canonical_call(std::move(arguments)); }

Result<void> FinanceTool::configure(const json& document) const {
  return files_.configure(document, "Finance tool lock busy");
}

// A missing user_id is reported before an unknown action. The store is opened before the action is
// looked at, so a store that fails to open is reported even for a call that would be refused
// anyway.
Result<json> FinanceTool::execute(json args) const {
  // Without a matching row the action stays empty, matches none of the branches below and ends at
  // the last line as unknown.
  const auto* row = kFinanceActions.row_of_call(args);
  const std::string_view action = row ? row->canonical() : std::string_view();
  const auto user = string_arg(args, "user_id");
  if (!user) return invalid_args("Missing user_id");
  const auto store = QM_TRY(get_store());
  const std::int64_t limit = limit_arg(args, "limit").value_or(kDefaultLimit);

  if (action == "approve_payment_intent" || action == "submit_payment_intent") {
    // The agent proposes payments; a person approves and submits them.
    return invalid_args("Payment intents are approved and submitted by the user through the finance approval routes");
  }
  if (action == "get_settlement_status") return settlement_status(*store, args, *user, limit);
  if (action == "list_payment_intents") {
    const auto intents = QM_TRY(store->list_payment_intents(*user, limit));
    return ok({{"intents", to_array(intents)}});
  }
  if (action == "attach_evidence") return attach_evidence(*store, args, *user);
  if (action == "get_audit_history") {
    // Ids that the call leaves out stay empty in the filter; the user is passed in any case.
    const finance::AuditHistoryFilter filter{id_arg(args, "intent_id"), id_arg(args, "settlement_id"),
                                             id_arg(args, "exception_id"), id_arg(args, "deal_id")};
    const auto events = QM_TRY(store->get_audit_history(*user, limit, filter));
    return ok({{"events", to_array(events)}});
  }
  if (action == "list_settlements_by_origin") {
    const auto settlements = QM_TRY(store->list_settlements_by_origin(
        *user, id_arg(args, "deal_id"), id_arg(args, "todo_id"), id_arg(args, "intent_id"), limit));
    return ok({{"settlements", to_array(settlements)}});
  }
  if (action == "get_cash_capacity") return cash_capacity(*store, args, *user, limit);
  return invalid_args("Unknown finance action");
}

}  // namespace qm::tools
