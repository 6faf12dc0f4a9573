// The two job intervals a configuration reload may change (brain tick and
// wake-up poll) and the process-wide slots through which start-up publishes
// them and the running scheduler to the reload and shutdown paths, and the
// daemon's clock. The search index keeps its own state (search/index_state.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "config/config.h"

namespace qm::daemon {

struct RuntimeScheduleSettings {
  std::atomic<std::uint64_t> brain_tick_seconds{1800};
  std::atomic<std::uint64_t> wakeup_poll_seconds{1800};

  // brains.settings.tick_seconds and tools.wakeup.poll_seconds when each is
  // an unsigned JSON integer, else 1800; 0 becomes 1.
  static std::shared_ptr<RuntimeScheduleSettings> from_config(const config::Config& config);
  // The same values written in place: brain tick first, then wake-up.
  void apply_config(const config::Config& config);
};

// What the scheduler slot needs of a scheduler: stop (waiting for runs in
// progress) and start again. Start-up wraps the real scheduler in one.
struct SchedulerControl {
  std::function<void()> stop;
  std::function<void()> start;
};

void install_daemon_runtime_schedule(std::shared_ptr<RuntimeScheduleSettings> settings);
std::shared_ptr<RuntimeScheduleSettings> current_daemon_runtime_schedule();
void clear_daemon_runtime_schedule();

void install_daemon_scheduler(std::shared_ptr<SchedulerControl> scheduler);
void clear_daemon_scheduler();
// Stops and starts the installed scheduler under its own lock, so restarts and
// the shutdown's stop never interleave; nothing installed: returns at once.
void restart_scheduler();
// The shutdown's stop, under the same lock, and the slot emptied before the
// lock goes, so no restart waiting for it starts the jobs again.
void stop_daemon_scheduler();

// Whole Unix seconds; 0 before 1970.
std::int64_t now_ts();

}  // namespace qm::daemon
