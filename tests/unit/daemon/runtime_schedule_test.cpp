/*
 * Checks how the scheduler's intervals are read from the configuration, and how the process-wide
 * scheduler slot behaves when a restart and a shutdown meet. The slot is shared state reached
 * through free functions, so the tests that install a control clear it again before they end.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "daemon/runtime_schedule.h"

namespace {

using namespace qm::daemon;

TEST(RuntimeScheduleSettings, IntervalsComeFromTheirSettingsOrDefault) {
  struct Case {
    const char* brains;
    const char* tools;
    std::uint64_t tick;
    std::uint64_t wakeup;
  } cases[] = {
      {nullptr, nullptr, 1800, 1800},
      {R"({"settings":{"tick_seconds":0}})", R"({"wakeup":{"poll_seconds":120}})", 1, 120},
      {R"({"settings":{"tick_seconds":30.5}})", R"({"wakeup":{"poll_seconds":-5}})", 1800, 1800},
      {R"({"settings":{"tick_seconds":"60"}})", R"({"wakeup":7})", 1800, 1800},
      {R"({"settings":{"tick_seconds":18446744073709551615}})", R"({"wakeup":{"poll_seconds":0}})",
       18446744073709551615ull, 1},
  };
  // Zero is raised to 1, while a fraction, a negative number, a string or a wakeup that is no
  // object gives 1800. The largest 64-bit value passes through unchanged.
  for (const auto& c : cases) {
    qm::config::Config config;
    if (c.brains) config.brains = nlohmann::json::parse(c.brains);
    if (c.tools) config.tools = nlohmann::json::parse(c.tools);
    const auto s = RuntimeScheduleSettings::from_config(config);
    EXPECT_EQ(s->brain_tick_seconds.load(), c.tick) << (c.brains ? c.brains : "none");
    EXPECT_EQ(s->wakeup_poll_seconds.load(), c.wakeup) << (c.tools ? c.tools : "none");
  }
}

TEST(SchedulerSlot, RestartStopsThenStartsAndDoesNothingWhenEmpty) {
  restart_scheduler();  // nothing installed
  std::string calls;
  // The callbacks hold a reference to the local string, so the control must leave the slot before
  // this test returns.
  install_daemon_scheduler(std::make_shared<SchedulerControl>(SchedulerControl{[&] { calls += "stop,"; },
                                                                               [&] { calls += "start,"; }}));
  restart_scheduler();
  EXPECT_EQ(calls, "stop,start,");
  clear_daemon_scheduler();
  restart_scheduler();
  EXPECT_EQ(calls, "stop,start,");
}

// A reload's restart that comes while the shutdown stops the scheduler waits
// for that stop and then finds the slot empty: the jobs stay stopped.
TEST(SchedulerSlot, ARestartWaitingForTheShutdownsStopStartsNothing) {
  std::mutex mu;
  std::string calls;
  std::promise<void> stopping, release;
  auto released = release.get_future().share();
  install_daemon_scheduler(std::make_shared<SchedulerControl>(SchedulerControl{
      [&] {
        // Just the first stop blocks. A second one would otherwise set the promise again, which
        // throws; this way it shows up in the string.
        bool first = false;
        {
          // The lock ends before the wait below, so the other thread can still record its calls.
          std::lock_guard lock(mu);
          calls += "stop,";
          first = calls == "stop,";
        }
        if (first) {
          stopping.set_value();
          released.wait();
        }
      },
      [&] {
        std::lock_guard lock(mu);
        calls += "start,";
      }}));
  std::thread shutdown([] { stop_daemon_scheduler(); });
  // From here the shutdown is known to be inside its stop, so the restart comes second.
  stopping.get_future().wait();
  std::thread reload([] { restart_scheduler(); });
  // A reload thread slower than this finds the slot empty anyway, so the delay cannot fail the
  // test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the restart reach the lock
  release.set_value();
  shutdown.join();
  reload.join();
  EXPECT_EQ(calls, "stop,");
  clear_daemon_scheduler();
}

}  // namespace
