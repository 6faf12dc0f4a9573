/*
 * Runs the worker pool against a job store with a scripted chat processor, then checks what the
 * store and the processor recorded. Pool tests change rig.ctx.settings first, queue any jobs they
 * need, build the pool from rig.ctx and poll with eventually(). They call stop() before reading
 * run history, so that workers are not still adding to it. The last test needs no pool and checks
 * how settings are read from JSON.
 */
#include <gtest/gtest.h>

#include <set>

#include "agent_jobs/worker_pool.h"
#include "workers_env.h"

namespace qm::agent_jobs {
namespace {

using test::eventually;
using test::exec_sql;
using test::ok;
using test::WorkerRig;

void fast_polling(WorkerRig& rig, std::uint32_t workers) {
  rig.ctx.settings.concurrency = workers;
  rig.ctx.settings.poll_ms = 20;
}

bool all_in(const WorkerRig& rig, const std::vector<std::int32_t>& ids, const char* status) {
  for (auto id : ids) {
    auto job = rig.store->get_job(id);
    if (!job || job->status != status) return false;
  }
  return true;
}

TEST(AgentJobWorkers, SeveralWorkersRunEveryJobOnce) {
  WorkerRig rig(test::replies("ok"));
  fast_polling(rig, 4);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(ok(rig.store->create_job("u" + std::to_string(i % 3), "job")).id);
  AgentJobWorkerPool pool(rig.ctx);
  pool.start();
  EXPECT_TRUE(eventually([&] { return all_in(rig, ids, "passed"); }));
  EXPECT_TRUE(AGENT_WORKER_RUNNING.load());
  pool.stop();
  EXPECT_FALSE(AGENT_WORKER_RUNNING.load());
  EXPECT_GT(AGENT_WORKER_LAST_TICK_TS.load(), 0);
  // Sixteen jobs must give sixteen calls; a job picked up by two workers would make it seventeen.
  EXPECT_EQ(rig.processor->requests().size(), ids.size());
  for (auto id : ids) EXPECT_EQ(ok(rig.store->list_runs(id, 10)).size(), 1u) << id;
}

TEST(AgentJobWorkers, FailingJobIsRetriedWithBackoffUpToMaxAttempts) {
  WorkerRig rig([](const BackgroundChatRequest&, const std::atomic<bool>&) -> Result<ChatAnswer> {
    return Error::runtime("model unavailable");
  });
  fast_polling(rig, 2);
  rig.ctx.settings.retry_backoff_secs = 1;
  rig.ctx.settings.max_attempts = 3;
  const auto job = ok(rig.store->create_job("u", "flaky"));
  AgentJobWorkerPool pool(rig.ctx);
  pool.start();
  EXPECT_TRUE(eventually([&] { return ok(rig.store->list_runs(job.id, 10)).size() == 3 && all_in(rig, {job.id}, "failed"); }));
  pool.stop();
  const auto runs = ok(rig.store->list_runs(job.id, 10));
  ASSERT_EQ(runs.size(), 3u);
  // Runs are listed newest first, so index 0 is attempt 3 and each gap is a run's start minus the
  // next entry's.
  EXPECT_EQ(runs[0].attempt, 3);
  // A fixed delay between attempts.
  EXPECT_GE(runs[0].started_at - runs[1].started_at, 1);
  EXPECT_GE(runs[1].started_at - runs[2].started_at, 1);
  std::size_t retries = 0;
  for (const auto& m : rig.event_messages(job.id)) retries += m == "job retry queued";
  // Three attempts have two gaps between them: the third failure reaches max_attempts and queues
  // nothing.
  EXPECT_EQ(retries, 2u);
}

TEST(AgentJobWorkers, CrashedWorkerIsRestartedAndItsJobRecovered) {
  std::atomic<int> calls{0};
  std::vector<std::chrono::steady_clock::time_point> call_times(2);
  WorkerRig rig([&](const BackgroundChatRequest&, const std::atomic<bool>&) -> Result<ChatAnswer> {
    const int n = calls++;
    if (n < 2) call_times[n] = std::chrono::steady_clock::now();
    // Unlike the Error returned by the flaky job, an exception ends the worker's loop with the run
    // still open. Recovery closes that run, hence the "interrupted" summary checked below.
    if (n == 0) throw std::runtime_error("pipeline blew up");
    return ChatAnswer::from_text("second time lucky");
  });
  fast_polling(rig, 1);
  rig.ctx.settings.retry_backoff_secs = 0;
  // The counter is a global that other tests may have raised, so only its growth is checked.
  const auto errors_before = AGENT_WORKER_LOOP_ERRORS.load();
  const auto job = ok(rig.store->create_job("u", "crashy"));
  AgentJobWorkerPool pool(rig.ctx);
  pool.start();
  EXPECT_TRUE(eventually([&] { return all_in(rig, {job.id}, "passed"); }));
  pool.stop();
  EXPECT_EQ(AGENT_WORKER_LOOP_ERRORS.load(), errors_before + 1);
  const auto runs = ok(rig.store->list_runs(job.id, 10));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].status, "failed");
  EXPECT_EQ(runs[1].error_summary, "Job interrupted before it finished");
  // Backoff is 0 and polling takes 20 ms, so a gap of 250 ms has to come from the pause before a
  // crashed worker restarts.
  EXPECT_GE(call_times[1] - call_times[0], std::chrono::milliseconds(250));
}

TEST(AgentJobWorkers, JobsLeftRunningByAnEarlierDaemonAreRecovered) {
  WorkerRig rig(test::replies("resumed"));
  fast_polling(rig, 1);
  rig.ctx.settings.retry_backoff_secs = 0;
  rig.ctx.settings.max_attempts = 2;
  const auto resumable = ok(rig.store->create_job("u", "resumable"));
  // Claiming before the second job exists means this can only take the resumable one. Its run is
  // started but never completed, as after a crash.
  ok(rig.store->claim_next_runnable_job());
  ok(rig.store->start_run(resumable.id));
  const auto exhausted = ok(rig.store->create_job("u", "exhausted"));
  ok(rig.store->claim_next_runnable_job());
  ok(rig.store->start_run(exhausted.id));
  ok(rig.store->complete_run(ok(rig.store->list_runs(exhausted.id, 1))[0].id, "failed", std::nullopt, std::nullopt));
  // With max_attempts at 2, a failed first attempt plus this open second one leaves no tries, so
  // recovery must fail the job instead of queueing it again.
  exec_sql(*rig.store, "INSERT INTO agent_job_runs (job_id, attempt, status, started_at, created_at, updated_at) "
                       "VALUES (" + std::to_string(exhausted.id) + ", 2, 'running', 0, 0, 0)");

  AgentJobWorkerPool pool(rig.ctx);
  pool.start();
  EXPECT_TRUE(eventually([&] { return all_in(rig, {resumable.id}, "passed"); }));
  pool.stop();
  const auto runs = ok(rig.store->list_runs(resumable.id, 10));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].status, "failed");
  EXPECT_EQ(ok(rig.store->get_job(exhausted.id)).status, "failed");
  EXPECT_EQ(ok(rig.store->list_runs(exhausted.id, 1))[0].status, "failed");
}

TEST(AgentJobWorkers, StopEndsIdleWorkersAtOnce) {
  WorkerRig rig(test::replies("x"));
  rig.ctx.settings.concurrency = 3;
  rig.ctx.settings.poll_ms = 60000;
  AgentJobWorkerPool pool(rig.ctx);
  pool.start();
  EXPECT_TRUE(eventually([] { return AGENT_WORKER_RUNNING.load(); }));
  const auto start = std::chrono::steady_clock::now();
  pool.stop();
  // Workers poll once a minute here, so finishing within 2 seconds shows that stop() interrupts
  // their wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(AGENT_WORKER_RUNNING.load());
}

TEST(AgentJobWorkerConfig, ReadsAndClamps) {
  struct Case {
    const char* tools;
    AgentJobWorkerConfig expected;
  };
  // Expected values are concurrency, poll_ms, max_runtime_secs, max_attempts and
  // retry_backoff_secs. Out-of-range integers are clamped, so concurrency 20 becomes 8, but a
  // negative poll_ms or max_runtime_secs gives the default. Values of the wrong type, or too large
  // for a signed 64-bit integer, also give the default. worker_concurrency counts only when
  // concurrency is absent: "x" beside 4 still yields 1.
  const Case cases[] = {
      {"null", {}},
      {R"({"agent_jobs":{}})", {}},
      {R"({"agent_jobs":{"concurrency":0}})", {1, 750, 900, 3, 10}},
      {R"({"agent_jobs":{"concurrency":20}})", {8, 750, 900, 3, 10}},
      {R"({"agent_jobs":{"concurrency":3.5}})", {1, 750, 900, 3, 10}},
      {R"({"agent_jobs":{"concurrency":"3"}})", {1, 750, 900, 3, 10}},
      {R"({"agent_jobs":{"worker_concurrency":4}})", {4, 750, 900, 3, 10}},
      {R"({"agent_jobs":{"concurrency":"x","worker_concurrency":4}})", {1, 750, 900, 3, 10}},
      {R"({"agent_jobs":{"poll_ms":10,"max_runtime_secs":1}})", {1, 100, 5, 3, 10}},
      {R"({"agent_jobs":{"poll_ms":-5,"max_runtime_secs":-1}})", {1, 750, 900, 3, 10}},
      {R"({"agent_jobs":{"max_attempts":0,"retry_backoff_secs":-30}})", {1, 750, 900, 1, 0}},
      {R"({"agent_jobs":{"max_attempts":-4,"retry_backoff_secs":86400}})", {1, 750, 900, 1, 3600}},
      {R"({"agent_jobs":{"max_attempts":99}})", {1, 750, 900, 10, 10}},
      {R"({"agent_jobs":{"max_attempts":2.0}})", {1, 750, 900, 3, 10}},
      {R"({"agent_jobs":{"max_attempts":18446744073709551615}})", {1, 750, 900, 3, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_job_worker_config_from_tools(nlohmann::json::parse(c.tools)), c.expected) << c.tools;
  }
  EXPECT_EQ(agent_job_worker_config(std::nullopt), AgentJobWorkerConfig{});
}

}  // namespace
}  // namespace qm::agent_jobs
