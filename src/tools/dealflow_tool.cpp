/*
 * Turns one JSON call into work on a user's deals: execute checks the user, opens the deal store
 * and packs both into a Call, and dispatch looks up the action word in a table and runs the
 * matching case or method. The table also answers what kind of effect a call has, so the lookup
 * and the authority judgement share one list of words. Actions on an existing deal read its id by
 * one of four key orders and pass owned_deal before they write, because several store calls take a
 * deal id without a user. Creation fills gaps from the stage word (confidence, close date, risk),
 * then links contacts to the new deal. Unusable arguments are refused with words that name the
 * missing or unreadable value.
 */
#include "tools/dealflow_tool.h"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>

#include "core/iso_time.h"
#include "core/text.h"
#include "dealflow/fsm.h"
#include "todo/records.h"
#include "tools/action_table.h"
#include "tools/dealflow_call.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools {
namespace {

using nlohmann::json;
using qm::dealflow::Deal;
using qm::dealflow::DealFields;
using namespace dealflow::detail;

// Stands in when limit_arg yields nothing; it is the same number as the default of Call::limit.
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kDefaultStaleDays = 14;
// Bounds the contacts that create reads to match names and e-mail addresses. A contact outside the
// list the store returns under this bound comes back as unresolved.
constexpr std::int64_t kContactListLimit = 500;

// A new value needs a row in the table and a case in dispatch. Unknown serves words that the table
// judges but dispatch refuses.
enum class Action {
  Get, List, Update, MoveStage, Clone, DetectStale, Create, AddNote, ListNotes, AttachContact, LinkTodo,
  SetBillingTerms, Health, ExecutionPlan, CloseReadiness, AutoClose, SettlementStatus, PaymentIntent,
  EvaluateCapacity, CapacityBlockers, AdmitCapacity, Unknown,
};

// Every word the tool reads, the canonical one first (the one the capacity
// store is told). "delete" and the bulk words run nothing here: the first is
// answered "Unsupported action", the others are expanded into creates by the
// agent's tool-call execution; both are judged as the writes they ask for.
constexpr ActionTable<Action, 23> kDealflowActions{
    {interfaces::ContentSource::Crm, "crm.update_contact"},
    {{
        {{"get", "get_deal"}, Effect::Read, Action::Get},
        {{"list", "list_deals"}, Effect::Read, Action::List},
        {{"update", "update_deal"}, Effect::Guarded, Action::Update},
        {{"move_stage", "move_deal_stage"}, Effect::Guarded, Action::MoveStage},
        {{"clone", "clone_deal"}, Effect::Guarded, Action::Clone},
        {{"detect_stale"}, Effect::Read, Action::DetectStale},
        {{"create", "create_deal"}, Effect::Guarded, Action::Create},
        {{"add_note", "add_deal_note"}, Effect::Guarded, Action::AddNote},
        {{"list_notes", "list_deal_notes"}, Effect::Read, Action::ListNotes},
        {{"attach_contact", "attach_contact_to_deal"}, Effect::Guarded, Action::AttachContact},
        {{"link_todo_to_deal"}, Effect::Guarded, Action::LinkTodo},
        {{"set_deal_billing_terms"}, Effect::Guarded, Action::SetBillingTerms},
        {{"get_deal_health"}, Effect::Read, Action::Health},
        {{"generate_deal_execution_plan"}, Effect::Read, Action::ExecutionPlan},
        {{"evaluate_close_readiness"}, Effect::Read, Action::CloseReadiness},
        {{"auto_close_deal_if_ready"}, Effect::Guarded, Action::AutoClose},
        {{"get_deal_settlement_status"}, Effect::Read, Action::SettlementStatus},
        {{"create_payment_intent_from_deal"}, Effect::Guarded, Action::PaymentIntent},
        // Both store an evaluation and a snapshot.
        {{"evaluate_deal_capacity"}, Effect::Guarded, Action::EvaluateCapacity},
        {{"list_capacity_blockers"}, Effect::Guarded, Action::CapacityBlockers},
        {{"admit_deal_if_capacity_allows"}, Effect::Guarded, Action::AdmitCapacity},
        {{"delete"}, Effect::Guarded, Action::Unknown},
        {{"create_many", "bulk_create"}, Effect::Guarded, Action::Unknown},
    }}};

// "%Y-%m-%d" as midnight UTC, for real calendar days only.
std::optional<std::int64_t> parse_date(std::string_view text) {
  // The cursor p walks over the trimmed text, and the two helpers below move it on success.
  // Shorter numbers are accepted, so "2024-3-5" reads like "2024-03-05".
  const std::string_view t = qm::text::trim(text);
  int y = 0;
  unsigned m = 0, d = 0;
  const char* p = t.data();
  const char* end = t.data() + t.size();
  auto number = [&](auto& out, std::size_t max_digits) {
    const char* start = p;
    auto r = std::from_chars(p, end, out);
    // The length test counts the characters consumed, so a month of "012" is refused although its
    // value would fit. from_chars skips no spaces, so "2024- 5-01" fails here too.
    if (r.ec != std::errc() || r.ptr == start || static_cast<std::size_t>(r.ptr - start) > max_digits) return false;
    p = r.ptr;
    return true;
  };
  auto dash = [&] {
    if (p == end || *p != '-') return false;
    ++p;
    return true;
  };
  // The order of the terms is the grammar, since each one starts where the last stopped. The
  // closing p != end refuses trailing text: "2024-05-01T10:00" is no plain date, and text_time
  // below then tries it as an ISO 8601 time.
  if (!number(y, 6) || !dash() || !number(m, 2) || !dash() || !number(d, 2) || p != end) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Digits alone do not make a date: "2024-02-30" gets this far with 2024, 2 and 30 and is turned
  // away here, rather than rolling over into March.
  if (!ymd.ok()) return std::nullopt;
  // The count is in days since 1970-01-01, so "1970-01-02" gives 1 * 86400 = 86400. Earlier dates
  // give negative seconds.
  return std::chrono::sys_days(ymd).time_since_epoch().count() * kDaySeconds;
}

// An optional "+" or "-" and decimal digits within the signed 64-bit range.
std::optional<std::int64_t> parse_signed(std::string_view t) {
  // from_chars takes a leading minus but no plus, so the plus is dropped first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || (t.front() == '-' && t.size() == 1)) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be used up. Without the pointer test "2024-05-01" would read as the
  // number 2024 and would not reach the date parser; a number too large for 64 bits is refused by
  // the error code.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Clamps at the top only, which suits its callers here: both add a span of zero or more seconds to
// the current time. Testing b > 0 first keeps max - b itself from overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// account_name, company, account: the first present key decides.
std::optional<std::string> account_arg(const json& args) {
  for (std::string_view key : {"account_name", "company", "account"}) {
    // Presence decides, not readability: with account_name " " and company "Acme" the result is
    // empty, and company is not consulted.
    if (arg(args, key)) return trimmed_arg(args, key);
  }
  return std::nullopt;
}

// The schema helpers omit the description member when none is given, instead of writing a null.
json string_schema(const char* description = nullptr) {
  json s = {{"type", "string"}};
  if (description) s["description"] = description;
  return s;
}
json integer_schema(const char* description = nullptr) {
  json s = {{"type", "integer"}};
  if (description) s["description"] = description;
  return s;
}
json enum_schema(std::initializer_list<const char*> words, const char* description = nullptr) {
  json s = string_schema(description);
  s["enum"] = json::array();
  for (const char* w : words) s["enum"].push_back(w);
  return s;
}

}  // namespace

namespace dealflow {
namespace detail {

Result<std::int32_t> read_deal_id(const json& args, DealIdReader reader) {
  auto by = [&](std::string_view first, std::optional<std::string_view> second) -> std::optional<std::int32_t> {
    // The second key is tried when the first is absent, not when it is unreadable. With
    // DealIdFirst, a deal_id that id_arg cannot read is refused even if id holds a good number, so
    // the call does not act on a deal other than the one it tried to name.
    if (arg(args, first) || !second) return id_arg(args, first);
    return id_arg(args, *second);
  };
  std::optional<std::int32_t> id;
  // The refusal names the keys the reader accepts; the two readers that start with deal_id keep
  // this default.
  const char* missing = "Missing deal_id";
  switch (reader) {
    case DealIdReader::IdOnly:
      id = by("id", std::nullopt);
      missing = "Missing id";
      break;
    case DealIdReader::DealIdFirst:
      id = by("deal_id", "id");
      break;
    case DealIdReader::IdFirst:
      id = by("id", "deal_id");
      missing = "Missing id/deal_id";
      break;
    case DealIdReader::DealIdOnly:
      id = by("deal_id", std::nullopt);
      break;
  }
  if (!id) return Error::refusal(missing);
  return *id;
}

// Callers that need no field of the deal still run this for its check. Calls such as
// move_deal_stage, clone_deal and update_deal receive no user, so without it a call could change
// another user's deal by its number.
Result<Deal> owned_deal(const DealflowTool::Call& call, std::int32_t id) {
  Deal deal = QM_TRY(call.store->get_deal(id));
  if (deal.user_id != call.user_id) return Error::refusal("Deal not found for user");
  return deal;
}

std::optional<std::int32_t> int32_arg(const json& args, std::string_view key) { return id_arg(args, key); }

std::optional<std::string> trimmed_arg(const json& args, std::string_view key) {
  const auto v = string_arg(args, key);
  if (!v) return std::nullopt;
  const std::string_view t = qm::text::trim(*v);
  if (t.empty()) return std::nullopt;
  // Copied out because t is a view into v, which ends with this function.
  return std::string(t);
}

json ok(json members) {
  // Written last, so it replaces a status already among the members. The argument has to be a JSON
  // object, since indexing an array by a string key throws.
  members["status"] = "ok";
  return members;
}

}  // namespace detail

// Trims and lower-cases the word itself, unlike the two functions that follow: " Closed_Won "
// gives 10000. An absent stage counts as a lead and gives 2000.
std::int32_t confidence_default_for_stage(const std::optional<std::string>& stage) {
  const std::string_view t = stage ? qm::text::trim(*stage) : std::string_view("lead");
  // A stage that is given but blank is not treated as a lead; it gets the same middle value as an
  // unknown word.
  if (t.empty()) return 3000;
  const std::string w = qm::text::ascii_lower(t);
  if (w == "lead" || w == "discovery" || w == "prospecting") return 2000;
  if (w == "qualified" || w == "qualification") return 4000;
  if (w == "proposal" || w == "quote" || w == "quoted") return 6000;
  if (w == "negotiation" || w == "negotiating") return 7500;
  if (w == "contract" || w == "close" || w == "closing") return 8500;
  if (w == "closed_won" || w == "won") return 10000;
  if (w == "closed_lost" || w == "lost") return 0;
  return 3000;
}

// In days the steps are 0 for closed deals, 7, 14, 30, 60 and 90, the span growing the earlier the
// stage. An unknown or empty word gets 3888000 / 86400 = 45 days.
std::int64_t expected_close_offset_for_stage(std::string_view w) {
  if (w == "won" || w == "lost" || w == "closed_won" || w == "closed_lost") return 0;
  if (w == "close" || w == "closing" || w == "contract") return 604800;
  if (w == "negotiation" || w == "negotiating") return 1209600;
  if (w == "quote" || w == "quoted" || w == "proposal") return 2592000;
  if (w == "qualified" || w == "qualification") return 5184000;
  if (w == "lead" || w == "discovery" || w == "prospecting") return 7776000;
  return 3888000;
}

// Late stages count as high risk along with lost deals; early, unknown and empty stages share
// medium.
std::string risk_default_for_stage(std::string_view w) {
  if (w == "won" || w == "closed_won") return "low";
  if (w == "lost" || w == "closed_lost" || w == "close" || w == "closing" || w == "contract" || w == "negotiation" ||
      w == "negotiating") {
    return "high";
  }
  return "medium";
}

// There are three outcomes to tell apart: a time, an empty optional when no time was given, and a
// refusal when one was given but could not be read. create replaces just the empty optional by the
// stage's default.
Result<std::optional<std::int64_t>> parse_expected_close_at(const json& args, std::int64_t now) {
  // The first time given that no key read; refused when no later key yields.
  bool unread = false;
  // v has to be a string, as get_ref throws on other types; both callers test that first. With
  // digits set, a bare number is taken as Unix seconds before the date forms are tried.
  const auto text_time = [](const json& v, bool digits) -> std::optional<std::int64_t> {
    const std::string_view t = qm::text::trim(v.get_ref<const std::string&>());
    if (digits) {
      if (auto n = parse_signed(t)) return n;
    }
    if (auto at = parse_date(t)) return at;
    return iso8601_unix_seconds(t);
  };
  // Two layers are tested: an empty outer result means a value was there but unreadable, and an
  // empty inner one means no time was given. The unreadable case is only noted, so a later key can
  // still answer.
  if (const auto at = time_arg(args, "expected_close_at"); !at) {
    unread = true;
  } else if (*at) {
    return *at;
  }
  // Zero and negative day counts are passed over without marking the call as unreadable, and the
  // next keys are tried.
  if (auto days = int64_arg(args, "expected_close_in_days"); days && *days > 0) {
    // The bound is compared before multiplying because signed overflow is undefined. Up to
    // 106751991167300 days fit; 30 days give 30 * 86400 = 2592000, and larger counts clamp to the
    // maximum, which saturating_add then holds there.
    const std::int64_t span =
        *days > std::numeric_limits<std::int64_t>::max() / kDaySeconds ? std::numeric_limits<std::int64_t>::max()
                                                                       : *days * kDaySeconds;
    return std::optional<std::int64_t>(saturating_add(now, span));
  }
  if (const json* v = arg(args, "expected_close_date"); v && !v->is_null()) {
    if (v->is_string()) {
      if (auto at = text_time(*v, false)) return at;
    }
    // Reached for text that is no time and for values that are not text: a numeric 20240501 is not
    // guessed to be a date. The search still goes on to the last key.
    unread = true;
  }
  if (const json* v = arg(args, "expected"); v && !v->is_null()) {
    const bool blank = v->is_string() && qm::text::trim(v->get_ref<const std::string&>()).empty();  // no time
    if (!blank) {
      // Text may hold a number, a date or an ISO 8601 time, while a value that is not text goes
      // through the integer rules and counts as Unix seconds.
      if (auto at = v->is_string() ? text_time(*v, true) : int64_arg(args, "expected")) return at;
      unread = true;
    }
  }
  // The refusal names expected_close_at whichever of the keys held the unreadable value.
  if (unread) return Error::refusal(unreadable_time("expected_close_at"));
  return std::optional<std::int64_t>();
}

bool policy_requires_approval(const std::optional<std::string>& policy_ref, std::int64_t amount_minor) {
  // The threshold holds whatever policy the call names: a model cannot talk a large payment past it.
  if (amount_minor >= kApprovalThresholdMinor) return true;
  // Below the threshold the word can add approval, with case and outer spaces ignored: 99999 with
  // " Approval_Required " needs it, and 99999 with no policy or another word does not.
  const std::string w = policy_ref ? qm::text::ascii_lower(qm::text::trim(*policy_ref)) : std::string();
  return w == "approval_required" || w == "always_approval_required";
}

DealLister deal_owner_lister() {
  // Captures nothing, so the returned function does not depend on a DealflowTool staying alive. It
  // opens the store at the given path on each call.
  return [](const std::string& db_path, const std::string& user_id,
            std::int64_t limit) -> Result<std::vector<DealOwnerRecord>> {
    const auto store = QM_TRY(qm::dealflow::DealflowStore::open(db_path));
    std::vector<DealOwnerRecord> out;
    // No stage is passed, so the listing is bounded by user and limit. The owner can be moved
    // because these deals are dropped after the loop.
    for (auto& d : QM_TRY(store.list_deals(user_id, std::nullopt, limit))) out.push_back({d.id, std::move(d.owner)});
    return out;
  };
}

}  // namespace dealflow

// files_ is declared ahead of the two lazy stores, whose initialisers take it, and members are
// built in declaration order. Moving it below them in the class would hand them an object not yet
// constructed.
DealflowTool::DealflowTool(DealFinanceOpener finance, DealCapacityOpener capacity, std::string daemon_db)
    : files_(std::move(daemon_db)), finance_(std::move(finance)), capacity_(std::move(capacity)) {}

// The aliases promised here are the ones account_arg and parse_expected_close_at read, so the text
// and those functions have to change together.
std::string_view DealflowTool::description() const {
  return "Manage deal lifecycle, stages, owner, value, confidence, expected close date, risk, structured notes, "
         "contact roles, and todo links. Use `account_name` (or aliases `company` / `account`) for the customer org. "
         "`expected_close_at` is a Unix timestamp (seconds) for forecasted close date; aliases `expected`, "
         "`expected_close_date` (YYYY-MM-DD), and `expected_close_in_days` are accepted.";
}

// This describes the call but enforces nothing: execute checks user_id itself, and each action
// checks the values it needs.
json DealflowTool::parameters() const {
  json p = json::object();
  p["action"] = enum_schema({"create", "update", "list", "get", "delete", "move_stage", "clone", "attach_contact",
                             "link_todo_to_deal", "get_deal_health", "get_deal_settlement_status",
                             "create_payment_intent_from_deal", "evaluate_close_readiness", "evaluate_deal_capacity",
                             "list_capacity_blockers", "pipeline_summary", "list_notes"});
  p["user_id"] = string_schema();
  p["id"] = integer_schema("Deal ID (for get/update/delete/move_stage/clone)");
  p["title"] = string_schema("Deal title (REQUIRED for create)");
  p["account_name"] = string_schema("Customer org / company name");
  p["stage"] = enum_schema({"lead", "qualified", "proposal", "negotiation", "contract", "closed_won", "closed_lost"},
                           "Pipeline stage");
  p["owner"] = string_schema("Deal owner (default: agent)");
  p["value_cents"] = integer_schema("Deal value in cents");
  p["confidence_bps"] = integer_schema("Win confidence in basis points (0-10000)");
  p["expected_close_at"] = integer_schema("Expected close Unix timestamp");
  p["expected_close_in_days"] = integer_schema("Expected close in N days from now");
  p["risk_level"] = enum_schema({"low", "medium", "high"});
  p["t_shirt_size"] = enum_schema({"XS", "S", "M", "L", "XL", "XXL"});
  p["story_points"] = integer_schema();
  p["notes"] = string_schema();
  p["contact_id"] = integer_schema("Link a contact to the deal");
  p["contact_ids"] = {{"type", "array"}, {"description", "Link multiple contacts"}, {"items", {{"type", "integer"}}}};
  p["contact_name"] = string_schema("Auto-resolve contact by name");
  p["contact_names"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  p["contact_email"] = string_schema("Auto-resolve contact by email");
  p["role"] = string_schema("Contact role on the deal");
  p["todo_id"] = integer_schema();
  p["limit"] = integer_schema();
  return {{"type", "object"}, {"properties", p}, {"required", json::array({"action", "user_id", "title"})}};
}

interfaces::ToolMetadata DealflowTool::metadata(const json& arguments) const {
  interfaces::ToolMetadata m = kDealflowActions.metadata(arguments);
  // A clone links the new deal to every contact of its source.
  const auto* row = kDealflowActions.row_of_call(arguments);
  // An action word without a row leaves row null, and the table's own answer then stands.
  if (row && row->action == Action::Clone) m.bulk_write = true;
  return m;
}

json DealflowTool::canonical_call(json arguments) const {
  // The action word is settled first, then the times are rewritten. Whatever reads these four keys
  // has to accept ISO 8601 text, since a canonical call carries that form.
  return with_iso_times(kDealflowActions.canonical_call(std::move(arguments)),
                        {"expected_close_at", "due_at", "window_start", "window_end"});
}

Result<void> DealflowTool::configure(const json& document) const {
  return files_.configure(document, "Dealflow tool lock busy");
}

std::string DealflowTool::db_path() const { return files_.file(db::Store::Deals); }

Result<std::shared_ptr<DealFinance>> DealflowTool::finance() const {
  // No opener is a success with a null pointer, not an error, so callers have to test the pointer
  // before using it.
  if (!finance_) return std::shared_ptr<DealFinance>();
  return finance_(files_.file(db::Store::Finance));
}

Result<json> DealflowTool::execute(json args) const {
  const auto user = string_arg(args, "user_id");
  // Checked before the store is asked for, so a call without a user does not cause a database to
  // be opened.
  if (!user) return invalid_args("Missing user_id");
  auto store = QM_TRY(get_store());
  // The values follow the member order of Call. Call holds args by reference, which works because
  // args is this function's own parameter and outlives the dispatch. The clock is read once here,
  // and relative close dates count from it.
  Call call{args, *user, std::move(store), limit_arg(args, "limit").value_or(kDefaultLimit), qm::dealflow::now_ts()};
  return dispatch(call);
}

Result<json> DealflowTool::dispatch(Call& call) const {
  const json& args = call.args;
  const auto& store = *call.store;
  // Exact words: the agent's calls arrive in their canonical spelling.
  const auto* row = kDealflowActions.find(string_arg(args, "action").value_or(""));
  if (!row) return invalid_args("Unsupported action");

  switch (row->action) {
    case Action::Get:
      return get(call);
    case Action::List: {
      const auto deals = QM_TRY(store.list_deals(call.user_id, string_arg(args, "stage"), call.limit));
      return ok({{"deals", to_array(deals)}});
    }
    case Action::Update:
      return update(call);
    case Action::MoveStage: {
      const std::int32_t id = QM_TRY_ARG(read_deal_id(args, DealIdReader::IdOnly));
      const auto stage = string_arg(args, "stage");
      if (!stage) return invalid_args("Missing stage");
      // Wanted for its check alone; the deal it returns is dropped because the moved one is what
      // the answer carries.
      QM_TRY(owned_deal(call, id));
      const Deal moved = QM_TRY(store.move_deal_stage(id, *stage));
      return ok({{"deal", moved}});
    }
    case Action::Clone: {
      const std::int32_t id = QM_TRY_ARG(read_deal_id(args, DealIdReader::IdOnly));
      QM_TRY(owned_deal(call, id));
      const Deal deal = QM_TRY(store.clone_deal(id, string_arg(args, "title"), string_arg(args, "owner")));
      return ok({{"deal", deal}, {"source_deal_id", id}});
    }
    case Action::DetectStale: {
      std::int64_t days = int64_arg(args, "stale_after_days").value_or(kDefaultStaleDays);
      // Zero and negative ages both become 0, so a request for -3 days is passed to the store and
      // reported in the events as 0.
      if (days < 1) days = 0;
      const auto deals = QM_TRY(store.list_stale_deals(call.user_id, days, call.limit));
      // Read once, so that the events of one answer share a timestamp.
      const std::int64_t now = qm::dealflow::now_ts();
      json events = json::array();
      for (const auto& d : deals) {
        events.push_back({{"event_type", "deal_stale_detected"},
                          {"deal_id", d.id},
                          {"user_id", d.user_id},
                          {"stage", d.stage},
                          {"last_updated_at", d.updated_at},
                          {"stale_after_days", days},
                          {"timestamp", now}});
      }
      return ok({{"deals", to_array(deals)}, {"events", events}, {"count", deals.size()}});
    }
    case Action::Create:
      return create(call);
    case Action::AddNote: {
      const std::int32_t id = QM_TRY_ARG(read_deal_id(args, DealIdReader::DealIdFirst));
      // The presence of body decides: if it is there but unreadable the call is refused, even when
      // notes holds usable text.
      const char* key = arg(args, "body") ? "body" : "notes";
      const auto body = string_arg(args, key);
      if (!body) return invalid_args("Missing body");
      QM_TRY(owned_deal(call, id));
      const auto author = string_arg(args, "author").value_or("agent");
      const auto note = QM_TRY(store.add_deal_note(id, call.user_id, *body, author));
      return ok({{"note", note}, {"deal_id", id}});
    }
    case Action::ListNotes: {
      const std::int32_t id = QM_TRY_ARG(read_deal_id(args, DealIdReader::DealIdFirst));
      QM_TRY(owned_deal(call, id));
      const auto notes = QM_TRY(store.list_deal_notes(id, call.user_id, call.limit));
      return ok({{"deal_id", id}, {"notes", to_array(notes)}});
    }
    case Action::AttachContact:
      return attach_contact(call);
    case Action::LinkTodo:
      return link_todo(call);
    case Action::SetBillingTerms: {
      const std::int32_t id = QM_TRY_ARG(read_deal_id(args, DealIdReader::DealIdFirst));
      QM_TRY(owned_deal(call, id));
      const json* terms = arg(args, "pricing_terms");
      if (!terms) return invalid_args("Missing pricing_terms");
      // The terms are kept as a note with a prefix, so {"net":30} becomes
      // billing_terms:{"net":30}. The replace handler substitutes invalid UTF-8; the default one
      // would throw from dump.
      const std::string body =
          "billing_terms:" + terms->dump(-1, ' ', false, json::error_handler_t::replace);
      const auto note = QM_TRY(store.add_deal_note(id, call.user_id, body, std::string("agent")));
      return ok({{"deal_id", id}, {"pricing_terms", *terms}, {"note", note}});
    }
    case Action::Health:
      return health(call);
    case Action::ExecutionPlan:
      return execution_plan(call);
    case Action::CloseReadiness:
      // The flag is what separates this action from auto-close below. The table declares this one
      // a read, so it has to stay false here.
      return close_readiness(call, false);
    case Action::AutoClose:
      return close_readiness(call, true);
    case Action::SettlementStatus:
      return settlement_status(call);
    case Action::PaymentIntent:
      return payment_intent(call);
    case Action::EvaluateCapacity:
    case Action::CapacityBlockers:
    case Action::AdmitCapacity:
      // The three actions share one method, which tells them apart by the canonical word,
      // whichever spelling the row matched.
      return capacity(call, row->canonical());
    case Action::Unknown:
      // Leaves the switch for the same refusal that a word without a row gets.
      break;
  }
  return invalid_args("Unsupported action");
}

Result<json> DealflowTool::get(Call& call) const {
  const std::int32_t id = QM_TRY_ARG(read_deal_id(call.args, DealIdReader::IdOnly));
  // Comes before the contact listing, which takes a deal id and no user.
  const Deal deal = QM_TRY(owned_deal(call, id));
  const auto contacts = QM_TRY(call.store->list_deal_contacts(id));
  const auto todo = QM_TRY(get_todo_store());
  // The call's limit bounds the to-dos but not the contacts. A failure of the to-do store fails
  // the whole answer, although the deal was read.
  const auto todos = QM_TRY(todo->list_by_deal(call.user_id, id, call.limit));
  return ok({{"deal", deal}, {"contacts", to_array(contacts)}, {"todos", to_array(todos)}});
}

// Takes only what the call gives and derives nothing from the stage: moving a deal to
// "negotiation" this way does not bring in that stage's confidence, risk or close date, as create
// would. An unreadable time is refused before the store is asked for the deal.
Result<json> DealflowTool::update(Call& call) const {
  const json& args = call.args;
  const std::int32_t id = QM_TRY_ARG(read_deal_id(args, DealIdReader::IdOnly));
  DealFields f;
  f.expected_close_at = QM_TRY_ARG(dealflow::parse_expected_close_at(args, call.now));
  f.account_name = account_arg(args);
  f.title = string_arg(args, "title");
  f.stage = string_arg(args, "stage");
  f.t_shirt_size = string_arg(args, "t_shirt_size");
  f.risk_level = string_arg(args, "risk_level");
  f.notes = string_arg(args, "notes");
  f.owner = string_arg(args, "owner");  // absent keeps the stored owner
  f.value_cents = int64_arg(args, "value_cents");
  f.confidence_bps = int32_arg(args, "confidence_bps");
  f.story_points = int32_arg(args, "story_points");
  QM_TRY(owned_deal(call, id));
  const Deal updated = QM_TRY(call.store->update_deal(id, f));
  return ok({{"deal", updated}});
}

Result<json> DealflowTool::create(Call& call) const {
  const json& args = call.args;
  const auto title = string_arg(args, "title");
  if (!title) {
    return invalid_args(
        "Missing required field 'title'. Example: "
        "{\"action\":\"create\",\"user_id\":\"system\",\"title\":\"Acme Corp Platform License\",\"account_name\":"
        "\"Acme Corp\",\"stage\":\"qualified\",\"value_cents\":15000000}");
  }
  const auto stage = string_arg(args, "stage");
  // Lower-casing makes a new string within this expression, which matters because trim returns a
  // view into the temporary from value_or. The stage itself is stored as the call wrote it; this
  // key serves the defaults.
  const std::string stage_key = qm::text::ascii_lower(qm::text::trim(stage.value_or("lead")));
  DealFields f;
  f.stage = stage;
  f.account_name = account_arg(args);
  f.confidence_bps = int32_arg(args, "confidence_bps");
  // With a stage of " Negotiation " and nothing else given, the deal gets 7500 basis points, a
  // close 1209600 seconds (14 days) from now and high risk. With no stage it gets 2000, 90 days
  // and medium.
  if (!f.confidence_bps) f.confidence_bps = dealflow::confidence_default_for_stage(stage);
  f.expected_close_at = QM_TRY_ARG(dealflow::parse_expected_close_at(args, call.now));
  if (!f.expected_close_at) {
    f.expected_close_at = saturating_add(call.now, dealflow::expected_close_offset_for_stage(stage_key));
  }
  const auto risk = trimmed_arg(args, "risk_level");
  // A given level is stored in lower case, so "HIGH" becomes "high"; a blank one falls back to the
  // stage's default.
  f.risk_level = risk ? qm::text::ascii_lower(*risk) : dealflow::risk_default_for_stage(stage_key);
  f.owner = string_arg(args, "owner").value_or("agent");
  f.value_cents = int64_arg(args, "value_cents");
  f.t_shirt_size = string_arg(args, "t_shirt_size");
  f.story_points = int32_arg(args, "story_points");
  f.notes = string_arg(args, "notes");
  const auto& store = *call.store;
  // Runs before the contacts are handled because each link needs the new deal's id.
  Deal deal = QM_TRY(store.create_deal(call.user_id, *title, f));

  // Contact references: ids, then e-mail addresses, then names.
  std::vector<std::int32_t> ids;
  // Keeps the order of arrival and drops repeats. It refers to ids by reference, so it still works
  // after the list is replaced by the checked one below.
  auto add_id = [&](std::int32_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (auto id = id_arg(args, "contact_id")) add_id(*id);
  if (const json* list = arg(args, "contact_ids"); list && list->is_array()) {
    for (const json& e : *list) {
      // Each element is wrapped in an object so that the same reading rules apply to it as to a
      // named argument. Elements that give no id are skipped.
      if (auto id = id_arg(json{{"id", e}})) add_id(*id);
    }
  }
  auto refs = [&](std::string_view one, std::string_view many) {
    std::vector<std::string> out;
    auto add = [&](const std::string& raw) {
      // Normalised the same way as the stored values are in resolve, so that plain equality is
      // enough: "Ann Lee" and " ann lee" become one reference.
      const std::string r = qm::text::ascii_lower(qm::text::trim(raw));
      if (!r.empty() && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    };
    if (auto v = string_arg(args, one)) add(*v);
    if (const json* list = arg(args, many); list && list->is_array()) {
      for (const json& e : *list) {
        if (e.is_string()) add(e.get<std::string>());
      }
    }
    return out;
  };
  const auto emails = refs("contact_email", "contact_emails");
  const auto names = refs("contact_name", "contact_names");

  // Ids given by the call must be the user's own contacts.
  std::vector<std::int32_t> checked;
  for (std::int32_t id : ids) {
    const auto contact = QM_TRY(store.find_contact(id));
    // Ids that do not exist or belong to another user are left out of the links, and are not
    // listed among the unresolved references. Names and e-mail addresses need no such test, being
    // searched in the user's own contacts.
    if (contact && contact->user_id == call.user_id) checked.push_back(id);
  }
  ids = std::move(checked);
  json unresolved = json::array();
  if (!emails.empty() || !names.empty()) {
    const auto contacts = QM_TRY(store.list_user_contacts(call.user_id, kContactListLimit));
    // The field callback picks what to compare and returns an optional, so that a contact without
    // an e-mail address is passed over. The name callback wraps its value to fit the same shape.
    auto resolve = [&](const std::vector<std::string>& wanted, const char* prefix, auto field) {
      for (const auto& ref : wanted) {
        // The first match in the store's order wins when two contacts share a name.
        const auto hit = std::find_if(contacts.begin(), contacts.end(), [&](const auto& c) {
          const std::optional<std::string> value = field(c);
          return value && qm::text::ascii_lower(qm::text::trim(*value)) == ref;
        });
        if (hit != contacts.end()) {
          // Goes through the duplicate check, so a contact given by both id and name is linked
          // once.
          add_id(hit->id);
        } else {
          // Reported in its normalised form, so an unmatched "Ann Lee" appears as "name:ann lee".
          unresolved.push_back(prefix + ref);
        }
      }
    };
    resolve(emails, "email:", [](const qm::dealflow::ContactRef& c) { return c.email; });
    resolve(names, "name:", [](const qm::dealflow::ContactRef& c) { return std::optional(c.full_name); });
  }

  // One role is applied to all the contacts linked by this call.
  const std::string role = string_arg(args, "role").value_or("participant");
  json linked = json::array();
  for (std::int32_t id : ids) linked.push_back(QM_TRY(store.attach_contact_to_deal(deal.id, id, role)));

  // An account given by the call is left alone. Otherwise the first linked contact with a company
  // that is not blank supplies it: with companies " " and "Acme", in that order, the deal gets
  // "Acme".
  if (!deal.account_name && !ids.empty()) {
    for (std::int32_t id : ids) {
      const auto contact = store.find_contact(id);
      // The name is a convenience, so a contact that cannot be read is passed over instead of
      // failing the call. The tests run from the result to the contact to its company, each one
      // guarding the next.
      if (!contact || !*contact || !(*contact)->company) continue;
      const std::string_view company = qm::text::trim(*(*contact)->company);
      if (company.empty()) continue;
      DealFields fill;
      fill.account_name = std::string(company);
      // The deal is replaced by the updated one so that the answer shows the filled-in account.
      deal = QM_TRY(store.update_deal(deal.id, fill));
      break;
    }
  }
  return ok({{"deal", deal}, {"linked_contacts", linked}, {"unresolved_contact_refs", unresolved}});
}

Result<json> DealflowTool::attach_contact(Call& call) const {
  const json& args = call.args;
  const std::int32_t deal_id = QM_TRY_ARG(read_deal_id(args, DealIdReader::DealIdOnly));
  const auto contact_id = id_arg(args, "contact_id");
  if (!contact_id) return invalid_args("Missing contact_id");
  const std::string role = string_arg(args, "role").value_or("participant");
  QM_TRY(owned_deal(call, deal_id));
  const auto contact = QM_TRY(call.store->find_contact(*contact_id));
  // The same words answer a contact that does not exist and one of another user, so the reply does
  // not reveal which it was.
  if (!contact || contact->user_id != call.user_id) return Error::refusal("Contact not found for user");
  const auto link = QM_TRY(call.store->attach_contact_to_deal(deal_id, *contact_id, role));
  return ok({{"link", link}});
}

// Joins records from two stores, so the deal, the to-do and the contact, if one is given, are each
// checked against the user before set_links writes.
Result<json> DealflowTool::link_todo(Call& call) const {
  const json& args = call.args;
  const auto todo_id = id_arg(args, "todo_id");
  if (!todo_id) return invalid_args("Missing todo_id");
  const std::int32_t deal_id = QM_TRY_ARG(read_deal_id(args, DealIdReader::DealIdOnly));
  const auto contact_id = id_arg(args, "contact_id");
  const auto todo = QM_TRY(get_todo_store());
  QM_TRY(owned_deal(call, deal_id));
  const auto item = QM_TRY(todo->get_item(*todo_id));
  // get_item takes only the id, so the owner has to be compared here.
  if (item.user_id != call.user_id) return Error::refusal("Todo does not belong to user");
  if (contact_id) {
    const auto contact = QM_TRY(call.store->find_contact(*contact_id));
    if (!contact || contact->user_id != call.user_id) return Error::refusal("Contact not found for user");
  }
  const auto linked = QM_TRY(todo->set_links(*todo_id, contact_id, deal_id));
  return ok({{"item", linked}});
}

}  // namespace qm::tools
