// The scheduler with fake jobs and short periods: first run at once, then one
// per period with overdue ticks in a burst, no overlapping runs, errors
// dropped, and stop waiting for the run under way.
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::scheduler::Scheduler;

// Drives a real Scheduler with fake jobs that log when each run begins and ends, then checks the
// log against the expected schedule. A test registers jobs, starts the scheduler, blocks until
// enough runs have finished, stops it and reads the log. Runs happen away from the test thread, so
// a mutex guards the log and atomics track overlap. Periods are either tens to hundreds of
// milliseconds, to see several ticks, or one hour, so that a run seen within the test can only be
// the first after a start.
struct Run {
  Clock::time_point begin;
  Clock::time_point end;
};

// Records every run; `body` gets the run's number (0-based).
class FakeJob : public qm::interfaces::ScheduledJob {
 public:
  explicit FakeJob(std::chrono::nanoseconds period, std::function<qm::Result<void>(int)> body = {})
      : period_(period), body_(std::move(body)) {}

  std::string_view name() const override { return "fake"; }
  std::chrono::nanoseconds interval() const override { return period_; }
  qm::Result<void> run() override {
    // The old value is nonzero only while another run is still active. The overlap flag is never
    // cleared, so one overlap anywhere in the test is remembered.
    const int n = active_++;
    if (n != 0) overlapped_ = true;
    const auto begin = Clock::now();
    int index;
    {
      std::lock_guard lock(mu_);
      // Number and slot are taken under one lock, so they would match even if runs overlapped.
      // Until the run finishes, its end equals its begin.
      index = static_cast<int>(runs_.size());
      runs_.push_back({begin, begin});
    }
    // The slot is reached by index because a later push_back may move the vector's elements. The
    // end time and finished_ change under the same lock, so a woken waiter sees the end times of
    // the runs it counted.
    auto finish = [&] {
      --active_;
      std::lock_guard lock(mu_);
      runs_[index].end = Clock::now();
      ++finished_;
      cv_.notify_all();
    };
    qm::Result<void> result;
    try {
      if (body_) result = body_(index);
    } catch (...) {
      // A throwing run must also count as finished, or active_ would stay raised and waiters would
      // time out. The rethrow lets the scheduler see the fault.
      finish();
      throw;
    }
    finish();
    return result;
  }

  // Waits until `n` runs have finished; false on time-out.
  bool wait_for_runs(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ >= n; });
  }
  std::vector<Run> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Counts runs that have begun, whereas wait_for_runs counts finished ones.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return runs_.size();
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::chrono::nanoseconds period_;
  std::function<qm::Result<void>(int)> body_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
  std::size_t finished_ = 0;
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }
  ~SchedulerTest() override {
    // The guard goes first: while it is held, io_.run() does not return and the joins would hang.
    work_.reset();
    for (auto& t : io_threads_) t.join();
    blocking_.join();
  }

  // The scheduler and the test share the job, so its log can still be read after stop().
  std::shared_ptr<FakeJob> job(std::chrono::nanoseconds period, std::function<qm::Result<void>(int)> body = {}) {
    auto j = std::make_shared<FakeJob>(period, std::move(body));
    scheduler_.register_job(j);
    return j;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> io_threads_;
  boost::asio::thread_pool blocking_{2};
  // Declared last, so it is destroyed before the io_context and the pool it was built with.
  Scheduler scheduler_{io_, blocking_};
};

TEST_F(SchedulerTest, FirstRunAtOnceThenOnePerPeriod) {
  auto slow = job(1h);
  auto fast = job(40ms);
  // Taken before start(), so it cannot be later than the schedule's origin and the lower bounds
  // below hold. For the 40 ms job, run 3 may not begin before started + 120 ms.
  const auto started = Clock::now();
  scheduler_.start();
  ASSERT_TRUE(slow->wait_for_runs(1));
  ASSERT_TRUE(fast->wait_for_runs(4));
  scheduler_.stop();

  EXPECT_LT(slow->runs()[0].begin - started, 30min);  // not after its period
  EXPECT_EQ(slow->count(), 1u);
  const auto runs = fast->runs();
  // Ticks are never early: run k starts no sooner than start + k periods.
  for (std::size_t k = 1; k < runs.size(); ++k) EXPECT_GE(runs[k].begin - started, k * 40ms) << k;
}

TEST_F(SchedulerTest, LongRunIsFollowedByTheOverdueTicksWithoutOverlap) {
  constexpr auto period = 200ms;
  auto j = job(period, [&](int n) -> qm::Result<void> {
    // Run 0 lasts 200 * 5 / 2 = 500 ms, so the ticks at 200 and 400 ms fall due during it. Runs 1
    // and 2 then follow at about 500 ms, and run 3 waits for 600 ms.
    if (n == 0) std::this_thread::sleep_for(period * 5 / 2);
    return {};
  });
  scheduler_.start();
  ASSERT_TRUE(j->wait_for_runs(4));
  scheduler_.stop();

  const auto runs = j->runs();
  EXPECT_FALSE(j->overlapped());
  for (std::size_t k = 1; k < runs.size(); ++k) EXPECT_GE(runs[k].begin, runs[k - 1].end) << k;
  // This is the time logged inside the run, slightly after the tick itself, hence the 20 ms of
  // slack for run 3: it must begin at least 580 ms after t0.
  const auto t0 = runs[0].begin;
  // The ticks due at 1 and 2 periods come at once after the long run...
  EXPECT_LT(runs[1].begin - runs[0].end, period / 2);
  EXPECT_LT(runs[2].begin - t0, period * 3);
  // ...and the next one keeps to the schedule of start + 3 periods.
  EXPECT_GE(runs[3].begin - t0, period * 3 - 20ms);
}

TEST_F(SchedulerTest, FailedAndFaultyRunsAreDropped) {
  auto failing = job(30ms, [](int) -> qm::Result<void> { return qm::Error::runtime("boom"); });
  auto faulty = job(30ms, [](int) -> qm::Result<void> { throw std::runtime_error("fault"); });
  auto healthy = job(30ms);
  scheduler_.start();
  ASSERT_TRUE(failing->wait_for_runs(3));  // an error waits for the next tick, no more
  ASSERT_TRUE(healthy->wait_for_runs(3));
  scheduler_.stop();
  // A fault ends that job's task only.
  EXPECT_EQ(faulty->count(), 1u);
}

TEST_F(SchedulerTest, StopWaitsForTheRunUnderWayAndEndsEveryJob) {
  std::atomic<bool> in_run{false};
  auto busy = job(20ms, [&](int n) -> qm::Result<void> {
    if (n == 1) {
      in_run = true;
      std::this_thread::sleep_for(300ms);
    }
    return {};
  });
  auto other = job(20ms);
  scheduler_.start();
  while (!in_run) std::this_thread::sleep_for(1ms);
  scheduler_.stop();
  const auto stopped = Clock::now();

  auto runs = busy->runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_LE(runs[1].end, stopped);
  const auto busy_count = busy->count();
  const auto other_count = other->count();
  // 100 ms covers five 20 ms periods, so a job task that outlived stop() would raise a count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(busy->count(), busy_count);
  EXPECT_EQ(other->count(), other_count);
  EXPECT_FALSE(scheduler_.running());
}

TEST_F(SchedulerTest, StartTwiceSpawnsOneTaskPerJob) {
  // A first run comes at once, so a second task would show up as a second run within the 100 ms
  // wait, despite the one-hour period.
  auto j = job(1h);
  scheduler_.start();
  scheduler_.start();
  ASSERT_TRUE(j->wait_for_runs(1));
  std::this_thread::sleep_for(100ms);
  scheduler_.stop();
  EXPECT_EQ(j->count(), 1u);
}

TEST_F(SchedulerTest, RestartRunsEveryJobAgainAndPicksUpLateRegistrations) {
  auto early = job(1h);
  scheduler_.start();
  ASSERT_TRUE(early->wait_for_runs(1));
  auto late = job(1h);  // registered while running: no task until the next start
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(late->count(), 0u);
  scheduler_.stop();

  scheduler_.start();
  ASSERT_TRUE(early->wait_for_runs(2));  // first run after a restart comes at once
  ASSERT_TRUE(late->wait_for_runs(1));
  scheduler_.stop();
  EXPECT_EQ(scheduler_.job_count(), 2u);
}

TEST_F(SchedulerTest, StopWithoutStartAndWithoutJobsReturnsAtOnce) {
  scheduler_.stop();
  EXPECT_FALSE(scheduler_.running());
  scheduler_.start();
  EXPECT_TRUE(scheduler_.running());
  // A plain bool is enough because, with no tasks, the callback runs before stop() returns.
  bool called = false;
  scheduler_.stop([&] { called = true; });
  EXPECT_TRUE(called);  // nothing to wait for
}

TEST_F(SchedulerTest, AsynchronousStopReportsOnceTheTasksEnded) {
  std::atomic<bool> in_run{false};
  auto j = job(1h, [&](int) -> qm::Result<void> {
    in_run = true;
    std::this_thread::sleep_for(150ms);
    return {};
  });
  scheduler_.start();
  while (!in_run) std::this_thread::sleep_for(1ms);
  // get() blocks until the callback has set the time, which also keeps the captured promise alive
  // until then. A second report would make set_value throw.
  std::promise<Clock::time_point> stopped;
  scheduler_.stop([&] { stopped.set_value(Clock::now()); });
  const auto at = stopped.get_future().get();
  EXPECT_GE(at, j->runs()[0].end);
}

}  // namespace
