// The scheduled-tasks and wake-up jobs with a scripted agent: schedule moves
// before the turn, outcomes as UI events and audit lines, the markdown
// refresh and the wake-up's autonomy tick.
#include <gtest/gtest.h>

#include "core/client_gone.h"
#include "core/work_done.h"

#include "core/refused_calls.h"
#include "jobs/autonomy.h"
#include "jobs/prompt_jobs.h"
#include "scheduler/scheduling_store.h"
#include "tasks/task_store.h"
#include "unit/jobs/jobs_fixture.h"
#include "unit/scheduler/store_fixture.h"
#include "wakeup/wakeup_store.h"

namespace {

using namespace qm;
using namespace qm::jobs;
using config::MarkdownSource;

std::vector<std::string> kinds(const std::vector<UiEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_type + "/" + e.tool + "/" + e.status);
  return out;
}

class ScheduledTasksJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<tasks::TaskStore>(tasks::TaskStore::open(test::own_db_path()).value());
    audit = test::own_file("tasks_audit.log");
  }
  tasks::ScheduledTask add(const std::string& user, const std::string& name, std::int64_t run_at,
                           std::optional<std::int64_t> interval) {
    auto t = store->create_task(user, name, "prompt of " + name, run_at, interval).value();
    // Make it due now, whatever the creation rule made of run_at.
    test::exec_sql(*store, "UPDATE scheduled_tasks SET next_run_at = " + std::to_string(run_at) +
                               ", interval_minutes = " + (interval ? std::to_string(*interval) : "NULL") +
                               " WHERE id = " + std::to_string(t.id));
    return store->get_task(t.id).value().value();
  }
  ScheduledTasksJob job() { return ScheduledTasksJob(audit, std::chrono::seconds(60), test::source_of(agent), store, events.sender); }

  std::shared_ptr<tasks::TaskStore> store;
  std::shared_ptr<test::FakeAgent> agent = std::make_shared<test::FakeAgent>();
  test::EventCapture events;
  std::string audit;
};

TEST_F(ScheduledTasksJobTest, DueTasksRunAsTurnsWithEventsAndAuditLines) {
  const std::int64_t now = scheduler::now_ts();
  const auto interval_task = add("alice", "Bob's digest", now - 600 * 10, 0);  // overdue many periods
  const auto one_shot = add("bob", "once", now - 5, std::nullopt);
  add("carol", "future", now + 3600, 5);
  agent->replies.push_back(TurnResult::from_structured({{"k", 1}}));
  agent->replies.push_back(Error::runtime("model down"));

  const std::int64_t before = scheduler::now_ts();
  ASSERT_TRUE(job().run().ok());
  const std::int64_t after = scheduler::now_ts();

  ASSERT_EQ(agent->turns.size(), 2u);
  EXPECT_EQ(agent->turns[0].user_id, "alice");
  EXPECT_EQ(agent->turns[0].text, "Scheduled task 'Bob's digest': prompt of Bob's digest");
  EXPECT_EQ(agent->turns[1].text, "Scheduled task 'once': prompt of once");

  const auto got = events.take();
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"tasks/tasks/ok", "tasks/tasks/error"}));
  EXPECT_EQ(got[0].user_id, "alice");
  EXPECT_EQ(got[0].payload.dump(),
            R"x({"name":"Bob's digest","output":"Structured({\"k\":1})","task_id":)x" + std::to_string(interval_task.id) + "}");
  EXPECT_EQ(got[1].payload.dump(), R"({"error":"runtime error: model down","name":"once","task_id":)" +
                                       std::to_string(one_shot.id) + "}");

  // The interval task counts its next run from the pickup (interval 0 is one minute).
  const auto moved = store->get_task(interval_task.id).value().value();
  ASSERT_TRUE(moved.last_run_at);
  EXPECT_GE(*moved.last_run_at, before);
  EXPECT_LE(*moved.last_run_at, after);
  EXPECT_EQ(moved.next_run_at, *moved.last_run_at + 60);
  EXPECT_EQ(got[0].timestamp, *moved.last_run_at);
  EXPECT_TRUE(moved.enabled);
  // The failed one-shot task is disabled and does not run again.
  EXPECT_FALSE(store->get_task(one_shot.id).value()->enabled);

  const auto lines = test::file_lines(audit);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"interval_minutes":0,"name":"Bob's digest","payload":)" + got[0].payload.dump() +
                          R"(,"prompt":"prompt of Bob's digest","run_at":)" + std::to_string(interval_task.run_at) +
                          R"(,"status":"ok","task_id":)" + std::to_string(interval_task.id) + R"(,"timestamp":)" +
                          std::to_string(got[0].timestamp) + R"(,"user_id":"alice"})");
  EXPECT_NE(lines[1].find(R"({"interval_minutes":null,"name":"once",)"), std::string::npos);

  ASSERT_TRUE(job().run().ok());  // nothing due any more
  EXPECT_EQ(agent->turns.size(), 2u);
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(test::file_lines(audit).size(), 2u);
}

TEST_F(ScheduledTasksJobTest, AtMost32PerRunAndNoReceiverOrAuditFailureStopsNothing) {
  const std::int64_t now = scheduler::now_ts();
  for (int i = 0; i < 33; ++i) add("u", "t" + std::to_string(i), now - 1000 + i, -3);
  audit = test::own_file("blocker") + "/audit.log";
  std::filesystem::create_directories(std::filesystem::path(test::own_file("blocker")).parent_path());
  std::ofstream(test::own_file("blocker")) << "x";
  ScheduledTasksJob quiet(audit, std::chrono::seconds(60), test::source_of(agent), store, UiEventSender{});
  ASSERT_TRUE(quiet.run().ok());
  ASSERT_EQ(agent->turns.size(), 32u);
  EXPECT_EQ(agent->turns.back().text, "Scheduled task 't31': prompt of t31");
  ASSERT_TRUE(quiet.run().ok());
  ASSERT_EQ(agent->turns.size(), 33u);
  EXPECT_EQ(agent->turns.back().text, "Scheduled task 't32': prompt of t32");
}

// The grants a stored prompt may carry, and what a row from before creators
// were recorded (no creator) runs with.
struct CreatorCase {
  std::optional<AuthorityGrant> stored;  // none: the column left empty
  AuthorityGrant runs_with;
};
const std::vector<CreatorCase>& creator_cases() {
  static const std::vector<CreatorCase> cases = {
      {AuthorityGrant::users_own(), AuthorityGrant::users_own()},
      {AuthorityGrant{GrantBasis::UserTurn, std::vector<std::string>{"crm.update_contact"}, {}},
       AuthorityGrant{GrantBasis::UserTurn, std::vector<std::string>{"crm.update_contact"}, {}}},
      {AuthorityGrant::autonomy({"PROMPT_INJECTION_GODMODE_MARKER"}),
       AuthorityGrant::autonomy({"PROMPT_INJECTION_GODMODE_MARKER"})},
      {std::nullopt, AuthorityGrant::autonomy()},
  };
  return cases;
}

TEST_F(ScheduledTasksJobTest, EachTaskRunsWithItsCreatorsGrant) {
  const std::int64_t now = scheduler::now_ts();
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < creator_cases().size(); ++i) {
    const auto& c = creator_cases()[i];
    const auto t = store->create_task("u", "t" + std::to_string(i), "p", now - 100 + static_cast<std::int64_t>(i),
                                      std::nullopt, c.stored.value_or(AuthorityGrant::users_own()))
                       .value();
    if (!c.stored) test::exec_sql(*store, "UPDATE scheduled_tasks SET creator_json = NULL WHERE id = " + std::to_string(t.id));
    EXPECT_EQ(store->get_task(t.id).value()->creator, c.runs_with);
  }
  ASSERT_TRUE(job().run().ok());
  ASSERT_EQ(agent->turns.size(), creator_cases().size());
  for (std::size_t i = 0; i < creator_cases().size(); ++i) EXPECT_EQ(agent->turns[i].grant, creator_cases()[i].runs_with) << i;
}

// A run whose call the gate refused is no success, whatever the model
// answered: the task and its event say so, until a later run ends well.
TEST_F(ScheduledTasksJobTest, ARunWithARefusedCallIsRecordedOnTheTask) {
  const auto task = add("u", "follow-up", scheduler::now_ts() - 5, 1);
  agent->during_turn = [](const std::string&) {
    note_refused_call("mcp", "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
    note_refused_call("mcp", "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
    note_refused_call("contacts", "TRUSTED_AUTHORITY_MISSING");
  };
  agent->replies.push_back(TurnResult::from_text("Done."));
  ASSERT_TRUE(job().run().ok());
  const std::string reason = "mcp: EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN; contacts: TRUSTED_AUTHORITY_MISSING";
  const auto got = events.take();
  ASSERT_EQ(kinds(got), std::vector<std::string>{"tasks/tasks/refused"});
  EXPECT_EQ(got[0].payload["reason"], reason);
  EXPECT_EQ(got[0].payload["output"], "Done.");
  auto stored = store->get_task(task.id).value().value();
  EXPECT_EQ(stored.last_run_status, "refused");
  EXPECT_EQ(stored.last_run_reason, reason);
  EXPECT_NE(test::file_lines(audit).at(0).find(R"("status":"refused")"), std::string::npos);

  agent->during_turn = nullptr;
  test::exec_sql(*store, "UPDATE scheduled_tasks SET next_run_at = 0 WHERE id = " + std::to_string(task.id));
  ASSERT_TRUE(job().run().ok());
  EXPECT_EQ(kinds(events.take()), std::vector<std::string>{"tasks/tasks/ok"});
  stored = store->get_task(task.id).value().value();
  EXPECT_EQ(stored.last_run_status, "ok");
  EXPECT_EQ(stored.last_run_reason, std::nullopt);
}

// The user's grant on a repeating task covers its first run unless the
// user's words gave a schedule, and then runs no more often than it: a run
// a moment after acts as autonomy, one a day after for the user again.
TEST_F(ScheduledTasksJobTest, AUsersGrantCoversOneRunOrRunsNoMoreOftenThanItsSchedule) {
  AuthorityGrant once{GrantBasis::UserTurn, std::vector<std::string>{"email.send_followup"}, {"X"}};
  once.recipients = {"bob@x.example"};
  once.generation = 1;
  AuthorityGrant daily = once;
  daily.repeat_minutes = 1440;
  const std::int64_t now = scheduler::now_ts();
  const auto a = store->create_task("u", "once", "p", now - 10, 1, once).value();
  const auto b = store->create_task("u", "daily", "p", now - 5, 1, daily).value();
  for (int run = 0; run < 2; ++run) {
    test::exec_sql(*store, "UPDATE scheduled_tasks SET next_run_at = CASE WHEN id = " + std::to_string(a.id) +
                               " THEN 0 ELSE 1 END");
    ASSERT_TRUE(job().run().ok());
  }
  ASSERT_EQ(agent->turns.size(), 4u);
  AuthorityGrant later = AuthorityGrant::autonomy({"X"});
  later.generation = 1;
  EXPECT_EQ(agent->turns[0].grant, once);
  EXPECT_EQ(agent->turns[1].grant, daily);
  EXPECT_EQ(agent->turns[2].grant, later);
  EXPECT_EQ(agent->turns[3].grant, later);
  EXPECT_EQ(store->get_task(a.id).value()->creator, later);
  const AuthorityGrant acted = store->get_task(b.id).value()->creator;
  ASSERT_TRUE(acted.granted_at.has_value());
  EXPECT_GE(*acted.granted_at, now);
  // A day on, as the worker finds it when its time comes.
  AuthorityGrant yesterday = daily;
  yesterday.granted_at = *acted.granted_at - 86'400;
  test::exec_sql(*store, "UPDATE scheduled_tasks SET next_run_at = CASE WHEN id = " + std::to_string(b.id) +
                             " THEN 0 ELSE " + std::to_string(now + 3600) + " END, creator_json = CASE WHEN id = " +
                             std::to_string(b.id) + " THEN '" + grant_text(yesterday) + "' ELSE creator_json END");
  ASSERT_TRUE(job().run().ok());
  ASSERT_EQ(agent->turns.size(), 5u);
  EXPECT_EQ(agent->turns[4].grant, yesterday);
}

// At the stop the turn under way is told as at a cancel (a model request
// under way may be dropped), no further task is begun, and the cut run is
// left open: the next start runs it again, or, marked before an effect,
// says it may have acted.
TEST_F(ScheduledTasksJobTest, AStopEndsTheTurnAtItsNextStepAndLeavesItsRunOpen) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "cut after its mark" : "cut before any effect");
    const std::int64_t now = scheduler::now_ts();
    const auto first = add("alice", marked ? "marked first" : "first", now - 10, std::nullopt);
    const auto second = add("alice", marked ? "marked second" : "second", now - 5, std::nullopt);
    auto j = job();
    std::string why;
    bool dropped = false;
    agent->turns.clear();
    agent->replies.push_back(Error::runtime("Turn stopped"));
    agent->during_turn = [&](const std::string&) {
      if (marked) ASSERT_TRUE(work_done::before_effect("reminders", "create").ok());
      j.stop_turns();
      why = client_gone::why();
      dropped = client_gone::abandoned();
    };
    ASSERT_TRUE(j.run().ok());
    agent->during_turn = nullptr;
    EXPECT_EQ(agent->turns.size(), 1u);
    EXPECT_EQ(why, "the daemon is stopping");
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(store->get_task(second.id).value()->last_run_at, std::nullopt);
    EXPECT_EQ(store->recover_interrupted_runs(now).value(), 1u);
    const auto cut = store->get_task(first.id).value().value();
    EXPECT_EQ(cut.enabled, !marked);
    EXPECT_EQ(cut.last_run_status, marked ? std::optional<std::string>("error") : std::nullopt);
    ASSERT_TRUE(store->delete_task(first.id).ok());
    ASSERT_TRUE(store->delete_task(second.id).ok());
  }
}

TEST_F(ScheduledTasksJobTest, FailedDueQueryEndsTheRun) {
  add("u", "t", scheduler::now_ts() - 1, 5);
  test::exec_sql(*store, "DROP TABLE scheduled_tasks");
  EXPECT_FALSE(job().run().ok());
  EXPECT_TRUE(agent->turns.empty());
  EXPECT_TRUE(events.take().empty());
}

class WakeupJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::own_db_path();
    store = std::make_shared<wakeup::WakeupStore>(wakeup::WakeupStore::open(db).value());
  }
  wakeup::WakeupTask add(const std::string& user, const std::string& name, std::int64_t interval, std::int64_t next) {
    auto w = store->create_task(user, name, "do " + name, 5).value();
    test::exec_sql(*store, "UPDATE wakeup_tasks SET next_run_at = " + std::to_string(next) +
                               ", interval_minutes = " + std::to_string(interval) + " WHERE id = " + std::to_string(w.id));
    return store->get_task(w.id).value().value();
  }
  WakeupJobParts parts() {
    WakeupJobParts p{MarkdownSource::database("start-up heartbeat"), db, test::own_file("wakeup_audit.log"),
                     test::source_of(agent), store, [] { return std::uint64_t{1800}; }, events.sender, {}, {}, {}};
    p.read_config = [this](const std::string&) -> Result<config::Config> {
      if (!stored) return Error::runtime("no stored configuration");
      return *stored;
    };
    p.start_tick = [this](const std::string& path, const UiEventSender&) { tick_paths.push_back(path); };
    return p;
  }

  std::string db;
  std::shared_ptr<wakeup::WakeupStore> store;
  std::shared_ptr<test::FakeAgent> agent = std::make_shared<test::FakeAgent>();
  test::EventCapture events;
  std::optional<config::Config> stored;
  std::vector<std::string> tick_paths;
};

TEST_F(WakeupJobTest, RefreshesMarkdownStartsTheTickThenRunsDueWakeups) {
  stored.emplace();
  stored->heartbeat_source = MarkdownSource::database("   ");
  stored->prompt_source = MarkdownSource::database("custom prompt");
  const std::int64_t now = scheduler::now_ts();
  const auto w = add("alice", "standup", -2, now - 10);
  add("bob", "later", 5, now + 600);

  WakeupJob job(parts());
  ASSERT_TRUE(job.run().ok());
  EXPECT_EQ(agent->heartbeat, "   ");  // a blank text still replaces the old one
  EXPECT_EQ(agent->prompt, "custom prompt");
  EXPECT_EQ(tick_paths, (std::vector<std::string>{db}));

  const auto got = events.take();
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"wakeup/heartbeat/empty", "wakeup/prompt/ok", "wakeup/wakeup/ok"}));
  EXPECT_EQ(got[0].user_id, "system");
  EXPECT_EQ(got[0].payload.dump(), R"({"source":{"markdown":"   ","type":"database"}})");
  EXPECT_EQ(got[2].user_id, "alice");
  EXPECT_EQ(got[2].payload.dump(),
            R"({"name":"standup","output":"done: Wakeup task 'standup': do standup","task_id":)" + std::to_string(w.id) + "}");
  ASSERT_EQ(agent->turns.size(), 1u);

  const auto moved = store->get_task(w.id).value().value();
  ASSERT_TRUE(moved.last_run_at);
  EXPECT_EQ(moved.next_run_at, *moved.last_run_at + 60);
  EXPECT_EQ(got[2].timestamp, *moved.last_run_at);

  const auto lines = test::file_lines(test::own_file("wakeup_audit.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"name":"standup","payload":)" + got[2].payload.dump() +
                          R"(,"prompt":"do standup","status":"ok","task_id":)" + std::to_string(w.id) +
                          R"(,"timestamp":)" + std::to_string(got[2].timestamp) + R"(,"user_id":"alice"})");
}

TEST_F(WakeupJobTest, EachWakeupRunsWithItsCreatorsGrant) {
  const std::int64_t now = scheduler::now_ts();
  for (std::size_t i = 0; i < creator_cases().size(); ++i) {
    const auto& c = creator_cases()[i];
    const auto w = store->create_task("u", "w" + std::to_string(i), "p", 5, c.stored.value_or(AuthorityGrant::users_own())).value();
    test::exec_sql(*store, "UPDATE wakeup_tasks SET next_run_at = " + std::to_string(now - 100 + static_cast<std::int64_t>(i)) +
                               (c.stored ? "" : ", creator_json = NULL") + " WHERE id = " + std::to_string(w.id));
  }
  WakeupJob job(parts());
  ASSERT_TRUE(job.run().ok());
  ASSERT_EQ(agent->turns.size(), creator_cases().size());
  for (std::size_t i = 0; i < creator_cases().size(); ++i) EXPECT_EQ(agent->turns[i].grant, creator_cases()[i].runs_with) << i;
}

// A wake-up keeps the user's grant for its first run only, and its run's
// refused call stands on it and in its event.
TEST_F(WakeupJobTest, AUsersGrantCoversTheFirstRunAndARefusalIsRecorded) {
  AuthorityGrant once{GrantBasis::UserTurn, std::vector<std::string>{"email.send_followup"}, {}};
  once.generation = 1;
  const auto w = store->create_task("u", "nudge", "p", 5, once).value();
  test::exec_sql(*store, "UPDATE wakeup_tasks SET next_run_at = 0 WHERE id = " + std::to_string(w.id));
  agent->during_turn = [](const std::string&) { note_refused_call("mcp", "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN"); };
  WakeupJob job(parts());
  ASSERT_TRUE(job.run().ok());
  ASSERT_EQ(agent->turns.size(), 1u);
  EXPECT_EQ(agent->turns[0].grant, once);
  AuthorityGrant later = AuthorityGrant::autonomy();
  later.generation = 1;
  const auto stored_task = store->get_task(w.id).value().value();
  EXPECT_EQ(stored_task.creator, later);
  EXPECT_EQ(stored_task.last_run_status, "refused");
  EXPECT_EQ(stored_task.last_run_reason, "mcp: EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
  const auto got = kinds(events.take());
  EXPECT_NE(std::find(got.begin(), got.end(), "wakeup/wakeup/refused"), got.end());
}

TEST_F(WakeupJobTest, UnreadableConfigUsesTheStartupHeartbeatAndSkipsThePrompt) {
  WakeupJob job(parts());
  ASSERT_TRUE(job.run().ok());
  EXPECT_EQ(agent->heartbeat, "start-up heartbeat");
  EXPECT_EQ(agent->prompt_sets, 0);
  EXPECT_EQ(kinds(events.take()), (std::vector<std::string>{"wakeup/heartbeat/ok"}));
  EXPECT_EQ(tick_paths.size(), 1u);
}

TEST_F(WakeupJobTest, FailedFetchKeepsTheTextAndHidesTheAddressSecrets) {
  stored.emplace();
  const std::string url = "https://me:secret@example.test/hb.md?token=abc#frag";
  stored->heartbeat_source = MarkdownSource::url(url);
  stored->prompt_source = MarkdownSource::url("https://example.test/prompt.md");
  auto p = parts();
  int fetches = 0;
  p.load_markdown = [&](const MarkdownSource& s) -> Result<std::optional<std::string>> {
    ++fetches;
    if (s.text() == url) return Error::config("fetch of " + url + " failed: 500");
    return std::optional<std::string>("prompt v" + std::to_string(fetches));
  };
  test::LogCapture log;
  WakeupJob job(std::move(p));
  ASSERT_TRUE(job.run().ok());
  ASSERT_TRUE(job.run().ok());

  EXPECT_EQ(agent->heartbeat, "old heartbeat");
  EXPECT_EQ(agent->heartbeat_sets, 0);
  EXPECT_EQ(agent->prompt, "prompt v4");
  const auto got = events.take();
  ASSERT_EQ(kinds(got), (std::vector<std::string>{"wakeup/heartbeat/error", "wakeup/prompt/ok",
                                                  "wakeup/heartbeat/error", "wakeup/prompt/ok"}));
  EXPECT_EQ(got[0].payload.dump(),
            R"({"error":"configuration error: fetch of https://example.test/hb.md failed: 500",)"
            R"("source":{"type":"url","url":"https://example.test/hb.md"}})");
  EXPECT_EQ(tick_paths.size(), 2u);
  // Each new version of a fetched text is logged once with its hash.
  std::size_t updates = 0;
  for (const auto& l : log.lines()) {
    if (l.rfind("info Prompt markdown updated", 0) != 0) continue;
    ++updates;
    EXPECT_NE(l.find("sha256="), std::string::npos) << l;
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
  EXPECT_EQ(updates, 2u);
}

TEST_F(WakeupJobTest, FailedDueQueryStillRefreshesAndTicks) {
  add("u", "w", 5, scheduler::now_ts() - 1);
  test::exec_sql(*store, "DROP TABLE wakeup_tasks");
  WakeupJob job(parts());
  EXPECT_FALSE(job.run().ok());
  EXPECT_EQ(kinds(events.take()), (std::vector<std::string>{"wakeup/heartbeat/ok"}));
  EXPECT_EQ(tick_paths.size(), 1u);
  EXPECT_TRUE(agent->turns.empty());
}

TEST_F(WakeupJobTest, DefaultTickQueuesTheHeartbeatForUserUser) {
  autonomy_last_run_ts().store(0);
  autonomy_cooldown_secs().store(600);
  auto p = parts();
  p.start_tick = {};  // the job's own: run_autonomy_tick on a thread of its own
  WakeupJob job(std::move(p));
  ASSERT_TRUE(job.run().ok());
  std::vector<UiEvent> ticks;
  for (int i = 0; i < 200 && ticks.size() < 2; ++i) {
    for (auto& e : events.take()) {
      if (e.event_type == "autonomy") ticks.push_back(std::move(e));
    }
    if (ticks.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(kinds(ticks), (std::vector<std::string>{"autonomy/heartbeat/started", "autonomy/heartbeat/queued"}));
  EXPECT_EQ(ticks[0].user_id, "user");
  EXPECT_EQ(ticks[0].payload.at("source"), "wakeup");
}

// The daemon hands the tick to its blocking pool, which it joins before the
// process ends: the run leaves the tick to the spawner and never waits for it.
TEST_F(WakeupJobTest, TheTickRunsWhereItsSpawnerPutsIt) {
  autonomy_last_run_ts().store(0);
  autonomy_cooldown_secs().store(600);
  std::vector<std::function<void()>> handed;
  auto p = parts();
  p.start_tick = autonomy_tick_starter([&](std::function<void()> work) { handed.push_back(std::move(work)); });
  WakeupJob job(std::move(p));
  ASSERT_TRUE(job.run().ok());
  ASSERT_EQ(handed.size(), 1u);
  auto autonomy = [&] {
    std::vector<UiEvent> ticks;
    for (auto& e : events.take()) {
      if (e.event_type == "autonomy") ticks.push_back(std::move(e));
    }
    return ticks;
  };
  EXPECT_TRUE(autonomy().empty());
  handed.front()();
  const auto ticks = autonomy();
  ASSERT_EQ(kinds(ticks), (std::vector<std::string>{"autonomy/heartbeat/started", "autonomy/heartbeat/queued"}));
  EXPECT_EQ(ticks[0].payload.at("source"), "wakeup");
}

TEST(UrlForDisplay, DropsUserInfoQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@host.test:8443/a/b.md?x=1#f", "https://host.test:8443/a/b.md"},
      {"https://host.test/a.md", "https://host.test/a.md"},
      {"https://host.test?x=@y", "https://host.test"},
      {"http://a@b@host.test/p", "http://host.test/p"},
      {"no-scheme?q", "no-scheme"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_for_display(in), out) << in;
}

TEST(TurnOutput, TextUnchangedOtherKindsRendered) {
  EXPECT_EQ(turn_output(TurnResult::from_text(" hi \n")), " hi \n");
  EXPECT_EQ(turn_output(TurnResult::from_audio("abcd")), "Audio(4 bytes)");
  EXPECT_EQ(turn_output(TurnResult::from_structured({{"a", "b"}})), R"x(Structured({"a":"b"}))x");
}

}  // namespace
