// Threads that take one task after another: a task goes to an idle thread,
// or to a new one when none is idle. For tasks that block (a commit waited
// for, a connection served), where a fixed number of threads could leave a
// task waiting behind the others, and starting a thread for each task would
// cost more than many of the tasks do.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class IdleThreads {
 public:
  IdleThreads() = default;
  ~IdleThreads();
  IdleThreads(const IdleThreads&) = delete;
  IdleThreads& operator=(const IdleThreads&) = delete;

  // False when the task could not be handed over (no thread could be
  // started, or stop() was called); the task is then dropped unrun.
  bool run(std::function<void()> task);
  // Runs every task handed over, then ends and joins the threads.
  void stop();
  // Threads that would take the next task at once.
  std::size_t idle() const;

 private:
  void work();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  // Threads not running a task, less the tasks queued: above zero, some
  // thread will take the next task without a new one being started.
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's threads for work run beside the caller's; never destroyed.
// A process that ends through exit() stops them (stop()) before the exit
// handlers registered before they were made; the database layer registers
// that stop again once its engine has started, so it precedes the engine's.
IdleThreads& shared_idle_threads();

}  // namespace qm
