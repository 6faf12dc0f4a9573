/*
 * Holds the arithmetic behind capacity decisions: how full an owner's window is, whether a deal
 * fits, how many focus cycles to plan, and weekly trend rows. It works on values passed in and
 * opens no store; only now_ts reaches outside, for the time. decide_admission chains the small
 * helpers: load and availability give utilization, which feeds the risk and burnout scores, and
 * these are checked against limits to yield blockers and an action. The trend functions share one
 * pattern: week_grid cuts the window into weeks, in_week picks the records of each, and every week
 * gives a row even when nothing fell into it. Ratios are in basis points, and sums and casts
 * saturate rather than wrap.
 */
#include "capacity/rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/text.h"
#include "dealflow/records.h"

namespace qm::capacity {

namespace {

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();

std::int32_t clamp_i32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kI32Min, kI32Max)); }

// One break is expected per full group of focus cycles, and at least one in total: with 4 per
// group, 9 focus cycles expect 2 breaks and 3 expect 1. Even 0 focus cycles expect 1, so callers
// that want an idle period to count as fine must handle it themselves.
std::int64_t expected_breaks(std::int64_t focus, std::int32_t cycles_before_long_break) {
  return std::max<std::int64_t>(focus / std::max<std::int64_t>(cycles_before_long_break, 1), 1);
}

bool ascii_equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// The end is exclusive, so a record on the boundary of two neighbouring weeks is counted once, in
// the later one.
bool in_week(std::int64_t t, const std::pair<std::int64_t, std::int64_t>& week) {
  return t >= week.first && t < week.second;
}

}  // namespace

std::int64_t now_ts() { return dealflow::now_ts(); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Addition can only overflow when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // The limits are tested before the cast, because converting a double outside the target range is
  // undefined behaviour. Infinities end at the limits too.
  if (r >= static_cast<double>(kI32Max)) return static_cast<std::int32_t>(kI32Max);
  if (r <= static_cast<double>(kI32Min)) return static_cast<std::int32_t>(kI32Min);
  return static_cast<std::int32_t>(r);
}

// Gives a / b in basis points within 0 to max: 3 of 4 is 7500. Zero over zero is NaN and gives 0,
// a positive value over zero is infinite and gives max, and a negative ratio gives 0.
std::int32_t ratio_bps(double a, double b, std::int32_t max) {
  const double v = a / b * 10000.0;
  if (std::isnan(v)) return 0;
  return std::clamp(round_to_i32(v), 0, max);
}

double available_capacity(std::optional<std::int32_t> override_arg, std::optional<std::int32_t> profile_override,
                          std::int64_t window_start, std::int64_t window_end, double weekly_hours_target) {
  // An override is taken as the capacity of the whole window and is not scaled by its length. The
  // argument wins over the profile, and a negative value counts as 0.
  if (const auto o = override_arg ? override_arg : profile_override) return std::max(*o, 0);
  // The difference of two 64-bit times can exceed the range; it is taken in floating point.
  const double span = std::max(static_cast<double>(window_end) - static_cast<double>(window_start), 1.0);
  // Days in the window times target hours per day: 14 days at 35 hours a week give 14 * 5 = 70.
  // The target counts as at least 1 hour a week.
  return span / 86400.0 * (std::max(weekly_hours_target, 1.0) / 7.0);
}

std::int32_t utilization_bps(double load, double available) {
  // Written as a negation so that NaN is caught as well. No capacity means full utilization, even
  // when the load is 0.
  if (!(available > 0)) return kFullBps;
  return ratio_bps(load, available);
}

CycleCounts count_cycles(const std::vector<FocusCycle>& cycles, bool completed_only) {
  CycleCounts c;
  for (const FocusCycle& cycle : cycles) {
    if (completed_only && !cycle.completed) continue;
    // A cycle of some other type counts as neither focus nor break.
    if (cycle.cycle_type == "focus") ++c.focus;
    else if (cycle.cycle_type == "short_break" || cycle.cycle_type == "long_break") ++c.breaks;
  }
  return c;
}

// Each missing break adds 1200 and each focus cycle over the daily maximum 800. With 10 focus
// cycles, 1 break, groups of 4 and a maximum of 8, one break is missing and two cycles are over:
// 1200 + 1600 = 2800.
std::int32_t burnout_risk_score(CycleCounts counts, std::int32_t cycles_before_long_break,
                                std::int32_t max_focus_cycles_day) {
  const std::int64_t missing = std::max<std::int64_t>(expected_breaks(counts.focus, cycles_before_long_break) - counts.breaks, 0);
  const std::int64_t over = std::max<std::int64_t>(counts.focus - max_focus_cycles_day, 0);
  // Counts are bounded by the listing limits, so the products stay far from overflow.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(missing * 1200 + over * 800, 0, kFullBps));
}

std::int32_t day_burnout_score(CycleCounts counts, std::int32_t cycles_before_long_break,
                               std::int32_t max_focus_cycles_day) {
  // Without this return an idle day would score 1200, since expected_breaks asks for one break
  // even at zero focus cycles.
  if (counts.focus == 0) return 0;  // the daily maximum is above 0 (a table check)
  return burnout_risk_score(counts, cycles_before_long_break, max_focus_cycles_day);
}

std::optional<std::string> AdmissionVerdict::blocker_codes() const {
  if (blockers.empty()) return std::nullopt;
  std::string out;
  for (const auto& code : blockers) {
    if (!out.empty()) out += ',';
    out += code;
  }
  return out;
}

AdmissionVerdict decide_admission(const AdmissionInputs& in) {
  AdmissionVerdict v;
  v.load = in.committed_points + in.required_points;
  v.utilization_bps = utilization_bps(v.load, in.available);
  // Portfolio risk is utilization expressed in percent, so 8500 basis points score 85. The
  // execution and risk checks therefore test the same quantity against two separate limits.
  v.portfolio_risk_score = std::clamp(v.utilization_bps / 100, 0, 100);
  // An owner with no cycles at all is still short of one break here and carries the penalty of
  // 1000.
  const std::int64_t missing =
      std::max<std::int64_t>(expected_breaks(in.cycles.focus, in.cycles_before_long_break) - in.cycles.breaks, 0);
  const std::int64_t penalty = std::clamp<std::int64_t>(missing * 1000, 0, 5000);
  // The break penalty, at most 5000, is added on top of utilization: 7000 with two missing breaks
  // gives 9000, before the cap at kFullBps.
  v.burnout_score = static_cast<std::int32_t>(std::clamp<std::int64_t>(penalty + v.utilization_bps, 0, kFullBps));

  v.execution_pass = v.utilization_bps <= in.max_utilization_bps;
  v.cash_pass = in.current_cash_minor >= in.required_upfront_cost_minor;
  v.risk_pass = v.portfolio_risk_score <= in.max_risk_score;
  v.sustainability_pass = v.burnout_score <= in.burnout_risk_threshold_bps && in.cycles.focus <= in.max_focus_cycles_day;
  // The order of these checks fixes the order of the codes in blocker_codes().
  if (!v.execution_pass) v.blockers.emplace_back("story_points");
  if (!v.cash_pass) v.blockers.emplace_back("cash");
  if (!v.risk_pass) v.blockers.emplace_back("risk");
  if (!v.sustainability_pass) v.blockers.emplace_back("sustainability");
  if (v.blockers.empty()) v.recommended_action = "admit";
  else if (v.blockers.size() == 1 && v.blockers[0] == "story_points") v.recommended_action = "admit_with_conditions";
  else v.recommended_action = "block";
  return v;
}

// The weekly target is scaled to the window and filled with focus time; breaks come on top. For
// one day at 35 hours a week, 300 minutes make 12 cycles of 25. With a long break every 4 cycles
// that is 3 long and 9 short breaks, and at 15 and 5 minutes the total is 300 + 45 + 45 = 390.
PomodoroPlan plan_pomodoro(std::string owner_id, std::int64_t window_start, std::int64_t window_end,
                           double weekly_hours_target, const RecoveryPolicy& policy) {
  PomodoroPlan p;
  p.owner_id = std::move(owner_id);
  p.window_start = window_start;
  p.window_end = window_end;
  p.focus_minutes = policy.focus_minutes;
  p.short_break_minutes = policy.short_break_minutes;
  p.long_break_minutes = policy.long_break_minutes;

  const double span = std::max(static_cast<double>(window_end) - static_cast<double>(window_start), 1.0);
  double hours = weekly_hours_target / 7.0 * (span / 86400.0);
  if (!(hours >= 0.5)) hours = 0.5;  // also NaN
  const double minutes_f = hours * 60.0;
  // The cutoff lies just below the largest 64-bit value, since casting a larger double would be
  // undefined.
  const std::int64_t minutes = minutes_f >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                                   : static_cast<std::int64_t>(minutes_f);
  // Cycle counts saturate at the 32-bit maximum rather than wrap.
  const std::int64_t focus = minutes / std::max<std::int64_t>(policy.focus_minutes, 1);
  p.focus_cycles = static_cast<std::int32_t>(std::min(focus, kI32Max));
  // A group size of zero or less means no long breaks, which also avoids dividing by zero; every
  // focus cycle then gets a short break.
  p.long_break_cycles = policy.cycles_before_long_break <= 0 ? 0 : p.focus_cycles / policy.cycles_before_long_break;
  p.short_break_cycles = std::max(p.focus_cycles - p.long_break_cycles, 0);
  const auto product = [](std::int64_t a, std::int64_t b) { return a * b; };  // both within 32 bits: fits
  p.total_planned_minutes = saturating_add(
      saturating_add(product(p.focus_cycles, policy.focus_minutes), product(p.short_break_cycles, policy.short_break_minutes)),
      product(p.long_break_cycles, policy.long_break_minutes));
  return p;
}

TrendWindow resolve_trend_window(std::optional<std::int64_t> start, std::optional<std::int64_t> end, std::int64_t now) {
  TrendWindow w;
  w.start = start.value_or(saturating_add(now, -kTrendSpanSeconds));
  w.end = end.value_or(now);
  const std::int64_t longest = saturating_add(w.start, kMaxTrendWeeks * kWeekSeconds);
  // An overlong window loses its end, not its start, so a caller asking for too much gets the
  // oldest weeks. An end before the start is kept and yields an empty grid.
  if (w.end > longest) w.end = longest;
  return w;
}

// Weeks are counted from the window's start, not from calendar weeks, and the last one is cut at
// the window's end: 10 days give one week of 7 days and one of 3.
std::vector<std::pair<std::int64_t, std::int64_t>> week_grid(const TrendWindow& window) {
  std::vector<std::pair<std::int64_t, std::int64_t>> weeks;
  std::int64_t start = window.start;
  while (start < window.end && static_cast<std::int64_t>(weeks.size()) < kMaxTrendWeeks) {
    const std::int64_t next = saturating_add(start, kWeekSeconds);
    weeks.emplace_back(start, std::min(next, window.end));
    // Stopping here also covers a saturated sum: next is then the largest value, which cannot be
    // below the window's end.
    if (next >= window.end) break;
    start = next;
  }
  return weeks;
}

std::vector<PomodoroAdherenceWeek> adherence_weeks(const TrendWindow& window, const std::vector<FocusCycle>& cycles,
                                                   std::int32_t cycles_before_long_break) {
  std::vector<PomodoroAdherenceWeek> out;
  for (const auto& week : week_grid(window)) {
    std::vector<FocusCycle> in;
    for (const FocusCycle& c : cycles) {
      if (in_week(c.start_at, week)) in.push_back(c);
    }
    const CycleCounts counts = count_cycles(in, true);
    PomodoroAdherenceWeek row;
    row.week_start = week.first;
    row.week_end = week.second;
    row.focus_cycles_completed = clamp_i32(counts.focus);
    row.break_cycles_completed = clamp_i32(counts.breaks);
    if (counts.focus == 0) {
      // A week without focus cycles had no break to miss, so it counts as full adherence; going
      // through expected_breaks would report a debt of one.
      row.adherence_bps = kFullBps;
    } else {
      const std::int64_t expected = expected_breaks(counts.focus, cycles_before_long_break);
      row.expected_break_cycles = clamp_i32(expected);
      row.break_debt_cycles = clamp_i32(std::max<std::int64_t>(expected - counts.breaks, 0));
      // With groups of 4, 9 focus cycles expect 2 breaks; 1 break taken gives 5000 and a debt of
      // 1.
      row.adherence_bps = ratio_bps(static_cast<double>(counts.breaks), static_cast<double>(expected));
    }
    out.push_back(row);
  }
  return out;
}

std::vector<BurnoutMitigationWeek> burnout_mitigation_weeks(const TrendWindow& window,
                                                            const std::vector<FocusCycle>& cycles,
                                                            std::int32_t threshold_bps,
                                                            std::int32_t cycles_before_long_break,
                                                            std::int32_t max_focus_cycles_day) {
  std::vector<BurnoutMitigationWeek> out;
  for (const auto& week : week_grid(window)) {
    std::vector<FocusCycle> in;
    for (const FocusCycle& c : cycles) {
      if (in_week(c.start_at, week)) in.push_back(c);
    }
    BurnoutMitigationWeek row;
    row.week_start = week.first;
    row.week_end = week.second;
    std::int64_t total = 0;
    for (std::int64_t day_start = week.first; day_start < week.second;) {
      // Days run from the week's start in fixed steps, and the last is cut at the week's end so
      // that it does not reach into the next week.
      const std::int64_t day_end = std::min(saturating_add(day_start, kDaySeconds), week.second);
      std::vector<FocusCycle> day;
      for (const FocusCycle& c : in) {
        if (c.start_at >= day_start && c.start_at < day_end) day.push_back(c);
      }
      const std::int32_t score = day_burnout_score(count_cycles(day, true), cycles_before_long_break, max_focus_cycles_day);
      // Scores start at 0, so a threshold of 0 or less raises an alert for every day, idle ones
      // included.
      if (score >= threshold_bps) {
        ++row.alert_count;
        // The listing is by start, so the first match is the earliest break.
        for (const FocusCycle& c : in) {
          // Only a break that starts after the alert day mitigates it, as breaks within the day
          // already went into its score. An alert on the week's last day therefore stays
          // unmitigated, and one break can mitigate several earlier days.
          if (c.completed && (c.cycle_type == "short_break" || c.cycle_type == "long_break") && c.start_at >= day_end &&
              c.start_at < week.second) {
            ++row.mitigated_alert_count;
            total = saturating_add(total, c.start_at - day_end);
            break;
          }
        }
      }
      day_start = day_end;
    }
    // The average covers mitigated alerts only. If breaks came 3600 and 7200 seconds after their
    // days ended, it is 5400, whatever the number of open alerts.
    if (row.mitigated_alert_count > 0) row.avg_time_to_mitigation_seconds = total / row.mitigated_alert_count;
    out.push_back(row);
  }
  return out;
}

// Takes the first estimate present in the order likely, pessimistic, optimistic, then 75 minutes
// per story point, so 3 points plan 225. The result is at least 1 because the forecast error
// divides by it.
std::int64_t planned_minutes(const CompletedWork& item) {
  std::int64_t planned = 75;
  if (item.estimate_likely_minutes) planned = *item.estimate_likely_minutes;
  else if (item.estimate_pessimistic_minutes) planned = *item.estimate_pessimistic_minutes;
  else if (item.estimate_optimistic_minutes) planned = *item.estimate_optimistic_minutes;
  else if (item.story_points) planned = std::max<std::int64_t>(*item.story_points, 1) * 75;
  return std::max<std::int64_t>(planned, 1);
}

// This is the time from creation to completion, not time worked. It counts at least 60 seconds,
// which also covers a completion stamped before the creation; 90 seconds round to 2 minutes.
std::int64_t actual_minutes(const CompletedWork& item) {
  const double elapsed = std::max(static_cast<double>(item.completed_at) - static_cast<double>(item.created_at), 60.0);
  return std::max<std::int64_t>(round_to_i32(elapsed / 60.0), 1);
}

std::vector<ForecastErrorWeek> forecast_error_weeks(const TrendWindow& window, const std::vector<CompletedWork>& items) {
  std::vector<ForecastErrorWeek> out;
  for (const auto& week : week_grid(window)) {
    ForecastErrorWeek row;
    row.week_start = week.first;
    row.week_end = week.second;
    std::int64_t count = 0;
    double signed_sum = 0;
    double abs_sum = 0;
    for (const CompletedWork& item : items) {
      if (!in_week(item.completed_at, week)) continue;
      const std::int64_t planned = planned_minutes(item);
      const std::int64_t actual = actual_minutes(item);
      const std::int64_t error = actual - planned;
      ++count;
      row.total_planned_minutes = saturating_add(row.total_planned_minutes, planned);
      row.total_actual_minutes = saturating_add(row.total_actual_minutes, actual);
      signed_sum += static_cast<double>(error);
      // Each item's error is capped at five times its plan, so one badly underestimated item
      // cannot swamp the week: 100 minutes against 10 planned would be 90000 and counts as 50000.
      abs_sum += ratio_bps(std::fabs(static_cast<double>(error)), static_cast<double>(planned), 50000);
    }
    if (count > 0) {
      row.completed_item_count = clamp_i32(count);
      // A positive mean says work took longer than planned. Errors of +30 and -30 minutes cancel
      // to 0 here, while the absolute mean below still shows them.
      row.mean_signed_error_minutes = round_to_i32(signed_sum / static_cast<double>(count));
      row.mean_abs_error_bps = round_to_i32(abs_sum / static_cast<double>(count));
    }
    out.push_back(row);
  }
  return out;
}

// Anything other than a plain "admit" is at risk, so "admit_with_conditions" counts even when no
// codes are stored.
bool evaluation_at_risk(const DealCapacityEvaluation& e) {
  return !blank(e.blocker_codes) || !ascii_equal_ci(e.recommended_action, "admit");
}

// Looser than evaluation_at_risk: without blocker codes, an action counts as a refusal only if it
// is one of the listed words, so "admit_with_conditions" predicts admission here.
bool evaluation_predicts_admission(const DealCapacityEvaluation& e) {
  if (!blank(e.blocker_codes)) return false;
  for (const char* word : {"block", "blocked", "defer", "deferred"}) {
    if (ascii_equal_ci(e.recommended_action, word)) return false;
  }
  return true;
}

std::vector<CapacityOverrideWeek> override_weeks(const TrendWindow& window,
                                                 const std::vector<DealCapacityEvaluation>& evaluations,
                                                 const std::vector<CapacityOverrideEvent>& overrides) {
  std::vector<CapacityOverrideWeek> out;
  for (const auto& week : week_grid(window)) {
    CapacityOverrideWeek row;
    row.week_start = week.first;
    row.week_end = week.second;
    std::int64_t at_risk = 0;
    for (const auto& e : evaluations) {
      if (in_week(e.evaluated_at, week) && evaluation_at_risk(e)) ++at_risk;
    }
    std::map<std::string, std::int64_t> reasons;  // byte order breaks ties
    std::int64_t count = 0;
    for (const auto& o : overrides) {
      if (!in_week(o.created_at, week)) continue;
      ++count;
      const std::string_view trimmed = o.reason ? text::trim(*o.reason) : std::string_view();
      // Reasons differing only in ASCII case or outer whitespace share one count, and a missing or
      // blank reason falls under "unspecified".
      ++reasons[trimmed.empty() ? std::string("unspecified") : text::ascii_lower(trimmed)];
    }
    row.at_risk_decisions = clamp_i32(at_risk);
    row.override_count = clamp_i32(count);
    // Overrides are counted on their own, not matched to at-risk evaluations, so there can be more
    // of them than of those. A week with no at-risk decision has rate 0 even if it has overrides.
    row.override_rate_bps = at_risk > 0 ? ratio_bps(static_cast<double>(count), static_cast<double>(at_risk)) : 0;
    std::vector<std::pair<std::string, std::int64_t>> ranked(reasons.begin(), reasons.end());
    // The stable sort keeps the map's order among equal counts, so the five reasons kept do not
    // vary between runs.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < ranked.size() && i < 5; ++i) {
      row.top_reasons.push_back({ranked[i].first, clamp_i32(ranked[i].second)});
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<CapacityPredictionQualityWeek> prediction_quality_weeks(const TrendWindow& window,
                                                                    const std::vector<DealCapacityEvaluation>& evaluations,
                                                                    const std::vector<DealOutcome>& deals,
                                                                    const std::string& owner_id) {
  std::map<std::int32_t, std::string> outcome;
  for (const DealOutcome& d : deals) {
    // A deal without an owner is included for whichever owner is asked about. If a deal id appears
    // twice, emplace keeps the first stage.
    if (blank(d.owner) || ascii_equal_ci(text::trim(*d.owner), owner_id)) outcome.emplace(d.deal_id, d.stage);
  }
  std::vector<CapacityPredictionQualityWeek> out;
  for (const auto& week : week_grid(window)) {
    CapacityPredictionQualityWeek row;
    row.week_start = week.first;
    row.week_end = week.second;
    std::int64_t counted = 0, fp = 0, fn = 0;
    for (const auto& e : evaluations) {
      if (!in_week(e.evaluated_at, week)) continue;
      const auto found = outcome.find(e.deal_id);
      if (found == outcome.end()) continue;
      const bool won = ascii_equal_ci(found->second, "closed_won");
      const bool lost = ascii_equal_ci(found->second, "closed_lost");
      // Deals still open have no outcome to compare with and stay out of the denominator too.
      if (!won && !lost) continue;
      // Evaluations are counted, not deals, so a deal evaluated three times in a week weighs three
      // times.
      ++counted;
      const bool admitted = evaluation_predicts_admission(e);
      if (lost && admitted) ++fp;
      if (won && !admitted) ++fn;
    }
    row.evaluated_with_closed_outcome_count = clamp_i32(counted);
    row.false_positive_count = clamp_i32(fp);
    row.false_negative_count = clamp_i32(fn);
    if (counted > 0) {
      // Both rates divide by all counted evaluations, not just the lost or the won ones: 1
      // admitted but lost out of 4 gives 2500.
      row.false_positive_rate_bps = ratio_bps(static_cast<double>(fp), static_cast<double>(counted));
      row.false_negative_rate_bps = ratio_bps(static_cast<double>(fn), static_cast<double>(counted));
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace qm::capacity
