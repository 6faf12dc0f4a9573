// The memory store's background workers: one user's tasks in order, one at
// a time; different users side by side.
#include "providers/memory/background_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qm::providers::memory::run_detached;
using namespace std::chrono_literals;

TEST(BackgroundPool, OneKeysTasksRunInOrderOneAtATime) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::promise<void> done;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(run_detached("one-user", [&, i] {
      if (running.fetch_add(1) != 0) ++overlaps;
      std::this_thread::yield();
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      running.fetch_sub(1);
      if (i == kTasks - 1) done.set_value();
    }));
  }
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(BackgroundPool, DifferentKeysRunSideBySide) {
  // The first user's task waits for the second user's: they can only both
  // finish when they run at the same time.
  std::promise<void> second_ran;
  std::shared_future<void> second = second_ran.get_future().share();
  std::promise<bool> first_saw;
  ASSERT_TRUE(run_detached("first-user", [&] { first_saw.set_value(second.wait_for(20s) == std::future_status::ready); }));
  ASSERT_TRUE(run_detached("second-user", [&] { second_ran.set_value(); }));
  auto saw = first_saw.get_future();
  ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

// A process that exits while a task runs waits for it to finish, and starts
// none of those still queued.
TEST(BackgroundPool, ExitWaitsForTheRunningTaskAndStartsNoQueuedOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> started;
        (void)run_detached("exit-user", [&] {
          started.set_value();
          std::this_thread::sleep_for(200ms);
          std::fputs("running task finished\n", stderr);
        });
        (void)run_detached("exit-user", [] { std::fputs("queued task ran\n", stderr); });
        started.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("running task finished"),
                       ::testing::Not(::testing::HasSubstr("queued task ran"))));
}

}  // namespace
