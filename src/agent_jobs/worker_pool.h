// The supervised pool of polling agent-job workers. Each supervisor is a
// thread that runs one worker loop and starts it again 250 ms after it dies
// of an uncaught failure; a worker claims at most one due job per polling
// tick and runs it to its end. One stop signal ends them all.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent_jobs/job_execution.h"

namespace qm::agent_jobs {

// The worker loop; returns when it sees the stop signal. `current_job` holds
// the job it is running, so its supervisor can recover that job after a crash.
void run_agent_jobs_worker(const AgentJobWorkerContext& ctx, const StopSignal& stop,
                           std::optional<AgentJob>& current_job);
// Runs the worker loop until the stop signal, restarting it after a crash.
void run_agent_jobs_worker_supervisor(const AgentJobWorkerContext& ctx, const StopSignal& stop);

class AgentJobWorkerPool {
 public:
  explicit AgentJobWorkerPool(AgentJobWorkerContext ctx);
  ~AgentJobWorkerPool();  // stops and joins
  AgentJobWorkerPool(const AgentJobWorkerPool&) = delete;
  AgentJobWorkerPool& operator=(const AgentJobWorkerPool&) = delete;

  // Recovers jobs left running by an earlier daemon, then starts
  // `concurrency` supervisors. Call once.
  void start();
  // Sets the stop signal and waits for every supervisor; a worker busy with
  // a job ends when that job's execution returns.
  void stop();

 private:
  std::shared_ptr<const AgentJobWorkerContext> ctx_;
  std::shared_ptr<StopSignal> stop_;
  std::vector<std::thread> supervisors_;
};

}  // namespace qm::agent_jobs
