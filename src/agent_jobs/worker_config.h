// Settings of the agent-job workers, read once at start-up from
// tools.agent_jobs, and the four process-wide markers the job health report reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace qm::agent_jobs {

struct AgentJobWorkerConfig {
  std::uint32_t concurrency = 1;          // 1..8
  std::uint64_t poll_ms = 750;            // at least 100
  std::uint64_t max_runtime_secs = 900;   // at least 5
  std::int32_t max_attempts = 3;          // 1..10
  std::uint64_t retry_backoff_secs = 10;  // 0..3600
  bool operator==(const AgentJobWorkerConfig&) const = default;
};

// A value of the wrong kind (a fraction, a text, a negative where none is
// allowed) takes the default; a right one is clamped. Never fails.
AgentJobWorkerConfig agent_job_worker_config(const std::optional<config::Config>& cfg);
// The same from the tools section alone.
AgentJobWorkerConfig agent_job_worker_config_from_tools(const nlohmann::json& tools);

extern std::atomic<bool> AGENT_WORKER_RUNNING;
extern std::atomic<std::int64_t> AGENT_WORKER_LAST_TICK_TS;
extern std::atomic<std::int64_t> AGENT_WORKER_LAST_SUCCESS_TS;
extern std::atomic<std::uint64_t> AGENT_WORKER_LOOP_ERRORS;

void set_agent_worker_running(bool running);
void set_agent_worker_last_tick(std::int64_t ts);
void set_agent_worker_last_success(std::int64_t ts);
void count_agent_worker_loop_error();

}  // namespace qm::agent_jobs
