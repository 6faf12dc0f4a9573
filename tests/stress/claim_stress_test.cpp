// The daemon's eight job workers over 1,000 queued jobs: every job is claimed
// and run exactly once (one run, attempt 1) and ends passed. Run by
// scripts/stress.sh, not by the default test run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/key.h"
#include "db/sqlcipher.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Queues a thousand jobs over HTTP with one common due time, waits until none is open and then
// checks the stored runs with SQL. A fake model answers every run, and limits and budgets are set
// far above what the runs need, so the workers' claiming is what gets tested. The daemon does all
// the claiming and running; this process only posts the jobs and reads the daemon's encrypted
// database through a connection of its own. The printed lines are for the reader of the log and
// decide nothing.
constexpr int kJobs = 1000;
constexpr const char* kUser = "claim-user";

// Returns -1 when the query fails or gives no row. A count is never negative, so the comparisons
// below then fail, and the waiting loop ends at once instead of running out its time.
std::int64_t scalar(qm::db::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st.ok() || !st->step().value_or(false)) return -1;
  return st->column_int64(0);
}

TEST(ClaimStress, EightWorkersRunEachOfAThousandJobsOnce) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  model.set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Done."));
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url(), [](qm::config::Config& c) {
    c.llm->rate_limits->requests_per_minute = 1000000u;
    c.llm->rate_limits->tokens_per_minute = 1000000000u;
    // 64 concurrent requests are far more than 8 workers can make, so no worker has to wait for a
    // free slot.
    c.llm->rate_limits->concurrent_requests = 64u;
    c.llm->rate_limits->background_concurrent_requests = 64u;
    // A thousand runs of one user are far beyond the default spending limits.
    auto& budgets = c.llm->budgets.emplace();
    budgets.user_hourly_usd = 1e6;
    budgets.user_daily_usd = 1e6;
    budgets.global_daily_usd = 1e6;
    budgets.global_monthly_usd = 1e6;
    budgets.background = qm::config::LlmBudgetLaneConfig{1e6, 1e6};
    budgets.interactive = qm::config::LlmBudgetLaneConfig{1e6, 1e6};
    (*c.tools)["agent_jobs"]["concurrency"] = 8;
    (*c.tools)["agent_jobs"]["poll_ms"] = 100;
  }));

  // Taken before the daemon starts, so the first printed time includes its start-up.
  const auto t0 = std::chrono::steady_clock::now();
  qm::test::Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port(30s).value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  const std::vector<std::string> headers{std::string("x-api-key: ") + qm::test::kDaemonToken,
                                         "content-type: application/json"};
  // All due at one moment after the last is queued, so the eight workers race for a full queue.
  const std::int64_t due =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      20;
  // The full queue needs all posts to be done within the 20 seconds before the due time. The
  // counts checked below do not depend on that.
  for (int i = 0; i < kJobs; ++i) {
    const auto r = qm::test::call(
        port, "POST", "/agent/jobs", headers, false,
        json{{"user_id", kUser}, {"title", "stress job " + std::to_string(i)}, {"scheduled_at", due}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const auto queued = std::chrono::steady_clock::now();

  // Both variables are set before the key is looked up, so that it is sought under the test's
  // directory and not in a keyring.
  qm::test::ScopedEnv root("QUILLMOTE_BOT_APP_ROOT", dir.path().c_str());
  qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  const auto key = qm::db::get_sqlcipher_key();
  ASSERT_TRUE(key.ok());
  auto conn = qm::db::try_open_with_key(db, *key);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  std::int64_t open = kJobs;
  const auto until = std::chrono::steady_clock::now() + 10min;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    // Counts the open jobs of all users, so the wait also covers work the daemon queued for
    // itself.
    open = scalar(*conn, "SELECT count(*) FROM agent_jobs WHERE status IN ('queued', 'running')");
  }
  // The loop looks every 500 ms, so this time can be about that much late.
  const auto finished = std::chrono::steady_clock::now();
  ASSERT_EQ(open, 0) << "jobs still open after 10 minutes";

  // Only this test's jobs: the daemon queues work of its own too.
  const std::string runs = "FROM agent_job_runs r JOIN agent_jobs j ON j.id = r.job_id WHERE j.user_id = 'claim-user'";
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM agent_jobs WHERE user_id = 'claim-user'"), kJobs);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) " + runs), kJobs);
  // The two counts work together: if one job ran twice and another not at all, there would still
  // be 1000 runs, but only 999 distinct job ids.
  EXPECT_EQ(scalar(*conn, "SELECT count(DISTINCT r.job_id) " + runs), kJobs);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) " + runs + " AND r.attempt <> 1"), 0);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM agent_jobs WHERE user_id = 'claim-user' AND status = 'passed'"), kJobs);
  // One line for each run status; max picks a single error summary as a sample, cut to 200
  // characters when printed.
  if (auto st = conn->prepare("SELECT r.status, count(*), max(r.error_summary) " + runs + " GROUP BY r.status"); st.ok()) {
    while (st->step().value_or(false)) {
      std::printf("claim: %lld runs %s%s%s\n", static_cast<long long>(st->column_int64(1)), st->column_text(0).c_str(),
                  st->column_text(2).empty() ? "" : ", e.g. ", st->column_text(2).substr(0, 200).c_str());
    }
  }

  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The second time includes what was left of the 20 seconds until the jobs became due, so it is
  // not the pure running time.
  std::printf("claim: %d jobs queued in %lld ms, all run in %lld ms after the last was queued (8 workers)\n", kJobs,
              static_cast<long long>(ms(queued - t0)), static_cast<long long>(ms(finished - queued)));
}

}  // namespace
