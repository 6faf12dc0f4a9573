// The capacity store on a real encrypted database: opening and the schema,
// the settings rows, the logs, the admission check and the reports.
#include <gtest/gtest.h>

#include "capacity/rules.h"
#include "capacity_env.h"
#include "db/pool.h"

namespace {

using namespace qm::capacity;
using qm::test::add_deal;
using qm::test::add_todo;
using qm::test::capacity_store;
using qm::test::exec_sql;
using qm::test::ok;
using qm::test::query_int;
using qm::test::test_user;

// Report windows hang off this fixed epoch second, so the expected figures don't shift with the
// clock. Rows the store stamps with the current time need windows built from those stamps instead.
constexpr std::int64_t kStart = 1'700'000'000;
constexpr std::int64_t kWeek = 7 * 86400;

// Tests share one store, so row counts are narrowed to one user; otherwise rows left by other
// tests would be counted too.
std::int64_t count(const std::string& table, const std::string& user) {
  return query_int(capacity_store(), "SELECT COUNT(*) FROM " + table + " WHERE user_id = '" + user + "'");
}

// Builds a one-week request and leaves the required points and the story point override at their
// defaults, so the store has to work them out itself. Tests that need other values change the
// returned copy.
DealCapacityRequest check(const std::string& user, std::int32_t deal) {
  DealCapacityRequest r;
  r.user_id = user;
  r.owner_id = "human:default";
  r.deal_id = deal;
  r.window_start = kStart;
  r.window_end = kStart + kWeek;
  return r;
}

// Damages a real file in two ways, a missing table and a missing column, then checks that opening
// repairs both without losing the profile row written beforehand.
TEST(CapacityStoreOpen, RestoresMissingTablesAndTheOverrideColumn) {
  const std::string path = qm::test::capacity_env().db_path("repair.db");
  auto store = ok(CapacityStore::open(path));
  ok(store.upsert_working_profile("u", "o", WorkingProfileInput{}));
  // An older file: the snapshots gone, the profiles without their override column.
  exec_sql(store, "DROP TABLE capacity_snapshots");
  exec_sql(store, "ALTER TABLE working_profiles DROP COLUMN committed_story_points_override");
  // The path's state is reset before each reopen in this test, so that open looks at the altered
  // file again.
  qm::db::reset_path_state(path);
  store = ok(CapacityStore::open(path));
  // The query itself fails if the table is absent, so a count of zero shows that it was recreated,
  // empty.
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM capacity_snapshots"), 0);
  const WorkingProfile kept = ok(store.get_working_profile("u", "o"));
  EXPECT_EQ(kept.timezone, "UTC");  // existing rows stay
  // Writing through the setter and getting 9 back shows that the restored column is usable, not
  // merely present.
  EXPECT_EQ(ok(store.set_committed_story_points_override("u", "o", 9)).committed_story_points_override, 9);
  // Opening again changes nothing.
  qm::db::reset_path_state(path);
  store = ok(CapacityStore::open(path));
  EXPECT_EQ(ok(store.get_working_profile("u", "o")).committed_story_points_override, 9);
}

// Plain getters report a missing record as an error, while the get-or-create calls insert one on
// first use and return the same id afterwards. The policy belongs to the user alone; working
// profiles and recovery policies are keyed by user and owner.
TEST(CapacitySettings, DefaultsAreCreatedOnceAndSharedByOwners) {
  const auto user = test_user();
  const auto& s = capacity_store();
  const CapacityPolicyRow first = ok(s.get_or_create_default_policy(user));
  EXPECT_EQ(first.max_utilization_bps, 8500);
  EXPECT_EQ(first.min_runway_days, 30);
  EXPECT_EQ(first.max_risk_score, 70);
  EXPECT_EQ(first.max_counterparty_concentration_bps, 3500);
  EXPECT_EQ(first.max_focus_cycles_day, 12);
  EXPECT_EQ(first.burnout_risk_threshold_bps, 7000);
  // A freshly inserted row carries one timestamp in both fields.
  EXPECT_EQ(first.created_at, first.updated_at);
  const CapacityPolicyRow again = ok(s.get_or_create_default_policy(user));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(count("capacity_policies", user), 1);

  auto missing = s.get_working_profile(user, "ann");
  ASSERT_FALSE(missing.ok());
  // display() puts the error category in front of the text, while message() returns the text
  // alone, as the next check shows.
  EXPECT_EQ(missing.error().display(), "runtime error: Record not found");
  EXPECT_EQ(s.get_recovery_policy(user, "ann").error().message(), "Record not found");

  const WorkingProfile ann = ok(s.get_or_create_default_working_profile(user, "ann"));
  EXPECT_EQ(ann.timezone, "UTC");
  EXPECT_EQ(ann.weekly_hours_target, 40.0);
  EXPECT_EQ(ann.workday_template, std::nullopt);
  EXPECT_EQ(ann.focus_time_policy, "pomodoro_25_5");
  EXPECT_EQ(ann.committed_story_points_override, std::nullopt);
  // A profile made from defaults is marked low confidence; one written from explicit input is not,
  // as the upsert test checks.
  EXPECT_TRUE(ann.low_confidence);
  const WorkingProfile bob = ok(s.get_or_create_default_working_profile(user, "Ann"));  // case matters
  EXPECT_NE(bob.id, ann.id);
  EXPECT_EQ(ok(s.get_or_create_default_working_profile(user, "ann")).id, ann.id);

  const RecoveryPolicy rp = ok(s.get_or_create_default_recovery_policy(user, "ann"));
  // The generated id and creation time are copied from the result, so the comparison really tests
  // the remaining fields, and that the update time equals the creation time.
  EXPECT_EQ(rp, (RecoveryPolicy{rp.id, user, "ann", 25, 5, 4, 20, 12, rp.created_at, rp.created_at}));
}

// An upsert replaces every setting rather than merging, yet keeps the row's id and creation time.
// Values refused by the database leave the stored row as it was.
TEST(CapacitySettings, UpsertsRewriteTheWholeRecordAndChecksRefuse) {
  const auto user = test_user();
  const auto& s = capacity_store();
  WorkingProfileInput in;
  in.timezone = "Europe/Berlin";
  in.weekly_hours_target = 32.5;
  in.workday_template = "9-17";
  in.focus_time_policy = "deep";
  in.committed_story_points_override = 21;
  const WorkingProfile created = ok(s.upsert_working_profile(user, "o", in));
  EXPECT_EQ(created.workday_template, "9-17");
  EXPECT_EQ(created.committed_story_points_override, 21);
  EXPECT_FALSE(created.low_confidence);

  // Optional fields absent from the input become null instead of keeping their old values. The
  // focus policy also ends up null here, unlike the "pomodoro_25_5" that the get-or-create path
  // fills in.
  const WorkingProfile cleared = ok(s.upsert_working_profile(user, "o", WorkingProfileInput{}));
  EXPECT_EQ(cleared.id, created.id);
  EXPECT_EQ(cleared.created_at, created.created_at);
  EXPECT_EQ(cleared.workday_template, std::nullopt);
  EXPECT_EQ(cleared.focus_time_policy, std::nullopt);
  EXPECT_EQ(cleared.committed_story_points_override, std::nullopt);

  WorkingProfileInput negative;
  negative.weekly_hours_target = -1;
  auto refused = s.upsert_working_profile(user, "o", negative);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("CHECK constraint failed"), std::string::npos) << refused.error().message();
  // The 40 comes from the preceding upsert with default input; the refused -1 did not touch it.
  EXPECT_EQ(ok(s.get_working_profile(user, "o")).weekly_hours_target, 40.0);
  // Zero is the lowest accepted target, so the constraint rejects only values below it.
  negative.weekly_hours_target = 0;
  EXPECT_EQ(ok(s.upsert_working_profile(user, "o", negative)).weekly_hours_target, 0.0);

  RecoveryPolicyInput rp;
  rp.focus_minutes = 50;
  const RecoveryPolicy stored = ok(s.upsert_recovery_policy(user, "o", rp));
  EXPECT_EQ(stored.focus_minutes, 50);
  rp.focus_minutes = 0;
  EXPECT_FALSE(s.upsert_recovery_policy(user, "o", rp).ok());
  EXPECT_EQ(ok(s.get_recovery_policy(user, "o")).focus_minutes, 50);
  // The same bad input for an owner without a row fails on insert as well, and the count below
  // confirms that only the first owner's row exists.
  EXPECT_FALSE(s.upsert_recovery_policy(user, "fresh", rp).ok());
  EXPECT_EQ(count("recovery_policies", user), 1);

  // The override setter creates the default profile first, and clears with no value.
  const WorkingProfile set = ok(s.set_committed_story_points_override(user, "new", 8));
  EXPECT_EQ(set.committed_story_points_override, 8);
  // This value shows that the row came from the default profile, since an upsert with empty input
  // would have left the field null.
  EXPECT_EQ(set.focus_time_policy, "pomodoro_25_5");
  EXPECT_EQ(ok(s.set_committed_story_points_override(user, "new", std::nullopt)).committed_story_points_override,
            std::nullopt);
}

// Cycles are selected by their own start and end, and must lie wholly inside the window. Overrides
// are selected by when they were recorded, whatever period they cover.
TEST(CapacityLogs, CyclesAreListedInsideTheWindowAndOverridesByRecordingTime) {
  const auto user = test_user();
  const auto& s = capacity_store();
  const std::int64_t nine = kStart;
  const FocusCycle c = ok(s.create_focus_cycle(user, "o", "focus", nine, nine + 1500, std::nullopt, false));
  EXPECT_EQ(c.source, std::nullopt);
  EXPECT_FALSE(c.completed);
  EXPECT_EQ(c.user_id, user);
  const FocusCycle other = ok(s.create_focus_cycle(user, "o", "short_break", nine + 1500, nine + 1800, "timer", true));
  EXPECT_NE(other.id, c.id);
  EXPECT_EQ(other.source, "timer");
  // Both bounds are inclusive: the first cycle ends exactly at the window's end and is listed,
  // while the second runs 300 seconds past it and is not.
  EXPECT_EQ(ok(s.list_focus_cycles(user, "o", nine, nine + 1500, 10)), (std::vector<FocusCycle>{c}));
  // The first cycle began 300 seconds before this window, so only the short break remains.
  EXPECT_TRUE(ok(s.list_focus_cycles(user, "o", nine + 300, nine + 3600, 10)).size() == 1);
  // The first cycle starts inside this window but ends 300 seconds after it, so overlap alone
  // isn't enough.
  EXPECT_TRUE(ok(s.list_focus_cycles(user, "o", nine - 3600, nine + 1200, 10)).empty());
  // A reversed window gives an empty list, not an error.
  EXPECT_TRUE(ok(s.list_focus_cycles(user, "o", nine + 3600, nine, 10)).empty());
  EXPECT_EQ(ok(s.list_focus_cycles(user, "o", nine, nine + 3600, 1)).size(), 1u);
  // The kind must match exactly: a capital letter, a leading space or an unknown word is refused.
  for (const char* bad : {"Focus", " focus", "nap"}) {
    EXPECT_FALSE(s.create_focus_cycle(user, "o", bad, nine, nine + 60, std::nullopt, true).ok()) << bad;
  }
  // A cycle must end after it starts; equal times are refused.
  EXPECT_FALSE(s.create_focus_cycle(user, "o", "focus", nine, nine, std::nullopt, true).ok());

  // Negative hours are accepted, so an override can take capacity away as well as add it.
  const CapacityOverrideEvent o = ok(s.record_capacity_override(user, "o", 10, 20, -3.5, std::nullopt, std::nullopt));
  EXPECT_EQ(o.hours_override, -3.5);
  EXPECT_EQ(o.reason, std::nullopt);
  EXPECT_EQ(o.expires_at, std::nullopt);
  EXPECT_FALSE(s.record_capacity_override(user, "o", 20, 20, 1, std::nullopt, std::nullopt).ok());
  // The override covers 10 to 20, far from its recording time, yet a window of that single second
  // finds it. Moving the start one second later loses it.
  EXPECT_EQ(ok(s.list_capacity_overrides(user, "o", o.created_at, o.created_at)), (std::vector<CapacityOverrideEvent>{o}));
  EXPECT_TRUE(ok(s.list_capacity_overrides(user, "o", o.created_at + 1, o.created_at + 10)).empty());
}

TEST(CapacityCheck, ReproducesTheWorkedAdmission) {
  const auto user = test_user();
  for (int i = 0; i < 3; ++i) add_todo(user, "unestimated " + std::to_string(i), std::nullopt);
  add_todo(user, "estimated", 5);
  const std::int32_t deal = add_deal(user, "thirteen", 13);
  const std::int64_t before = now_ts();
  const CapacityEvaluationResult r = ok(capacity_store().evaluate_deal_capacity(check(user, deal)));
  EXPECT_EQ(r.required_story_points_new_job, 13.0);
  // 52.5 percent utilization becomes a whole score of 52, below the default limit of 70.
  EXPECT_EQ(r.portfolio_risk_score, 52);
  EXPECT_EQ(r.snapshot.available_hours, 40.0);
  EXPECT_EQ(r.snapshot.committed_hours, 21.0);
  EXPECT_EQ(r.snapshot.utilization_bps, 5250);
  EXPECT_EQ(r.snapshot.burnout_risk_score_bps, 6250);
  EXPECT_EQ(r.evaluation.recommended_action, "admit");
  EXPECT_EQ(r.evaluation.blocker_codes, std::nullopt);
  EXPECT_EQ(r.evaluation.earliest_feasible_start_at, std::nullopt);
  EXPECT_TRUE(r.evaluation.execution_pass && r.evaluation.cash_pass && r.evaluation.risk_pass &&
              r.evaluation.sustainability_pass);
  EXPECT_GE(r.evaluation.evaluated_at, before);
  // The snapshot and the evaluation of one check share a single timestamp.
  EXPECT_EQ(r.snapshot.created_at, r.evaluation.evaluated_at);

  // The 13-point deal checked earlier is not carried over: 8 + 30 = 38 of 40 hours, or 9500 bps.
  // This exceeds the default 8500, and the score of 95 exceeds 70.
  const std::int32_t big = add_deal(user, "thirty", 30);
  const CapacityEvaluationResult blocked = ok(capacity_store().evaluate_deal_capacity(check(user, big)));
  EXPECT_EQ(blocked.snapshot.utilization_bps, 9500);
  EXPECT_EQ(blocked.portfolio_risk_score, 95);
  EXPECT_EQ(blocked.evaluation.blocker_codes, "story_points,risk,sustainability");
  EXPECT_EQ(blocked.evaluation.recommended_action, "block");
  // A blocked deal gets a suggested start one day after the evaluation; an admitted one has none.
  EXPECT_EQ(blocked.evaluation.earliest_feasible_start_at, blocked.evaluation.evaluated_at + 86400);
  // Blocked checks are stored just like admitted ones, each with its own snapshot.
  EXPECT_EQ(count("deal_capacity_evaluations", user), 2);
  EXPECT_EQ(count("capacity_snapshots", user), 2);
  // The first check left the three default settings rows behind.
  EXPECT_EQ(count("capacity_policies", user), 1);
  EXPECT_EQ(count("working_profiles", user), 1);
  EXPECT_EQ(count("recovery_policies", user), 1);
}

TEST(CapacityCheck, RequiredPointsFallBackInOrder) {
  const auto user = test_user();
  const std::int32_t bare = add_deal(user, "no points", std::nullopt);
  EXPECT_EQ(ok(capacity_store().evaluate_deal_capacity(check(user, bare))).required_story_points_new_job, 5.0);
  const std::int32_t linked = add_deal(user, "linked", std::nullopt);
  add_todo(user, "linked a", 3, linked);
  add_todo(user, "linked b", std::nullopt, linked);
  add_todo(user, "linked zero", 0);
  const auto r = ok(capacity_store().evaluate_deal_capacity(check(user, linked)));
  EXPECT_EQ(r.required_story_points_new_job, 4.0);
  EXPECT_EQ(r.snapshot.committed_hours, 8.0);  // 3 + 1 + 0 committed, the linked ones counted again
  auto given = check(user, linked);
  given.required_story_points_new_job = 0.0;
  EXPECT_EQ(ok(capacity_store().evaluate_deal_capacity(given)).required_story_points_new_job, 0.0);
}

// An override replaces the hours derived from the profile, and the one in the request beats the
// stored one. A check that fails must leave neither a snapshot nor an evaluation behind.
TEST(CapacityCheck, OverridesAndAFailedWindowWriteNothingOfTheCheck) {
  const auto user = test_user();
  const std::int32_t deal = add_deal(user, "d", 1);
  ok(capacity_store().set_committed_story_points_override(user, "human:default", 100));
  auto r = check(user, deal);
  EXPECT_EQ(ok(capacity_store().evaluate_deal_capacity(r)).snapshot.available_hours, 100.0);
  r.committed_story_points_override = 0;  // the argument wins
  const auto none = ok(capacity_store().evaluate_deal_capacity(r));
  // With no capacity at all, utilization is reported as full, 10000 bps, instead of being divided
  // by zero.
  EXPECT_EQ(none.snapshot.utilization_bps, 10000);
  EXPECT_EQ(none.evaluation.blocker_codes, "story_points,risk,sustainability");

  // The successful checks above have already stored rows, so the failures are measured against
  // these counts rather than zero.
  const std::int64_t snapshots = count("capacity_snapshots", user);
  const std::int64_t evaluations = count("deal_capacity_evaluations", user);
  auto empty = check(user, deal);
  empty.window_end = empty.window_start;
  auto failed = capacity_store().evaluate_deal_capacity(empty);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("CHECK constraint failed"), std::string::npos);
  auto negative = check(user, deal);
  negative.required_story_points_new_job = -100;
  EXPECT_FALSE(capacity_store().evaluate_deal_capacity(negative).ok());
  EXPECT_EQ(count("capacity_snapshots", user), snapshots);
  EXPECT_EQ(count("deal_capacity_evaluations", user), evaluations);
}

TEST(CapacityReports, ExecutionSnapshotBurnoutPlanAndProgress) {
  const auto user = test_user();
  const auto& s = capacity_store();
  for (int i = 0; i < 20; ++i) add_todo(user, "three " + std::to_string(i), 3);
  const CapacitySnapshot snap = ok(s.get_execution_capacity(user, "o", kStart, kStart + 2 * kWeek, std::nullopt));
  EXPECT_EQ(snap.available_hours, 80.0);
  EXPECT_EQ(snap.committed_hours, 60.0);
  EXPECT_EQ(snap.utilization_bps, 7500);
  EXPECT_EQ(snap.burnout_risk_score_bps, std::nullopt);
  // 60 points against an override of 50 would be 12000 bps; the result is capped at 10000.
  EXPECT_EQ(ok(s.get_execution_capacity(user, "o", kStart, kStart + 2 * kWeek, 50)).utilization_bps, 10000);
  EXPECT_FALSE(s.get_execution_capacity(user, "o", kStart, kStart, std::nullopt).ok());
  // Each successful call stores a snapshot even though it is named as a getter; the refused empty
  // window adds none.
  EXPECT_EQ(count("capacity_snapshots", user), 2);

  EXPECT_EQ(ok(s.get_burnout_risk(user, "o", kStart, kStart + kWeek)), 1200);
  // All 14 cycles fall within 1350 seconds, more than the default 12 per day, and every second one
  // is left unfinished.
  for (int i = 0; i < 14; ++i) ok(s.create_focus_cycle(user, "o", "focus", kStart + i * 100, kStart + i * 100 + 50, std::nullopt, i % 2 == 0));
  EXPECT_EQ(ok(s.get_burnout_risk(user, "o", kStart, kStart + kWeek)), 5200);
  // An empty window is accepted here, unlike in the execution report. It contains no cycles, so
  // the score returns to its value from before they were added.
  EXPECT_EQ(ok(s.get_burnout_risk(user, "o", kStart, kStart)), 1200);

  const PomodoroPlan plan = ok(s.get_pomodoro_plan(user, "o", kStart, kStart + kWeek));
  // 40 hours are 2400 minutes, or 96 focus blocks of 25. Every fourth is followed by a long break,
  // giving 24 long and 72 short ones: 96 * 25 + 72 * 5 + 24 * 20 = 3240 minutes.
  EXPECT_EQ(plan, (PomodoroPlan{"o", kStart, kStart + kWeek, 96, 72, 24, 25, 5, 20, 3240}));

  auto done = add_todo(user, "finished", 8);
  ok(qm::test::todo_store().set_completed(done.id, true));
  // The completion time is written directly so that it lands exactly on the window's end, which
  // still counts as achieved.
  exec_sql(qm::test::todo_store(), "UPDATE todo_items SET completed_at = " + std::to_string(kStart + kWeek) +
                                       " WHERE id = " + std::to_string(done.id));
  auto late = add_todo(user, "late", 2);
  ok(qm::test::todo_store().set_completed(late.id, true));
  // One second past the end is outside, so these 2 points are not achieved.
  exec_sql(qm::test::todo_store(), "UPDATE todo_items SET completed_at = " + std::to_string(kStart + kWeek + 1) +
                                       " WHERE id = " + std::to_string(late.id));
  ok(s.set_committed_story_points_override(user, "o", 8));
  StoryPointProgress p = ok(s.get_story_point_progress(user, "o", kStart, kStart + kWeek, std::nullopt));
  EXPECT_EQ(p.committed_story_points_actual, 60);
  EXPECT_EQ(p.committed_story_points, 60);
  EXPECT_EQ(p.committed_story_points_override, 8);
  EXPECT_EQ(p.achieved_story_points, 8);
  EXPECT_EQ(ok(s.get_story_point_progress(user, "o", kStart, kStart + kWeek, 20)).committed_story_points_override, 20);
}

TEST(CapacityReports, TrendsReadTheStoredRows) {
  const auto user = test_user();
  const auto& s = capacity_store();
  // Admission history of two deals that have closed since.
  const std::int32_t lost = add_deal(user, "lost", 1);
  const std::int32_t won = add_deal(user, "won", 1, "someone else");
  const auto admitted = ok(s.evaluate_deal_capacity(check(user, lost)));
  ok(s.evaluate_deal_capacity(check(user, won)));
  // The deal was admitted and then lost, which is what the quality trend counts as a false
  // positive.
  ok(qm::test::deal_store().move_deal_stage(lost, "closed_lost"));
  ok(s.record_capacity_override(user, "human:default", 1, 2, 4.0, " Travel", std::nullopt));

  const std::int64_t at = admitted.evaluation.evaluated_at;
  const auto quality = ok(s.get_capacity_prediction_quality_trend(user, "human:default", at, at + 10));
  ASSERT_EQ(quality.weekly.size(), 1u);
  EXPECT_EQ(quality.weekly[0].evaluated_with_closed_outcome_count, 1);  // the open deal has no outcome yet
  EXPECT_EQ(quality.weekly[0].false_positive_count, 1);
  // The override was recorded after the first evaluation, so the window's end is taken from the
  // current time.
  const auto overrides = ok(s.get_capacity_override_trend(user, "human:default", at, now_ts() + 10));
  ASSERT_EQ(overrides.weekly.size(), 1u);
  EXPECT_EQ(overrides.weekly[0].override_count, 1);
  // Reasons are grouped after trimming and lowercasing, so " Travel" is reported as "travel".
  EXPECT_EQ(overrides.weekly[0].top_reasons[0].reason, "travel");

  for (int i = 0; i < 8; ++i) ok(s.create_focus_cycle(user, "p", "focus", kStart + i * 60, kStart + i * 60 + 30, std::nullopt, true));
  ok(s.create_focus_cycle(user, "p", "short_break", kStart + 600, kStart + 700, std::nullopt, true));
  const auto adherence = ok(s.get_pomodoro_adherence_trend(user, "p", kStart, kStart + kWeek));
  // Eight focus cycles call for two breaks and one was recorded, so adherence is 1 / 2 = 5000 bps.
  EXPECT_EQ(adherence.weekly, (std::vector<PomodoroAdherenceWeek>{{kStart, kStart + kWeek, 8, 1, 2, 1, 5000}}));
  const auto mitigation = ok(s.get_burnout_mitigation_trend(user, "p", kStart, kStart + kWeek));
  EXPECT_EQ(mitigation.threshold_bps, 7000);
  EXPECT_EQ(mitigation.weekly[0].alert_count, 0);

  auto item = add_todo(user, "timed", std::nullopt);
  ok(qm::test::todo_store().set_completed(item.id, true));
  // Fixed times make the actual duration 3600 seconds, or 60 minutes, against an estimate of 30.
  // The error is 30 minutes, which relative to the estimate is 30 / 30 = 10000 bps.
  exec_sql(qm::test::todo_store(), "UPDATE todo_items SET estimate_likely_minutes = 30, created_at = " +
                                       std::to_string(kStart) + ", completed_at = " + std::to_string(kStart + 3600) +
                                       " WHERE id = " + std::to_string(item.id));
  const auto forecast = ok(s.get_forecast_error_trend(user, "anyone", kStart, kStart + kWeek));
  EXPECT_EQ(forecast.owner_id, "anyone");
  EXPECT_EQ(forecast.weekly, (std::vector<ForecastErrorWeek>{{kStart, kStart + kWeek, 1, 30, 60, 30, 10000}}));
  // No window: four weeks up to now.
  EXPECT_EQ(ok(s.get_forecast_error_trend(user, "o", std::nullopt, std::nullopt)).weekly.size(), 4u);
}

}  // namespace
