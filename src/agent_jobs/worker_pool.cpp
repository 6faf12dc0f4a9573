/*
 * Runs agent jobs on background threads: the pool owns the threads, a supervisor on each catches
 * what escapes the worker loop, and the loop claims and processes jobs. One stop signal, a flag
 * under a mutex with a condition variable, cuts the waits short and is also passed to the running
 * job.
 */
#include "agent_jobs/worker_pool.h"

#include <exception>
#include <string>

#include "logging/logging.h"

namespace qm::agent_jobs {

void StopSignal::set() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping too, so a signal set earlier returns true at once;
  // false means the whole timeout passed.
  return cv_.wait_for(lock, timeout, [this] { return stopped_; });
}

void run_agent_jobs_worker(const AgentJobWorkerContext& ctx, const StopSignal& stop,
                           std::optional<AgentJob>& current_job) {
  set_agent_worker_running(true);
  const std::chrono::milliseconds interval(ctx.settings.poll_ms);
  // A full interval passes after every tick, whatever it did; the signal is
  // only seen while waiting, never in the middle of a job.
  while (!stop.wait_for(interval)) {
    set_agent_worker_last_tick(agent_jobs::now_ts());
    auto claimed = ctx.store->claim_and_start_next_job();
    if (!claimed) {
      count_agent_worker_loop_error();
      logging::warn(kAgentJobsLogTarget, "agent worker queue claim failed", {{"error", claimed.error().display()}});
      continue;
    }
    if (!*claimed) continue;
    // Stored in the supervisor's variable before the run, so the job outlives the unwinding of
    // this function.
    current_job = (*claimed)->job;
    if (auto done = process_started_agent_job(ctx, *current_job, (*claimed)->run, &stop); !done) {
      count_agent_worker_loop_error();
      logging::warn(kAgentJobsLogTarget, "agent worker failed to process job", {{"error", done.error().display()}});
    }
    // Cleared after a reported failure as well, or a later exception would make the supervisor
    // recover a job no longer held.
    current_job.reset();
  }
  set_agent_worker_running(false);
}

void run_agent_jobs_worker_supervisor(const AgentJobWorkerContext& ctx, const StopSignal& stop) {
  while (!stop.is_set()) {
    std::optional<AgentJob> current_job;
    std::string failure;
    try {
      run_agent_jobs_worker(ctx, stop, current_job);
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    count_agent_worker_loop_error();
    set_agent_worker_running(false);
    logging::error(kAgentJobsLogTarget, "agent worker panicked; restarting worker", {{"error", failure}});
    // The job the dead worker held would otherwise stay running for ever.
    if (current_job) {
      // An exception leaving the thread function would end the process through std::terminate.
      try {
        (void)recover_interrupted_job(ctx, *current_job);
      } catch (...) {
      }
    }
    stop.wait_for(std::chrono::milliseconds(250));
  }
}

AgentJobWorkerPool::AgentJobWorkerPool(AgentJobWorkerContext ctx)
    : ctx_(std::make_shared<const AgentJobWorkerContext>(std::move(ctx))), stop_(std::make_shared<StopSignal>()) {}

AgentJobWorkerPool::~AgentJobWorkerPool() { stop(); }

void AgentJobWorkerPool::start() {
  if (!supervisors_.empty()) return;
  // Done before any thread starts, so no job claimed by this pool is taken for an interrupted one.
  if (auto r = recover_interrupted_jobs(*ctx_); !r) {
    logging::warn(kAgentJobsLogTarget, "failed to recover interrupted agent jobs", {{"error", r.error().display()}});
  }
  for (std::uint32_t i = 0; i < ctx_->settings.concurrency; ++i) {
    supervisors_.emplace_back([ctx = ctx_, stop = stop_] { run_agent_jobs_worker_supervisor(*ctx, *stop); });
  }
}

void AgentJobWorkerPool::stop() {
  // Nothing here clears the signal again, so supervisors started after a stop return at once.
  stop_->set();
  for (auto& t : supervisors_) {
    if (t.joinable()) t.join();
  }
  supervisors_.clear();
}

}  // namespace qm::agent_jobs
