/*
 * Builds the five periodic jobs from one bundle of inputs and hands them to a scheduler. Building
 * reads the poll periods, audit paths and CRM settings from the configuration once, so those stay
 * fixed for the life of the jobs, and registering is a separate later step. The brain tick is
 * defined here as well and asks for its period and its agent anew each time.
 */
#include "jobs/periodic_jobs.h"

#include "jobs/autonomy.h"
#include "jobs/job_settings.h"
#include "scheduler/scheduler.h"

namespace qm::jobs {

BrainTickJob::BrainTickJob(AgentSource agent, PeriodSource brain_tick_seconds)
    : agent_(std::move(agent)), seconds_(std::move(brain_tick_seconds)) {}

// The source is asked on each call, so a changed period shows the next time the interval is read;
// without a source it is 1800 seconds.
std::chrono::nanoseconds BrainTickJob::interval() const { return interval_from_seconds(seconds_ ? seconds_() : 1800); }

Result<void> BrainTickJob::run() {
  // With no source or no agent at the moment the run does nothing and still succeeds.
  if (auto agent = agent_ ? agent_() : nullptr) agent->brain_tick();
  return {};
}

PeriodicJobs build_periodic_jobs(PeriodicJobInputs in) {
  // The audit path functions take an optional configuration, so one wrapped copy serves all three.
  const std::optional<config::Config> config = in.config;
  PeriodicJobs jobs;
  jobs.brain_tick = std::make_shared<BrainTickJob>(in.agent, in.brain_tick_seconds);
  jobs.wakeup = std::make_shared<WakeupJob>(WakeupJobParts{
      in.config.heartbeat_source, in.db_path, wakeup_audit_log_path(config), in.agent, in.wakeup_store,
      in.wakeup_seconds, in.ui_events, in.load_markdown, {},
      in.spawn_tick ? autonomy_tick_starter(in.spawn_tick) : AutonomyTickStarter{}});
  jobs.scheduled_tasks =
      std::make_shared<ScheduledTasksJob>(tasks_audit_log_path(config), whole_seconds(tasks_poll_seconds(in.config)),
                                          in.agent, in.task_store, in.ui_events);
  jobs.reminder_dispatch = std::make_shared<ReminderDispatchJob>(
      in.reminder_store, in.ui_events, reminders_audit_log_path(config),
      whole_seconds(reminders_poll_seconds(in.config)));
  // The inputs were taken by value, so the store openers can be moved out here.
  jobs.crm_maintenance = std::make_shared<CrmMaintenanceJob>(in.db_path, whole_seconds(crm_poll_seconds(in.config)),
                                                             in.ui_events, crm_settings(in.config),
                                                             std::move(in.crm_stores));
  return jobs;
}

void register_periodic_jobs(const JobRegistrar& register_job, const PeriodicJobs& jobs, const config::Config& config) {
  register_job(jobs.brain_tick);
  // Set before the wakeup job is registered, so the configured cooldown is in place by the time
  // the scheduler knows that job.
  set_autonomy_cooldown_seconds(autonomy_cooldown_seconds_from_config(config));
  register_job(jobs.wakeup);
  register_job(jobs.scheduled_tasks);
  register_job(jobs.reminder_dispatch);
  register_job(jobs.crm_maintenance);
}

void register_periodic_jobs(scheduler::Scheduler& scheduler, const PeriodicJobs& jobs, const config::Config& config) {
  // The lambda borrows the scheduler by reference, which is enough because it is used only during
  // this call.
  register_periodic_jobs([&](interfaces::ScheduledJobHandle job) { scheduler.register_job(std::move(job)); }, jobs,
                         config);
}

}  // namespace qm::jobs
