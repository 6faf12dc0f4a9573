// The capacity arithmetic against the worked figures: admission verdicts,
// burnout scores, Pomodoro plans, the week grid and the five trends.
#include <gtest/gtest.h>

#include "capacity/rules.h"

namespace {

using namespace qm::capacity;

// Builds a cycle of one minute. Only its start, type and completion matter to the tests below.
FocusCycle cycle(std::int64_t start, std::string type, bool completed = true) {
  FocusCycle c;
  c.start_at = start;
  c.end_at = start + 60;
  c.cycle_type = std::move(type);
  c.completed = completed;
  return c;
}

// Lays cycles one second apart, all focus first and then breaks that alternate between short and
// long. A few dozen cycles therefore stay within the day that start falls in, which the daily
// alerts rely on.
std::vector<FocusCycle> cycles(std::int64_t start, int focus, int breaks, bool completed = true) {
  std::vector<FocusCycle> out;
  for (int i = 0; i < focus; ++i) out.push_back(cycle(start + i, "focus", completed));
  for (int i = 0; i < breaks; ++i) out.push_back(cycle(start + focus + i, i % 2 ? "long_break" : "short_break", completed));
  return out;
}

TEST(CapacityRules, RoundingIsHalfAwayFromZeroAndRatiosClamp) {
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  // Values beyond 32 bits are held at the limit, and NaN becomes 0; a plain cast would be
  // undefined for both.
  EXPECT_EQ(round_to_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
  // 2 / 3 is 6666.67 basis points and rounds up to 6667. The default cap is 10000; a third
  // argument sets another, so 110 / 10, which is 110000, is held at 50000.
  EXPECT_EQ(ratio_bps(2, 3), 6667);
  EXPECT_EQ(ratio_bps(5, 2), 10000);
  EXPECT_EQ(ratio_bps(110, 10, 50000), 50000);
  EXPECT_EQ(ratio_bps(0, 0), 0);  // NaN
}

TEST(CapacityRules, AvailableCapacityTakesTheOverrideElseTheHours) {
  // The order is argument, then profile, then weekly hours scaled to the window, as in 40 * 14 / 7
  // = 80. An override is taken as it is and not scaled: 30 stays 30 over 14 days. A negative one
  // becomes 0.
  struct Case {
    std::optional<std::int32_t> arg, profile;
    std::int64_t span;
    double weekly;
    double available;
  } cases[] = {
      {std::nullopt, std::nullopt, 7 * kDaySeconds, 40.0, 40.0},
      {std::nullopt, std::nullopt, 14 * kDaySeconds, 40.0, 80.0},
      {30, 60, 14 * kDaySeconds, 40.0, 30.0},  // the argument wins
      {std::nullopt, 60, 14 * kDaySeconds, 40.0, 60.0},
      {-5, std::nullopt, 14 * kDaySeconds, 40.0, 0.0},
      {std::nullopt, std::nullopt, 7 * kDaySeconds, 0.5, 1.0},  // weekly hours held at 1.0
      {std::nullopt, std::nullopt, 7 * kDaySeconds, 0.0, 1.0},
      {std::nullopt, std::nullopt, 0, 40.0, 40.0 / 7.0 / 86400.0},  // a window under a second counts one
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(available_capacity(c.arg, c.profile, 1000, 1000 + c.span, c.weekly), c.available);
  }
  EXPECT_EQ(utilization_bps(60, 80), 7500);
  EXPECT_EQ(utilization_bps(60, 50), 10000);
  // With nothing available the utilization is full, which also avoids a division by zero.
  EXPECT_EQ(utilization_bps(60, 0), 10000);
  EXPECT_EQ(utilization_bps(1, 1.0 / 86400.0 * 40.0 / 7.0), 10000);
  EXPECT_EQ(utilization_bps(14, 80), 1750);
}

// Leaves all limits at their defaults. Utilization is committed plus required over available, so
// defaults(8, 13) gives 21 / 40, or 5250 basis points.
AdmissionInputs defaults(double committed, double required, double available = 40.0) {
  AdmissionInputs in;
  in.committed_points = committed;
  in.required_points = required;
  in.available = available;
  return in;
}

TEST(CapacityRules, AdmissionReproducesTheWorkedVerdicts) {
  struct Case {
    const char* name;
    AdmissionInputs in;
    std::int32_t utilization, risk, burnout;
    std::optional<std::string> codes;
    const char* action;
  };
  AdmissionInputs only_points = defaults(8, 28);  // 9000 bps, with risk and burnout limits out of the way
  // Utilization of 9000 gives a risk of 90 and a burnout score held at 10000. Both limits are
  // raised until they are just met, leaving story points as the one blocker.
  only_points.max_risk_score = 100;
  only_points.burnout_risk_threshold_bps = 10000;
  // Copied after the limits were raised, so the cash shortfall is the only difference. It turns
  // "admit_with_conditions" into "block".
  AdmissionInputs points_and_cash = only_points;
  points_and_cash.required_upfront_cost_minor = 1;
  AdmissionInputs at_limits = defaults(0, 34);  // 8500 bps exactly
  // Each limit equals the value it is compared with: risk 85, burnout 8500 + 1000 = 9500, and cash
  // 500 against a cost of 500. Meeting a limit exactly must still pass.
  at_limits.max_risk_score = 85;
  at_limits.burnout_risk_threshold_bps = 9500;
  at_limits.current_cash_minor = at_limits.required_upfront_cost_minor = 500;
  // 13 focus cycles block on sustainability even with ten breaks and a burnout score of only 5250,
  // while the 12 in the next case pass.
  AdmissionInputs too_many_focus = defaults(8, 13);
  too_many_focus.cycles = {13, 10};
  AdmissionInputs twelve_focus = defaults(8, 13);
  twelve_focus.cycles = {12, 3};
  // One break for eight focus cycles is one too few. That adds 1000 to the burnout score, 5250 to
  // 6250, but does not block.
  AdmissionInputs one_break_missing = defaults(8, 13);
  one_break_missing.cycles = {8, 1};
  const Case cases[] = {
      {"13-point deal", defaults(8, 13), 5250, 52, 6250, std::nullopt, "admit"},
      {"30-point deal", defaults(8, 30), 9500, 95, 10000, "story_points,risk,sustainability", "block"},
      {"nothing available", defaults(8, 13, 0.0), 10000, 100, 10000, "story_points,risk,sustainability", "block"},
      {"only story points", only_points, 9000, 90, 10000, "story_points", "admit_with_conditions"},
      {"story points and cash", points_and_cash, 9000, 90, 10000, "story_points,cash", "block"},
      {"every limit met exactly", at_limits, 8500, 85, 9500, std::nullopt, "admit"},
      {"13 focus cycles", too_many_focus, 5250, 52, 5250, "sustainability", "block"},
      {"12 focus and 3 breaks", twelve_focus, 5250, 52, 5250, std::nullopt, "admit"},
      {"8 focus and 1 break", one_break_missing, 5250, 52, 6250, std::nullopt, "admit"},
  };
  for (const Case& c : cases) {
    const AdmissionVerdict v = decide_admission(c.in);
    // Risk is utilization divided by 100 with the fraction dropped: 5250 gives 52, where rounding
    // would give 53.
    EXPECT_EQ(v.utilization_bps, c.utilization) << c.name;
    EXPECT_EQ(v.portfolio_risk_score, c.risk) << c.name;
    EXPECT_EQ(v.burnout_score, c.burnout) << c.name;
    EXPECT_EQ(v.blocker_codes(), c.codes) << c.name;
    EXPECT_EQ(v.recommended_action, c.action) << c.name;
  }
  const AdmissionVerdict admitted = decide_admission(defaults(8, 13));
  EXPECT_TRUE(admitted.execution_pass && admitted.cash_pass && admitted.risk_pass && admitted.sustainability_pass);
  const AdmissionVerdict blocked = decide_admission(defaults(8, 30));
  EXPECT_FALSE(blocked.execution_pass);
  EXPECT_TRUE(blocked.cash_pass);
  EXPECT_FALSE(blocked.risk_pass);
  EXPECT_FALSE(blocked.sustainability_pass);
}

// The figures fit 1200 for each missing break and 800 for each focus cycle above 12, held at
// 10000. For 14 focus cycles and no break, three breaks are missing: 3 * 1200 + 2 * 800 = 5200. At
// least one break is expected even with no focus cycles, hence 1200 for the empty window.
TEST(CapacityRules, BurnoutRiskScoresTheWindowsCycles) {
  struct Case {
    std::int64_t focus, breaks;
    std::int32_t cycles_before_long_break, score;
  } cases[] = {{0, 0, 4, 1200}, {8, 2, 4, 0},     {9, 1, 4, 1200},  {10, 1, 4, 1200},
               {14, 0, 4, 5200}, {14, 3, 4, 1600}, {20, 0, 4, 10000}, {10, 5, 1, 6000}};
  for (const auto& c : cases) {
    EXPECT_EQ(burnout_risk_score({c.focus, c.breaks}, c.cycles_before_long_break, 12), c.score)
        << c.focus << " focus, " << c.breaks << " breaks";
  }
  // Incomplete cycles count; other words do not.
  auto window = cycles(0, 8, 1, false);
  // This cycle is completed but its type has a capital letter, so it must not count: the total
  // stays 8 here and 0 when only completed cycles are counted.
  window.push_back(cycle(100, "Focus"));
  const CycleCounts counted = count_cycles(window, false);
  EXPECT_EQ(counted.focus, 8);
  EXPECT_EQ(counted.breaks, 1);
  EXPECT_EQ(count_cycles(window, true).focus, 0);
}

// Working minutes are divided by the focus length. A week gives 2400 / 25 = 96 focus cycles; every
// fourth is followed by a long break, so 24 long and 72 short, and 96 * 25 + 72 * 5 + 24 * 20 =
// 3240 minutes. Breaks come on top of the working hours and do not use them up.
TEST(CapacityRules, PomodoroPlanFitsCyclesIntoTheWorkingHours) {
  struct Case {
    const char* name;
    std::int64_t span;
    double weekly;
    RecoveryPolicy policy;
    std::int32_t focus, short_breaks, long_breaks;
    std::int64_t total;
  };
  RecoveryPolicy standard;
  RecoveryPolicy no_long = standard;
  // Zero means no long breaks at all, so every focus cycle is followed by a short one; it must not
  // be used as a divisor.
  no_long.cycles_before_long_break = 0;
  RecoveryPolicy long_focus = standard;
  long_focus.focus_minutes = 50;
  RecoveryPolicy zero_focus = standard;
  // The division treats a focus length of 0 as 1, so the minimum of 30 minutes gives 30 cycles.
  // The focus time itself still counts as 0, leaving only the breaks in the total.
  zero_focus.focus_minutes = 0;
  // Empty and reversed windows and zero weekly hours all fall back to 30 minutes, one 25-minute
  // cycle and a short break. Zero weekly hours are therefore not raised to one hour here, as
  // available_capacity does.
  const Case cases[] = {
      {"week", 7 * kDaySeconds, 40.0, standard, 96, 72, 24, 3240},
      {"day", kDaySeconds, 40.0, standard, 13, 10, 3, 435},
      {"day at 37.5 hours", kDaySeconds, 37.5, standard, 12, 9, 3, 405},
      {"empty window", 0, 40.0, standard, 1, 1, 0, 30},
      {"reversed window", -500, 40.0, standard, 1, 1, 0, 30},
      {"no weekly hours", 7 * kDaySeconds, 0.0, standard, 1, 1, 0, 30},
      {"no long breaks", kDaySeconds, 40.0, no_long, 13, 13, 0, 390},
      {"50-minute focus on 30 minutes", 0, 40.0, long_focus, 0, 0, 0, 0},
      {"0-minute focus", 0, 40.0, zero_focus, 30, 23, 7, 23 * 5 + 7 * 20},
  };
  for (const Case& c : cases) {
    const PomodoroPlan p = plan_pomodoro("human:default", 1000, 1000 + c.span, c.weekly, c.policy);
    EXPECT_EQ(p.focus_cycles, c.focus) << c.name;
    EXPECT_EQ(p.short_break_cycles, c.short_breaks) << c.name;
    EXPECT_EQ(p.long_break_cycles, c.long_breaks) << c.name;
    EXPECT_EQ(p.total_planned_minutes, c.total) << c.name;
    // The plan reports the policy's own focus length, even the 0 that was raised for the division.
    EXPECT_EQ(p.focus_minutes, c.policy.focus_minutes) << c.name;
  }
  // A vast window saturates the cycle counts instead of wrapping.
  RecoveryPolicy one_minute = standard;
  one_minute.focus_minutes = 1;
  // The difference between these two bounds does not fit 64 bits, so a plain subtraction would
  // overflow.
  const PomodoroPlan huge = plan_pomodoro("o", std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(), 1e6, one_minute);
  EXPECT_EQ(huge.focus_cycles, std::numeric_limits<std::int32_t>::max());
  EXPECT_GT(huge.total_planned_minutes, 0);
}

TEST(CapacityRules, TrendWindowsAndWeeks) {
  const std::int64_t now = 10'000'000;
  EXPECT_EQ(resolve_trend_window(std::nullopt, std::nullopt, now).start, now - kTrendSpanSeconds);
  EXPECT_EQ(week_grid(resolve_trend_window(std::nullopt, std::nullopt, now)).size(), 4u);
  // Only an old end: the start still counts back from now, after the end.
  EXPECT_TRUE(week_grid(resolve_trend_window(std::nullopt, now - 60 * kDaySeconds, now)).empty());
  // 29 days are four full weeks and one day; the remainder becomes a fifth, shorter week.
  const auto five = week_grid({0, 29 * kDaySeconds});
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.back().second - five.back().first, kDaySeconds);
  EXPECT_EQ(week_grid({0, kWeekSeconds}).size(), 1u);
  // A single second past a full week already opens another one.
  EXPECT_EQ(week_grid({0, kWeekSeconds + 1}).size(), 2u);
  const auto second = week_grid({5, 6});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].second, 6);
  EXPECT_TRUE(week_grid({6, 6}).empty());
  // Windows are cut at 520 weeks; bounds near the ends of time do not overflow.
  const TrendWindow huge = resolve_trend_window(0, std::numeric_limits<std::int64_t>::max(), now);
  EXPECT_EQ(huge.end, kMaxTrendWeeks * kWeekSeconds);
  EXPECT_EQ(week_grid(huge).size(), static_cast<std::size_t>(kMaxTrendWeeks));
  // Start plus one week would overflow here, so the week must end at the window's end instead.
  const auto edge = week_grid({std::numeric_limits<std::int64_t>::max() - 10, std::numeric_limits<std::int64_t>::max()});
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0].second, std::numeric_limits<std::int64_t>::max());
}

TEST(CapacityRules, ForecastErrorOfAWeek) {
  // Planned 30 minutes and took 3600 seconds, or 60 minutes: an error of +30, which is 10000 basis
  // points of the plan.
  const CompletedWork a{0, 3600, std::nullopt, 30, std::nullopt, std::nullopt};
  // Without a planned length, three story points count 75 minutes each, 225 in all. The 90 seconds
  // taken round up to 2 minutes, so the error is -223.
  const CompletedWork b{100, 190, std::nullopt, std::nullopt, std::nullopt, 3};
  const auto weeks = forecast_error_weeks({0, 2 * kWeekSeconds}, {a, b});
  ASSERT_EQ(weeks.size(), 2u);
  EXPECT_EQ(weeks[0].completed_item_count, 2);
  EXPECT_EQ(weeks[0].total_planned_minutes, 255);
  EXPECT_EQ(weeks[0].total_actual_minutes, 62);
  // (30 - 223) / 2 is -96.5, rounded away from zero to -97.
  EXPECT_EQ(weeks[0].mean_signed_error_minutes, -97);
  // 223 / 225 is 9911 basis points; averaged with 10000 it gives 9955.5, rounded to 9956.
  EXPECT_EQ(weeks[0].mean_abs_error_bps, 9956);
  // A week without completed items still has its row, filled with zeros, so the grid has no gaps.
  EXPECT_EQ(weeks[1], (ForecastErrorWeek{kWeekSeconds, 2 * kWeekSeconds, 0, 0, 0, 0, 0}));

  // Both figures are at least one minute: a plan of 0, 30 seconds of work and an item completed
  // before it started all give 1. Neither zero story points nor a lack of any estimate goes below
  // 75 planned minutes.
  struct Case {
    CompletedWork item;
    std::int64_t planned, actual;
  } cases[] = {
      {{0, 10, 20, std::nullopt, 60, std::nullopt}, 60, 1},
      {{0, 150, std::nullopt, std::nullopt, std::nullopt, 0}, 75, 3},
      {{0, 30, std::nullopt, 0, std::nullopt, std::nullopt}, 1, 1},
      {{0, 90, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 75, 2},
      {{500, 100, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 75, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planned_minutes(c.item), c.planned);
    EXPECT_EQ(actual_minutes(c.item), c.actual);
  }
  // Ten minutes planned, two hours taken: the share is held at 50000.
  const CompletedWork slow{0, 7200, std::nullopt, 10, std::nullopt, std::nullopt};
  EXPECT_EQ(forecast_error_weeks({0, kWeekSeconds}, {slow})[0].mean_abs_error_bps, 50000);
  // Completed exactly at a week's end: the next week; at the window's end: no week.
  const CompletedWork at_boundary{0, kWeekSeconds, 1, std::nullopt, std::nullopt, std::nullopt};
  const auto split = forecast_error_weeks({0, 2 * kWeekSeconds}, {at_boundary});
  EXPECT_EQ(split[0].completed_item_count, 0);
  EXPECT_EQ(split[1].completed_item_count, 1);
  EXPECT_EQ(forecast_error_weeks({0, kWeekSeconds}, {at_boundary})[0].completed_item_count, 0);
}

// Expected breaks are one for each four focus cycles, at least one as soon as there is any focus,
// and none without focus. With 8 focus cycles and 1 break, 2 are expected and 1 is owed, so
// adherence is 5000. Extra breaks do not lift it above 10000.
TEST(CapacityRules, PomodoroAdherenceCountsCompletedCycles) {
  struct Case {
    int focus, breaks;
    std::int32_t expected, debt, adherence;
  } cases[] = {{8, 1, 2, 1, 5000}, {3, 0, 1, 1, 0}, {2, 3, 1, 0, 10000}, {0, 2, 0, 0, 10000}, {5, 0, 1, 1, 0}};
  for (const auto& c : cases) {
    const auto weeks = adherence_weeks({0, kWeekSeconds}, cycles(0, c.focus, c.breaks), 4);
    ASSERT_EQ(weeks.size(), 1u);
    EXPECT_EQ(weeks[0].focus_cycles_completed, c.focus);
    EXPECT_EQ(weeks[0].break_cycles_completed, c.breaks);
    EXPECT_EQ(weeks[0].expected_break_cycles, c.expected);
    EXPECT_EQ(weeks[0].break_debt_cycles, c.debt);
    EXPECT_EQ(weeks[0].adherence_bps, c.adherence);
  }
  // The eight focus cycles are incomplete, so no break is expected and adherence is full, not
  // zero.
  const auto incomplete = adherence_weeks({0, kWeekSeconds}, cycles(0, 8, 0, false), 4);
  EXPECT_EQ(incomplete[0].focus_cycles_completed, 0);
  EXPECT_EQ(incomplete[0].adherence_bps, 10000);
}

TEST(CapacityRules, BurnoutMitigationFindsAlertDaysAndTheirBreaks) {
  // Day 0: 16 focus cycles (8000, an alert); a break 1800 s after the day ends.
  auto week = cycles(0, 16, 0);
  // This break starts on the next day, so it does not lower the score of day 0; it only ends the
  // wait, which is measured from the end of the alert day.
  week.push_back(cycle(kDaySeconds + 1800, "short_break"));
  auto rows = burnout_mitigation_weeks({0, kWeekSeconds}, week, 7000, 4, 12);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].alert_count, 1);
  EXPECT_EQ(rows[0].mitigated_alert_count, 1);
  EXPECT_EQ(rows[0].avg_time_to_mitigation_seconds, 1800);

  // 14 or 13 focus cycles stay under the threshold.
  EXPECT_EQ(burnout_mitigation_weeks({0, kWeekSeconds}, cycles(0, 14, 0), 7000, 4, 12)[0].alert_count, 0);
  EXPECT_EQ(burnout_mitigation_weeks({0, kWeekSeconds}, cycles(0, 13, 0), 7000, 4, 12)[0].alert_count, 0);

  // Two alerts mitigated after 1000 and 1001 seconds average 1000; a break
  // at the exact end of an alert day mitigates it in 0 seconds.
  auto two = cycles(0, 18, 0);
  auto day2 = cycles(2 * kDaySeconds, 18, 0);
  two.insert(two.end(), day2.begin(), day2.end());
  two.push_back(cycle(kDaySeconds + 1000, "short_break"));
  two.push_back(cycle(3 * kDaySeconds + 1001, "long_break"));
  rows = burnout_mitigation_weeks({0, kWeekSeconds}, two, 7000, 4, 12);
  EXPECT_EQ(rows[0].alert_count, 2);
  // The mean of 1000.5 is cut to 1000, unlike the forecast error, which rounds halves away from
  // zero.
  EXPECT_EQ(rows[0].avg_time_to_mitigation_seconds, 1000);
  auto exact = cycles(0, 16, 0);
  exact.push_back(cycle(kDaySeconds, "short_break"));
  EXPECT_EQ(burnout_mitigation_weeks({0, kWeekSeconds}, exact, 7000, 4, 12)[0].avg_time_to_mitigation_seconds, 0);

  // An alert on the week's last day is never mitigated, not even by a break
  // one second into the next week; an incomplete break mitigates nothing.
  auto last = cycles(6 * kDaySeconds, 16, 0);
  last.push_back(cycle(kWeekSeconds + 1, "short_break"));
  rows = burnout_mitigation_weeks({0, 2 * kWeekSeconds}, last, 7000, 4, 12);
  EXPECT_EQ(rows[0].alert_count, 1);
  EXPECT_EQ(rows[0].mitigated_alert_count, 0);
  // With nothing mitigated the average is absent and not 0, since 0 is a real result for a break
  // at the exact end of the day.
  EXPECT_EQ(rows[0].avg_time_to_mitigation_seconds, std::nullopt);
  auto undone = cycles(0, 16, 0);
  undone.push_back(cycle(kDaySeconds + 5, "short_break", false));
  EXPECT_EQ(burnout_mitigation_weeks({0, kWeekSeconds}, undone, 7000, 4, 12)[0].mitigated_alert_count, 0);

  // A final week of a day and a half has two days, the second half a day long.
  auto short_week = cycles(kDaySeconds, 16, 0);
  rows = burnout_mitigation_weeks({0, kDaySeconds + kDaySeconds / 2}, short_week, 7000, 4, 12);
  EXPECT_EQ(rows[0].alert_count, 1);
}

// The time decides which week an evaluation falls in, and the deal id links it to an outcome.
DealCapacityEvaluation evaluation(std::int32_t deal, std::int64_t at, std::string action,
                                  std::optional<std::string> codes = std::nullopt) {
  DealCapacityEvaluation e;
  e.deal_id = deal;
  e.evaluated_at = at;
  e.recommended_action = std::move(action);
  e.blocker_codes = std::move(codes);
  return e;
}

CapacityOverrideEvent override_at(std::int64_t at, std::optional<std::string> reason) {
  CapacityOverrideEvent o;
  o.created_at = at;
  o.reason = std::move(reason);
  return o;
}

// An evaluation is at risk if its action is anything but "admit" or if it carries blocker codes.
// It predicts admission for "admit" and "admit_with_conditions", but only without codes. Case is
// ignored in the action, and codes made of blanks count as none.
TEST(CapacityRules, ClassifiesEvaluations) {
  struct Case {
    DealCapacityEvaluation e;
    bool at_risk, admits;
  } cases[] = {
      {evaluation(1, 0, "admit"), false, true},
      {evaluation(1, 0, "ADMIT"), false, true},
      {evaluation(1, 0, "admit", "story_points"), true, false},
      {evaluation(1, 0, "admit", "   "), false, true},
      {evaluation(1, 0, "admit_with_conditions"), true, true},
      {evaluation(1, 0, "admit_with_conditions", "story_points"), true, false},
      {evaluation(1, 0, "Deferred"), true, false},
      {evaluation(1, 0, "block"), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluation_at_risk(c.e), c.at_risk) << c.e.recommended_action;
    EXPECT_EQ(evaluation_predicts_admission(c.e), c.admits) << c.e.recommended_action;
  }
}

TEST(CapacityRules, OverrideTrendRanksReasons) {
  const std::vector<DealCapacityEvaluation> evals{evaluation(1, 10, "block"), evaluation(2, 11, "admit_with_conditions"),
                                                  evaluation(3, 12, "admit", "cash"), evaluation(4, 13, "block"),
                                                  evaluation(5, 14, "admit")};
  const std::vector<CapacityOverrideEvent> overrides{override_at(20, "Travel"), override_at(21, " travel "),
                                                     override_at(22, std::nullopt)};
  auto rows = override_weeks({0, kWeekSeconds}, evals, overrides);
  ASSERT_EQ(rows.size(), 1u);
  // The two blocks, the conditional one and the "admit" with a code count; the clean "admit" does
  // not. Three overrides against four such decisions give 7500.
  EXPECT_EQ(rows[0].at_risk_decisions, 4);
  EXPECT_EQ(rows[0].override_count, 3);
  EXPECT_EQ(rows[0].override_rate_bps, 7500);
  // Reasons are trimmed and lower-cased before counting, which joins "Travel" and " travel ". A
  // missing reason is counted as "unspecified".
  EXPECT_EQ(rows[0].top_reasons,
            (std::vector<CapacityOverrideReasonCount>{{"travel", 2}, {"unspecified", 1}}));

  std::vector<CapacityOverrideEvent> seven;
  for (const char* r : {"zeta", "travel", "audit", "beta", "  ", "gamma", "delta", "epsilon"}) seven.push_back(override_at(5, r));
  seven.push_back(override_at(6, "Travel"));
  rows = override_weeks({0, kWeekSeconds}, {evaluation(1, 1, "block"), evaluation(1, 2, "block")}, seven);
  EXPECT_EQ(rows[0].override_rate_bps, 10000);  // nine against two, not 45000
  // Only five reasons are kept, by count and then by name. "gamma", "zeta" and the blank reason
  // also have one each but come later in the alphabet.
  EXPECT_EQ(rows[0].top_reasons, (std::vector<CapacityOverrideReasonCount>{
                                     {"travel", 2}, {"audit", 1}, {"beta", 1}, {"delta", 1}, {"epsilon", 1}}));
  // With no decision at risk the rate is 0 and nothing is divided, yet the override is still
  // counted.
  rows = override_weeks({0, kWeekSeconds}, {}, {override_at(5, "x")});
  EXPECT_EQ(rows[0].override_rate_bps, 0);
  EXPECT_EQ(rows[0].override_count, 1);
  // Recorded exactly at the window's end: loaded, but in no week.
  EXPECT_EQ(override_weeks({0, kWeekSeconds}, {}, {override_at(kWeekSeconds, "x")})[0].override_count, 0);
}

TEST(CapacityRules, PredictionQualityAgainstClosedDeals) {
  // Owners are compared trimmed and without case, so " Ann " matches "ann", and a deal without an
  // owner counts for everyone. The stage ignores case but is not trimmed, so " closed_won" does
  // not count as closed.
  const std::vector<DealOutcome> deals{{7, "closed_lost", std::nullopt},   {9, "CLOSED_WON", " Ann "},
                                       {12, "qualified", "ann"},           {13, "closed_won", "bob"},
                                       {14, " closed_won", std::nullopt}};
  const std::vector<DealCapacityEvaluation> evals{evaluation(7, 1, "admit"), evaluation(7, 2, "admit"),
                                                  evaluation(9, 3, "block"), evaluation(12, 4, "admit"),
                                                  evaluation(13, 5, "block"), evaluation(14, 6, "block"),
                                                  evaluation(99, 7, "admit")};
  auto rows = prediction_quality_weeks({0, kWeekSeconds}, evals, deals, "ann");
  ASSERT_EQ(rows.size(), 1u);
  // Three evaluations count: two for deal 7, admitted but lost, and one for deal 9, blocked but
  // won. That makes shares of 2 / 3 = 6667 and 1 / 3 = 3333. Deal 12 is still open, 13 belongs to
  // "bob", 14 is not read as closed and 99 has no deal.
  EXPECT_EQ(rows[0], (CapacityPredictionQualityWeek{0, kWeekSeconds, 3, 2, 1, 6667, 3333}));
  // The owner argument is not trimmed: a padded one matches only unowned deals.
  rows = prediction_quality_weeks({0, kWeekSeconds}, evals, deals, " ann");
  // Only the two evaluations of deal 7, which has no owner, are left.
  EXPECT_EQ(rows[0].evaluated_with_closed_outcome_count, 2);
  rows = prediction_quality_weeks({0, kWeekSeconds}, {evaluation(12, 1, "admit")}, deals, "ann");
  EXPECT_EQ(rows[0], (CapacityPredictionQualityWeek{0, kWeekSeconds, 0, 0, 0, 0, 0}));
}

}  // namespace
