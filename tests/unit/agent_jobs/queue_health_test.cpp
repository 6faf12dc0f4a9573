// The job queue's health verdict over its counts and the workers' markers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_jobs/queue_health.h"

namespace {

using qm::agent_jobs::AgentJobsHealth;
using qm::agent_jobs::judge_agent_jobs_health;

// The limits are inclusive: 20 queued jobs raise an alert and 19 do not, and likewise 10 failed
// jobs against 9. Only a stopped worker with queued or running jobs makes the status degraded and
// the level critical. Loop errors alone give a warning while the status stays idle. The last row
// also fixes the order of the alerts, since the lists are compared element by element.
TEST(AgentJobsHealth, VerdictFollowsTheAlertTable) {
  struct Case {
    bool running;
    std::int64_t queued, in_progress, failed, errors;
    const char* status;
    const char* level;
    std::vector<std::string> alerts;
  } cases[] = {
      {false, 0, 0, 0, 0, "idle", "none", {}},
      {false, 1, 0, 0, 0, "degraded", "critical", {"worker_not_running_with_backlog"}},
      {false, 0, 1, 0, 0, "degraded", "critical", {"worker_not_running_with_backlog"}},
      {true, 20, 0, 0, 0, "ok", "warning", {"queue_depth_high"}},
      {true, 19, 0, 9, 0, "ok", "none", {}},
      {true, 0, 0, 10, 0, "ok", "warning", {"failed_jobs_high"}},
      {false, 0, 0, 0, 1, "idle", "warning", {"worker_loop_errors_present"}},
      {false, 25, 0, 12, 3, "degraded", "critical",
       {"worker_not_running_with_backlog", "queue_depth_high", "failed_jobs_high", "worker_loop_errors_present"}},
  };
  for (const auto& c : cases) {
    // A new object for each row keeps the alerts of one verdict out of the next.
    AgentJobsHealth h;
    h.worker_running = c.running;
    h.queue_depth = c.queued;
    h.running_jobs = c.in_progress;
    h.failed_jobs = c.failed;
    h.loop_errors = c.errors;
    judge_agent_jobs_health(h);
    EXPECT_EQ(h.status, c.status) << c.queued << "/" << c.in_progress;
    EXPECT_EQ(h.alert_level, c.level) << c.queued << "/" << c.in_progress;
    EXPECT_EQ(h.alerts, c.alerts);
  }
  AgentJobsHealth h;
  judge_agent_jobs_health(h);
  // Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(h.to_json().dump(),
            R"({"status":"idle","alert_level":"none","alerts":[],"worker_running":false,"queue_depth":0,)"
            R"("running_jobs":0,"failed_jobs":0,"last_tick_ts":0,"last_success_ts":0,"loop_errors":0})");
}

}  // namespace
