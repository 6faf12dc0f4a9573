/*
 * Checks a pool that gives a task to an idle thread if there is one and that adds threads when
 * tasks block on each other. The tests drive run(), idle() and stop() on pools of their own, and
 * the last one uses the process-wide pool while the process exits. After stop(), run() answers
 * false and the task does not run.
 */
#include "core/idle_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(IdleThreads, ATaskAfterAnotherIsDoneTakesTheSameThread) {
  IdleThreads threads;
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> done;
    auto id = done.get_future();
    // The task refers to a promise that dies with this iteration; waiting below until the thread
    // is idle also ensures that the task has finished with it.
    ASSERT_TRUE(threads.run([&done] { done.set_value(std::this_thread::get_id()); }));
    ran_on.insert(id.get());
    // The thread counts itself idle just after its task ends.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (threads.idle() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(threads.idle(), 1u);
  }
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(ran_on.count(std::this_thread::get_id()), 0u);
}

TEST(IdleThreads, TasksThatWaitForEachOtherEachGetAThread) {
  IdleThreads threads;
  constexpr int kTasks = 12;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(threads.run([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // Waiting releases mu so the others can start; the twelfth task makes the condition true.
      // With fewer threads than tasks the waits would time out and met would stay below 12.
      if (cv.wait_for(lock, 10s, [&] { return started == kTasks; })) ++met;
    }));
  }
  threads.stop();
  EXPECT_EQ(met.load(), kTasks);
}

TEST(IdleThreads, StopRunsWhatWasHandedOverAndRefusesMore) {
  IdleThreads threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(threads.run([&] {
      std::this_thread::sleep_for(100us);
      ++ran;
    }));
  }
  threads.stop();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(threads.run([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 50);
}

// The process's threads as it exits: a task handed over before finishes,
// and from then on the threads refuse more (the caller runs its own).
TEST(IdleThreads, ExitRunsTheSharedThreadsTaskAndRefusesMore) {
  // This style runs the test program again for the child instead of only forking, which matters
  // where threads already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> started;
        ASSERT_TRUE(shared_idle_threads().run([&] {
          // Signalled from inside the task, so that exit begins while the task is still running.
          started.set_value();
          bool taken = true;
          // The bound of 10000 tries, about 1 ms apart, ends the task even if the pool keeps
          // accepting.
          for (int i = 0; i < 10000 && taken; ++i) {
            taken = shared_idle_threads().run([] {});
            if (taken) std::this_thread::sleep_for(1ms);
          }
          std::fputs(taken ? "still taken\n" : "refused while exiting\n", stderr);
        }));
        started.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "refused while exiting");
}

}  // namespace
}  // namespace qm
