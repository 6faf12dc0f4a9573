#include "core/alongside.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Set once, waited for with a bound.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(Beside, TheWorkRunsOnAnotherThreadWhileTheCallerGoesOn) {
  Flag started, release;
  auto read = begin_beside([&] {
    started.set();
    // Waits for the caller: had it not begun until asked for, this would never return.
    return release.wait() ? std::this_thread::get_id() : std::thread::id();
  });
  ASSERT_TRUE(started.wait());
  release.set();
  const std::thread::id ran_on = read.get();
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// On a thread that must not wait, nothing is handed over: the work runs
// where it is asked for, under the caller's scope, or not at all.
TEST(Beside, OnAThreadThatMustNotWaitTheWorkRunsOnlyWhenAskedFor) {
  no_wait::Scope scope;
  std::atomic<int> runs{0};
  {
    auto dropped = begin_beside([&] { return ++runs; });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(runs.load(), 0) << "work never asked for is dropped";
  auto read = begin_beside([&] {
    ++runs;
    return std::make_pair(std::this_thread::get_id(), no_wait::active());
  });
  const auto [ran_on, inside_scope] = read.get();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(inside_scope);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(scope.refused());
}

TEST(Beside, AHandleLetGoWaitsForWorkAlreadyRunning) {
  Flag started;
  std::atomic<bool> finished{false};
  {
    auto read = begin_beside([&] {
      started.set();
      std::this_thread::sleep_for(50ms);
      finished = true;
      return 0;
    });
    ASSERT_TRUE(started.wait());
  }
  EXPECT_TRUE(finished.load()) << "the work outlived the handle and what it captured";
}

TEST(Beside, TheWorksExceptionReachesTheCallerWhereverItRan) {
  for (const bool must_not_wait : {false, true}) {
    SCOPED_TRACE(must_not_wait ? "run when asked for" : "handed over");
    std::optional<no_wait::Scope> scope;
    if (must_not_wait) scope.emplace();
    auto read = begin_beside([]() -> int { throw std::runtime_error("read failed"); });
    try {
      (void)read.get();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "read failed");
    }
  }
}

}  // namespace
}  // namespace qm
