#include "capacity/records.h"

#include "core/text.h"
#include "db/store_files.h"

#include "dealflow/records.h"

namespace qm::capacity {

namespace {

template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

ordered_json WorkingProfile::to_json() const {
  return {{"id", id},
          {"user_id", user_id},
          {"owner_id", owner_id},
          {"timezone", timezone},
          {"weekly_hours_target", weekly_hours_target},
          {"workday_template", opt(workday_template)},
          {"focus_time_policy", opt(focus_time_policy)},
          {"committed_story_points_override", opt(committed_story_points_override)},
          {"low_confidence", low_confidence},
          {"created_at", created_at},
          {"updated_at", updated_at}};
}

ordered_json RecoveryPolicy::to_json() const {
  return {{"id", id},
          {"user_id", user_id},
          {"owner_id", owner_id},
          {"focus_minutes", focus_minutes},
          {"short_break_minutes", short_break_minutes},
          {"cycles_before_long_break", cycles_before_long_break},
          {"long_break_minutes", long_break_minutes},
          {"max_focus_cycles_day", max_focus_cycles_day},
          {"created_at", created_at},
          {"updated_at", updated_at}};
}

ordered_json CapacitySnapshot::to_json() const {
  return {{"id", id},
          {"user_id", user_id},
          {"owner_id", owner_id},
          {"window_start", window_start},
          {"window_end", window_end},
          {"available_hours", available_hours},
          {"committed_hours", committed_hours},
          {"utilization_bps", utilization_bps},
          {"burnout_risk_score_bps", opt(burnout_risk_score_bps)},
          {"created_at", created_at}};
}

ordered_json DealCapacityEvaluation::to_json() const {
  return {{"id", id},
          {"user_id", user_id},
          {"deal_id", deal_id},
          {"execution_pass", execution_pass},
          {"cash_pass", cash_pass},
          {"risk_pass", risk_pass},
          {"sustainability_pass", sustainability_pass},
          {"blocker_codes", opt(blocker_codes)},
          {"recommended_action", recommended_action},
          {"earliest_feasible_start_at", opt(earliest_feasible_start_at)},
          {"evaluated_at", evaluated_at}};
}

ordered_json CapacityEvaluationResult::to_json() const {
  return {{"evaluation", evaluation.to_json()},
          {"snapshot", snapshot.to_json()},
          {"required_story_points_new_job", required_story_points_new_job},
          {"required_upfront_cost_minor", required_upfront_cost_minor},
          {"portfolio_risk_score", portfolio_risk_score}};
}

ordered_json FocusCycle::to_json() const {
  return {{"id", id},           {"user_id", user_id},       {"owner_id", owner_id},
          {"start_at", start_at}, {"end_at", end_at},       {"cycle_type", cycle_type},
          {"source", opt(source)}, {"completed", completed}, {"created_at", created_at}};
}

ordered_json CapacityOverrideEvent::to_json() const {
  return {{"id", id},
          {"user_id", user_id},
          {"owner_id", owner_id},
          {"window_start", window_start},
          {"window_end", window_end},
          {"hours_override", hours_override},
          {"reason", opt(reason)},
          {"expires_at", opt(expires_at)},
          {"created_at", created_at}};
}

ordered_json PomodoroPlan::to_json() const {
  return {{"owner_id", owner_id},
          {"window_start", window_start},
          {"window_end", window_end},
          {"focus_cycles", focus_cycles},
          {"short_break_cycles", short_break_cycles},
          {"long_break_cycles", long_break_cycles},
          {"focus_minutes", focus_minutes},
          {"short_break_minutes", short_break_minutes},
          {"long_break_minutes", long_break_minutes},
          {"total_planned_minutes", total_planned_minutes}};
}

ordered_json StoryPointProgress::to_json() const {
  return {{"owner_id", owner_id},
          {"window_start", window_start},
          {"window_end", window_end},
          {"committed_story_points_actual", committed_story_points_actual},
          {"committed_story_points_override", opt(committed_story_points_override)},
          {"committed_story_points", committed_story_points},
          {"achieved_story_points", achieved_story_points}};
}

ordered_json ForecastErrorWeek::to_json() const {
  return {{"week_start", week_start},
          {"week_end", week_end},
          {"completed_item_count", completed_item_count},
          {"total_planned_minutes", total_planned_minutes},
          {"total_actual_minutes", total_actual_minutes},
          {"mean_signed_error_minutes", mean_signed_error_minutes},
          {"mean_abs_error_bps", mean_abs_error_bps}};
}

ordered_json PomodoroAdherenceWeek::to_json() const {
  return {{"week_start", week_start},
          {"week_end", week_end},
          {"focus_cycles_completed", focus_cycles_completed},
          {"break_cycles_completed", break_cycles_completed},
          {"expected_break_cycles", expected_break_cycles},
          {"break_debt_cycles", break_debt_cycles},
          {"adherence_bps", adherence_bps}};
}

ordered_json BurnoutMitigationWeek::to_json() const {
  return {{"week_start", week_start},
          {"week_end", week_end},
          {"alert_count", alert_count},
          {"mitigated_alert_count", mitigated_alert_count},
          {"avg_time_to_mitigation_seconds", opt(avg_time_to_mitigation_seconds)}};
}

ordered_json CapacityOverrideWeek::to_json() const {
  ordered_json reasons = ordered_json::array();
  for (const auto& r : top_reasons) reasons.push_back({{"reason", r.reason}, {"count", r.count}});
  return {{"week_start", week_start},
          {"week_end", week_end},
          {"at_risk_decisions", at_risk_decisions},
          {"override_count", override_count},
          {"override_rate_bps", override_rate_bps},
          {"top_reasons", std::move(reasons)}};
}

ordered_json CapacityPredictionQualityWeek::to_json() const {
  return {{"week_start", week_start},
          {"week_end", week_end},
          {"evaluated_with_closed_outcome_count", evaluated_with_closed_outcome_count},
          {"false_positive_count", false_positive_count},
          {"false_negative_count", false_negative_count},
          {"false_positive_rate_bps", false_positive_rate_bps},
          {"false_negative_rate_bps", false_negative_rate_bps}};
}

ordered_json BurnoutMitigationTrend::to_json() const {
  ordered_json weeks = ordered_json::array();
  for (const auto& w : weekly) weeks.push_back(w.to_json());
  return {{"owner_id", owner_id},
          {"window_start", window_start},
          {"window_end", window_end},
          {"threshold_bps", threshold_bps},
          {"weekly", std::move(weeks)}};
}

nlohmann::json sorted(const ordered_json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = sorted(item);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  // Scalars keep their JSON type (a float stays a float).
  switch (value.type()) {
    case nlohmann::json::value_t::null: return nullptr;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return value.get<double>();
    case nlohmann::json::value_t::string: return value.get<std::string>();
    default: return nlohmann::json::parse(value.dump());
  }
}

std::vector<std::string> parse_capacity_blocker_codes(const std::optional<std::string>& codes) {
  std::vector<std::string> out;
  if (!codes) return out;
  std::string_view rest = *codes;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace qm::capacity
