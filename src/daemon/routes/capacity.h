// The capacity routes under /crm/capacity/: deal evaluation, blockers and
// admission; the working profile, commitment override, recovery policy,
// focus cycles and overrides (the first four re-evaluate the owner's open
// deals); and the execution, story-point, burnout, Pomodoro and trend views.
#pragma once
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"

namespace qm::daemon::routes {

http::HttpResponse crm_capacity_evaluate_deal(AppState state, const http::Headers& headers,
                                              CrmCapacityEvaluateDealRequest request);
http::HttpResponse crm_capacity_blockers(AppState state, const http::Headers& headers,
                                         CrmCapacityAdmitDealRequest request);
http::HttpResponse crm_capacity_admit_deal(AppState state, const http::Headers& headers,
                                           CrmCapacityAdmitDealRequest request);
http::HttpResponse crm_capacity_upsert_working_profile(AppState state, const http::Headers& headers,
                                                       CrmCapacityUpsertWorkingProfileRequest request);
http::HttpResponse crm_capacity_set_commitment_override(AppState state, const http::Headers& headers,
                                                        CrmCapacityCommitmentOverrideRequest request);
http::HttpResponse crm_capacity_upsert_recovery_policy(AppState state, const http::Headers& headers,
                                                       CrmCapacityUpsertRecoveryPolicyRequest request);
http::HttpResponse crm_capacity_create_focus_cycle(AppState state, const http::Headers& headers,
                                                   CrmCapacityCreateFocusCycleRequest request);
http::HttpResponse crm_capacity_record_override(AppState state, const http::Headers& headers,
                                                CrmCapacityRecordOverrideRequest request);

// The views, each over the window the query gives or its own default window.
http::HttpResponse crm_capacity_execution(AppState state, const http::Headers& headers, CrmCapacityQuery query);
http::HttpResponse crm_capacity_story_points(AppState state, const http::Headers& headers, CrmCapacityQuery query);
http::HttpResponse crm_capacity_burnout(AppState state, const http::Headers& headers, CrmCapacityQuery query);
http::HttpResponse crm_capacity_pomodoro_plan(AppState state, const http::Headers& headers, CrmCapacityQuery query);
http::HttpResponse crm_capacity_adherence_trend(AppState state, const http::Headers& headers, CrmCapacityQuery query);
http::HttpResponse crm_capacity_burnout_mitigation_trend(AppState state, const http::Headers& headers,
                                                         CrmCapacityQuery query);
http::HttpResponse crm_capacity_prediction_quality_trend(AppState state, const http::Headers& headers,
                                                         CrmCapacityQuery query);
http::HttpResponse crm_capacity_override_trend(AppState state, const http::Headers& headers, CrmCapacityQuery query);
http::HttpResponse crm_capacity_forecast_error_trend(AppState state, const http::Headers& headers,
                                                     CrmCapacityQuery query);

// Signals raised outside these routes (the capacity tool) re-evaluate the
// owner's open deals as the routes do.
void install_capacity_signal_listener(const AppState& state);

}  // namespace qm::daemon::routes
