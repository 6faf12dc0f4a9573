/*
 * Reads two job intervals from the configuration into atomics and holds, for the whole process,
 * one pointer to those settings and one to the scheduler's stop and start functions. Each pointer
 * has a mutex held just long enough to copy or replace it. Restart and shutdown also take the run
 * mutex, first and for their whole length, then the scheduler mutex inside it; the reverse order
 * could deadlock.
 */
#include "daemon/runtime_schedule.h"

#include <chrono>
#include <mutex>

namespace qm::daemon {

namespace {

// A missing section or key, a negative number, a fraction or a string leaves the default: 60 gives
// 60, 0 gives 1, -5 and 60.5 give 1800.
std::uint64_t interval_at(const std::optional<nlohmann::json>& doc, const char* section, const char* key) {
  std::uint64_t value = 1800;
  if (doc && doc->is_object()) {
    const auto s = doc->find(section);
    if (s != doc->end() && s->is_object()) {
      const auto v = s->find(key);
      if (v != s->end() && v->is_number_unsigned()) value = v->get<std::uint64_t>();
      // A non-negative integer parsed as signed still counts.
      else if (v != s->end() && v->is_number_integer() && v->get<std::int64_t>() >= 0) value = v->get<std::uint64_t>();
    }
  }
  return value == 0 ? 1 : value;
}

struct Slots {
  std::mutex schedule_mutex;
  std::shared_ptr<RuntimeScheduleSettings> schedule;
  std::mutex scheduler_mutex;
  std::shared_ptr<SchedulerControl> scheduler;
  std::mutex run_mutex;  // held across a stop or a restart
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

std::shared_ptr<RuntimeScheduleSettings> RuntimeScheduleSettings::from_config(const config::Config& config) {
  auto s = std::make_shared<RuntimeScheduleSettings>();
  s->apply_config(config);
  return s;
}

// Writing in place lets closures that already hold these settings read the new values without a
// new install. The two stores are independent, so a reader may briefly see one new value beside
// one old.
void RuntimeScheduleSettings::apply_config(const config::Config& config) {
  brain_tick_seconds.store(interval_at(config.brains, "settings", "tick_seconds"), std::memory_order_relaxed);
  wakeup_poll_seconds.store(interval_at(config.tools, "wakeup", "poll_seconds"), std::memory_order_relaxed);
}

void install_daemon_runtime_schedule(std::shared_ptr<RuntimeScheduleSettings> settings) {
  std::lock_guard lock(slots().schedule_mutex);
  slots().schedule = std::move(settings);
}

std::shared_ptr<RuntimeScheduleSettings> current_daemon_runtime_schedule() {
  std::lock_guard lock(slots().schedule_mutex);
  return slots().schedule;
}

void clear_daemon_runtime_schedule() { install_daemon_runtime_schedule(nullptr); }

void install_daemon_scheduler(std::shared_ptr<SchedulerControl> scheduler) {
  std::lock_guard lock(slots().scheduler_mutex);
  slots().scheduler = std::move(scheduler);
}

void clear_daemon_scheduler() { install_daemon_scheduler(nullptr); }

static std::shared_ptr<SchedulerControl> installed_scheduler() {
  std::lock_guard lock(slots().scheduler_mutex);
  return slots().scheduler;
}

// The slot is read under the run lock: a restart that waited for the
// shutdown's stop finds the slot empty instead of starting the jobs again.
void restart_scheduler() {
  std::lock_guard run(slots().run_mutex);
  // This copy keeps the control alive through both calls even if the slot is replaced meanwhile.
  auto scheduler = installed_scheduler();
  if (!scheduler) return;
  if (scheduler->stop) scheduler->stop();
  if (scheduler->start) scheduler->start();
}

void stop_daemon_scheduler() {
  std::lock_guard run(slots().run_mutex);
  auto scheduler = installed_scheduler();
  if (!scheduler) return;
  if (scheduler->stop) scheduler->stop();
  // Takes only the scheduler mutex, so it cannot block on the run mutex held here.
  clear_daemon_scheduler();
}

std::int64_t now_ts() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace qm::daemon
