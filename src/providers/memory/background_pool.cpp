#include "providers/memory/background_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qm::providers::memory {
namespace {

// Tasks of one key run one after another, in the order they came; tasks of
// different keys run side by side on the workers.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { loop(); }).detach();
  }
  bool post(std::string key, std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      if (pending_ >= kMaxPendingDetached) return false;
      ++pending_;
      auto [it, idle] = queues_.try_emplace(key);
      it->second.push_back(std::move(work));
      // A key with a task running or already waiting is picked up again
      // when that task ends.
      if (!idle) return true;
      ready_.push_back(std::move(key));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void loop() {
    for (;;) {
      std::string key;
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !ready_.empty(); });
        key = std::move(ready_.front());
        ready_.pop_front();
        auto& queue = queues_.at(key);
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
      bool again = false;
      {
        std::lock_guard lock(mu_);
        --pending_;
        auto it = queues_.find(key);
        if (it->second.empty()) {
          queues_.erase(it);
        } else {
          ready_.push_back(std::move(key));
          again = true;
        }
      }
      if (again) cv_.notify_one();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::deque<std::function<void()>>> queues_;  // keys with work queued or running
  std::deque<std::string> ready_;  // keys with work queued and none running
  std::size_t pending_ = 0;
};

}  // namespace

bool run_detached(std::string key, std::function<void()> work) {
  // Never destroyed: detached work may still be running while statics go away.
  // The tasks mostly wait (on the model service, on a grouped write): with
  // fewer workers a busy daemon's queue fills and drops embeddings.
  static WorkerPool* pool = new WorkerPool(16);
  return pool->post(std::move(key), std::move(work));
}

}  // namespace qm::providers::memory
