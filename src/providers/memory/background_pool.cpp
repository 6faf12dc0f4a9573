#include "providers/memory/background_pool.h"

#include <condition_variable>
#include <cstdlib>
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
  // Never destroyed: detached work may still be running while statics go away.
  // The tasks mostly wait (on the model service, on a grouped write): with
  // fewer workers a busy daemon's queue fills and drops embeddings.
  static WorkerPool& instance() {
    static auto* pool = new WorkerPool(16);
    return *pool;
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
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { loop(); }).detach();
    // A task running while the process exits would read and key connections
    // under the exit handlers that free what it uses (the engine's keys and
    // heap, the statics made before this pool): exit waits for the tasks
    // running and starts none after. Made by a store's first task, so after
    // the engine it uses started and registered its own handler, which runs
    // later.
    std::atexit([] { instance().stop(); });
  }

  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  void loop() {
    for (;;) {
      std::string key;
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !stopping_ && !ready_.empty(); });
        key = std::move(ready_.front());
        ready_.pop_front();
        auto& queue = queues_.at(key);
        work = std::move(queue.front());
        queue.pop_front();
        ++running_;
      }
      work();
      work = nullptr;  // its captures (a store's last copy) go while it still counts as running
      bool again = false;
      {
        std::lock_guard lock(mu_);
        --pending_;
        --running_;
        auto it = queues_.find(key);
        if (it->second.empty()) {
          queues_.erase(it);
        } else {
          ready_.push_back(std::move(key));
          again = true;
        }
        if (running_ == 0) idle_.notify_all();
      }
      if (again) cv_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;  // running_ fell to 0
  std::unordered_map<std::string, std::deque<std::function<void()>>> queues_;  // keys with work queued or running
  std::deque<std::string> ready_;  // keys with work queued and none running
  std::size_t pending_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;  // the process is exiting: no task starts any more
};

}  // namespace

bool run_detached(std::string key, std::function<void()> work) {
  return WorkerPool::instance().post(std::move(key), std::move(work));
}

}  // namespace qm::providers::memory
