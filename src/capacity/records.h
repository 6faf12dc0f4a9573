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

namespace qm::capacity {

using nlohmann::ordered_json;

// One user's admission thresholds. Never answered on its own.
struct CapacityPolicyRow {
  std::int32_t id = 0;
  std::string user_id;
  std::int32_t max_utilization_bps = 8500;
  std::int32_t min_runway_days = 30;
  std::int32_t max_risk_score = 70;
  std::int32_t max_counterparty_concentration_bps = 3500;
  std::int32_t max_focus_cycles_day = 12;
  std::int32_t burnout_risk_threshold_bps = 7000;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct WorkingProfile {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
  std::string timezone;
  double weekly_hours_target = 0;
  std::optional<std::string> workday_template;
  std::optional<std::string> focus_time_policy;
  std::optional<std::int32_t> committed_story_points_override;
  bool low_confidence = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  ordered_json to_json() const;
  bool operator==(const WorkingProfile&) const = default;
};

// What an upsert of a working profile writes; every field is written.
struct WorkingProfileInput {
  std::string timezone = "UTC";
  double weekly_hours_target = 40.0;
  std::optional<std::string> workday_template;
  std::optional<std::string> focus_time_policy;
  std::optional<std::int32_t> committed_story_points_override;
  bool low_confidence = false;
};

struct RecoveryPolicy {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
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

struct RecoveryPolicyInput {
  std::int32_t focus_minutes = 25;
  std::int32_t short_break_minutes = 5;
  std::int32_t cycles_before_long_break = 4;
  std::int32_t long_break_minutes = 20;
  std::int32_t max_focus_cycles_day = 12;
};

struct CapacitySnapshot {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  double available_hours = 0;
  double committed_hours = 0;
  std::int32_t utilization_bps = 0;
  std::optional<std::int32_t> burnout_risk_score_bps;
  std::int64_t created_at = 0;
  ordered_json to_json() const;
  bool operator==(const CapacitySnapshot&) const = default;
};

struct DealCapacityEvaluation {
  std::int32_t id = 0;
  std::string user_id;
  std::int32_t deal_id = 0;
  bool execution_pass = false;
  bool cash_pass = false;
  bool risk_pass = false;
  bool sustainability_pass = false;
  std::optional<std::string> blocker_codes;
  std::string recommended_action;
  std::optional<std::int64_t> earliest_feasible_start_at;
  std::int64_t evaluated_at = 0;
  ordered_json to_json() const;
  bool operator==(const DealCapacityEvaluation&) const = default;
};

// The codes of an evaluation's comma-separated `blocker_codes`, trimmed,
// blank ones left out, in their order.
std::vector<std::string> parse_capacity_blocker_codes(const std::optional<std::string>& codes);

struct CapacityEvaluationResult {
  DealCapacityEvaluation evaluation;
  CapacitySnapshot snapshot;
  double required_story_points_new_job = 0;
  std::int64_t required_upfront_cost_minor = 0;
  std::int32_t portfolio_risk_score = 0;
  ordered_json to_json() const;
};

struct FocusCycle {
  std::int32_t id = 0;
  std::string user_id;
  std::string owner_id;
  std::int64_t start_at = 0;
  std::int64_t end_at = 0;
  std::string cycle_type;
  std::optional<std::string> source;
  bool completed = false;
  std::int64_t created_at = 0;
  ordered_json to_json() const;
  bool operator==(const FocusCycle&) const = default;
};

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
  std::int64_t total_planned_minutes = 0;
  ordered_json to_json() const;
  bool operator==(const PomodoroPlan&) const = default;
};

struct StoryPointProgress {
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int32_t committed_story_points_actual = 0;
  std::optional<std::int32_t> committed_story_points_override;
  std::int32_t committed_story_points = 0;
  std::int32_t achieved_story_points = 0;
  ordered_json to_json() const;
};

// Weekly trends. Every trend carries the owner asked for and the resolved window.
struct ForecastErrorWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t completed_item_count = 0;
  std::int64_t total_planned_minutes = 0;
  std::int64_t total_actual_minutes = 0;
  std::int32_t mean_signed_error_minutes = 0;
  std::int32_t mean_abs_error_bps = 0;
  ordered_json to_json() const;
  bool operator==(const ForecastErrorWeek&) const = default;
};

struct PomodoroAdherenceWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t focus_cycles_completed = 0;
  std::int32_t break_cycles_completed = 0;
  std::int32_t expected_break_cycles = 0;
  std::int32_t break_debt_cycles = 0;
  std::int32_t adherence_bps = 0;
  ordered_json to_json() const;
  bool operator==(const PomodoroAdherenceWeek&) const = default;
};

struct BurnoutMitigationWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t alert_count = 0;
  std::int32_t mitigated_alert_count = 0;
  std::optional<std::int64_t> avg_time_to_mitigation_seconds;
  ordered_json to_json() const;
  bool operator==(const BurnoutMitigationWeek&) const = default;
};

struct CapacityOverrideReasonCount {
  std::string reason;
  std::int32_t count = 0;
  bool operator==(const CapacityOverrideReasonCount&) const = default;
};

struct CapacityOverrideWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t at_risk_decisions = 0;
  std::int32_t override_count = 0;
  std::int32_t override_rate_bps = 0;
  std::vector<CapacityOverrideReasonCount> top_reasons;
  ordered_json to_json() const;
  bool operator==(const CapacityOverrideWeek&) const = default;
};

struct CapacityPredictionQualityWeek {
  std::int64_t week_start = 0;
  std::int64_t week_end = 0;
  std::int32_t evaluated_with_closed_outcome_count = 0;
  std::int32_t false_positive_count = 0;
  std::int32_t false_negative_count = 0;
  std::int32_t false_positive_rate_bps = 0;
  std::int32_t false_negative_rate_bps = 0;
  ordered_json to_json() const;
  bool operator==(const CapacityPredictionQualityWeek&) const = default;
};

template <class Week>
struct WeeklyTrend {
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::vector<Week> weekly;
  ordered_json to_json() const {
    ordered_json weeks = ordered_json::array();
    for (const Week& w : weekly) weeks.push_back(w.to_json());
    return {{"owner_id", owner_id}, {"window_start", window_start}, {"window_end", window_end},
            {"weekly", std::move(weeks)}};
  }
};

using ForecastErrorTrend = WeeklyTrend<ForecastErrorWeek>;
using PomodoroAdherenceTrend = WeeklyTrend<PomodoroAdherenceWeek>;
using CapacityOverrideTrend = WeeklyTrend<CapacityOverrideWeek>;
using CapacityPredictionQualityTrend = WeeklyTrend<CapacityPredictionQualityWeek>;

struct BurnoutMitigationTrend {
  std::string owner_id;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int32_t threshold_bps = 0;
  std::vector<BurnoutMitigationWeek> weekly;
  ordered_json to_json() const;
};

// A record's JSON form with every object's keys in byte order, as the tool answers.
nlohmann::json sorted(const ordered_json& value);

}  // namespace qm::capacity
