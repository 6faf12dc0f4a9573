// The job queue's health view (GET /agent/jobs/health): the queued, running
// and failed counts of the store, the workers' markers, and the verdict the
// alert table gives over them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_fields.h"

#include "agent_jobs/store.h"

namespace qm::agent_jobs {

struct AgentJobsHealth {
  std::string status;
  std::string alert_level;
  std::vector<std::string> alerts;
  bool worker_running = false;
  std::int64_t queue_depth = 0;
  std::int64_t running_jobs = 0;
  std::int64_t failed_jobs = 0;
  std::int64_t last_tick_ts = 0;
  std::int64_t last_success_ts = 0;
  std::int64_t loop_errors = 0;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const AgentJobsHealth& h, F&& f) {
  f("status", h.status);
  f("alert_level", h.alert_level);
  f("alerts", h.alerts);
  f("worker_running", h.worker_running);
  f("queue_depth", h.queue_depth);
  f("running_jobs", h.running_jobs);
  f("failed_jobs", h.failed_jobs);
  f("last_tick_ts", h.last_tick_ts);
  f("last_success_ts", h.last_success_ts);
  f("loop_errors", h.loop_errors);
}

// The status word, the alerts (in their fixed order) and the alert level
// from the counts and the worker markers already in `health`.
void judge_agent_jobs_health(AgentJobsHealth& health);

// The counts (a count that fails reads as 0) and the markers, judged.
AgentJobsHealth read_agent_jobs_health(const AgentJobStore& store);

}  // namespace qm::agent_jobs
