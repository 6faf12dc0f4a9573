/*
 * Lists the fields of the capacity records, tagged `body` for the POST records and `query` for the
 * GET one. Each list names every member of its struct in declaration order. F_OR marks a field
 * whose struct has a matching default_ constant; F covers plain members and optionals that have no
 * such constant.
 */
#include "daemon/requests/capacity_records.h"

#include "daemon/requests/schema.h"

namespace qm::daemon {

QM_RECORD(CrmCapacityUpsertWorkingProfileRequest, body,
          F(user_id), F(owner_id), F_OR(timezone), F_OR(weekly_hours_target), F(focus_time_policy),
          F(committed_story_points_override), F_OR(low_confidence));
QM_RECORD(CrmCapacityCommitmentOverrideRequest, body, F(user_id), F(owner_id), F(committed_story_points_override));
QM_RECORD(CrmCapacityUpsertRecoveryPolicyRequest, body,
          F(user_id), F(owner_id), F_OR(focus_minutes), F_OR(short_break_minutes), F_OR(cycles_before_long_break),
          F_OR(long_break_minutes), F_OR(max_focus_cycles_day));
QM_RECORD(CrmCapacityCreateFocusCycleRequest, body,
          F(user_id), F(owner_id), F(start_at), F(end_at), F(cycle_type), F(source), F_OR(completed));
QM_RECORD(CrmCapacityRecordOverrideRequest, body,
          F(user_id), F(owner_id), F(window_start), F(window_end), F_OR(hours_override), F(reason), F(expires_at));
// Upfront cost is F_OR with a default of 0, but current_cash_minor is plain F, so unknown cash
// stays distinct from zero cash.
QM_RECORD(CrmCapacityEvaluateDealRequest, body,
          F(user_id), F(owner_id), F(deal_id), F(window_start), F(window_end), F(committed_story_points_override),
          F(required_story_points_new_job), F_OR(required_upfront_cost_minor), F(current_cash_minor));
// Same fields as the evaluate record, in a separate list: a field added to one does not reach the
// other.
QM_RECORD(CrmCapacityAdmitDealRequest, body,
          F(user_id), F(owner_id), F(deal_id), F(window_start), F(window_end), F(committed_story_points_override),
          F(required_story_points_new_job), F_OR(required_upfront_cost_minor), F(current_cash_minor));
QM_RECORD(CrmCapacityQuery, query,
          F(user_id), F(owner_id), F(window_start), F(window_end), F(committed_story_points_override));

}  // namespace qm::daemon
