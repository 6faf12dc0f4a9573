#include "providers/memory/background_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm::providers::memory {
namespace {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { loop(); }).detach();
  }
  bool post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kMaxPendingDetached) return false;
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

bool run_detached(std::function<void()> work) {
  // Never destroyed: detached work may still be running while statics go away.
  static WorkerPool* pool = new WorkerPool(4);
  return pool->post(std::move(work));
}

}  // namespace qm::providers::memory
