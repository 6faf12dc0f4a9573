// The admission check, the reports over a window and the weekly trends.
#include <algorithm>
#include <limits>

#include "capacity/rules.h"
#include "capacity/store.h"
#include "capacity/store_detail.h"
#include "dealflow/store.h"
#include "todo/store.h"

namespace qm::capacity {

namespace {

// Caps the open to-do items behind the admission check and the capacity report. Load is summed
// over the rows that come back, so items past the cap add nothing to it.
constexpr std::int64_t kCheckTodoLimit = 1000;
constexpr std::int64_t kCheckCycleLimit = 1000;
// The progress report reads further than the admission check. With 1500 open items of one point
// each, it reports 1500 committed points where a capacity snapshot counts 1000.
constexpr std::int64_t kProgressOpenLimit = 2000;
constexpr std::int64_t kProgressCompletedLimit = 4000;
// Shared by the trends for completed items, focus cycles and deals. The override and evaluation
// lists take no limit.
constexpr std::int64_t kTrendRowLimit = 5000;
constexpr double kDefaultRequiredPoints = 5.0;

// An item without an estimate counts as one point, so unestimated work still adds load. A stored 0
// stays 0.
std::int64_t points_or_one(const todo::TodoItem& item) { return item.story_points ? *item.story_points : 1; }

// Clamps before narrowing, so a sum of 3000000000 becomes 2147483647 instead of wrapping to a
// negative number.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Items with 3 points, no estimate and 0 points sum to 4; an empty list gives 0. The sum stays
// 64-bit, and callers narrow or convert it themselves.
std::int64_t committed_points(const std::vector<todo::TodoItem>& items) {
  std::int64_t sum = 0;
  for (const auto& item : items) sum = saturating_add(sum, points_or_one(item));
  return sum;
}

}  // namespace

// Gathers every input first, lets decide_admission judge them, then stores the outcome in one
// short write. The get-or-create calls are writes of their own, so default rows they insert remain
// even when a later step fails.
Result<CapacityEvaluationResult> CapacityStore::evaluate_deal_capacity(const DealCapacityRequest& r) const {
  const CapacityPolicyRow policy = QM_TRY(get_or_create_default_policy(r.user_id));
  const WorkingProfile profile = QM_TRY(get_or_create_default_working_profile(r.user_id, r.owner_id));
  const RecoveryPolicy recovery = QM_TRY(get_or_create_default_recovery_policy(r.user_id, r.owner_id));
  // Unlike the deals file below, a to-do store that cannot be opened or listed fails the whole
  // check, because the committed load would be unknown.
  const auto todos = QM_TRY(todo::TodoStore::open(files_.todo));
  const std::vector<todo::TodoItem> open_items = QM_TRY(todos.list_items(r.user_id, todo::TodoStatus::Open, kCheckTodoLimit));

  // The deal only lends its estimate: a deal that cannot be read leaves the fallbacks.
  std::optional<std::int32_t> deal_points;
  if (auto deals = dealflow::DealflowStore::open(files_.deals); deals.ok()) {
    if (auto deal = deals->get_deal(r.deal_id); deal.ok()) deal_points = deal->story_points;
  }

  // The first source present wins: the request, the deal's estimate, the open items linked to the
  // deal, then this default. A request of 8 beats a deal estimate of 3; with neither, linked items
  // of 3 points and no estimate give 4. An explicit 0 in the request or on the deal is taken as
  // given.
  double required = kDefaultRequiredPoints;
  if (r.required_story_points_new_job) {
    required = *r.required_story_points_new_job;
  } else if (deal_points) {
    required = *deal_points;
  } else {
    std::int64_t linked = 0;
    for (const auto& item : open_items) {
      if (item.deal_id == r.deal_id) linked = saturating_add(linked, points_or_one(item));
    }
    // A zero sum, from no linked items or only items estimated at 0, keeps the default of 5.
    if (linked > 0) required = static_cast<double>(linked);
  }

  // A cycle that crosses either edge of the window is not returned and so does not count. Rows
  // come earliest first, so past the limit it is the latest cycles that drop out.
  const auto cycles = QM_TRY(list_focus_cycles(r.user_id, r.owner_id, r.window_start, r.window_end, kCheckCycleLimit));

  AdmissionInputs in;
  in.committed_points = static_cast<double>(committed_points(open_items));
  in.required_points = required;
  // Receives both overrides along with the window and the weekly target. get_execution_capacity
  // passes the same arguments in the same order, so keep the two calls alike or the check and the
  // report will disagree on capacity.
  in.available = available_capacity(r.committed_story_points_override, profile.committed_story_points_override,
                                    r.window_start, r.window_end, profile.weekly_hours_target);
  // Counted the same way as in get_burnout_risk, so both start from the same tally for the same
  // window.
  in.cycles = count_cycles(cycles, false);
  in.current_cash_minor = r.current_cash_minor;
  in.required_upfront_cost_minor = r.required_upfront_cost_minor;
  in.max_utilization_bps = policy.max_utilization_bps;
  in.max_risk_score = policy.max_risk_score;
  in.burnout_risk_threshold_bps = policy.burnout_risk_threshold_bps;
  in.cycles_before_long_break = recovery.cycles_before_long_break;
  in.max_focus_cycles_day = recovery.max_focus_cycles_day;
  const AdmissionVerdict verdict = decide_admission(in);

  // One clock reading serves both rows and the earliest start, so a snapshot and its evaluation
  // carry equal timestamps.
  const std::int64_t now = now_ts();
  CapacitySnapshot snapshot;
  snapshot.user_id = r.user_id;
  snapshot.owner_id = r.owner_id;
  snapshot.window_start = r.window_start;
  snapshot.window_end = r.window_end;
  snapshot.available_hours = in.available;
  // Holds the load the verdict worked with, whereas get_execution_capacity stores the plain sum of
  // open points in this field.
  snapshot.committed_hours = verdict.load;
  snapshot.utilization_bps = verdict.utilization_bps;
  snapshot.burnout_risk_score_bps = verdict.burnout_score;
  snapshot.created_at = now;

  DealCapacityEvaluation evaluation;
  evaluation.user_id = r.user_id;
  evaluation.deal_id = r.deal_id;
  evaluation.execution_pass = verdict.execution_pass;
  evaluation.cash_pass = verdict.cash_pass;
  evaluation.risk_pass = verdict.risk_pass;
  evaluation.sustainability_pass = verdict.sustainability_pass;
  evaluation.blocker_codes = verdict.blocker_codes();
  evaluation.recommended_action = verdict.recommended_action;
  // Set only when something blocks the deal. It is a fixed step from the time of the check, not an
  // estimate of when load will drop.
  if (!verdict.blockers.empty()) evaluation.earliest_feasible_start_at = saturating_add(now, kDaySeconds);
  evaluation.evaluated_at = now;

  // The lambda borrows both rows by reference, which holds because write has run it by the time
  // its result is unpacked. The rows that come back, not the local ones, go into the answer.
  auto [stored_snapshot, stored_evaluation] = QM_TRY(
      pool_->write([&](db::Connection& c) { return detail::insert_check_rows(c, snapshot, evaluation); }));
  CapacityEvaluationResult result;
  result.evaluation = std::move(stored_evaluation);
  result.snapshot = std::move(stored_snapshot);
  // Neither stored row is given the required points or the portfolio score, so this result is
  // where the caller learns them.
  result.required_story_points_new_job = required;
  result.required_upfront_cost_minor = r.required_upfront_cost_minor;
  result.portfolio_risk_score = verdict.portfolio_risk_score;
  return result;
}

// A report that also writes: each successful call adds a snapshot row, even for a window already
// reported. It leaves the burnout score unset, since it reads no focus cycles.
Result<CapacitySnapshot> CapacityStore::get_execution_capacity(const std::string& user_id, const std::string& owner_id,
                                                               std::int64_t window_start, std::int64_t window_end,
                                                               std::optional<std::int32_t> override_points) const {
  const WorkingProfile profile = QM_TRY(get_or_create_default_working_profile(user_id, owner_id));
  const auto todos = QM_TRY(todo::TodoStore::open(files_.todo));
  const auto items = QM_TRY(todos.list_items(user_id, todo::TodoStatus::Open, kCheckTodoLimit));
  CapacitySnapshot s;
  s.user_id = user_id;
  s.owner_id = owner_id;
  s.window_start = window_start;
  s.window_end = window_end;
  s.committed_hours = static_cast<double>(committed_points(items));
  s.available_hours = available_capacity(override_points, profile.committed_story_points_override, window_start,
                                         window_end, profile.weekly_hours_target);
  // Must follow the two assignments above, whose values it divides into a ratio.
  s.utilization_bps = utilization_bps(s.committed_hours, s.available_hours);
  s.created_at = now_ts();
  return pool_->write([&](db::Connection& c) { return detail::insert_snapshot(c, s); });
}

// Stores no snapshot, though the first call for a key may insert the default recovery policy. A
// window without cycles is still scored, from an empty tally.
Result<std::int32_t> CapacityStore::get_burnout_risk(const std::string& user_id, const std::string& owner_id,
                                                     std::int64_t window_start, std::int64_t window_end) const {
  const RecoveryPolicy policy = QM_TRY(get_or_create_default_recovery_policy(user_id, owner_id));
  const auto cycles = QM_TRY(list_focus_cycles(user_id, owner_id, window_start, window_end, kCheckCycleLimit));
  return burnout_risk_score(count_cycles(cycles, false), policy.cycles_before_long_break, policy.max_focus_cycles_day);
}

// Derived from the profile's weekly target and the recovery policy alone; logged focus cycles play
// no part.
Result<PomodoroPlan> CapacityStore::get_pomodoro_plan(const std::string& user_id, const std::string& owner_id,
                                                      std::int64_t window_start, std::int64_t window_end) const {
  const RecoveryPolicy policy = QM_TRY(get_or_create_default_recovery_policy(user_id, owner_id));
  const WorkingProfile profile = QM_TRY(get_or_create_default_working_profile(user_id, owner_id));
  return plan_pomodoro(owner_id, window_start, window_end, profile.weekly_hours_target, policy);
}

Result<StoryPointProgress> CapacityStore::get_story_point_progress(const std::string& user_id,
                                                                   const std::string& owner_id,
                                                                   std::int64_t window_start, std::int64_t window_end,
                                                                   std::optional<std::int32_t> override_points) const {
  const WorkingProfile profile = QM_TRY(get_or_create_default_working_profile(user_id, owner_id));
  const auto todos = QM_TRY(todo::TodoStore::open(files_.todo));
  const auto open_items = QM_TRY(todos.list_items(user_id, todo::TodoStatus::Open, kProgressOpenLimit));
  StoryPointProgress p;
  p.owner_id = owner_id;
  p.window_start = window_start;
  p.window_end = window_end;
  // Open items count whatever the window, which limits only the achieved points below.
  p.committed_story_points_actual = saturate_i32(committed_points(open_items));
  // The caller's override comes before the profile's, and a present 0 counts as an override. With
  // neither, the field stays empty.
  p.committed_story_points_override =
      override_points ? override_points : profile.committed_story_points_override;
  p.committed_story_points = p.committed_story_points_actual;
  // The window is applied after this read, so completed items outside it also use up the row
  // limit.
  const auto done = QM_TRY(todos.list_items(user_id, todo::TodoStatus::Completed, kProgressCompletedLimit));
  std::int64_t achieved = 0;
  for (const auto& item : done) {
    // Both bounds are inclusive. For a window of 100 to 200, an item of 3 points completed at 100
    // and an unestimated one at 200 give 4; one completed at 201 is left out.
    if (item.completed_at && *item.completed_at >= window_start && *item.completed_at <= window_end) {
      achieved = saturating_add(achieved, points_or_one(item));
    }
  }
  p.achieved_story_points = saturate_i32(achieved);
  return p;
}

Result<ForecastErrorTrend> CapacityStore::get_forecast_error_trend(const std::string& user_id,
                                                                   const std::string& owner_id, Bound window_start,
                                                                   Bound window_end) const {
  // Absent bounds are settled once, and the settled window goes both to the weekly calculation and
  // into the answer, so the caller sees which span was used.
  const TrendWindow window = resolve_trend_window(window_start, window_end, now_ts());
  const auto todos = QM_TRY(todo::TodoStore::open(files_.todo));
  const auto items = QM_TRY(todos.list_items(user_id, todo::TodoStatus::Completed, kTrendRowLimit));
  std::vector<CompletedWork> work;
  for (const auto& item : items) {
    // Without a completion time there is no actual duration to compare. Items lacking estimates
    // are still passed on, and so are those completed outside the window.
    if (!item.completed_at) continue;
    work.push_back({item.created_at, *item.completed_at, item.estimate_optimistic_minutes, item.estimate_likely_minutes,
                    item.estimate_pessimistic_minutes, item.story_points});
  }
  return ForecastErrorTrend{owner_id, window.start, window.end, forecast_error_weeks(window, work)};
}

Result<PomodoroAdherenceTrend> CapacityStore::get_pomodoro_adherence_trend(const std::string& user_id,
                                                                           const std::string& owner_id,
                                                                           Bound window_start, Bound window_end) const {
  const TrendWindow window = resolve_trend_window(window_start, window_end, now_ts());
  const RecoveryPolicy policy = QM_TRY(get_or_create_default_recovery_policy(user_id, owner_id));
  // Needs concrete bounds, so the window has to be resolved first.
  const auto cycles = QM_TRY(list_focus_cycles(user_id, owner_id, window.start, window.end, kTrendRowLimit));
  return PomodoroAdherenceTrend{owner_id, window.start, window.end,
                                adherence_weeks(window, cycles, policy.cycles_before_long_break)};
}

Result<BurnoutMitigationTrend> CapacityStore::get_burnout_mitigation_trend(const std::string& user_id,
                                                                           const std::string& owner_id,
                                                                           Bound window_start, Bound window_end) const {
  const TrendWindow window = resolve_trend_window(window_start, window_end, now_ts());
  // The risk threshold belongs to the user, while the recovery rules belong to the user and owner
  // together. The threshold is also returned, so the weekly figures can be read against it.
  const CapacityPolicyRow policy = QM_TRY(get_or_create_default_policy(user_id));
  const RecoveryPolicy recovery = QM_TRY(get_or_create_default_recovery_policy(user_id, owner_id));
  const auto cycles = QM_TRY(list_focus_cycles(user_id, owner_id, window.start, window.end, kTrendRowLimit));
  BurnoutMitigationTrend t;
  t.owner_id = owner_id;
  t.window_start = window.start;
  t.window_end = window.end;
  t.threshold_bps = policy.burnout_risk_threshold_bps;
  t.weekly = burnout_mitigation_weeks(window, cycles, policy.burnout_risk_threshold_bps,
                                      recovery.cycles_before_long_break, recovery.max_focus_cycles_day);
  return t;
}

Result<CapacityOverrideTrend> CapacityStore::get_capacity_override_trend(const std::string& user_id,
                                                                         const std::string& owner_id,
                                                                         Bound window_start, Bound window_end) const {
  const TrendWindow window = resolve_trend_window(window_start, window_end, now_ts());
  const auto overrides = QM_TRY(list_capacity_overrides(user_id, owner_id, window.start, window.end));
  // Evaluations are selected by user alone, while the overrides above are narrowed to the owner as
  // well.
  const auto evaluations = QM_TRY(list_evaluations(user_id, window.start, window.end));
  return CapacityOverrideTrend{owner_id, window.start, window.end, override_weeks(window, evaluations, overrides)};
}

Result<CapacityPredictionQualityTrend> CapacityStore::get_capacity_prediction_quality_trend(
    const std::string& user_id, const std::string& owner_id, Bound window_start, Bound window_end) const {
  const TrendWindow window = resolve_trend_window(window_start, window_end, now_ts());
  const auto evaluations = QM_TRY(list_evaluations(user_id, window.start, window.end));
  // Here an unreadable deals file fails the report, whereas the admission check carries on without
  // it: outcomes are what predictions are measured against.
  const auto deals = QM_TRY(dealflow::DealflowStore::open(files_.deals));
  const auto listed = QM_TRY(deals.list_deals(user_id, std::nullopt, kTrendRowLimit));
  std::vector<DealOutcome> outcomes;
  outcomes.reserve(listed.size());
  // Evaluations are listed without an owner, so each deal's owner travels with its outcome and
  // owner_id is passed along to the weekly calculation.
  for (const auto& d : listed) outcomes.push_back({d.id, d.stage, d.owner});
  return CapacityPredictionQualityTrend{owner_id, window.start, window.end,
                                        prediction_quality_weeks(window, evaluations, outcomes, owner_id)};
}

}  // namespace qm::capacity
