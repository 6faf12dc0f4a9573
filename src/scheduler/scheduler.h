// Runs every registered job on its own interval timer: the first run at once on
// start, then one per period (overdue ticks come in a burst), never two runs of
// one job at a time. A failed run's error is dropped. One stop ends every job.
// Timers live on the daemon's io_context; runs go to the pool it is given,
// which must take nothing else that could wait for a run to end (stop waits
// for the runs under way).
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "interfaces/scheduler.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace qm::scheduler {

class Scheduler {
 public:
  // Both must outlive the scheduler and every run it started.
  Scheduler(boost::asio::io_context& io, boost::asio::thread_pool& runs);
  // Signals a running scheduler to stop without waiting for it.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Recorded only; a job registered while running gets its task at the next start.
  void register_job(interfaces::ScheduledJobHandle job);
  // Spawns one task per registered job; does nothing when already started.
  void start();
  // Signals every task and calls `on_stopped` (on whichever thread ends the
  // last task, or here) once each has finished the run under way. A stopped
  // scheduler calls it at once.
  void stop(std::function<void()> on_stopped);
  // The same, waiting. Never call it from a thread that runs the io_context.
  void stop();

  bool running() const;
  std::size_t job_count() const;

  // Not synchronised: callers serialise register_job, start and stop.
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::scheduler
