// Holds a call made on another thread (a fake service's reply, a model
// call) until the test lets it go, so the test can look at what stands
// meanwhile. Shared by pointer: the holding thread may outlive a failed
// assertion of the test, and a wait is bounded so nothing hangs for good.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qm::test {

class HeldCall {
 public:
  // On the held thread: notes that the call arrived, then waits to be let go.
  void hold(std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, bound, [&] { return released_; });
  }
  // On the test's thread: whether the call arrived within `bound`.
  bool wait_arrived(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

// Lets the call go when the test's scope ends, however it ends.
struct ReleaseOnExit {
  std::shared_ptr<HeldCall> held;
  ~ReleaseOnExit() { held->release(); }
};

}  // namespace qm::test
