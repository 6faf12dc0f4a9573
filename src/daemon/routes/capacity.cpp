// Every request opens its own capacity store on the configured path (the
// daemon's database otherwise); a store that will not open is a 500, a
// capacity operation that fails is a 400 with its display text.
#include "capacity/reevaluation.h"
#include "daemon/routes/capacity.h"

#include <variant>

#include "capacity/cash_source.h"
#include "capacity/rules.h"
#include "capacity/signals.h"
#include "capacity/store.h"
#include "config/config.h"
#include "daemon/responses.h"
#include "daemon/routes/crm_common.h"
#include "daemon/route_guard.h"
#include "dealflow/store.h"
#include "capacity/records.h"

namespace qm::daemon::routes {

using capacity::CapacityStore;

namespace {

// For errors of capacity operations; a store that will not open takes the 500 in open_capacity
// instead.
http::HttpResponse failed(const Error& e) { return error_response(400, e); }

// The capacity store in its file (reading the other stores in theirs), or the
// 500 that ends the request.
std::variant<CapacityStore, http::HttpResponse> open_capacity(const AppState& state) {
  // Callers test for the HttpResponse alternative before they take the store; std::get on the
  // wrong alternative throws.
  auto store = CapacityStore::open(config::stored_store_files(state.db_path));
  if (!store.ok()) return error_response(500, store.error());
  return std::move(store).value();
}

// The owner's open deals, each store in its file under the stored configuration.
void reevaluate_owner(const AppState& state, const std::string& user_id, const std::string& owner_id,
                      std::string_view trigger) {
  // Returns nothing, so a route's answer does not depend on how the re-evaluation went. The
  // trigger is a label that tells what changed; each caller passes its own.
  capacity::reevaluate_open_deals_for_owner_on_signal(config::stored_store_files(state.db_path),
                                                      state.ui_event_sender, user_id, owner_id, trigger);
}

// Goes through saturating_add so that a time near the end of the range does not overflow. A
// negative count looks back, as burnout_view does with a week.
std::int64_t ahead(std::int64_t now, std::int64_t seconds) { return capacity::saturating_add(now, seconds); }

// The deal when it is the user's; otherwise the answer that ends the request.
crm::Found<dealflow::Deal> users_deal(const AppState& state, const std::string& user_id, std::int32_t deal_id) {
  // Opens the deal store first; if that fails, the lookup of the deal is never reached.
  QM_CRM_FOUND(deals, crm::open_deals(state));
  return crm::owned_deal(deals, deal_id, user_id);
}

// The check of an evaluate, blockers or admit body, with the route defaults.
template <class R>
Result<capacity::CapacityEvaluationResult> run_check(const CapacityStore& store, const R& r) {
  // The clock is read once, so when the request gives no window its two ends lie exactly two weeks
  // apart.
  const std::int64_t now = capacity::now_ts();
  capacity::DealCapacityRequest req;
  req.user_id = r.user_id;
  req.owner_id = r.owner_id;
  req.deal_id = r.deal_id;
  req.window_start = r.window_start.value_or(now);
  // The default end is counted from now, not from a window_start the request may give.
  req.window_end = r.window_end.value_or(ahead(now, capacity::kTwoWeeksSeconds));
  req.committed_story_points_override = r.committed_story_points_override;
  req.required_story_points_new_job = r.required_story_points_new_job;
  // The default comes from the request type itself, so R must declare
  // default_required_upfront_cost_minor as well as the fields read here.
  req.required_upfront_cost_minor = r.required_upfront_cost_minor.value_or(R::default_required_upfront_cost_minor);
  // The one input that needs a lookup and can fail: it is given the amount in the request and the
  // finance store's file. Its error leaves run_check as the result, which the routes turn into a
  // 400.
  req.current_cash_minor = QM_TRY(capacity::current_cash_minor(r.current_cash_minor, store.files().finance, r.user_id));
  return store.evaluate_deal_capacity(req);
}

// The checks shared by the three deal routes: a positive id, the store, the user's own deal.
template <class R>
std::variant<std::pair<CapacityStore, dealflow::Deal>, http::HttpResponse> prepare_deal_check(const AppState& state,
                                                                                              const R& r) {
  // Tested before any store is opened, so 0 and -3 are refused without touching a file.
  if (r.deal_id <= 0) return error_response(400, "deal_id must be greater than 0");
  auto store = open_capacity(state);
  if (auto* refused = std::get_if<http::HttpResponse>(&store)) return std::move(*refused);
  // Ownership is settled before the check runs: a caller gets no evaluation for a deal that
  // users_deal does not hand back.
  auto deal = users_deal(state, r.user_id, r.deal_id);
  if (auto* refused = std::get_if<http::HttpResponse>(&deal)) return std::move(*refused);
  // Both are moved out of their variants, so the caller owns the open store and the deal. Only the
  // admit route goes on to use the deal.
  return std::make_pair(std::move(std::get<CapacityStore>(store)), std::move(std::get<dealflow::Deal>(deal)));
}

// The capacity view routes: the query, the store, the route's window, one operation.
using ViewFn = http::HttpResponse (*)(const CapacityStore&, const CrmCapacityQuery&, std::int64_t now);

// The view is a template argument, so each one gets its own handler while the opening of the store
// and its refusal are written once. The time is read here and passed in, which gives both default
// ends of a window the same base.
template <ViewFn view>
http::HttpResponse capacity_view(AppState state, const http::Headers&, CrmCapacityQuery query) {
  auto store = open_capacity(state);
  if (auto* refused = std::get_if<http::HttpResponse>(&store)) return std::move(*refused);
  return view(std::get<CapacityStore>(store), query, capacity::now_ts());
}

// The view's one-member answer record around what it read.
template <class Answer, class T>
http::HttpResponse under(Result<T> r) {
  // Answer is named by the caller and T is deduced. The braces fill the record's first member, so
  // this suits records that hold only the value read.
  if (!r.ok()) return failed(r.error());
  return respond(Answer{std::move(r).value()});
}

// Looks forward: from now to two weeks ahead unless the query says otherwise. Each end is
// defaulted on its own, so a query may give just one.
http::HttpResponse execution_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t now) {
  return under<CrmCapacitySnapshotResponse>(s.get_execution_capacity(
      q.user_id, q.owner_id, q.window_start.value_or(now),
      q.window_end.value_or(ahead(now, capacity::kTwoWeeksSeconds)), q.committed_story_points_override));
}
// Uses the same default window as execution_view, so that without a window the two cover the same
// span of time.
http::HttpResponse story_points_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t now) {
  return under<CrmCapacityStoryPointProgressResponse>(s.get_story_point_progress(
      q.user_id, q.owner_id, q.window_start.value_or(now),
      q.window_end.value_or(ahead(now, capacity::kTwoWeeksSeconds)), q.committed_story_points_override));
}
// Looks back instead of forward: the default window is the week that ends now. With no window
// given and now at 1,000,000, the end is 1,000,000 and the start lies kWeekSeconds before it.
http::HttpResponse burnout_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t now) {
  return under<CrmCapacityBurnoutResponse>(s.get_burnout_risk(
      q.user_id, q.owner_id, q.window_start.value_or(ahead(now, -capacity::kWeekSeconds)), q.window_end.value_or(now)));
}
// Plans one week ahead by default, half the span of the execution view going by the constants'
// names.
http::HttpResponse pomodoro_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t now) {
  return under<CrmCapacityPomodoroPlanResponse>(s.get_pomodoro_plan(
      q.user_id, q.owner_id, q.window_start.value_or(now), q.window_end.value_or(ahead(now, capacity::kWeekSeconds))));
}
// The trend views hand the window to the store as the query gave it, missing ends included, so no
// default is set here. The time parameter stays unnamed and is there only to match ViewFn.
http::HttpResponse adherence_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t) {
  return under<CrmCapacityAdherenceTrendResponse>(
      s.get_pomodoro_adherence_trend(q.user_id, q.owner_id, q.window_start, q.window_end));
}
http::HttpResponse mitigation_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t) {
  return under<CrmCapacityBurnoutMitigationTrendResponse>(
      s.get_burnout_mitigation_trend(q.user_id, q.owner_id, q.window_start, q.window_end));
}
http::HttpResponse prediction_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t) {
  return under<CrmCapacityPredictionQualityTrendResponse>(
      s.get_capacity_prediction_quality_trend(q.user_id, q.owner_id, q.window_start, q.window_end));
}
http::HttpResponse override_trend_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t) {
  return under<CrmCapacityOverrideTrendResponse>(
      s.get_capacity_override_trend(q.user_id, q.owner_id, q.window_start, q.window_end));
}
// Like the other trend views it takes no committed_story_points_override from the query, even when
// one is sent.
http::HttpResponse forecast_view(const CapacityStore& s, const CrmCapacityQuery& q, std::int64_t) {
  return under<CrmCapacityForecastErrorTrendResponse>(
      s.get_forecast_error_trend(q.user_id, q.owner_id, q.window_start, q.window_end));
}

}  // namespace

// Runs the check and returns the whole result. The deal's own record serves only to prove that it
// exists and is the user's; the check reads the deal by its id.
http::HttpResponse crm_capacity_evaluate_deal(AppState state, const http::Headers&, CrmCapacityEvaluateDealRequest r) {
  auto prepared = prepare_deal_check(state, r);
  if (auto* refused = std::get_if<http::HttpResponse>(&prepared)) return std::move(*refused);
  // Index 0 is the store and deal pair; the refusal at index 1 has already been returned above.
  const auto result = run_check(std::get<0>(prepared).first, r);
  if (!result.ok()) return failed(result.error());
  return respond(CrmCapacityEvaluationResponse{"ok", *result});
}

// Reads the same record and runs the same check as the admit route but stops before admission, so
// a client can ask what stands in the way without calling for the deal to be admitted.
http::HttpResponse crm_capacity_blockers(AppState state, const http::Headers&, CrmCapacityAdmitDealRequest r) {
  auto prepared = prepare_deal_check(state, r);
  if (auto* refused = std::get_if<http::HttpResponse>(&prepared)) return std::move(*refused);
  const auto result = run_check(std::get<0>(prepared).first, r);
  if (!result.ok()) return failed(result.error());
  // The evaluation's blocker codes are parsed into a list of strings for the client, and the full
  // result goes along beside them.
  return respond(CrmCapacityBlockersResponse{"ok", r.deal_id, r.owner_id,
                                             capacity::parse_capacity_blocker_codes(result->evaluation.blocker_codes),
                                             result->evaluation.recommended_action, *result});
}

// Checks first, then admits on the evaluation just made. An error at either step is a 400, while a
// deal held back by blockers is a normal answer with admitted false.
http::HttpResponse crm_capacity_admit_deal(AppState state, const http::Headers&, CrmCapacityAdmitDealRequest r) {
  auto prepared = prepare_deal_check(state, r);
  if (auto* refused = std::get_if<http::HttpResponse>(&prepared)) return std::move(*refused);
  // The bindings refer into prepared, so the deal can be moved on without a copy. After the
  // admission call it is spent, and the answer reads admission->deal.
  auto& [store, deal] = std::get<0>(prepared);
  const auto result = run_check(store, r);
  if (!result.ok()) return failed(result.error());
  // Works on the deals store's file, found through the stored configuration, and gets the UI event
  // sender as well as the evaluation.
  auto admission =
      capacity::admit_evaluated_deal(config::stored_store_file(state.db_path, db::Store::Deals), state.ui_event_sender, r.user_id,
                                     r.owner_id, std::move(deal), result->evaluation, "capacity_admit_request");
  if (!admission.ok()) return failed(admission.error());
  // The admission's own list decides, not the evaluation's: an empty list means admitted, one code
  // or more means not.
  const bool admitted = admission->blockers.empty();
  // The blockers come from the admission, whereas the recommended action and the result come from
  // the evaluation. The deal is included only when it was admitted.
  return respond(CrmCapacityAdmitResponse{"ok", admitted, r.deal_id, r.owner_id, admission->blockers,
                                          result->evaluation.recommended_action, *result,
                                          admitted ? std::optional<dealflow::Deal>(admission->deal) : std::nullopt});
}

http::HttpResponse crm_capacity_upsert_working_profile(AppState state, const http::Headers&,
                                                       CrmCapacityUpsertWorkingProfileRequest r) {
  auto store = open_capacity(state);
  if (auto* refused = std::get_if<http::HttpResponse>(&store)) return std::move(*refused);
  using R = CrmCapacityUpsertWorkingProfileRequest;
  // Missing timezone, hours and confidence flag take the route's defaults, so leaving one out of
  // an update writes the default and does not ask for the old value to be kept. The focus policy
  // and the points override go to the store just as the request has them.
  capacity::WorkingProfileInput in;
  in.timezone = r.timezone.value_or(std::string(R::default_timezone));
  in.weekly_hours_target = r.weekly_hours_target.value_or(R::default_weekly_hours_target);
  in.focus_time_policy = r.focus_time_policy;
  in.committed_story_points_override = r.committed_story_points_override;
  in.low_confidence = r.low_confidence.value_or(R::default_low_confidence);
  const auto profile = std::get<CapacityStore>(store).upsert_working_profile(r.user_id, r.owner_id, in);
  if (!profile.ok()) return failed(profile.error());
  // Runs only after the write succeeded, so that the deals are judged against the new profile; a
  // failed write returns above and triggers nothing.
  reevaluate_owner(state, r.user_id, r.owner_id, "capacity_profile_updated");
  return respond(CrmCapacityWorkingProfileResponse{"ok", *profile});
}

// Changes the override alone, without the defaults that the full profile route would write. The
// answer is still the whole profile.
http::HttpResponse crm_capacity_set_commitment_override(AppState state, const http::Headers&,
                                                        CrmCapacityCommitmentOverrideRequest r) {
  // Only a negative number is refused: -1 gives 400, 0 is a valid override, and a missing value is
  // passed on to the store as missing.
  if (r.committed_story_points_override && *r.committed_story_points_override < 0) {
    return error_response(400, "capacity_points_override must be >= 0");
  }
  auto store = open_capacity(state);
  if (auto* refused = std::get_if<http::HttpResponse>(&store)) return std::move(*refused);
  const auto profile = std::get<CapacityStore>(store).set_committed_story_points_override(
      r.user_id, r.owner_id, r.committed_story_points_override);
  if (!profile.ok()) return failed(profile.error());
  reevaluate_owner(state, r.user_id, r.owner_id, "capacity_commitment_override_updated");
  return respond(CrmCapacityWorkingProfileResponse{"ok", *profile});
}

http::HttpResponse crm_capacity_upsert_recovery_policy(AppState state, const http::Headers&,
                                                       CrmCapacityUpsertRecoveryPolicyRequest r) {
  auto store = open_capacity(state);
  if (auto* refused = std::get_if<http::HttpResponse>(&store)) return std::move(*refused);
  using R = CrmCapacityUpsertRecoveryPolicyRequest;
  // Each of the five numbers is defaulted separately. No range is tested here; a value the store
  // turns down comes back as a 400.
  capacity::RecoveryPolicyInput in;
  in.focus_minutes = r.focus_minutes.value_or(R::default_focus_minutes);
  in.short_break_minutes = r.short_break_minutes.value_or(R::default_short_break_minutes);
  in.cycles_before_long_break = r.cycles_before_long_break.value_or(R::default_cycles_before_long_break);
  in.long_break_minutes = r.long_break_minutes.value_or(R::default_long_break_minutes);
  in.max_focus_cycles_day = r.max_focus_cycles_day.value_or(R::default_max_focus_cycles_day);
  const auto policy = std::get<CapacityStore>(store).upsert_recovery_policy(r.user_id, r.owner_id, in);
  if (!policy.ok()) return failed(policy.error());
  reevaluate_owner(state, r.user_id, r.owner_id, "capacity_recovery_policy_updated");
  return respond(CrmCapacityRecoveryPolicyResponse{"ok", *policy});
}

// Records one cycle and then re-evaluates the owner's deals, whether or not the cycle was
// completed.
http::HttpResponse crm_capacity_create_focus_cycle(AppState state, const http::Headers&,
                                                   CrmCapacityCreateFocusCycleRequest r) {
  // A cycle of no length is refused too: start 100 with end 100 gives 400, end 101 goes on to the
  // store.
  if (r.end_at <= r.start_at) return error_response(400, "end_at must be greater than start_at");
  auto store = open_capacity(state);
  if (auto* refused = std::get_if<http::HttpResponse>(&store)) return std::move(*refused);
  const auto cycle = std::get<CapacityStore>(store).create_focus_cycle(
      r.user_id, r.owner_id, r.cycle_type, r.start_at, r.end_at, r.source,
      r.completed.value_or(CrmCapacityCreateFocusCycleRequest::default_completed));
  if (!cycle.ok()) return failed(cycle.error());
  reevaluate_owner(state, r.user_id, r.owner_id, "capacity_focus_cycle_updated");
  return respond(CrmCapacityFocusCycleResponse{"ok", *cycle});
}

// Unlike the four routes above that write capacity data, this one does not re-evaluate the owner's
// open deals after the write.
http::HttpResponse crm_capacity_record_override(AppState state, const http::Headers&, CrmCapacityRecordOverrideRequest r) {
  auto store = open_capacity(state);
  if (auto* refused = std::get_if<http::HttpResponse>(&store)) return std::move(*refused);
  const std::int64_t now = capacity::now_ts();
  // The window defaults as in run_check, from now to two weeks ahead, while expires_at is passed
  // on as sent, with no default from this route.
  const auto event = std::get<CapacityStore>(store).record_capacity_override(
      r.user_id, r.owner_id, r.window_start.value_or(now), r.window_end.value_or(ahead(now, capacity::kTwoWeeksSeconds)),
      r.hours_override.value_or(CrmCapacityRecordOverrideRequest::default_hours_override), r.reason, r.expires_at);
  if (!event.ok()) return failed(event.error());
  return respond(CrmCapacityOverrideResponse{"ok", *event});
}

// Wraps an instance of capacity_view in an ordinary function with the name the header declares,
// since the template and the views are local to this file.
#define QM_CAPACITY_VIEW(name, view)                                                          \
  http::HttpResponse name(AppState state, const http::Headers& headers, CrmCapacityQuery query) { \
    return capacity_view<view>(std::move(state), headers, std::move(query));                      \
  }
// A new view needs a line here, a view function above and a declaration in the header. The macro
// is undefined after the last use.
QM_CAPACITY_VIEW(crm_capacity_execution, execution_view)
QM_CAPACITY_VIEW(crm_capacity_story_points, story_points_view)
QM_CAPACITY_VIEW(crm_capacity_burnout, burnout_view)
QM_CAPACITY_VIEW(crm_capacity_pomodoro_plan, pomodoro_view)
QM_CAPACITY_VIEW(crm_capacity_adherence_trend, adherence_view)
QM_CAPACITY_VIEW(crm_capacity_burnout_mitigation_trend, mitigation_view)
QM_CAPACITY_VIEW(crm_capacity_prediction_quality_trend, prediction_view)
QM_CAPACITY_VIEW(crm_capacity_override_trend, override_trend_view)
QM_CAPACITY_VIEW(crm_capacity_forecast_error_trend, forecast_view)
#undef QM_CAPACITY_VIEW

void install_capacity_signal_listener(const AppState& state) {
  // Captures the state by value, because the listener is called after this function has returned,
  // when the caller's AppState may be gone: build_router passes its own parameter.
  capacity::install_signal_listener(
      [state](const std::string& user, const std::string& owner, std::string_view trigger) {
        reevaluate_owner(state, user, owner, trigger);
      });
}

}  // namespace qm::daemon::routes
