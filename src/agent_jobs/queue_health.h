// The job queue's health view (GET /agent/jobs/health): the queued, running
// and failed counts of the store, the workers' markers, and the verdict the
// alert table gives over them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The status word, the alerts (in their fixed order) and the alert level
// from the counts and the worker markers already in `health`.
void judge_agent_jobs_health(AgentJobsHealth& health);

// The counts (a count that fails reads as 0) and the markers, judged.
AgentJobsHealth read_agent_jobs_health(const AgentJobStore& store);

}  // namespace qm::agent_jobs
