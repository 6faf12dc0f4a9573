/*
 * The job store is tested against real SQLite files, from the table constraints up to claims by
 * several threads. A job is created, claimed or moved to running, given runs and numbered events,
 * then finished, requeued or deleted, and the tests check what each step keeps or refuses. Most
 * share one store and stay apart by using their own name as the user. Tests that claim jobs or
 * count over all users open their own database, because other tests' jobs would change their
 * results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "db/pool.h"
#include "jobs_env.h"
#include "db/store_files.h"

namespace qm::agent_jobs {
namespace {

using test::exec_sql;
using test::expect_error;
using test::ok;
using test::own_store;
using test::test_name;
using test::try_sql;

// Most tests work as their own user on one shared database.
const AgentJobStore& shared_store() {
  // Opened on first use and kept for the whole process, so jobs made by one test are still there
  // when the next one runs.
  static AgentJobStore store = AgentJobStore::open(test::jobs_env().db_path("shared.db")).value();
  return store;
}

AgentJob make(const std::string& title = "job") { return ok(shared_store().create_job(test_name(), title)); }

// Raw SQL goes round the store's own checks, so the tables themselves must refuse the rows. They
// accept canonical status words only, so 'pending' fails here though the store takes it, and a
// priority must lie from 0 to 1000.
TEST(AgentJobSchema, ConstraintsRefuseBadRows) {
  const auto& store = shared_store();
  const auto job = make();
  const std::string id = std::to_string(job.id);
  const char* bad[] = {
      "INSERT INTO agent_jobs (user_id, title, status, created_at, updated_at) VALUES ('u', 't', 'pending', 0, 0)",
      "INSERT INTO agent_jobs (user_id, title, status, priority, created_at, updated_at) VALUES ('u', 't', 'queued', "
      "1001, 0, 0)",
      "INSERT INTO agent_jobs (user_id, title, status, priority, created_at, updated_at) VALUES ('u', 't', 'queued', "
      "-1, 0, 0)",
      "INSERT INTO agent_job_runs (job_id, attempt, status, started_at, created_at, updated_at) VALUES (999999, 1, "
      "'running', 0, 0, 0)",
      "INSERT INTO agent_job_events (job_id, seq, level, message, created_at) VALUES (999999, 1, 'info', 'm', 0)",
  };
  for (const char* sql : bad) EXPECT_FALSE(try_sql(store, sql).ok()) << sql;
  // This row and the two after it name a real job, so the foreign key is met and the bad value is
  // what gets refused: attempt 0, a queued run and event number 0.
  EXPECT_FALSE(try_sql(store, "INSERT INTO agent_job_runs (job_id, attempt, status, started_at, created_at, "
                              "updated_at) VALUES (" + id + ", 0, 'running', 0, 0, 0)").ok());
  EXPECT_FALSE(try_sql(store, "INSERT INTO agent_job_runs (job_id, attempt, status, started_at, created_at, "
                              "updated_at) VALUES (" + id + ", 1, 'queued', 0, 0, 0)").ok());
  EXPECT_FALSE(try_sql(store, "INSERT INTO agent_job_events (job_id, seq, level, message, created_at) VALUES (" +
                                  id + ", 0, 'info', 'm', 0)").ok());
  ok(store.append_event(job.id, std::nullopt, "info", "kept"));
  // The event still refers to the job, so a bare delete fails and nothing cascades. Code that
  // removes a job has to remove its events first.
  const auto refused = try_sql(store, "DELETE FROM agent_jobs WHERE id = " + id);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("FOREIGN KEY"), std::string::npos) << refused.error().message();
  EXPECT_EQ(ok(store.list_events(job.id, 10)).size(), 1u);
}

TEST(AgentJobSchema, TablesComeBackOnEveryOpen) {
  const std::string path = test::jobs_env().db_path("reopen.db");
  auto store = ok(AgentJobStore::open(path));
  exec_sql(store, "DROP TABLE agent_job_events; DROP TABLE agent_job_runs; DROP TABLE agent_jobs;");
  db::reset_path_state(path);  // the tables come back at the next start
  store = ok(AgentJobStore::open(path));
  // Writing a job and an event shows that the new tables work, not merely that they exist.
  const auto job = ok(store.create_job("u", "again"));
  ok(store.append_event(job.id, std::nullopt, "info", "back"));
  auto conn = ok(store.conn());
  // Indexes that SQLite makes for itself have names starting with "sqlite_" and are not counted.
  // Adding or dropping a named index changes the 7 below.
  auto st = ok(conn->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'agent_job%'"));
  ASSERT_TRUE(ok(st.step()));
  EXPECT_EQ(st.column_int64(0), 7);
}

// A table from before jobs recorded their creator gains the column on open;
// its rows have no creator. A keyed create returns the first job with the
// first creator's grant.
TEST(AgentJobSchema, CreatorsAreRecordedAndOlderTablesGainTheColumn) {
  const std::string path = test::jobs_env().db_path("creators.db");
  auto store = ok(AgentJobStore::open(path));
  // Dropping the column and inserting a row without it imitates an older file. The row is the
  // first in a new database, so its id is 1.
  exec_sql(store, "ALTER TABLE agent_jobs DROP COLUMN creator_json;"
                  "INSERT INTO agent_jobs (user_id, title, status, priority, created_at, updated_at) "
                  "VALUES ('u', 'old', 'queued', 100, 1, 1)");
  db::reset_path_state(path);
  store = ok(AgentJobStore::open(path));
  EXPECT_EQ(ok(store.get_job(1)).creator, std::nullopt);
  const AuthorityGrant mine{GrantBasis::UserTurn, std::vector<std::string>{"contacts"}, {"CODE"}};
  const auto job = ok(store.create_job("u", "new", std::nullopt, std::string_view("k"), std::nullopt, std::nullopt, mine));
  EXPECT_EQ(job.creator, mine);
  EXPECT_EQ(ok(store.get_job(job.id)).creator, mine);
  // This create names no grant, so the check on the creator below would fail if a repeated key
  // replaced the stored one.
  const auto again = ok(store.create_job("u", "new", std::nullopt, std::string_view("k")));
  EXPECT_EQ(again.id, job.id);
  EXPECT_EQ(again.creator, mine);
  // A new job without a stated grant is stored as autonomy. An empty creator is thus left to rows
  // from before the column, and the two cases must stay distinct.
  EXPECT_EQ(ok(store.create_job("u", "unsaid")).creator, AuthorityGrant::autonomy());
}

TEST(AgentJobRecords, JsonKeepsEveryFieldInOrder) {
  const auto job = make("plain");
  // The ordered type keeps keys as they were inserted, while the plain one used further down sorts
  // them by name, so only this one can show the order in which fields are written.
  nlohmann::ordered_json body;
  to_json(body, job);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // The creator is not among the keys, so readers of this JSON don't see the grant.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "title", "status", "priority", "payload_json",
                                            "idempotency_key", "created_at", "scheduled_at", "started_at",
                                            "finished_at", "updated_at"}));
  // Fields without a value are written as null and not left out.
  EXPECT_TRUE(body["payload_json"].is_null());
  EXPECT_TRUE(body["idempotency_key"].is_null());
  EXPECT_TRUE(body["scheduled_at"].is_null());
  nlohmann::json sorted;
  to_json(sorted, job);
  EXPECT_EQ(sorted.begin().key(), "created_at");
}

// The title is trimmed before the check for emptiness, while the payload is stored byte for byte,
// outer spaces included.
TEST(AgentJobStore, CreateTrimsAndClamps) {
  const auto& store = shared_store();
  expect_error(store.create_job(test_name(), "  \t "), "title cannot be empty");
  const auto job = ok(store.create_job(test_name(), "  Import leads  ", std::string_view(" {\"text\":1} ")));
  EXPECT_EQ(job.title, "Import leads");
  EXPECT_EQ(job.status, "queued");
  EXPECT_EQ(job.priority, 100);
  EXPECT_EQ(job.payload_json, " {\"text\":1} ");
  EXPECT_EQ(job.created_at, job.updated_at);
  // An out-of-range priority is moved to the nearest bound, so -5 becomes 0 and 5000 becomes 1000.
  // Unclamped, both would break the table's constraint.
  for (auto [given, stored] : {std::pair{-5, 0}, {5000, 1000}, {0, 0}, {7, 7}}) {
    EXPECT_EQ(ok(store.create_job(test_name(), "p", std::nullopt, std::nullopt, given)).priority, stored);
  }
}

TEST(AgentJobStore, IdempotencyKeyReturnsTheFirstJob) {
  const auto& store = shared_store();
  const std::string user = test_name();
  const auto first = ok(store.create_job(user, "first", std::nullopt, std::string_view("  k1 ")));
  EXPECT_EQ(first.idempotency_key, "k1");
  // The key keeps its hold after the job has ended: the next create gets the cancelled job back,
  // with the first title.
  ok(store.update_job_status(first.id, "cancelled"));
  const auto again = ok(store.create_job(user, "other title", std::string_view("{}"), std::string_view("k1")));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.title, "first");
  // Keys are matched within one user, so the same key under another user makes a new job.
  EXPECT_NE(ok(store.create_job(user + "-other", "x", std::nullopt, std::string_view("k1"))).id, first.id);
  // A key that is blank after trimming counts as no key. Otherwise these two creates would share
  // one job.
  const auto blank1 = ok(store.create_job(user, "b", std::nullopt, std::string_view("   ")));
  const auto blank2 = ok(store.create_job(user, "b", std::nullopt, std::string_view("   ")));
  EXPECT_NE(blank1.id, blank2.id);
  EXPECT_FALSE(blank1.idempotency_key);
}

TEST(AgentJobStore, RacingCreatesWithOneKeyShareTheJob) {
  const auto& store = shared_store();
  const std::string user = test_name();
  std::vector<std::int32_t> ids(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each thread writes its own element, so the vector needs no lock, and it is read only after
    // the joins. A create that loses the race must return the winner's job, since an error would
    // fail the test here.
    threads.emplace_back([&, i] { ids[i] = ok(store.create_job(user, "race", std::nullopt, std::string_view("k"))).id; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::int32_t>(ids.begin(), ids.end()).size(), 1u);
}

TEST(AgentJobStore, OwnershipIsExact) {
  const auto job = make();
  EXPECT_EQ(ok(shared_store().get_job_for_user(job.id, test_name())).id, job.id);
  // User ids are compared as they are, without trimming or case folding, unlike titles and keys. A
  // job that doesn't exist gives a different error from one that belongs to someone else.
  expect_error(shared_store().get_job_for_user(job.id, " " + test_name()), "Job does not belong to user");
  expect_error(shared_store().get_job_for_user(job.id, "ownershipisexact"), "Job does not belong to user");
  expect_error(shared_store().get_job_for_user(2147480000, test_name()), "Record not found");
}

TEST(AgentJobStore, StatusMovesAndTheirTimes) {
  const auto& store = shared_store();
  expect_error(store.update_job_status(make().id, "done"), "Invalid job status");
  expect_error(store.update_job_status(2147480000, "queued"), "Record not found");

  // Cancelling a queued job sets its finish time though it never started, so a finished job may
  // have no start time.
  const auto cancelled = ok(store.update_job_status(make().id, "Canceled"));
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_TRUE(cancelled.finished_at);
  EXPECT_FALSE(cancelled.started_at);

  const auto job = make();
  // A planted start time shows that moving to running keeps one that is already set: 42 must
  // survive the next line.
  exec_sql(store, "UPDATE agent_jobs SET started_at = 42 WHERE id = " + std::to_string(job.id));
  EXPECT_EQ(ok(store.update_job_status(job.id, "running")).started_at, 42);
  const auto failed = ok(store.update_job_status(job.id, "error"));
  EXPECT_TRUE(failed.finished_at);
  expect_error(store.update_job_status(job.id, "running"), "Invalid job status transition: failed -> running");
  // Requeueing clears both times. Without that, the next move to running would keep the old start
  // time.
  const auto requeued = ok(store.update_job_status(job.id, "pending"));
  EXPECT_EQ(requeued.status, "queued");
  EXPECT_FALSE(requeued.started_at);
  EXPECT_FALSE(requeued.finished_at);

  const auto passed = make();
  ok(store.update_job_status(passed.id, "running"));
  ok(store.update_job_status(passed.id, "passed"));
  expect_error(store.update_job_status(passed.id, "queued"), "Invalid job status transition: passed -> queued");
}

TEST(AgentJobStore, ScheduleCountListDelete) {
  // The count below covers all users, so jobs of other tests in the shared database would spoil
  // it.
  const auto store = own_store();
  const auto a = ok(store.create_job("u1", "a"));
  const auto b = ok(store.create_job("u1", "b"));
  ok(store.create_job("u2", "c"));
  EXPECT_EQ(ok(store.set_job_schedule(a.id, 500)).scheduled_at, 500);
  EXPECT_FALSE(ok(store.set_job_schedule(a.id, std::nullopt)).scheduled_at);
  expect_error(store.set_job_schedule(2147480000, 1), "Record not found");
  ok(store.update_job_status(b.id, "cancelled"));
  // With b cancelled, a and c remain queued, which makes 2. An unknown word is treated like no
  // filter and counts all 3.
  EXPECT_EQ(ok(store.count_jobs_by_status(std::string_view("pending"))), 2);
  EXPECT_EQ(ok(store.count_jobs_by_status(std::string_view("nonsense"))), 3);
  EXPECT_EQ(ok(store.count_jobs_by_status(std::nullopt)), 3);
  // A limit of 0 is raised to 1, so it means neither no rows nor no limit.
  EXPECT_EQ(ok(store.list_jobs("u1", AgentJobStatusFilter::All, 0)).size(), 1u);
  EXPECT_EQ(ok(store.list_jobs("u1", AgentJobStatusFilter::All, 50)).size(), 2u);
  const auto queued = ok(store.list_jobs("u1", AgentJobStatusFilter::Queued, 50));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, a.id);

  // The run is still open when the job is deleted. The delete goes through because the job itself
  // is not running; an unfinished run doesn't block it.
  const auto run = ok(store.start_run(a.id));
  ok(store.append_event(a.id, run.id, "info", "x"));
  ok(store.delete_job(a.id));
  expect_error(store.get_job(a.id), "Record not found");
  // The store clears runs and events along with the job, which the foreign keys would otherwise
  // prevent.
  EXPECT_TRUE(ok(store.list_runs(a.id, 10)).empty());
  expect_error(store.delete_job(a.id), "agent job " + std::to_string(a.id) + " not found");
}

// A refused delete must change nothing, so the job, its run and its event are each read back. Once
// the job is cancelled it can go, with no need to complete the run first.
TEST(AgentJobStore, DeleteLeavesARunningJobWhole) {
  const auto& store = shared_store();
  const auto job = make();
  ok(store.update_job_status(job.id, "running"));
  const auto run = ok(store.start_run(job.id));
  ok(store.append_event(job.id, run.id, "info", "working"));
  expect_error(store.delete_job(job.id), std::string(kDeleteRunningJobMessage));
  EXPECT_EQ(ok(store.get_job(job.id)).status, "running");
  EXPECT_EQ(ok(store.list_runs(job.id, 10)).size(), 1u);
  EXPECT_EQ(ok(store.list_events(job.id, 10)).size(), 1u);
  ok(store.update_job_status(job.id, "cancelled"));
  ok(store.delete_job(job.id));
  expect_error(store.get_job(job.id), "Record not found");
}

// Event numbers belong to the job and not to the run: one event before any run, four in the first
// and one in the second make the last number 6.
TEST(AgentJobEvents, NumbersRunAcrossRunsOfAJob) {
  const auto& store = shared_store();
  const auto job = make();
  const auto first = ok(store.append_event(job.id, std::nullopt, " info ", "queued", std::string_view("{}")));
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.level, "info");
  EXPECT_EQ(first.event_json, "{}");
  EXPECT_FALSE(first.run_id);
  const auto run1 = ok(store.start_run(job.id));
  // The level is trimmed but keeps its case, and the event's JSON text is stored without being
  // parsed.
  for (int i = 0; i < 4; ++i) ok(store.append_event(job.id, run1.id, "INFO", "step", std::string_view("not json")));
  const auto run2 = ok(store.start_run(job.id));
  EXPECT_EQ(run2.attempt, 2);
  EXPECT_EQ(ok(store.append_event(job.id, run2.id, "warn", "later")).seq, 6);
  expect_error(store.append_event(job.id, std::nullopt, "info", "   "), "event level and message are required");
  EXPECT_EQ(ok(store.list_events(job.id, 100)).size(), 6u);
  // A limit keeps the oldest events, here numbers 1 to 3, and not the latest ones.
  const auto three = ok(store.list_events(job.id, 3));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].seq, 3);
  EXPECT_EQ(three[1].level, "INFO");
  // Appending to an unknown job or run fails, whereas listing the events of an unknown job gives
  // an empty list.
  EXPECT_FALSE(store.append_event(2147480000, std::nullopt, "info", "m").ok());
  EXPECT_FALSE(store.append_event(job.id, 2147480000, "info", "m").ok());
  EXPECT_TRUE(ok(store.list_events(2147480000, 10)).empty());
}

TEST(AgentJobEvents, ConcurrentAppendsGetDistinctNumbers) {
  const auto& store = shared_store();
  const auto job = make();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Failures are counted in an atomic and checked once after the joins.
        if (!store.append_event(job.id, std::nullopt, "info", "tick").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto events = ok(store.list_events(job.id, 1000));
  ASSERT_EQ(events.size(), 60u);
  // Six threads with ten events each must give exactly 1 to 60. Picking the next number and
  // inserting the row therefore have to be one atomic step, or two appends could pick the same
  // number.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, static_cast<std::int32_t>(i + 1));
}

// A run's mark that its calls began to act: written once with its event line,
// kept by a later mark, and added to files written before runs had it.
TEST(AgentJobRuns, ARunsEffectMarkIsWrittenOnceAndOlderFilesGainIt) {
  const std::string path = test::jobs_env().db_path("effects.db");
  auto store = ok(AgentJobStore::open(path));
  const auto job = ok(store.create_job("u", "old run"));
  const auto old_run = ok(store.start_run(job.id));
  // Imitates a file from before the column. The first open below must add it, and the second must
  // cope with finding it already there.
  exec_sql(store, "ALTER TABLE agent_job_runs DROP COLUMN effects_json");
  db::reset_path_state(path);
  store = ok(AgentJobStore::open(path));
  db::reset_path_state(path);
  store = ok(AgentJobStore::open(path));  // a second open changes nothing
  EXPECT_EQ(ok(store.list_runs(job.id, 1)).at(0).id, old_run.id);
  EXPECT_EQ(ok(store.run_effects(old_run.id)), std::nullopt);

  ok(store.mark_run_effects(job.id, old_run.id, "reminders", "create"));
  // The second mark succeeds but changes nothing: the text stays with the first call and no
  // further event is written, as the single event below shows.
  ok(store.mark_run_effects(job.id, old_run.id, "todo", "delete"));
  EXPECT_EQ(ok(store.run_effects(old_run.id)), "reminders create");
  const auto events = ok(store.list_events(job.id, 10));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].run_id, old_run.id);
  EXPECT_EQ(events[0].message, "tool calls with an effect begin: reminders create");
  EXPECT_EQ(events[0].event_json, R"({"action":"create","tool":"reminders"})");

  const auto next = ok(store.start_run(job.id));
  EXPECT_EQ(ok(store.run_effects(next.id)), std::nullopt);  // each run its own
  // With an empty action the mark is the tool's name alone, with no space after it.
  ok(store.mark_run_effects(job.id, next.id, "http_call", ""));
  EXPECT_EQ(ok(store.run_effects(next.id)), "http_call");
  expect_error(store.mark_run_effects(job.id, 2147480000, "todo", "create"), "Record not found");
  expect_error(store.run_effects(2147480000), "Record not found");
  // The run's record keeps its fields.
  EXPECT_EQ(ok(store.list_runs(job.id, 1)).at(0).status, "running");
}

TEST(AgentJobRuns, CompleteRunFollowsTheRunMachine) {
  const auto& store = shared_store();
  const auto job = make();
  const auto run = ok(store.start_run(job.id));
  EXPECT_EQ(run.attempt, 1);
  EXPECT_EQ(run.status, "running");
  // A job can be pending but a run cannot, so this fails as an unknown word before any transition
  // is judged.
  expect_error(store.complete_run(run.id, "pending", std::nullopt, std::nullopt), "Invalid run status");
  const auto passed = ok(store.complete_run(run.id, "success", std::string_view("e"), std::string_view("{\"text\":\"r\"}")));
  EXPECT_EQ(passed.status, "passed");
  EXPECT_EQ(passed.result_json, "{\"text\":\"r\"}");
  expect_error(store.complete_run(run.id, " ERROR ", std::nullopt, std::nullopt),
               "Invalid run status transition: passed -> failed");
  // Repeating the same final state is allowed, but it is a full write: leaving out the summary and
  // the result clears those stored by the first call.
  const auto repeat = ok(store.complete_run(run.id, "completed", std::nullopt, std::nullopt));
  EXPECT_FALSE(repeat.error_summary);
  EXPECT_FALSE(repeat.result_json);
  expect_error(store.complete_run(2147480000, "failed", std::nullopt, std::nullopt), "Record not found");
  ok(store.start_run(job.id));
  // The limit of 0 is raised to 1 again, and runs come newest first, so the one returned is
  // attempt 2.
  const auto latest = ok(store.list_runs(job.id, 0));
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].attempt, 2);
  expect_error(store.start_run(2147480000), "Record not found");
}

// A lower number is claimed first: 0, then 50, then the default of 100. The job due in an hour
// also has priority 0 but is passed over, as is the cancelled one.
TEST(AgentJobClaim, OrderAndSchedule) {
  const auto store = own_store();
  const auto old_low = ok(store.create_job("u", "normal"));
  const auto urgent = ok(store.create_job("u", "urgent", std::nullopt, std::nullopt, 0));
  const auto later = ok(store.create_job("u", "later", std::nullopt, std::nullopt, 0, now_ts() + 3600));
  // Scheduled for the present second, this job must already be claimable, so a time equal to the
  // current one counts as due.
  const auto due_now = ok(store.create_job("u", "due", std::nullopt, std::nullopt, 50, now_ts()));
  const auto cancelled = ok(store.create_job("u", "cancelled", std::nullopt, std::nullopt, 0));
  ok(store.update_job_status(cancelled.id, "cancelled"));

  auto first = ok(store.claim_next_runnable_job());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, urgent.id);
  EXPECT_EQ(first->status, "running");
  EXPECT_TRUE(first->started_at);
  EXPECT_EQ(ok(store.claim_next_runnable_job())->id, due_now.id);
  EXPECT_EQ(ok(store.claim_next_runnable_job())->id, old_low.id);
  // An empty queue is a successful result holding no job, not an error.
  EXPECT_FALSE(ok(store.claim_next_runnable_job()));
  EXPECT_EQ(ok(store.get_job(later.id)).status, "queued");
}

// Eight workers drain 60 jobs until the queue gives none. A claim must pick the job and mark it
// running in one step, or two workers could take the same one.
TEST(AgentJobClaim, ConcurrentWorkersClaimEachJobOnce) {
  const auto store = own_store();
  constexpr int kJobs = 60;
  for (int i = 0; i < kJobs; ++i) ok(store.create_job("u", "job " + std::to_string(i)));
  std::mutex mu;
  std::vector<std::int32_t> claimed;
  std::atomic<int> errors{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        auto job = store.claim_next_runnable_job();
        // Two levels are tested in turn: the outer result says whether the claim worked, and the
        // inner optional whether there was a job.
        if (!job) {
          ++errors;
          continue;
        }
        if (!*job) return;
        // The lock covers just the shared list, so the claims themselves still race.
        std::lock_guard lock(mu);
        claimed.push_back((*job)->id);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(errors.load(), 0);
  // Both sizes are needed: the total alone would not notice one job claimed twice while another
  // was lost.
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(std::set<std::int32_t>(claimed.begin(), claimed.end()).size(), static_cast<std::size_t>(kJobs));
}

// The path is read from this one nested key and trimmed. The same key at the top level, a blank
// string, a number or a null document gives no path and raises no error.
TEST(AgentJobStorePath, OnlyToolsAgentJobsSqlitePathCounts) {
  const auto path = [](const char* doc) {
    return qm::db::configured_store_file(qm::db::Store::AgentJobs, nlohmann::json::parse(doc));
  };
  EXPECT_EQ(path(R"({"tools":{"agent_jobs":{"sqlite_path":"  /x/jobs.db "}}})"), "/x/jobs.db");
  for (const char* none : {R"({"tools":{"agent_jobs":{}},"agent_jobs":{"sqlite_path":"/y.db"}})",
                           R"({"tools":{"agent_jobs":{"sqlite_path":"   "}}})",
                           R"({"tools":{"agent_jobs":{"sqlite_path":5}}})",
                           "null"}) {
    EXPECT_EQ(path(none), std::nullopt) << none;
  }
}

TEST(AgentJobStorePath, DaemonDatabaseWithoutStoredConfiguration) {
  // Nothing in the test creates the nested directories, so opening the store has to.
  const std::string daemon_db = test::jobs_env().db_path("nested/dir/daemon.db");
  const auto store = ok(agent_job_store_from_db_path(daemon_db));
  const auto job = ok(store.create_job("u", "lives in the daemon database"));
  // Opening the same path directly and finding the job shows that it went into the daemon's file
  // and not into a separate one.
  EXPECT_EQ(ok(ok(AgentJobStore::open(daemon_db)).get_job(job.id)).title, "lives in the daemon database");
}

}  // namespace
}  // namespace qm::agent_jobs
