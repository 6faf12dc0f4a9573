// The arithmetic of the capacity model, free of storage: rounding and basis
// points, available capacity and utilisation, the admission verdict, the two
// burnout scores, the Pomodoro plan, the trend window and its week grid.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capacity/records.h"

namespace qm::capacity {

inline constexpr std::int64_t kDaySeconds = 86400;
inline constexpr std::int64_t kWeekSeconds = 604800;
inline constexpr std::int64_t kTwoWeeksSeconds = 1209600;
inline constexpr std::int64_t kTrendSpanSeconds = 2419200;
// Longest trend window, in weeks; a longer one is cut at this many weeks from its start.
inline constexpr std::int64_t kMaxTrendWeeks = 520;
inline constexpr std::int32_t kFullBps = 10000;

// Whole Unix seconds now; 0 before 1970.
std::int64_t now_ts();
// a + b held at the bounds of the 64-bit range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// Nearest integer, halves away from zero, held in the 32-bit range; NaN is 0.
std::int32_t round_to_i32(double v);
// a / b x 10000, rounded, clamped to [0, max]; NaN is 0.
std::int32_t ratio_bps(double a, double b, std::int32_t max = kFullBps);

// The override (the argument before the profile's), negative as 0; else the
// window's days times a seventh of the weekly hours (at least 1.0), the window at least a second.
double available_capacity(std::optional<std::int32_t> override_arg, std::optional<std::int32_t> profile_override,
                          std::int64_t window_start, std::int64_t window_end, double weekly_hours_target);
// load / available in basis points, clamped; 10000 when nothing is available.
std::int32_t utilization_bps(double load, double available);

// Focus cycles and breaks (short or long) among cycle types, by exact word.
struct CycleCounts {
  std::int64_t focus = 0;
  std::int64_t breaks = 0;
};
CycleCounts count_cycles(const std::vector<FocusCycle>& cycles, bool completed_only);

// The burnout risk score of a window: 1200 per missing break (at least one
// expected) and 800 per focus cycle over the daily maximum, at most 10000.
std::int32_t burnout_risk_score(CycleCounts counts, std::int32_t cycles_before_long_break,
                                std::int32_t max_focus_cycles_day);
// The same for one day of a trend, where a day without focus expects no break.
std::int32_t day_burnout_score(CycleCounts counts, std::int32_t cycles_before_long_break,
                               std::int32_t max_focus_cycles_day);

struct AdmissionInputs {
  double committed_points = 0;
  double required_points = 0;
  double available = 0;
  CycleCounts cycles;
  std::int64_t current_cash_minor = 0;
  std::int64_t required_upfront_cost_minor = 0;
  std::int32_t max_utilization_bps = 8500;
  std::int32_t max_risk_score = 70;
  std::int32_t burnout_risk_threshold_bps = 7000;
  std::int32_t cycles_before_long_break = 4;
  std::int32_t max_focus_cycles_day = 12;
};

struct AdmissionVerdict {
  double load = 0;
  std::int32_t utilization_bps = 0;
  std::int32_t portfolio_risk_score = 0;
  std::int32_t burnout_score = 0;
  bool execution_pass = false;
  bool cash_pass = false;
  bool risk_pass = false;
  bool sustainability_pass = false;
  std::vector<std::string> blockers;  // "story_points", "cash", "risk", "sustainability", in that order
  std::string recommended_action;     // "admit", "admit_with_conditions" or "block"
  std::optional<std::string> blocker_codes() const;
};
AdmissionVerdict decide_admission(const AdmissionInputs& in);

PomodoroPlan plan_pomodoro(std::string owner_id, std::int64_t window_start, std::int64_t window_end,
                           double weekly_hours_target, const RecoveryPolicy& policy);

struct TrendWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
// Absent start: now - 28 days; absent end: now; the end held at kMaxTrendWeeks weeks from the start.
TrendWindow resolve_trend_window(std::optional<std::int64_t> start, std::optional<std::int64_t> end, std::int64_t now);
// Half-open weeks [start, end) laid from the window's start; none when the end is not after the start.
std::vector<std::pair<std::int64_t, std::int64_t>> week_grid(const TrendWindow& window);

// The trend computations over loaded rows.
std::vector<PomodoroAdherenceWeek> adherence_weeks(const TrendWindow& window, const std::vector<FocusCycle>& cycles,
                                                   std::int32_t cycles_before_long_break);
std::vector<BurnoutMitigationWeek> burnout_mitigation_weeks(const TrendWindow& window,
                                                            const std::vector<FocusCycle>& cycles,
                                                            std::int32_t threshold_bps,
                                                            std::int32_t cycles_before_long_break,
                                                            std::int32_t max_focus_cycles_day);

// What the forecast error reads of a completed to-do item.
struct CompletedWork {
  std::int64_t created_at = 0;
  std::int64_t completed_at = 0;
  std::optional<std::int32_t> estimate_optimistic_minutes;
  std::optional<std::int32_t> estimate_likely_minutes;
  std::optional<std::int32_t> estimate_pessimistic_minutes;
  std::optional<std::int32_t> story_points;
};
std::int64_t planned_minutes(const CompletedWork& item);
std::int64_t actual_minutes(const CompletedWork& item);
std::vector<ForecastErrorWeek> forecast_error_weeks(const TrendWindow& window, const std::vector<CompletedWork>& items);

// What the evaluation trends read of a stored evaluation.
bool evaluation_at_risk(const DealCapacityEvaluation& e);
bool evaluation_predicts_admission(const DealCapacityEvaluation& e);
std::vector<CapacityOverrideWeek> override_weeks(const TrendWindow& window,
                                                 const std::vector<DealCapacityEvaluation>& evaluations,
                                                 const std::vector<CapacityOverrideEvent>& overrides);
// deal id -> stage, for the deals of the owner.
struct DealOutcome {
  std::int32_t deal_id = 0;
  std::string stage;
  std::optional<std::string> owner;
};
std::vector<CapacityPredictionQualityWeek> prediction_quality_weeks(const TrendWindow& window,
                                                                    const std::vector<DealCapacityEvaluation>& evaluations,
                                                                    const std::vector<DealOutcome>& deals,
                                                                    const std::string& owner_id);

}  // namespace qm::capacity
