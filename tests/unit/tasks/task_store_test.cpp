// Scheduled tasks: next_run_at on creation, one-shot versus interval runs as
// the scheduled-tasks job drives them, filters, and the by-id operations.
#include "tasks/task_store.h"

#include "scheduler/scheduling_store.h"
#include "unit/scheduler/store_fixture.h"

namespace {
using namespace qm;
using tasks::ScheduledTask;
using tasks::TaskStatus;
using tasks::TaskStore;

// Each test gets a store opened in SetUp on the path the base fixture supplies. The helpers unwrap
// results with value(), so they suit calls that are expected to succeed; tests of failing calls go
// to the store directly and look at the result.
class TaskStoreTest : public test::SchedulingStoreTest {
 protected:
  void SetUp() override {
    auto opened = TaskStore::open(db_path());
    // A fatal assertion returns from SetUp, so a failed open never reaches value() and the test
    // body does not run.
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store.emplace(std::move(opened).value());
  }
  ScheduledTask create(std::int64_t run_at, std::optional<std::int64_t> interval, const std::string& user = "u") {
    return store->create_task(user, "n", "p", run_at, interval).value();
  }
  // Keeps the order the store returns, so comparing with a vector checks the sequence as well as
  // the membership.
  std::vector<std::int32_t> due_ids(std::int64_t now) {
    std::vector<std::int32_t> out;
    const auto due = store->list_due(now, 32).value();
    for (const auto& t : due) out.push_back(t.id);
    return out;
  }
  // What the scheduled-tasks job does with each due task before running it.
  void pick_up(std::int64_t now) {
    // The list is taken once, before any row changes, so one call handles a task at most once
    // however many periods it has missed.
    const auto due = store->list_due(now, 32).value();
    for (const auto& t : due) {
      if (t.interval_minutes) {
        // The next run is counted from the pick-up time, not from the time the task was due.
        ASSERT_TRUE(store->mark_run(t.id, now, scheduler::next_interval_run(now, *t.interval_minutes)).ok());
      } else {
        ASSERT_TRUE(store->complete_one_shot(t.id).ok());
      }
    }
  }
  // Empty until SetUp has opened the database, since a store is obtained from open() and then
  // moved in here.
  std::optional<TaskStore> store;
};

TEST_F(TaskStoreTest, CreationSchedulesTheLaterOfRunAtAndNow) {
  // The clock may tick while the task is being created, so next_run_at is checked against a
  // reading from before and one from after instead of for equality.
  const auto now = scheduler::now_ts();
  const auto past = create(now - 100, 15);
  EXPECT_EQ(past.run_at, now - 100);
  EXPECT_GE(past.next_run_at, now);
  EXPECT_LE(past.next_run_at, scheduler::now_ts());
  EXPECT_EQ(past.interval_minutes, 15);
  EXPECT_TRUE(past.enabled);
  EXPECT_EQ(past.created_at, past.updated_at);
  EXPECT_FALSE(past.last_run_at);
  // Asking at exactly next_run_at finds the task: the bound is inclusive.
  EXPECT_EQ(due_ids(past.next_run_at), (std::vector{past.id}));

  const auto future = create(now + 1000, std::nullopt);
  EXPECT_EQ(future.next_run_at, now + 1000);
  // One second early, only the past task is listed; at now + 1000 the future one joins it, behind
  // the task with the earlier next run.
  EXPECT_EQ(due_ids(now + 999), (std::vector{past.id}));
  EXPECT_EQ(due_ids(now + 1000), (std::vector{past.id, future.id}));

  // An interval of zero or less is stored as no interval at all, which makes the task a one-shot.
  EXPECT_FALSE(create(now, 0).interval_minutes);
  EXPECT_FALSE(create(now, -3).interval_minutes);
}

TEST_F(TaskStoreTest, OneShotRunsOnceAndIntervalTasksEveryNMinutesFromPickUp) {
  const std::int64_t t = scheduler::now_ts() + 1000000;  // in the future, so next_run_at = t
  const auto once = create(t, std::nullopt);
  const auto every = create(t, 5);
  EXPECT_EQ(due_ids(t), (std::vector{once.id, every.id}));
  pick_up(t + 30);  // picked up late: the next run counts from here

  // Five minutes are 300 seconds, so a pick-up at t + 30 sets the next run to t + 330, and t + 329
  // is the last second with nothing due.
  EXPECT_TRUE(due_ids(t + 30 + 299).empty());
  EXPECT_EQ(due_ids(t + 30 + 300), (std::vector{every.id}));
  const auto ran = store->get_task(every.id).value().value();
  EXPECT_EQ(ran.last_run_at, t + 30);
  EXPECT_EQ(ran.next_run_at, t + 330);
  EXPECT_TRUE(ran.enabled);
  const auto done = store->get_task(once.id).value().value();
  EXPECT_FALSE(done.enabled);  // kept, listed as disabled
  // complete_one_shot only retires the task; unlike mark_run it leaves no run time behind.
  EXPECT_FALSE(done.last_run_at);

  pick_up(t + 10000);  // several periods overdue: runs once
  // The missed periods are dropped, not caught up: t + 10000 plus 300 seconds.
  EXPECT_EQ(store->get_task(every.id).value()->next_run_at, t + 10300);

  // Re-enabling a one-shot task that already ran makes it due again.
  ASSERT_TRUE(store->set_enabled(once.id, true).ok());
  // The interval task now waits until t + 10300, so at t + 10000 the one-shot is the task to
  // expect.
  EXPECT_EQ(due_ids(t + 10000).front(), once.id);
}

TEST_F(TaskStoreTest, AZeroIntervalWrittenElsewhereStillWaitsOneMinute) {
  const auto task = create(100, 5);
  // create_task turns 0 into no interval, so a stored zero has to be written with SQL. It reads
  // back as an interval that is present, which sends pick_up down the interval branch, where
  // next_interval_run turns zero minutes into 60 seconds.
  test::exec_sql(*store, "UPDATE scheduled_tasks SET interval_minutes = 0");
  const auto now = scheduler::now_ts();
  pick_up(now);
  EXPECT_EQ(store->get_task(task.id).value()->next_run_at, now + 60);
}

TEST_F(TaskStoreTest, EnablingNeverMovesNextRun) {
  // Lies far ahead and beyond 32 bits, so next_run_at equals run_at. The query at 6000000000 is
  // past it, which leaves the disabled state as the reason nothing is due.
  const auto task = create(5000000000, 10);
  const auto off = store->set_enabled(task.id, false).value();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.next_run_at, task.next_run_at);
  EXPECT_TRUE(due_ids(6000000000).empty());  // disabled tasks are never due
  const auto on = store->set_enabled(task.id, true).value();
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.next_run_at, task.next_run_at);
  // Not strictly greater, because both writes can fall within the same second.
  EXPECT_GE(on.updated_at, task.updated_at);

  // The by-id calls treat an unknown id differently: set_enabled fails, get_task succeeds with an
  // empty optional, and mark_run and complete_one_shot succeed without a row to change.
  auto missing = store->set_enabled(task.id + 100, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "runtime error: Record not found");
  EXPECT_FALSE(store->get_task(task.id + 100).value());
  EXPECT_TRUE(store->mark_run(task.id + 100, 1, 2).ok());
  EXPECT_TRUE(store->complete_one_shot(task.id + 100).ok());
}

TEST_F(TaskStoreTest, FiltersLimitsDeleteAndClear) {
  // Next runs are set out of creation order (a +300, b +100, c +200), so a listing sorted by id
  // would not pass.
  const auto later = scheduler::now_ts() + 1000;
  const auto a = create(later + 300, std::nullopt);
  const auto b = create(later + 100, std::nullopt);
  const auto c = create(later + 200, std::nullopt);
  const auto theirs = create(later, std::nullopt, "v");
  ASSERT_TRUE(store->set_enabled(a.id, false).ok());
  ASSERT_TRUE(store->set_enabled(c.id, false).ok());
  // Lists for user "u" only, so the task of "v" must not show up in these results.
  const auto ids = [&](TaskStatus status, std::int64_t limit) {
    std::vector<std::int32_t> out;
    const auto listed = store->list_tasks("u", status, limit).value();
    for (const auto& t : listed) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(TaskStatus::Disabled, 10), (std::vector{c.id, a.id}));
  // The limit cuts the filtered and sorted list: of the two disabled tasks, c at +200 comes before
  // a at +300.
  EXPECT_EQ(ids(TaskStatus::Disabled, 1), (std::vector{c.id}));
  EXPECT_EQ(ids(TaskStatus::Enabled, 10), (std::vector{b.id}));
  EXPECT_EQ(ids(TaskStatus::All, 10), (std::vector{b.id, c.id, a.id}));
  EXPECT_TRUE(ids(TaskStatus::All, 0).empty());
  // The option must match exactly. Another letter case or a leading blank is not normalised, and
  // text that is not recognised falls back to All instead of failing.
  for (const char* text : {"Disabled", "all", " enabled", ""}) {
    EXPECT_EQ(tasks::task_status_from_option(std::string(text)), TaskStatus::All) << text;
  }
  EXPECT_EQ(tasks::task_status_from_option(std::string("disabled")), TaskStatus::Disabled);

  EXPECT_EQ(store->clear_tasks("u", TaskStatus::Enabled).value(), 1u);
  EXPECT_EQ(ids(TaskStatus::All, 10), (std::vector{c.id, a.id}));
  EXPECT_TRUE(store->delete_task(a.id).value());
  // Deleting a missing task is an ok result holding false, not an error.
  EXPECT_FALSE(store->delete_task(a.id).value());
  EXPECT_EQ(store->clear_tasks("u", TaskStatus::All).value(), 1u);
  EXPECT_EQ(store->clear_tasks("u", TaskStatus::All).value(), 0u);
  EXPECT_TRUE(store->get_task(theirs.id).value());
}

TEST(ScheduledTaskJson, KeysInFieldOrder) {
  tasks::ScheduledTask t{3, "u", "n", "p", 10, std::nullopt, false, 1, 2, 7, 10};
  // ordered_json keeps insertion order, so comparing the dumped text pins the key order too.
  // Optional fields without a value appear as null and are not left out.
  EXPECT_EQ(nlohmann::ordered_json(t).dump(),
            R"({"id":3,"user_id":"u","name":"n","prompt":"p","run_at":10,"interval_minutes":null,)"
            R"("enabled":false,"created_at":1,"updated_at":2,"last_run_at":7,"next_run_at":10,)"
            R"("last_run_status":null,"last_run_reason":null})");
  t.last_run_status = "refused";
  t.last_run_reason = "mcp: EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN";
  const nlohmann::ordered_json j(t);
  EXPECT_EQ(j["last_run_status"], "refused");
  EXPECT_EQ(j["last_run_reason"], "mcp: EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
}

// A run's outcome stands on the task until the next one; a grant given with
// the pick-up is what later runs act with.
TEST_F(TaskStoreTest, ARunsOutcomeAndTheGrantOfLaterRunsAreStored) {
  const AuthorityGrant asked{GrantBasis::UserTurn, std::vector<std::string>{"email.send_followup"}, {}};
  const auto task = store->create_task("u", "n", "p", 100, 5, asked).value();
  EXPECT_EQ(task.last_run_status, std::nullopt);
  ASSERT_TRUE(store->mark_run(task.id, 200, 500).ok());
  // mark_run without a grant leaves the stored one alone; the call below passes one, and that
  // replaces it.
  EXPECT_EQ(store->get_task(task.id).value()->creator, asked);
  ASSERT_TRUE(store->mark_run(task.id, 600, 900, AuthorityGrant::autonomy({"X"})).ok());
  ASSERT_TRUE(store->record_run_outcome(task.id, {"refused", "mcp: EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN"}).ok());
  auto after = store->get_task(task.id).value().value();
  EXPECT_EQ(after.creator, AuthorityGrant::autonomy({"X"}));
  // Recording an outcome does not touch the schedule that mark_run set.
  EXPECT_EQ(after.next_run_at, 900);
  EXPECT_EQ(after.last_run_status, "refused");
  EXPECT_EQ(after.last_run_reason, "mcp: EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
  // An outcome replaces status and reason together, so the old refusal text does not linger beside
  // "ok".
  ASSERT_TRUE(store->record_run_outcome(task.id, {"ok", std::nullopt}).ok());
  after = store->get_task(task.id).value().value();
  EXPECT_EQ(after.last_run_status, "ok");
  EXPECT_EQ(after.last_run_reason, std::nullopt);
}

// A run stays open from its pick-up to its outcome, and is not due
// meanwhile; the outcome ends it and a one-shot with it. Runs a crash left
// open are settled at the next start: cut before any effect a task is due
// at once, cut after one it is not run again and says it may have acted.
TEST_F(TaskStoreTest, AnOpenRunIsSettledByItsOutcomeOrAtTheNextStartByItsMark) {
  // marked says whether the run declared an effect before it ended; crashed means finish_run is
  // never called, which leaves the run for recover_interrupted_runs to settle.
  struct Case {
    const char* name;
    std::optional<std::int64_t> interval;
    bool marked;
    bool crashed;
  };
  const Case cases[] = {
      {"one-shot, finished", std::nullopt, true, false},   {"interval, finished", 10, false, false},
      {"one-shot, cut before any effect", std::nullopt, false, true},
      {"one-shot, cut after an effect", std::nullopt, true, true},
      {"interval, cut before any effect", 10, false, true}, {"interval, cut after an effect", 10, true, true},
  };
  // Names the first mark, reminders create, so a later email mark that overwrote it would fail the
  // comparison.
  const std::string may_have_acted =
      "Task interrupted before it finished. Not retried: its tool calls may have taken effect (from reminders "
      "create on)";
  const std::int64_t now = scheduler::now_ts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto task = create(now - 5, c.interval);
    // No run open: a call asking to act is refused.
    EXPECT_FALSE(store->mark_run_effects(task.id, "reminders", "create").ok());
    // An interval task gets its next time when the run starts, here now + 600; a one-shot has none
    // to give.
    const std::optional<std::int64_t> next =
        c.interval ? std::optional<std::int64_t>(scheduler::next_interval_run(now, *c.interval)) : std::nullopt;
    ASSERT_TRUE(store->start_run(task.id, now, next).ok());
    // A day ahead is well past now + 600, so it is the open run, not the schedule, that keeps an
    // interval task off the list.
    EXPECT_EQ(due_ids(now + 3600 * 24), std::vector<std::int32_t>{});  // open: due nowhere
    if (c.marked) {
      ASSERT_TRUE(store->mark_run_effects(task.id, "reminders", "create").ok());
      ASSERT_TRUE(store->mark_run_effects(task.id, "email", "send").ok());  // the first mark stays
    }
    if (!c.crashed) {
      ASSERT_TRUE(store->finish_run(task.id, {"ok", std::nullopt}).ok());
    } else {
      // The count is exact because each case deletes its task at the end, leaving no other open
      // run.
      EXPECT_EQ(store->recover_interrupted_runs(now).value(), 1u);
    }
    EXPECT_EQ(store->recover_interrupted_runs(now).value(), 0u);  // nothing left open
    const auto after = store->get_task(task.id).value().value();
    // Only a run cut before its first mark may be repeated, since nothing can have taken effect
    // yet.
    const bool runs_again = c.crashed && !c.marked;
    // Interval tasks stay enabled whatever happened; a one-shot does so only when it is to be
    // retried.
    EXPECT_EQ(after.enabled, c.interval.has_value() || runs_again);
    EXPECT_EQ(after.last_run_at, now);
    // Compares two truth values: the task is due at now exactly when it should run again. A
    // finished or marked interval task waits until now + 600.
    EXPECT_EQ(due_ids(now) == std::vector<std::int32_t>{task.id}, runs_again);
    if (!c.crashed) {
      EXPECT_EQ(after.last_run_status, "ok");
    } else if (c.marked) {
      EXPECT_EQ(after.last_run_status, "error");
      EXPECT_EQ(after.last_run_reason, may_have_acted);
      if (c.interval) {
        EXPECT_EQ(after.next_run_at, *next);  // its schedule goes on
      }
    } else {
      // A run that will be repeated leaves no status, as it had no outcome.
      EXPECT_FALSE(after.last_run_status);
    }
    ASSERT_TRUE(store->delete_task(task.id).ok());
  }
}

}  // namespace
