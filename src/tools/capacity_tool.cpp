/*
 * Serves capacity calls against a CapacityStore and lends the same deal evaluation to other code
 * through the DealCapacity interface. In a tool call, execute checks user and owner, gets the
 * store, finds the action's table row, reads the window where the action takes one, and switches
 * on the row's enum value. Each case reads its remaining arguments, fills in defaults, calls the
 * store and wraps the record in an "ok" reply. The profile, recovery policy and focus cycle writes
 * also send a signal once stored. capacity_for_deals bypasses the tool and opens a store of its
 * own.
 */
#include "tools/capacity_tool.h"

#include <limits>

#include "capacity/cash_source.h"
#include "capacity/rules.h"
#include "capacity/signals.h"
#include "dealflow/store.h"
#include "tools/action_table.h"
#include "tools/lenient_args.h"
#include "tools/refusal.h"

namespace qm::tools {

namespace {

using capacity::CapacityStore;
using capacity::saturating_add;
using nlohmann::json;

// Links a table row to its case in execute. A new action needs a value here, a row in
// kCapacityActions with the array size raised, a case in the switch, and a decision in
// takes_window. A row that leaves out its action gets the zero value, UpsertWorkingProfile, so
// each row must name one.
enum class Action {
  UpsertWorkingProfile,
  UpsertRecoveryPolicy,
  AddFocusCycle,
  EvaluateDealCapacity,
  ExecutionCapacity,
  BurnoutRisk,
  PomodoroPlan,
  PomodoroAdherenceTrend,
  BurnoutMitigationTrend,
  RecordOverride,
  OverrideTrend,
  ForecastErrorTrend,
  PredictionQualityTrend,
};

// Words in their normal form, no aliases, in the order the schema lists them. The settings,
// focus cycles, overrides and deal evaluations that later checks read are
// CRM writes, as the deal tool's own capacity checks are; the reports only
// add default settings and a snapshot nothing reads back.
constexpr ActionTable<Action, 13> kCapacityActions{
    {interfaces::ContentSource::Crm, "crm.update_contact"},
    {{
        {{"upsert_working_profile"}, Effect::Guarded, Action::UpsertWorkingProfile},
        {{"upsert_recovery_policy"}, Effect::Guarded, Action::UpsertRecoveryPolicy},
        {{"add_focus_cycle"}, Effect::Guarded, Action::AddFocusCycle},
        {{"evaluate_deal_capacity"}, Effect::Guarded, Action::EvaluateDealCapacity},
        {{"get_execution_capacity"}, Effect::Read, Action::ExecutionCapacity},
        {{"get_burnout_risk"}, Effect::Read, Action::BurnoutRisk},
        {{"get_pomodoro_plan"}, Effect::Read, Action::PomodoroPlan},
        {{"get_pomodoro_adherence_trend"}, Effect::Read, Action::PomodoroAdherenceTrend},
        {{"get_burnout_mitigation_trend"}, Effect::Read, Action::BurnoutMitigationTrend},
        {{"record_capacity_override"}, Effect::Guarded, Action::RecordOverride},
        {{"get_capacity_override_trend"}, Effect::Read, Action::OverrideTrend},
        {{"get_forecast_error_trend"}, Effect::Read, Action::ForecastErrorTrend},
        {{"get_capacity_prediction_quality_trend"}, Effect::Read, Action::PredictionQualityTrend},
    }}};

// Argument names and JSON types for the schema, pooled over all actions. Nothing here says which
// action uses or requires an argument; the cases in execute decide that, so an argument added
// there needs an entry here to be visible to the model.
constexpr std::pair<std::string_view, std::string_view> kProperties[] = {
    {"user_id", "string"},
    {"owner_id", "string"},
    {"timezone", "string"},
    {"weekly_hours_target", "number"},
    {"focus_time_policy", "string"},
    {"focus_minutes", "integer"},
    {"short_break_minutes", "integer"},
    {"cycles_before_long_break", "integer"},
    {"long_break_minutes", "integer"},
    {"max_focus_cycles_day", "integer"},
    {"start_at", "integer"},
    {"end_at", "integer"},
    {"cycle_type", "string"},
    {"completed", "boolean"},
    {"source", "string"},
    {"deal_id", "integer"},
    {"window_start", "integer"},
    {"window_end", "integer"},
    {"committed_story_points_override", "integer"},
    {"required_story_points_new_job", "number"},
    {"required_upfront_cost_minor", "integer"},
    {"current_cash_minor", "integer"},
    {"hours_override", "number"},
    {"reason", "string"},
    {"expires_at", "integer"},
};

json ok(std::string_view member, json value) {
  return json{{"status", "ok"}, {std::string(member), std::move(value)}};
}

// For store records: R must offer to_json(), whose result passes through capacity::sorted before
// it is placed under the member name. Plain values such as the burnout score go to ok directly.
template <class R>
json ok_record(std::string_view member, const R& record) {
  return ok(member, capacity::sorted(record.to_json()));
}

// Any JSON number counts, so 40 reads as 40.0. A string such as "40" reads as none, and the caller
// then applies its default as if the argument were absent.
std::optional<double> number_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Only a JSON true or false counts; the number 1 or the string "true" reads as none, which leaves
// the choice to the caller's default.
std::optional<bool> flag_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Every action but the settings and focus cycles works over a window.
bool takes_window(Action action) {
  // Written as exclusions, so a new action takes a window unless it is added here. For the actions
  // excluded, execute never reads window_start or window_end, and an unreadable bound cannot make
  // the call fail.
  return action != Action::UpsertWorkingProfile && action != Action::UpsertRecoveryPolicy &&
         action != Action::AddFocusCycle;
}

// A 32-bit store field: an integer outside the range is refused rather than narrowed.
Result<std::optional<std::int32_t>> i32_arg(const json& args, std::string_view key) {
  // There are three outcomes: none when int64_arg finds no integer, the value when it fits, and a
  // refusal naming the key when it does not. For example, 3000000000 in focus_minutes gives
  // "focus_minutes is out of range", where a plain cast would typically store -1294967296.
  const auto v = int64_arg(args, key);
  if (!v) return std::optional<std::int32_t>();
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return Error::refusal(std::string(key) + " is out of range");
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*v));
}

// The deal, when it is the user's. Nothing of another user's deal is read further.
Result<void> check_deal_owner(const CapacityStore& store, std::int32_t deal_id, const std::string& user_id) {
  // Opens the deal store afresh from the capacity store's own file set, so both work on the same
  // configuration. A failed open or lookup is passed on as it is.
  const auto deals = QM_TRY(qm::dealflow::DealflowStore::open(store.files().deals));
  const auto deal = QM_TRY(deals.get_deal(deal_id));
  if (deal.user_id != user_id) return Error::refusal("Deal not found for user");
  return {};
}

// Adapts a CapacityStore to the DealCapacity interface, so that the interface's users need none of
// the capacity types. It owns its store by value, and the store lives as long as the adapter.
class StoreCapacity final : public DealCapacity {
 public:
  explicit StoreCapacity(CapacityStore store) : store_(std::move(store)) {}
  Result<Evaluation> evaluate_deal_capacity(const Request& r) override {
    // Filled by position, so the order must follow the fields of DealCapacityRequest; swapping two
    // of like type, such as the window bounds, would still compile. Unlike the tool's own action,
    // this path neither runs check_deal_owner nor looks up the cash: the request's values are used
    // as given.
    capacity::DealCapacityRequest req{r.user_id,
                                      r.owner_id,
                                      r.deal_id,
                                      r.window_start,
                                      r.window_end,
                                      r.committed_story_points_override,
                                      r.required_story_points_new_job,
                                      r.required_upfront_cost_minor,
                                      r.current_cash_minor};
    const auto result = QM_TRY(store_.evaluate_deal_capacity(req));
    // The first JSON is the whole result and the second only its evaluation part; blocker codes
    // and recommended action are also handed over as plain fields, sparing the caller from parsing
    // them out.
    return Evaluation{capacity::sorted(result.to_json()), capacity::sorted(result.evaluation.to_json()),
                      result.evaluation.blocker_codes, result.evaluation.recommended_action};
  }

 private:
  CapacityStore store_;
};

}  // namespace

std::string_view CapacityTool::description() const {
  return "Evaluate deal admission capacity and burnout risk using working profile, Pomodoro policy, and workload "
         "signals.";
}

json CapacityTool::parameters() const {
  json properties = json::object();
  json actions = json::array();
  // The enum is built from the dispatch table, so the schema cannot offer a word execute does not
  // know. Changing the order of the rows changes the order shown to the model.
  for (const auto& row : kCapacityActions.rows) actions.push_back(row.canonical());
  properties["action"] = {{"type", "string"}, {"enum", std::move(actions)}};
  for (const auto& [key, type] : kProperties) properties[std::string(key)] = {{"type", type}};
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"action", "user_id", "owner_id"}}};
}

Result<void> CapacityTool::configure(const json& document) const {
  return files_.configure(document, "Capacity tool lock busy");
}

interfaces::ToolMetadata CapacityTool::metadata(const json& arguments) const {
  return kCapacityActions.metadata(arguments);
}

// Gives the word the exact spelling execute needs. metadata normalises the word by itself, but
// execute does not, so a call written "getBurnoutRisk" has to pass through here before it runs.
json CapacityTool::canonical_call(json arguments) const { return kCapacityActions.canonical_call(std::move(arguments)); }

Result<json> CapacityTool::execute(json args) const {
  // The word is taken as string_arg returns it and matched exactly. A missing action becomes an
  // empty string, which find never matches because it skips the empty alias slots.
  const std::string word = string_arg(args, "action").value_or("");
  const auto user = string_arg(args, "user_id");
  if (!user) return invalid_args("Missing user_id");
  const auto owner = string_arg(args, "owner_id");
  if (!owner) return invalid_args("Missing owner_id");
  const auto store_ptr = QM_TRY(store_.get());
  const CapacityStore& store = *store_ptr;
  // The word is looked at only once the store is open, whatever it is.
  const auto* row = kCapacityActions.find(word);
  if (!row) return invalid_args("Unknown capacity action");
  const std::string& u = *user;
  const std::string& o = *owner;
  // The clock is read once, so both default bounds of a window count from the same instant.
  const std::int64_t now = capacity::now_ts();
  const auto ahead = [&](std::int64_t seconds) { return saturating_add(now, seconds); };
  // The window bounds as given; each action has its own defaults, and the
  // trends default theirs in the store.
  std::optional<std::int64_t> ws, we;
  // Bounds are parsed before the switch, so one that time_arg refuses ends the call before the
  // action touches the store.
  if (takes_window(row->action)) {
    ws = QM_TRY_ARG(time_arg(args, "window_start"));
    we = QM_TRY_ARG(time_arg(args, "window_end"));
  }
  // Each bound falls back separately, and a default end counts from now, not from the given start.
  // With a two-week default, a window_start one day in the past and no window_end gives a window
  // of fifteen days.
  const auto start = [&](std::int64_t fallback) { return ws.value_or(fallback); };
  const auto end = [&](std::int64_t fallback) { return we.value_or(fallback); };

  switch (row->action) {
    case Action::AddFocusCycle: {
      const auto start_at = QM_TRY_ARG(time_arg(args, "start_at"));
      if (!start_at) return invalid_args("Missing start_at");
      const auto end_at = QM_TRY_ARG(time_arg(args, "end_at"));
      if (!end_at) return invalid_args("Missing end_at");
      // A cycle counts as completed unless the call says otherwise with a JSON false, and its type
      // defaults to "focus".
      const auto cycle = QM_TRY(store.create_focus_cycle(u, o, string_arg(args, "cycle_type").value_or("focus"),
                                                          *start_at, *end_at, string_arg(args, "source"),
                                                          flag_arg(args, "completed").value_or(true)));
      // Sent only after the write has succeeded, since a store error has already returned above.
      // The other two signals in this switch follow the same order.
      capacity::notify_signal(u, o, "capacity_focus_cycle_updated");
      return ok_record("cycle", cycle);
    }
    case Action::BurnoutRisk: {
      // This default window looks back, from a week ago to now, while the plan, evaluation,
      // snapshot and override cases default to a window starting now.
      const auto score = QM_TRY(store.get_burnout_risk(u, o, start(ahead(-capacity::kWeekSeconds)), end(now)));
      return ok("burnout_risk_score_bps", score);
    }
    case Action::PomodoroPlan:
      return ok_record("plan",
                       QM_TRY(store.get_pomodoro_plan(u, o, start(now), end(ahead(capacity::kWeekSeconds)))));
    case Action::UpsertWorkingProfile: {
      // Defaults are filled in before the store is called, so it cannot tell an omitted timezone
      // from an explicit "UTC", or omitted hours from 40. To keep earlier values, a caller has to
      // send them again. Only focus_time_policy reaches the store as none when absent.
      capacity::WorkingProfileInput in;
      in.timezone = string_arg(args, "timezone").value_or("UTC");
      in.weekly_hours_target = number_arg(args, "weekly_hours_target").value_or(40.0);
      in.focus_time_policy = string_arg(args, "focus_time_policy");
      const auto profile = QM_TRY(store.upsert_working_profile(u, o, in));
      capacity::notify_signal(u, o, "capacity_profile_updated");
      return ok_record("profile", profile);
    }
    case Action::UpsertRecoveryPolicy: {
      capacity::RecoveryPolicyInput in;
      // An absent field takes its default, while one outside 32 bits refuses the call. All five
      // are read before the write, so a refusal leaves the stored policy as it was.
      in.focus_minutes = QM_TRY_ARG(i32_arg(args, "focus_minutes")).value_or(25);
      in.short_break_minutes = QM_TRY_ARG(i32_arg(args, "short_break_minutes")).value_or(5);
      in.cycles_before_long_break = QM_TRY_ARG(i32_arg(args, "cycles_before_long_break")).value_or(4);
      in.long_break_minutes = QM_TRY_ARG(i32_arg(args, "long_break_minutes")).value_or(20);
      in.max_focus_cycles_day = QM_TRY_ARG(i32_arg(args, "max_focus_cycles_day")).value_or(12);
      const auto policy = QM_TRY(store.upsert_recovery_policy(u, o, in));
      capacity::notify_signal(u, o, "capacity_recovery_policy_updated");
      return ok_record("recovery_policy", policy);
    }
    case Action::EvaluateDealCapacity: {
      const auto deal_id = id_arg(args, "deal_id");
      if (!deal_id) return invalid_args("Missing deal_id");
      const auto override_points = QM_TRY_ARG(i32_arg(args, "committed_story_points_override"));
      // Has to come before the evaluation and the cash lookup: a deal of another user ends the
      // call here, with nothing evaluated.
      QM_TRY(check_deal_owner(store, *deal_id, u));
      capacity::DealCapacityRequest req;
      req.user_id = u;
      req.owner_id = o;
      req.deal_id = *deal_id;
      req.window_start = start(now);
      req.window_end = end(ahead(capacity::kTwoWeeksSeconds));
      req.committed_story_points_override = override_points;
      // Stays none when absent, so the store can tell "not given" from zero. The upfront cost
      // differs: absent means 0.
      req.required_story_points_new_job = number_arg(args, "required_story_points_new_job");
      req.required_upfront_cost_minor = int64_arg(args, "required_upfront_cost_minor").value_or(0);
      // Takes the amount from the call, if any, together with the finance file and the user; a
      // failure here ends the call before the deal is evaluated.
      req.current_cash_minor =
          QM_TRY(capacity::current_cash_minor(int64_arg(args, "current_cash_minor"), store.files().finance, u));
      return ok_record("result", QM_TRY(store.evaluate_deal_capacity(req)));
    }
    case Action::ExecutionCapacity: {
      // Read before the store call, so an override outside 32 bits is refused without a snapshot
      // being made.
      const auto override_points = QM_TRY_ARG(i32_arg(args, "committed_story_points_override"));
      return ok_record("snapshot", QM_TRY(store.get_execution_capacity(u, o, start(now),
                                                                        end(ahead(capacity::kTwoWeeksSeconds)),
                                                                        override_points)));
    }
    case Action::RecordOverride: {
      // A missing expiry is passed on as none, but one that cannot be read refuses the call, so an
      // override is never stored without the expiry its caller tried to set.
      const auto expires_at = QM_TRY_ARG(time_arg(args, "expires_at"));
      return ok_record("override", QM_TRY(store.record_capacity_override(
                                       u, o, start(now), end(ahead(capacity::kTwoWeeksSeconds)),
                                       number_arg(args, "hours_override").value_or(0.0), string_arg(args, "reason"),
                                       expires_at)));
    }
    case Action::ForecastErrorTrend:
      // The trends pass the raw optional bounds, not start() and end(), so a missing bound reaches
      // the store as none and its own default applies.
      return ok_record("trend", QM_TRY(store.get_forecast_error_trend(u, o, ws, we)));
    case Action::OverrideTrend:
      return ok_record("trend", QM_TRY(store.get_capacity_override_trend(u, o, ws, we)));
    case Action::PomodoroAdherenceTrend:
      return ok_record("trend", QM_TRY(store.get_pomodoro_adherence_trend(u, o, ws, we)));
    case Action::BurnoutMitigationTrend:
      return ok_record("trend", QM_TRY(store.get_burnout_mitigation_trend(u, o, ws, we)));
    case Action::PredictionQualityTrend:
      return ok_record("trend", QM_TRY(store.get_capacity_prediction_quality_trend(u, o, ws, we)));
  }
  // Every case above returns, so only a value outside the enum gets here. The switch has no
  // default label, which lets compilers warn when a new action lacks its case.
  return invalid_args("Unknown capacity action");
}

// Each call of the returned function opens a new store on the files it is given, independent of
// the tool's own store and configuration. A failed open is returned as the error; otherwise the
// store moves into the adapter, and the shared pointer keeps both alive.
DealCapacityOpener capacity_for_deals() {
  return [](const db::StoreFiles& files) -> Result<std::shared_ptr<DealCapacity>> {
    auto store = QM_TRY(CapacityStore::open(files));
    return std::shared_ptr<DealCapacity>(std::make_shared<StoreCapacity>(std::move(store)));
  };
}

}  // namespace qm::tools
