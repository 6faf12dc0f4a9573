// The capacity routes under /crm/capacity/: deal evaluation, blockers and
// admission; the working profile, commitment override, recovery policy,
// focus cycles and overrides (the first four re-evaluate the owner's open
// deals); and the execution, story-point, burnout, Pomodoro and trend views.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capacity/records.h"
#include "dealflow/records.h"
#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"

namespace qm::daemon::routes {

// The answer records of the capacity routes.
// POST /crm/capacity/working_profile and /crm/capacity/commitment_override
struct CrmCapacityWorkingProfileResponse {
  // Set to "ok" by both handlers that build this record; a failed write answers with an error
  // response instead.
  std::string status;
  // The profile as the store returned it from the write, not an echo of the request.
  capacity::WorkingProfile profile;
};
// Hands the visitor a name and a reference for each member, in this order. The names are separate
// strings, so a new member stays unseen until it gets a line here; the same goes for the other
// visitors below.
template <class F>
void each_field(const CrmCapacityWorkingProfileResponse& r, F&& f) {
  f("status", r.status);
  f("profile", r.profile);
}

struct CrmCapacityRecoveryPolicyResponse {
  std::string status;
  // Taken from the result of the upsert, after the handler filled the missing numbers with
  // defaults.
  capacity::RecoveryPolicy recovery_policy;
};
template <class F>
void each_field(const CrmCapacityRecoveryPolicyResponse& r, F&& f) {
  f("status", r.status);
  f("recovery_policy", r.recovery_policy);
}

// Answers a recorded cycle; a cycle that does not end after it starts is refused before this
// record is built.
struct CrmCapacityFocusCycleResponse {
  std::string status;
  capacity::FocusCycle cycle;
};
template <class F>
void each_field(const CrmCapacityFocusCycleResponse& r, F&& f) {
  f("status", r.status);
  f("cycle", r.cycle);
}

// The outcome of a check that ran. Its status is "ok" even if the evaluation found blockers, so a
// client must look inside the result.
struct CrmCapacityEvaluationResponse {
  std::string status;
  capacity::CapacityEvaluationResult result;
};
template <class F>
void each_field(const CrmCapacityEvaluationResponse& r, F&& f) {
  f("status", r.status);
  f("result", r.result);
}

// The check's findings in a shape that is easy to show: the codes and the advice are lifted out of
// the result, which is also included whole.
struct CrmCapacityBlockersResponse {
  std::string status;
  // Repeated from the request, as is owner_id, so that the answer can be read on its own.
  std::int32_t deal_id = 0;
  std::string owner_id;
  // Parsed from the evaluation's blocker codes by the handler; the result below keeps them in
  // their stored form.
  std::vector<std::string> blocker_codes;
  std::string recommended_action;
  capacity::CapacityEvaluationResult result;
};
template <class F>
void each_field(const CrmCapacityBlockersResponse& r, F&& f) {
  f("status", r.status);
  f("deal_id", r.deal_id);
  f("owner_id", r.owner_id);
  f("blocker_codes", r.blocker_codes);
  f("recommended_action", r.recommended_action);
  f("result", r.result);
}

// `deal`: the deal as admitted; none when it was not
struct CrmCapacityAdmitResponse {
  std::string status;
  // True exactly when blocker_codes is empty; status is "ok" either way.
  bool admitted = false;
  std::int32_t deal_id = 0;
  std::string owner_id;
  // What the admission step reported, which is a separate source from the codes inside the result.
  std::vector<std::string> blocker_codes;
  std::string recommended_action;
  // The evaluation that the admission was based on, kept for admitted and refused deals alike.
  capacity::CapacityEvaluationResult result;
  std::optional<dealflow::Deal> deal;
};
template <class F>
void each_field(const CrmCapacityAdmitResponse& r, F&& f) {
  f("status", r.status);
  f("admitted", r.admitted);
  f("deal_id", r.deal_id);
  f("owner_id", r.owner_id);
  f("blocker_codes", r.blocker_codes);
  f("recommended_action", r.recommended_action);
  f("result", r.result);
  f("deal", r.deal);
}

// Answers a stored override. Building it does not mean that open deals were judged again, since
// that route runs no re-evaluation.
struct CrmCapacityOverrideResponse {
  std::string status;
  capacity::CapacityOverrideEvent override_event;
};
template <class F>
void each_field(const CrmCapacityOverrideResponse& r, F&& f) {
  f("status", r.status);
  f("override_event", r.override_event);
}

// The view records from here on carry no status member: a view that fails answers 400 and does not
// build one.
struct CrmCapacitySnapshotResponse {
  capacity::CapacitySnapshot snapshot;
};
template <class F>
void each_field(const CrmCapacitySnapshotResponse& r, F&& f) {
  f("snapshot", r.snapshot);
}

// The one view record that holds a bare number rather than a record of the capacity module.
struct CrmCapacityBurnoutResponse {
  std::int32_t burnout_risk_score_bps = 0;
};
template <class F>
void each_field(const CrmCapacityBurnoutResponse& r, F&& f) {
  f("burnout_risk_score_bps", r.burnout_risk_score_bps);
}

// Covers the coming week unless the query gives another window.
struct CrmCapacityPomodoroPlanResponse {
  capacity::PomodoroPlan plan;
};
template <class F>
void each_field(const CrmCapacityPomodoroPlanResponse& r, F&& f) {
  f("plan", r.plan);
}

// Built over the same default window as the snapshot, two weeks from now.
struct CrmCapacityStoryPointProgressResponse {
  capacity::StoryPointProgress progress;
};
template <class F>
void each_field(const CrmCapacityStoryPointProgressResponse& r, F&& f) {
  f("progress", r.progress);
}

// This and the other trend records share the member name trend but differ in its type, so the
// route tells a client which shape to expect.
struct CrmCapacityAdherenceTrendResponse {
  capacity::PomodoroAdherenceTrend trend;
};
template <class F>
void each_field(const CrmCapacityAdherenceTrendResponse& r, F&& f) {
  f("trend", r.trend);
}

struct CrmCapacityBurnoutMitigationTrendResponse {
  capacity::BurnoutMitigationTrend trend;
};
template <class F>
void each_field(const CrmCapacityBurnoutMitigationTrendResponse& r, F&& f) {
  f("trend", r.trend);
}

struct CrmCapacityOverrideTrendResponse {
  capacity::CapacityOverrideTrend trend;
};
template <class F>
void each_field(const CrmCapacityOverrideTrendResponse& r, F&& f) {
  f("trend", r.trend);
}

struct CrmCapacityForecastErrorTrendResponse {
  capacity::ForecastErrorTrend trend;
};
template <class F>
void each_field(const CrmCapacityForecastErrorTrendResponse& r, F&& f) {
  f("trend", r.trend);
}

// Filled through the same one-member path as the other views, so a second member would not be set
// by it.
struct CrmCapacityPredictionQualityTrendResponse {
  capacity::CapacityPredictionQualityTrend trend;
};
template <class F>
void each_field(const CrmCapacityPredictionQualityTrendResponse& r, F&& f) {
  f("trend", r.trend);
}

// Refuses a deal_id of 0 or less with 400 before it opens a store, as do the next two routes.
http::HttpResponse crm_capacity_evaluate_deal(AppState state, const http::Headers& headers,
                                              CrmCapacityEvaluateDealRequest request);
// Reads the admit route's record, so a client can send the same body to both.
http::HttpResponse crm_capacity_blockers(AppState state, const http::Headers& headers,
                                         CrmCapacityAdmitDealRequest request);
// Judges the deal anew on each call; an earlier evaluate or blockers answer is not needed and not
// consulted.
http::HttpResponse crm_capacity_admit_deal(AppState state, const http::Headers& headers,
                                           CrmCapacityAdmitDealRequest request);
// Writes defaults for the optional fields that have them; to change only the points override, use
// the commitment route below.
http::HttpResponse crm_capacity_upsert_working_profile(AppState state, const http::Headers& headers,
                                                       CrmCapacityUpsertWorkingProfileRequest request);
// Accepts 0 and a missing value; a negative number is a 400.
http::HttpResponse crm_capacity_set_commitment_override(AppState state, const http::Headers& headers,
                                                        CrmCapacityCommitmentOverrideRequest request);
// Re-evaluates only after the policy has been stored.
http::HttpResponse crm_capacity_upsert_recovery_policy(AppState state, const http::Headers& headers,
                                                       CrmCapacityUpsertRecoveryPolicyRequest request);
// Needs end_at strictly after start_at, and takes a missing completed flag as the record's
// default.
http::HttpResponse crm_capacity_create_focus_cycle(AppState state, const http::Headers& headers,
                                                   CrmCapacityCreateFocusCycleRequest request);
// The window defaults to the two weeks from now when the request leaves it out.
http::HttpResponse crm_capacity_record_override(AppState state, const http::Headers& headers,
                                                CrmCapacityRecordOverrideRequest request);

// The views, each over the window the query gives or its own default window.
http::HttpResponse crm_capacity_execution(AppState state, const http::Headers& headers, CrmCapacityQuery query);
http::HttpResponse crm_capacity_story_points(AppState state, const http::Headers& headers, CrmCapacityQuery query);
// Its default window lies in the past, the week up to now, where the execution, story-point and
// Pomodoro views look ahead.
http::HttpResponse crm_capacity_burnout(AppState state, const http::Headers& headers, CrmCapacityQuery query);
http::HttpResponse crm_capacity_pomodoro_plan(AppState state, const http::Headers& headers, CrmCapacityQuery query);
// The trend routes from here on set no default window themselves; the store receives the missing
// ends as missing.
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
