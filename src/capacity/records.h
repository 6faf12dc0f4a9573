// The capacity model's records: the three settings rows, the snapshot and the
// admission evaluation, the focus-cycle and override logs, and the report
// records. Each writes its JSON form with the keys in declaration order,
// every key present and null for an absent value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_fields.h"

namespace qm::capacity {

using nlohmann::ordered_json;

// One user's admission thresholds. Never answered on its own.
struct CapacityPolicyRow {
  std::int32_t id = 0;
  std::string user_id;
  // Basis points, where 10000 is the whole, so 85%. judge_intake has fixed marks of its own (9000
  // for utilization, 6500 for burnout) that do not follow the values in this row.
  std::int32_t max_utilization_bps = 8500;
  std::int32_t min_runway_days = 30;
  // A plain score, unlike the neighbouring limits in basis points.
  std::int32_t max_risk_score = 70;
  std::int32_t max_counterparty_concentration_bps = 3500;
  std::int32_t max_focus_cycles_day = 12;
  std::int32_t burnout_risk_threshold_bps = 7000;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// A default-built row has an empty timezone and 0 weekly hours; UTC and 40 hours are defaults of
// WorkingProfileInput only.
struct WorkingProfile {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
  std::string timezone;
  double weekly_hours_target = 0;
  std::optional<std::string> workday_template;
  std::optional<std::string> focus_time_policy;
  // Optional, so that an override of 0 points differs from having no override.
  std::optional<std::int32_t> committed_story_points_override;
  bool low_confidence = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  ordered_json to_json() const;
  // Compares every member, the id and both times included, so equal settings alone do not make two
  // rows equal.
  bool operator==(const WorkingProfile&) const = default;
};
// Hands each key and value to f, and the order of the calls is the key order of the JSON form. A
// member added to the struct but not listed here is left out of the JSON without a compile error.
// f is called repeatedly, so it is used as it stands and not forwarded.
template <class F>
void each_field(const WorkingProfile& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("owner_id", r.owner_id);
  f("timezone", r.timezone);
  f("weekly_hours_target", r.weekly_hours_target);
  // The optional itself is passed, not its content, so that the key is still written, with null,
  // when there is no value.
  f("workday_template", r.workday_template);
  f("focus_time_policy", r.focus_time_policy);
  f("committed_story_points_override", r.committed_story_points_override);
  f("low_confidence", r.low_confidence);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

// What an upsert of a working profile writes; every field is written.
struct WorkingProfileInput {
  std::string timezone = "UTC";
  double weekly_hours_target = 40.0;
  // An optional left empty here overwrites what was stored, so a caller changing one setting has
  // to carry the others over.
  std::optional<std::string> workday_template;
  std::optional<std::string> focus_time_policy;
  std::optional<std::int32_t> committed_story_points_override;
  bool low_confidence = false;
};

struct RecoveryPolicy {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
  // These five defaults repeat those of RecoveryPolicyInput; a change to one set has to be made in
  // the other to keep them equal.
  std::int32_t focus_minutes = 25;
  std::int32_t short_break_minutes = 5;
  std::int32_t cycles_before_long_break = 4;
  std::int32_t long_break_minutes = 20;
  std::int32_t max_focus_cycles_day = 12;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  ordered_json to_json() const;
  bool operator==(const RecoveryPolicy&) const = default;
};
template <class F>
void each_field(const RecoveryPolicy& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("owner_id", r.owner_id);
  f("focus_minutes", r.focus_minutes);
  f("short_break_minutes", r.short_break_minutes);
  f("cycles_before_long_break", r.cycles_before_long_break);
  f("long_break_minutes", r.long_break_minutes);
  f("max_focus_cycles_day", r.max_focus_cycles_day);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

// Holds the settings alone, without user or owner, so these must be supplied separately on saving.
// At the defaults, 12 cycles of 25 minutes come to 300 focus minutes a day.
struct RecoveryPolicyInput {
  std::int32_t focus_minutes = 25;
  std::int32_t short_break_minutes = 5;
  std::int32_t cycles_before_long_break = 4;
  std::int32_t long_break_minutes = 20;
  std::int32_t max_focus_cycles_day = 12;
};

// Nothing in the struct ties utilization_bps to the two hour figures; the code that fills the
// record has to keep them consistent.
struct CapacitySnapshot {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  double available_hours = 0;
  double committed_hours = 0;
  std::int32_t utilization_bps = 0;
  // Empty means that no score is known. judge_intake passes that on as null but counts it as 0
  // when testing for strain.
  std::optional<std::int32_t> burnout_risk_score_bps;
  std::int64_t created_at = 0;
  ordered_json to_json() const;
  bool operator==(const CapacitySnapshot&) const = default;
};
template <class F>
void each_field(const CapacitySnapshot& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("owner_id", r.owner_id);
  f("window_start", r.window_start);
  f("window_end", r.window_end);
  f("available_hours", r.available_hours);
  f("committed_hours", r.committed_hours);
  // judge_intake looks up this key and the next by name and accepts only integers. Under another
  // name, or as a float, the figure would be taken as missing and no longer signal strain.
  f("utilization_bps", r.utilization_bps);
  f("burnout_risk_score_bps", r.burnout_risk_score_bps);
  f("created_at", r.created_at);
}

// The four pass flags and the blocker codes are independent members that the struct does not check
// against each other. judge_intake goes by the codes and the recommended action, not by the flags.
struct DealCapacityEvaluation {
  std::int32_t id = 0;
  std::string user_id;
  std::int32_t deal_id = 0;
  bool execution_pass = false;
  bool cash_pass = false;
  bool risk_pass = false;
  bool sustainability_pass = false;
  // One comma-separated string, for example "cash,sustainability". Read it through
  // parse_capacity_blocker_codes, which also handles the absent case.
  std::optional<std::string> blocker_codes;
  // judge_intake treats "admit_with_conditions" as strain, whatever its letter case or surrounding
  // blanks.
  std::string recommended_action;
  std::optional<std::int64_t> earliest_feasible_start_at;
  std::int64_t evaluated_at = 0;
  ordered_json to_json() const;
  bool operator==(const DealCapacityEvaluation&) const = default;
};
template <class F>
void each_field(const DealCapacityEvaluation& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("deal_id", r.deal_id);
  f("execution_pass", r.execution_pass);
  f("cash_pass", r.cash_pass);
  f("risk_pass", r.risk_pass);
  f("sustainability_pass", r.sustainability_pass);
  // Written as the stored string, not as an array; the notices built by judge_intake carry the
  // split list under the same key.
  f("blocker_codes", r.blocker_codes);
  f("recommended_action", r.recommended_action);
  f("earliest_feasible_start_at", r.earliest_feasible_start_at);
  f("evaluated_at", r.evaluated_at);
}

// The codes of an evaluation's comma-separated `blocker_codes`, trimmed,
// blank ones left out, in their order.
std::vector<std::string> parse_capacity_blocker_codes(const std::optional<std::string>& codes);

// Joins an evaluation with the snapshot and further figures. It has no id of its own; the two
// nested records bring theirs.
struct CapacityEvaluationResult {
  DealCapacityEvaluation evaluation;
  CapacitySnapshot snapshot;
  double required_story_points_new_job = 0;
  // Whole minor units in 64 bits, the same form as the figure from current_cash_minor, so the two
  // can be compared without rounding.
  std::int64_t required_upfront_cost_minor = 0;
  std::int32_t portfolio_risk_score = 0;
  ordered_json to_json() const;
};
template <class F>
void each_field(const CapacityEvaluationResult& r, F&& f) {
  f("evaluation", r.evaluation);
  // Becomes a nested object. judge_intake reads utilization and burnout from under exactly this
  // key and treats both as unknown when it is missing.
  f("snapshot", r.snapshot);
  f("required_story_points_new_job", r.required_story_points_new_job);
  f("required_upfront_cost_minor", r.required_upfront_cost_minor);
  f("portfolio_risk_score", r.portfolio_risk_score);
}

// end_at is not optional, so having an end time does not show that a cycle was finished; completed
// carries that.
struct FocusCycle {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
  std::int64_t start_at = 0;
  std::int64_t end_at = 0;
  // Plain text here: the struct neither lists nor checks the permitted values.
  std::string cycle_type;
  std::optional<std::string> source;
  bool completed = false;
  std::int64_t created_at = 0;
  ordered_json to_json() const;
  bool operator==(const FocusCycle&) const = default;
};
template <class F>
void each_field(const FocusCycle& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("owner_id", r.owner_id);
  f("start_at", r.start_at);
  f("end_at", r.end_at);
  f("cycle_type", r.cycle_type);
  f("source", r.source);
  f("completed", r.completed);
  f("created_at", r.created_at);
}

// The expiry is separate from the window and may be absent. The struct does not enforce an order
// among window_start, window_end and expires_at.
struct CapacityOverrideEvent {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  double hours_override = 0;
  std::optional<std::string> reason;
  std::optional<std::int64_t> expires_at;
  std::int64_t created_at = 0;
  ordered_json to_json() const;
  bool operator==(const CapacityOverrideEvent&) const = default;
};
template <class F>
void each_field(const CapacityOverrideEvent& r, F&& f) {
  f("id", r.id);
  f("user_id", r.user_id);
  f("owner_id", r.owner_id);
  f("window_start", r.window_start);
  f("window_end", r.window_end);
  f("hours_override", r.hours_override);
  f("reason", r.reason);
  f("expires_at", r.expires_at);
  f("created_at", r.created_at);
}

// Carries no id, user or creation time, unlike the records above, so it cannot be traced back to a
// row by itself.
struct PomodoroPlan {
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int32_t focus_cycles = 0;
  std::int32_t short_break_cycles = 0;
  std::int32_t long_break_cycles = 0;
  std::int32_t focus_minutes = 0;
  std::int32_t short_break_minutes = 0;
  std::int32_t long_break_minutes = 0;
  // 64 bits leave room for a 32-bit cycle count times a 32-bit length, summed over the three kinds
  // of cycle.
  std::int64_t total_planned_minutes = 0;
  ordered_json to_json() const;
  bool operator==(const PomodoroPlan&) const = default;
};
template <class F>
void each_field(const PomodoroPlan& r, F&& f) {
  f("owner_id", r.owner_id);
  f("window_start", r.window_start);
  f("window_end", r.window_end);
  f("focus_cycles", r.focus_cycles);
  f("short_break_cycles", r.short_break_cycles);
  f("long_break_cycles", r.long_break_cycles);
  f("focus_minutes", r.focus_minutes);
  f("short_break_minutes", r.short_break_minutes);
  f("long_break_minutes", r.long_break_minutes);
  f("total_planned_minutes", r.total_planned_minutes);
}

// Keeps the actual commitment, the override and the resulting commitment side by side, so a reader
// can see whether an override was present and what it stood against.
struct StoryPointProgress {
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int32_t committed_story_points_actual = 0;
  // Empty means no override, which is not the same as an override of 0.
  std::optional<std::int32_t> committed_story_points_override;
  std::int32_t committed_story_points = 0;
  std::int32_t achieved_story_points = 0;
  ordered_json to_json() const;
};
template <class F>
void each_field(const StoryPointProgress& r, F&& f) {
  f("owner_id", r.owner_id);
  f("window_start", r.window_start);
  f("window_end", r.window_end);
  f("committed_story_points_actual", r.committed_story_points_actual);
  f("committed_story_points_override", r.committed_story_points_override);
  f("committed_story_points", r.committed_story_points);
  f("achieved_story_points", r.achieved_story_points);
}

// Weekly trends. Every trend carries the owner asked for and the resolved window.
struct ForecastErrorWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t completed_item_count = 0;
  std::int64_t total_planned_minutes = 0;
  std::int64_t total_actual_minutes = 0;
  // Signed errors cancel out where absolute ones do not: errors of +30 and -30 minutes average to
  // 0 here yet still count in the absolute mean. Note the units, minutes here and basis points
  // there.
  std::int32_t mean_signed_error_minutes = 0;
  std::int32_t mean_abs_error_bps = 0;
  ordered_json to_json() const;
  // Static, so it is no part of the record's data and each_field does not list it; WeeklyTrend
  // takes its record_name from it.
  static constexpr std::string_view trend_name = "ForecastErrorTrend";
  bool operator==(const ForecastErrorWeek&) const = default;
};
template <class F>
void each_field(const ForecastErrorWeek& r, F&& f) {
  f("week_start", r.week_start);
  f("week_end", r.week_end);
  f("completed_item_count", r.completed_item_count);
  f("total_planned_minutes", r.total_planned_minutes);
  f("total_actual_minutes", r.total_actual_minutes);
  f("mean_signed_error_minutes", r.mean_signed_error_minutes);
  f("mean_abs_error_bps", r.mean_abs_error_bps);
}

struct PomodoroAdherenceWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t focus_cycles_completed = 0;
  std::int32_t break_cycles_completed = 0;
  std::int32_t expected_break_cycles = 0;
  // Stored as its own figure beside the expected and completed breaks, so all three have to be set
  // together.
  std::int32_t break_debt_cycles = 0;
  // Basis points: 7500 stands for 75%.
  std::int32_t adherence_bps = 0;
  ordered_json to_json() const;
  static constexpr std::string_view trend_name = "PomodoroAdherenceTrend";
  bool operator==(const PomodoroAdherenceWeek&) const = default;
};
template <class F>
void each_field(const PomodoroAdherenceWeek& r, F&& f) {
  f("week_start", r.week_start);
  f("week_end", r.week_end);
  f("focus_cycles_completed", r.focus_cycles_completed);
  f("break_cycles_completed", r.break_cycles_completed);
  f("expected_break_cycles", r.expected_break_cycles);
  f("break_debt_cycles", r.break_debt_cycles);
  f("adherence_bps", r.adherence_bps);
}

// Has no trend_name and so does not fit WeeklyTrend; BurnoutMitigationTrend holds these weeks
// instead.
struct BurnoutMitigationWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t alert_count = 0;
  std::int32_t mitigated_alert_count = 0;
  // Optional because a week may have nothing to average, and 0 seconds would read as instant
  // mitigation.
  std::optional<std::int64_t> avg_time_to_mitigation_seconds;
  ordered_json to_json() const;
  bool operator==(const BurnoutMitigationWeek&) const = default;
};
template <class F>
void each_field(const BurnoutMitigationWeek& r, F&& f) {
  f("week_start", r.week_start);
  f("week_end", r.week_end);
  f("alert_count", r.alert_count);
  f("mitigated_alert_count", r.mitigated_alert_count);
  f("avg_time_to_mitigation_seconds", r.avg_time_to_mitigation_seconds);
}

// Has no to_json of its own; it reaches the JSON as an element of top_reasons, through the
// each_field below.
struct CapacityOverrideReasonCount {
  std::string reason;
  std::int32_t count = 0;
  bool operator==(const CapacityOverrideReasonCount&) const = default;
};
template <class F>
void each_field(const CapacityOverrideReasonCount& r, F&& f) {
  f("reason", r.reason);
  f("count", r.count);
}

struct CapacityOverrideWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t at_risk_decisions = 0;
  std::int32_t override_count = 0;
  // Basis points: 3 overrides in 12 decisions would be 2500. At 0, at_risk_decisions tells a week
  // without overrides from a week without decisions.
  std::int32_t override_rate_bps = 0;
  // The order of the entries carries through to the JSON; sorted() reorders object keys but leaves
  // arrays alone.
  std::vector<CapacityOverrideReasonCount> top_reasons;
  ordered_json to_json() const;
  static constexpr std::string_view trend_name = "CapacityOverrideTrend";
  bool operator==(const CapacityOverrideWeek&) const = default;
};
template <class F>
void each_field(const CapacityOverrideWeek& r, F&& f) {
  f("week_start", r.week_start);
  f("week_end", r.week_end);
  f("at_risk_decisions", r.at_risk_decisions);
  f("override_count", r.override_count);
  f("override_rate_bps", r.override_rate_bps);
  f("top_reasons", r.top_reasons);
}

struct CapacityPredictionQualityWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  // Read this before the two rates: a rate of 0 can mean no wrong predictions, or simply nothing
  // to judge.
  std::int32_t evaluated_with_closed_outcome_count = 0;
  std::int32_t false_positive_count = 0;
  std::int32_t false_negative_count = 0;
  std::int32_t false_positive_rate_bps = 0;
  std::int32_t false_negative_rate_bps = 0;
  ordered_json to_json() const;
  static constexpr std::string_view trend_name = "CapacityPredictionQualityTrend";
  bool operator==(const CapacityPredictionQualityWeek&) const = default;
};
template <class F>
void each_field(const CapacityPredictionQualityWeek& r, F&& f) {
  f("week_start", r.week_start);
  f("week_end", r.week_end);
  f("evaluated_with_closed_outcome_count", r.evaluated_with_closed_outcome_count);
  f("false_positive_count", r.false_positive_count);
  f("false_negative_count", r.false_negative_count);
  f("false_positive_rate_bps", r.false_positive_rate_bps);
  f("false_negative_rate_bps", r.false_negative_rate_bps);
}

// One shape for the trends that need only owner, window and weeks. A Week type has to supply
// trend_name and an each_field overload of its own.
template <class Week>
struct WeeklyTrend {
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::vector<Week> weekly;
  static constexpr std::string_view record_name = Week::trend_name;
  // Can be defined in the class, ahead of the each_field overload below, because a template
  // member's body is resolved when it is instantiated.
  ordered_json to_json() const { return record_json<ordered_json>(*this); }
};
// A single overload serves every Week type, so a key added here appears in all the trends built on
// WeeklyTrend at once.
template <class Week, class F>
void each_field(const WeeklyTrend<Week>& r, F&& f) {
  f("owner_id", r.owner_id);
  f("window_start", r.window_start);
  f("window_end", r.window_end);
  f("weekly", r.weekly);
}

using ForecastErrorTrend = WeeklyTrend<ForecastErrorWeek>;
using PomodoroAdherenceTrend = WeeklyTrend<PomodoroAdherenceWeek>;
using CapacityOverrideTrend = WeeklyTrend<CapacityOverrideWeek>;
using CapacityPredictionQualityTrend = WeeklyTrend<CapacityPredictionQualityWeek>;

// Written out as its own struct because it also carries a threshold, for which WeeklyTrend has no
// member.
struct BurnoutMitigationTrend {
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  // One value for the whole trend, in basis points, so all its weeks are read against the same
  // threshold.
  std::int32_t threshold_bps = 0;
  std::vector<BurnoutMitigationWeek> weekly;
  ordered_json to_json() const;
};
template <class F>
void each_field(const BurnoutMitigationTrend& r, F&& f) {
  f("owner_id", r.owner_id);
  f("window_start", r.window_start);
  f("window_end", r.window_end);
  // Placed before the weeks, so a reader of the ordered form meets the threshold ahead of the
  // counts.
  f("threshold_bps", r.threshold_bps);
  f("weekly", r.weekly);
}

// A record's JSON form with every object's keys in byte order, as the tool answers.
nlohmann::json sorted(const ordered_json& value);

}  // namespace qm::capacity
