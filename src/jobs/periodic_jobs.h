// The daemon's five periodic jobs, built once at start-up and kept across
// scheduler restarts: brain tick, wake-up, scheduled tasks, reminder dispatch
// and CRM maintenance. Only the brain-tick and wake-up periods follow a
// reload (they come from the shared runtime schedule settings); the other
// periods, the CRM settings and the audit paths are fixed at start-up.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/ui_event.h"
#include "jobs/agent_facade.h"
#include "jobs/crm_maintenance_job.h"
#include "jobs/prompt_jobs.h"
#include "jobs/reminder_dispatch_job.h"
#include "interfaces/scheduler.h"

namespace qm::scheduler {
class Scheduler;
}
namespace qm::reminders {
class ReminderStore;
}

namespace qm::jobs {

class BrainTickJob : public interfaces::ScheduledJob {
 public:
  BrainTickJob(AgentSource agent, PeriodSource brain_tick_seconds);

  std::string_view name() const override { return "brain_tick"; }
  std::chrono::nanoseconds interval() const override;
  // Hands one tick to the current agent's brain plugins; never fails.
  Result<void> run() override;

 private:
  AgentSource agent_;
  PeriodSource seconds_;
};

// What start-up builds the jobs from.
struct PeriodicJobInputs {
  config::Config config;  // the start-up configuration
  std::string db_path;
  AgentSource agent;
  PeriodSource brain_tick_seconds;
  PeriodSource wakeup_seconds;
  std::shared_ptr<reminders::ReminderStore> reminder_store;
  std::shared_ptr<tasks::TaskStore> task_store;
  std::shared_ptr<wakeup::WakeupStore> wakeup_store;
  UiEventSender ui_events;
  MarkdownLoader load_markdown;  // empty: inline sources only
  CrmStoreOpeners crm_stores;    // an empty opener leaves that store out
  TaskSpawner spawn_tick;        // where the wake-up's heartbeat tick runs; empty: a detached thread
};

struct PeriodicJobs {
  std::shared_ptr<BrainTickJob> brain_tick;
  std::shared_ptr<WakeupJob> wakeup;
  std::shared_ptr<ScheduledTasksJob> scheduled_tasks;
  std::shared_ptr<ReminderDispatchJob> reminder_dispatch;
  std::shared_ptr<CrmMaintenanceJob> crm_maintenance;
};

PeriodicJobs build_periodic_jobs(PeriodicJobInputs inputs);

// Registers brain_tick, stores the configured autonomy cooldown, then
// registers wakeup, scheduled_tasks, reminder_dispatch and crm_maintenance.
using JobRegistrar = std::function<void(interfaces::ScheduledJobHandle)>;
void register_periodic_jobs(const JobRegistrar& register_job, const PeriodicJobs& jobs, const config::Config& config);
void register_periodic_jobs(scheduler::Scheduler& scheduler, const PeriodicJobs& jobs, const config::Config& config);

}  // namespace qm::jobs
