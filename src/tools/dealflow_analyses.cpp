// The dealflow tool's analyses over one deal: health, execution plan, close
// readiness and automatic close, settlement status, payment intents from
// billing terms and capacity admission.
#include <algorithm>
#include <limits>

#include "capacity/records.h"
#include "core/json_text.h"
#include "core/text.h"
#include "dealflow/fsm.h"
#include "tools/dealflow_call.h"
#include "tools/dealflow_tool.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using qm::dealflow::Deal;
using qm::todo::TodoItem;
using namespace dealflow::detail;

constexpr std::int64_t kStaleSeconds = 1209600;  // 14 days
constexpr std::int64_t kHealthTodoLimit = 200;
constexpr std::int64_t kPlanTodoLimit = 300;
constexpr std::int64_t kEvidenceTodoLimit = 2000;
constexpr std::int64_t kFinanceLimit = 5000;
constexpr std::int64_t kNoteLimit = 200;
constexpr std::int64_t kCapacityWindowSeconds = 1209600;
// A deal note starting with this text carries the billing terms as JSON right after the colon.
constexpr std::string_view kBillingPrefix = "billing_terms:";
constexpr const char* kDefaultOwner = "human:default";

// A sum of amounts that would wrap becomes an error, so no total is reported from an overflowed
// value.
Result<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return Error::runtime("Amount sum out of range");
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // The difference can overflow upward only when b is negative and downward only when b is
    // positive, so the sign of b picks the limit: 5 minus the minimum gives the maximum.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

bool is_open(const TodoItem& t) { return !t.completed_at; }
// Submitted money is included, so a total built on this can exceed the confirmed one.
bool counted(const DealFinance::Settlement& s) { return s.status != "failed" && s.status != "reversed"; }
// Money counts as paid only once its settlement is confirmed.
bool paid(const DealFinance::Settlement& s) { return s.status == "confirmed"; }
bool iequals(std::string_view a, std::string_view b) { return qm::text::ascii_lower(a) == qm::text::ascii_lower(b); }

// The deal's payments: what the finance side holds, or nothing when it is not part of the program.
struct Payments {
  // Holds only the intents of the deal in question: the finance listing is per user, so callers
  // filter by deal_id before filling it.
  std::vector<DealFinance::Intent> intents;
  std::vector<DealFinance::Settlement> settlements;
};

// Sums the confirmed settlements of one intent. With confirmed 300, submitted 200 and confirmed
// 100 the result is 400; an intent without settlements gives 0.
Result<std::int64_t> settled_amount(const Payments& p, std::int32_t intent_id) {
  std::int64_t sum = 0;
  for (const auto& s : p.settlements) {
    if (s.intent_id == intent_id && paid(s)) sum = QM_TRY(checked_add(sum, s.amount_minor));
  }
  return sum;
}

}  // namespace

// Rates one deal from its stage, the time since its last update and its open to-dos. The ownership
// check comes before the to-dos are read.
Result<json> DealflowTool::health(Call& call) const {
  const std::int32_t id = QM_TRY_ARG(read_deal_id(call.args, DealIdReader::IdOnly));
  const Deal deal = QM_TRY(owned_deal(call, id));
  const auto todos = QM_TRY(QM_TRY(get_todo_store())->list_by_deal(call.user_id, id, kHealthTodoLimit));
  const auto open = std::count_if(todos.begin(), todos.end(), is_open);
  const std::int64_t stale_seconds = saturating_sub(qm::dealflow::now_ts(), deal.updated_at);
  // The first match wins: a closed deal is not rated at risk however old, and age outranks open
  // to-dos. Exactly 1209600 seconds already counts as at_risk; one second less with two open
  // to-dos is healthy.
  const char* status = qm::dealflow::is_closed_stage(deal.stage) ? "closed"
                       : stale_seconds >= kStaleSeconds          ? "at_risk"
                       : open > 0                                ? "healthy"
                                                                 : "needs_next_action";
  return ok({{"health",
              {{"deal_id", id},
               {"stage", deal.stage},
               {"stale_days", stale_seconds / kDaySeconds},
               {"open_todos", open},
               {"status", status}}}});
}

// Gathers the deal's open to-dos and linked contacts, then derives suggestions from what is
// lacking. The steps are only returned; no to-do is created from them.
Result<json> DealflowTool::execution_plan(Call& call) const {
  const std::int32_t id = QM_TRY_ARG(read_deal_id(call.args, DealIdReader::IdFirst));
  const Deal deal = QM_TRY(owned_deal(call, id));
  const auto todos = QM_TRY(QM_TRY(get_todo_store())->list_by_deal(call.user_id, id, kPlanTodoLimit));
  json open = json::array();
  for (const auto& t : todos) {
    if (!is_open(t)) continue;
    open.push_back({{"todo_id", t.id}, {"title", t.title}, {"updated_at", t.updated_at},
                    {"requires_result", t.requires_result}});
  }
  const auto roles = QM_TRY(call.store->list_deal_contacts(id));
  json linked = json::array();
  for (const auto& r : roles) linked.push_back("contact:" + std::to_string(r.contact_id) + " (" + r.role + ")");

  json steps = json::array();
  auto step = [&](const char* title, const char* why, const char* priority) {
    steps.push_back({{"title", title}, {"why", why}, {"priority", priority}});
  };
  if (roles.empty()) step("Attach key contact(s)", "Deal has no linked buyer-side contacts", "high");
  if (open.empty()) step("Create next-action todo", "No open execution items linked to this deal", "high");
  // Added on stage alone, so a proposal with contacts and open to-dos still gets this one step.
  if (deal.stage == "proposal" || deal.stage == "negotiation") {
    step("Log stakeholder touchpoint", "Middle-stage deals decay without recent interaction", "medium");
  }
  // Must stay last: it relies on no earlier rule having fired, and keeps the list from being
  // empty.
  if (steps.empty()) step("Maintain current execution cadence", "Deal has linked contacts and active todos", "normal");

  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  return ok({{"plan",
              {{"deal_id", id},
               {"stage", deal.stage},
               {"owner", opt(deal.owner)},
               {"expected_close_at", opt(deal.expected_close_at)},
               {"risk_level", opt(deal.risk_level)},
               {"linked_contact_roles", linked},
               {"open_todos", open},
               {"suggested_steps", steps}}}});
}

// Collects what blocks closing and, with close set, moves the deal to closed_won if nothing does.
// Both uses share one evaluation, so the automatic close follows the same rules as the report.
Result<json> DealflowTool::close_readiness(Call& call, bool close) const {
  const std::int32_t id = QM_TRY_ARG(read_deal_id(call.args, DealIdReader::IdFirst));
  const Deal deal = QM_TRY(owned_deal(call, id));
  const auto todos = QM_TRY(QM_TRY(get_todo_store())->list_by_deal(call.user_id, id, kFinanceLimit));
  json incomplete = json::array();
  std::size_t required = 0;
  for (const auto& t : todos) {
    if (!t.requires_result) continue;
    ++required;
    if (!t.completed_at) incomplete.push_back(t.id);
  }

  Payments p;
  // Without a finance side both lists stay empty, so to-dos and stage decide alone. A failure to
  // open or read it ends the call as an error instead of passing for an empty list.
  if (auto finance = QM_TRY(this->finance())) {
    for (auto& i : QM_TRY(finance->list_payment_intents(call.user_id, kFinanceLimit))) {
      if (i.deal_id == id) p.intents.push_back(std::move(i));
    }
    p.settlements = QM_TRY(finance->list_deal_settlements(call.user_id, id, kFinanceLimit));
  }
  json unconfirmed = json::array(), failed = json::array(), open_balances = json::array();
  for (const auto& i : p.intents) {
    if (i.status != "confirmed") unconfirmed.push_back(i.id);
  }
  for (const auto& s : p.settlements) {
    if (s.status == "failed") failed.push_back(s.id);
  }
  for (const auto& i : p.intents) {
    const std::int64_t settled = QM_TRY(settled_amount(p, i.id));
    // An intent of 1000 with 600 confirmed leaves 400 open, and submitted money does not lower
    // that. An overpaid intent gives a negative remainder and is not listed.
    const std::int64_t remaining = saturating_sub(i.amount_minor, settled);
    if (remaining > 0) {
      open_balances.push_back(
          {{"intent_id", i.id}, {"expected_minor", i.amount_minor}, {"settled_minor", settled}, {"remaining_minor", remaining}});
    }
  }

  json blockers = json::array();
  if (!incomplete.empty()) blockers.push_back({{"code", "required_todos_incomplete"}, {"todo_ids", incomplete}});
  if (!unconfirmed.empty()) blockers.push_back({{"code", "required_settlements_unconfirmed"}, {"intent_ids", unconfirmed}});
  if (!failed.empty()) blockers.push_back({{"code", "failed_settlements_present"}, {"settlement_event_ids", failed}});
  if (!open_balances.empty()) blockers.push_back({{"code", "remaining_balance_open"}, {"intents", open_balances}});
  // Keeps the automatic close from turning a lost deal into a won one.
  if (deal.stage == "closed_lost") blockers.push_back({{"code", "deal_already_closed_lost"}});
  const bool ready = blockers.empty();
  const json readiness = {{"deal_id", id},
                          {"ready", ready},
                          {"required_todo_count", required},
                          {"intent_count", p.intents.size()},
                          {"blockers", blockers}};
  if (!close) return ok({{"readiness", readiness}});
  if (!ready) return ok({{"closed", false}, {"event", "deal_close_blocked"}, {"readiness", readiness}});
  // A deal already won is answered as closed without a second stage move.
  if (deal.stage == "closed_won") {
    return ok({{"closed", true}, {"event", "deal_ready_to_close"}, {"already_closed", true}, {"deal", deal}});
  }
  const Deal moved = QM_TRY(call.store->move_deal_stage(id, "closed_won"));
  return ok({{"closed", true}, {"event", "deal_closed_won"}, {"deal", moved}, {"readiness", readiness}});
}

// Adds up the deal's intents and settlements and reduces them to one overall word. Without a
// finance side the totals are zero and the word is no_intents.
Result<json> DealflowTool::settlement_status(Call& call) const {
  const std::int32_t id = QM_TRY_ARG(read_deal_id(call.args, DealIdReader::IdFirst));
  // The deal's fields are not needed, but the ownership check must pass before payments are read.
  QM_TRY(owned_deal(call, id));
  Payments p;
  if (auto finance = QM_TRY(this->finance())) {
    for (auto& i : QM_TRY(finance->list_payment_intents(call.user_id, kFinanceLimit))) {
      if (i.deal_id == id) p.intents.push_back(std::move(i));
    }
    p.settlements = QM_TRY(finance->list_deal_settlements(call.user_id, id, kFinanceLimit));
  }
  std::int64_t intent_total = 0, settled_total = 0, confirmed = 0, submitted = 0, failed = 0;
  std::size_t open_intents = 0, partial = 0, failed_count = 0;
  bool any_submitted = false;
  for (const auto& i : p.intents) {
    intent_total = QM_TRY(checked_add(intent_total, i.amount_minor));
    const std::int64_t settled = QM_TRY(settled_amount(p, i.id));
    const bool final_status = i.status == "confirmed" || i.status == "failed" || i.status == "cancelled";
    // A final status alone does not close an intent: a confirmed one for 1000 with only 400 in
    // confirmed settlements counts as open and as partial.
    if (!final_status || settled < i.amount_minor) ++open_intents;
    if (settled > 0 && settled < i.amount_minor) ++partial;
  }
  const DealFinance::Settlement* latest = nullptr;
  for (const auto& s : p.settlements) {
    // These totals overlap: confirmed and submitted amounts are also part of settled_total, so
    // they must not be added to it.
    if (counted(s)) settled_total = QM_TRY(checked_add(settled_total, s.amount_minor));
    if (s.status == "confirmed") confirmed = QM_TRY(checked_add(confirmed, s.amount_minor));
    if (s.status == "submitted") {
      submitted = QM_TRY(checked_add(submitted, s.amount_minor));
      any_submitted = true;
    }
    if (s.status == "failed") {
      failed = QM_TRY(checked_add(failed, s.amount_minor));
      ++failed_count;
    }
    const auto key = [](const DealFinance::Settlement& x) { return x.confirmed_at.value_or(x.created_at); };
    // Compares confirmation time, or creation time where there is none; on a tie the later list
    // entry wins. The pointer stays valid because the settlements are not changed afterwards.
    if (!latest || key(s) >= key(*latest)) latest = &s;
  }
  // This gap and its reverse are each floored at 0 below, so at most one is positive: 1000
  // expected and 1200 confirmed gives 0 remaining and 200 overpaid.
  const std::int64_t gap = saturating_sub(intent_total, confirmed);
  // The order is the precedence. One failed settlement means at_risk even if other money covers
  // the amount; an intent of 1000 with 400 confirmed and 600 submitted is partial_settled, not
  // in_flight. Settled needs at least one intent, as zero totals would otherwise qualify.
  const char* overall = failed_count > 0  ? "at_risk"
                        : partial > 0     ? "partial_settled"
                        : open_intents == 0 && confirmed >= intent_total && !p.intents.empty() ? "settled"
                        : any_submitted   ? "in_flight"
                        : p.intents.empty() ? "no_intents"
                                            : "pending";
  return ok({{"summary",
              {{"deal_id", id},
               {"intent_count", p.intents.size()},
               {"open_intents", open_intents},
               {"settlement_count", p.settlements.size()},
               {"failed_settlement_count", failed_count},
               {"intent_total_minor", intent_total},
               {"settled_non_failed_minor", settled_total},
               {"confirmed_minor", confirmed},
               {"submitted_minor", submitted},
               {"failed_minor", failed},
               {"remaining_minor", std::max<std::int64_t>(gap, 0)},
               {"overpaid_minor", std::max<std::int64_t>(saturating_sub(confirmed, intent_total), 0)},
               {"partial_intent_count", partial},
               {"latest_settlement_status", latest ? latest->status : std::string("none")},
               {"overall_status", overall}}}});
}

// Checks the arguments against the deal's billing terms, primary contact and to-dos, then records
// evidence, creates the intent and sets its status. Each invalid_args answer comes before the
// first write, so a call refused that way leaves no record behind.
Result<json> DealflowTool::payment_intent(Call& call) const {
  const json& args = call.args;
  const std::int32_t id = QM_TRY_ARG(read_deal_id(args, DealIdReader::DealIdFirst));
  const auto amount = int64_arg(args, "amount_minor");
  if (!amount) return invalid_args("Missing amount_minor");
  if (*amount <= 0) return invalid_args("amount_minor must be greater than 0");
  const auto due_at = QM_TRY_ARG(time_arg(args, "due_at"));
  QM_TRY(owned_deal(call, id));

  std::optional<json> terms;
  // The first note in the store's order whose terms parse is used; one with broken JSON is passed
  // over so that another can still serve.
  for (const auto& note : QM_TRY(call.store->list_deal_notes(id, call.user_id, kNoteLimit))) {
    if (!note.body.starts_with(kBillingPrefix)) continue;
    json parsed = json_text::parse_or_discarded(note.body.substr(kBillingPrefix.size()));
    if (parsed.is_discarded()) continue;
    terms = std::move(parsed);
    break;
  }
  if (!terms) return invalid_args("Deal billing terms are required before creating payment intents");

  const auto milestone = trimmed_arg(args, "milestone_ref");
  if (milestone) {
    bool found = false;
    // The terms may be any JSON value, so the shape is checked before indexing. Terms without a
    // milestones array refuse a given milestone_ref.
    if (terms->is_object() && terms->contains("milestones") && (*terms)["milestones"].is_array()) {
      for (const json& m : (*terms)["milestones"]) {
        const auto ref = string_arg(m, "ref");
        if (ref && iequals(qm::text::trim(*ref), *milestone)) found = true;
      }
    }
    if (!found) return invalid_args("milestone_ref is not present in deal billing terms");
  }
  // The call's currency wins over the one in the terms; USDC is used when neither gives one.
  std::string currency = "USDC";
  if (auto c = trimmed_arg(args, "currency")) {
    currency = *c;
  } else if (auto t = trimmed_arg(*terms, "currency")) {
    currency = *t;
  }

  // The contact comes from the deal, and exactly one primary must exist, since two would leave the
  // choice open. A given contact_id can only confirm it, not override it.
  std::vector<std::int32_t> primaries;
  for (const auto& r : QM_TRY(call.store->list_deal_contacts(id))) {
    if (iequals(r.role, "primary")) primaries.push_back(r.contact_id);
  }
  if (primaries.empty()) {
    return invalid_args("Deal has no primary contact. Attach exactly one primary contact before creating a payment intent");
  }
  if (primaries.size() > 1) {
    return invalid_args(
        "Deal has multiple primary contacts. Resolve to one primary contact before creating a payment intent");
  }
  const std::int32_t contact_id = primaries.front();
  if (auto given = id_arg(args, "contact_id"); given && *given != contact_id) {
    return invalid_args("contact_id must match the deal primary contact for payment intents");
  }

  const auto todo = QM_TRY(get_todo_store());
  const auto items = QM_TRY(todo->list_by_deal(call.user_id, id, kEvidenceTodoLimit));
  std::optional<std::int32_t> evidence_todo;
  if (auto given = id_arg(args, "todo_id")) {
    const auto item = todo->get_item(*given);
    if (!item || item->user_id != call.user_id) return Error::refusal("Todo does not belong to user");
    evidence_todo = item->id;
  } else {
    if (milestone) {
      const std::string wanted = qm::text::ascii_lower(*milestone);
      for (const auto& t : items) {
        if (qm::text::ascii_lower(t.title).find(wanted) != std::string::npos) {
          evidence_todo = t.id;
          break;
        }
      }
    }
    if (!evidence_todo && !items.empty()) evidence_todo = items.front().id;
  }
  if (!evidence_todo) {
    return invalid_args("No deal todo found for milestone evidence; provide todo_id or create a linked todo first");
  }

  std::string origin = trimmed_arg(args, "origin_ref").value_or("");
  if (origin.empty()) {
    origin = milestone ? "deal:" + std::to_string(id) + ":milestone:" + *milestone
                       : "deal:" + std::to_string(id) + ":todo:" + std::to_string(*evidence_todo);
  }
  const auto finance = QM_TRY(this->finance());
  // The read-only reports go on without a finance side, but here there would be nowhere to write
  // the intent.
  if (!finance) return Error::runtime("Finance store unavailable");
  // Written first because the intent carries the evidence id.
  const auto evidence = QM_TRY(finance->create_evidence_record(call.user_id, "deal", id, origin,
                                                               "deal milestone payment intent proposal", "agent"));
  const auto policy = trimmed_arg(args, "policy_ref");
  DealFinance::NewIntent in{call.user_id, contact_id, id, *evidence_todo, *amount, currency,
                            due_at, origin, policy, evidence.id};
  const auto created = QM_TRY(finance->create_payment_intent(in));
  const bool approval = dealflow::policy_requires_approval(policy, *amount);
  // The approval decision is stored as the intent's status in a second write; the answer uses this
  // updated record, not the one from creation.
  const auto intent = QM_TRY(finance->update_payment_intent_status(created.id, approval ? "approval_required" : "approved"));
  return ok({{"intent", intent.record},
             {"evidence", evidence.record},
             {"deal_id", id},
             {"contact_id", contact_id},
             {"todo_id", *evidence_todo},
             {"origin_ref", origin},
             {"policy_decision",
              {{"approval_required", approval},
               {"threshold_minor", dealflow::kApprovalThresholdMinor},
               {"policy_ref", policy ? json(*policy) : json(nullptr)}}}});
}

// Runs one capacity evaluation and answers in the form the action asks for. Only the last branch,
// admission, can change the deal.
Result<json> DealflowTool::capacity(Call& call, std::string_view action) const {
  const json& args = call.args;
  const std::int32_t id = QM_TRY_ARG(read_deal_id(args, DealIdReader::DealIdFirst));
  const Deal deal = QM_TRY(owned_deal(call, id));
  DealCapacity::Request req;
  req.user_id = call.user_id;
  req.deal_id = id;
  req.owner_id = trimmed_arg(args, "owner_id").value_or(kDefaultOwner);
  const std::int64_t now = call.now;
  const auto window_start = QM_TRY_ARG(time_arg(args, "window_start"));
  const auto window_end = QM_TRY_ARG(time_arg(args, "window_end"));
  req.window_start = window_start.value_or(now);
  // value_or computes its argument even when window_end is given, so the guard is needed in both
  // cases: now plus 14 days must not overflow. Close to the maximum, the default end is the
  // maximum itself.
  req.window_end = window_end.value_or(now > std::numeric_limits<std::int64_t>::max() - kCapacityWindowSeconds
                                            ? std::numeric_limits<std::int64_t>::max()
                                            : now + kCapacityWindowSeconds);
  if (!capacity_) return Error::runtime("Capacity store unavailable");
  const auto store = QM_TRY(capacity_(files_.files()));
  req.committed_story_points_override = id_arg(args, "committed_story_points_override");
  if (const json* points = arg(args, "required_story_points_new_job"); points && points->is_number()) {
    req.required_story_points_new_job = points->get<double>();
  }
  req.required_upfront_cost_minor = int64_arg(args, "required_upfront_cost_minor").value_or(0);
  req.current_cash_minor = int64_arg(args, "current_cash_minor").value_or(0);
  const auto eval = QM_TRY(store->evaluate_deal_capacity(req));
  // The parsed list decides both admissible and admitted: empty means yes, and one code is enough
  // to block.
  const auto codes = capacity::parse_capacity_blocker_codes(eval.blocker_codes);
  const json base = {{"deal_id", id}, {"owner_id", req.owner_id}, {"blocker_codes", codes}};

  json out = base;
  if (action == "evaluate_deal_capacity") {
    out["result"] = eval.result;
    out["admissible"] = codes.empty();
    return ok(std::move(out));
  }
  out["evaluation"] = eval.evaluation;
  if (action == "list_capacity_blockers") {
    out["recommended_action"] = eval.recommended_action;
    return ok(std::move(out));
  }
  if (!codes.empty()) {
    out["admitted"] = false;
    out["event"] = "deal_capacity_blocked";
    out["recommended_action"] = eval.recommended_action;
    return ok(std::move(out));
  }
  out["admitted"] = true;
  out["event"] = "deal_capacity_admitted";
  // Admission moves a lead on to qualified; a deal in another stage is returned unchanged, so
  // admitting again does not pull a later stage back.
  out["deal"] = deal.stage == "lead" ? QM_TRY(call.store->move_deal_stage(id, "qualified")) : deal;
  return ok(std::move(out));
}

}  // namespace qm::tools
