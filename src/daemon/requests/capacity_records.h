// Records of the capacity routes under /crm/capacity/.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/requests/reading.h"

namespace qm::daemon {

// POST /crm/capacity/working_profile
struct CrmCapacityUpsertWorkingProfileRequest {
  std::string user_id;
  std::string owner_id;
  std::optional<std::string> timezone;
  std::optional<double> weekly_hours_target;
  // This and the story points override have no default constant, so none stays none and the route
  // has to handle it.
  std::optional<std::string> focus_time_policy;
  std::optional<std::int32_t> committed_story_points_override;
  std::optional<bool> low_confidence;
  // What the route uses for an absent field.
  static constexpr std::string_view default_timezone = "UTC";
  static constexpr double default_weekly_hours_target = 40.0;
  static constexpr bool default_low_confidence = false;
};

// POST /crm/capacity/commitment_override
struct CrmCapacityCommitmentOverrideRequest {
  std::string user_id;
  std::string owner_id;
  // The one value this record carries besides the ids is optional and has no fallback, so a record
  // without it is possible.
  std::optional<std::int32_t> committed_story_points_override;
};

// POST /crm/capacity/recovery_policy
struct CrmCapacityUpsertRecoveryPolicyRequest {
  std::string user_id;
  std::string owner_id;
  // Each of the five settings falls back on its own: a body with only focus_minutes = 50 leaves
  // the others none, and 5, 4, 20 and 12 stand beside the 50.
  std::optional<std::int32_t> focus_minutes;
  std::optional<std::int32_t> short_break_minutes;
  std::optional<std::int32_t> cycles_before_long_break;
  std::optional<std::int32_t> long_break_minutes;
  std::optional<std::int32_t> max_focus_cycles_day;
  // What the route uses for an absent field.
  static constexpr std::int32_t default_focus_minutes = 25;
  static constexpr std::int32_t default_short_break_minutes = 5;
  static constexpr std::int32_t default_cycles_before_long_break = 4;
  static constexpr std::int32_t default_long_break_minutes = 20;
  // With the other defaults, 12 cycles of 25 minutes come to 300 focus minutes a day.
  static constexpr std::int32_t default_max_focus_cycles_day = 12;
};

// POST /crm/capacity/focus_cycles
struct CrmCapacityCreateFocusCycleRequest {
  std::string user_id;
  std::string owner_id;
  // The 0 keeps a freshly made record from holding an indeterminate value. It is not a route
  // default, and once stored it cannot be told from a sent 0.
  std::int64_t start_at = 0;
  std::int64_t end_at = 0;
  std::string cycle_type;
  std::optional<std::string> source;
  // Absent means true, so a caller has to send false to record an unfinished cycle.
  std::optional<bool> completed;
  // What the route uses for an absent field.
  static constexpr bool default_completed = true;
};

// POST /crm/capacity/overrides
struct CrmCapacityRecordOverrideRequest {
  std::string user_id;
  std::string owner_id;
  // The two bounds are separate optionals, so one can be present without the other.
  std::optional<std::int64_t> window_start;
  std::optional<std::int64_t> window_end;
  // Once the default is applied, an absent value and a sent 0 are the same number; only the
  // optional tells them apart.
  std::optional<double> hours_override;
  std::optional<std::string> reason;
  std::optional<std::int64_t> expires_at;
  // What the route uses for an absent field.
  static constexpr double default_hours_override = 0.0;
};

// POST /crm/capacity/evaluate
struct CrmCapacityEvaluateDealRequest {
  std::string user_id;
  std::string owner_id;
  std::int32_t deal_id = 0;
  std::optional<std::int64_t> window_start;
  std::optional<std::int64_t> window_end;
  std::optional<std::int32_t> committed_story_points_override;
  // A double, so a fraction such as 2.5 fits, while the committed override above holds whole
  // points only.
  std::optional<double> required_story_points_new_job;
  std::optional<std::int64_t> required_upfront_cost_minor;
  std::optional<std::int64_t> current_cash_minor;
  // What the route uses for an absent field.
  static constexpr std::int64_t default_required_upfront_cost_minor = 0;
};

// POST /crm/capacity/blockers, POST /crm/capacity/admit
struct CrmCapacityAdmitDealRequest {
  std::string user_id;
  std::string owner_id;
  std::int32_t deal_id = 0;
  std::optional<std::int64_t> window_start;
  std::optional<std::int64_t> window_end;
  std::optional<std::int32_t> committed_story_points_override;
  std::optional<double> required_story_points_new_job;
  // The 0 default is declared here and in the evaluate record; change both to keep the two routes
  // in step.
  std::optional<std::int64_t> required_upfront_cost_minor;
  std::optional<std::int64_t> current_cash_minor;
  // What the route uses for an absent field.
  static constexpr std::int64_t default_required_upfront_cost_minor = 0;
};

// GET of the nine /crm/capacity/ views
struct CrmCapacityQuery {
  std::string user_id;
  std::string owner_id;
  std::optional<std::int64_t> window_start;
  std::optional<std::int64_t> window_end;
  // No default constant here either: a view called without it gets none, not 0.
  std::optional<std::int32_t> committed_story_points_override;
};

// The pointer's type picks the overload, so a schema can be chosen by record type without a record
// object. The result is a const reference the caller does not own. A new record needs its
// declaration here and its field list in the .cpp.
const Schema& schema_for(const CrmCapacityUpsertWorkingProfileRequest*);
const Schema& schema_for(const CrmCapacityCommitmentOverrideRequest*);
const Schema& schema_for(const CrmCapacityUpsertRecoveryPolicyRequest*);
const Schema& schema_for(const CrmCapacityCreateFocusCycleRequest*);
const Schema& schema_for(const CrmCapacityRecordOverrideRequest*);
const Schema& schema_for(const CrmCapacityEvaluateDealRequest*);
const Schema& schema_for(const CrmCapacityAdmitDealRequest*);
const Schema& schema_for(const CrmCapacityQuery*);

}  // namespace qm::daemon
