#include "core/idle_threads.h"

#include <cstdlib>
#include <system_error>

namespace qm {

IdleThreads::~IdleThreads() { stop(); }

bool IdleThreads::run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (idle_ > 0) {
    --idle_;
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

void IdleThreads::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t IdleThreads::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void IdleThreads::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the next task, outside the lock
    lock.lock();
    ++idle_;
  }
}

IdleThreads& shared_idle_threads() {
  static auto* threads = [] {
    auto* made = new IdleThreads();  // never destroyed: a task may still run while statics go away
    // A task running while the process exits (a connection opened or read,
    // a group committed) would work under the exit handlers that free what
    // it uses: exit runs the tasks handed over and then refuses more, whose
    // callers run them themselves. Exit handlers run newest first, so this
    // one precedes those registered before the threads were made.
    std::atexit([] { shared_idle_threads().stop(); });
    return made;
  }();
  return *threads;
}

}  // namespace qm
