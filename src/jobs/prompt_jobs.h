// The two jobs that run stored prompts as chat turns of their owners: the
// scheduled-tasks job (one-shot and interval tasks) and the wake-up job
// (which first refreshes the agent's heartbeat and prompt markdown and starts
// an autonomy tick). Each takes at most 32 due items of all users per run,
// moves an item's schedule before its prompt runs, and reports every outcome
// as one UI event and one audit line.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "core/ui_event.h"
#include "jobs/agent_facade.h"
#include "interfaces/scheduler.h"

namespace qm::tasks {
class TaskStore;
}
namespace qm::wakeup {
class WakeupStore;
}

namespace qm::jobs {

inline constexpr std::int64_t kPromptJobBatch = 32;

class ScheduledTasksJob : public interfaces::ScheduledJob {
 public:
  ScheduledTasksJob(std::optional<std::string> audit_log_path, std::chrono::seconds interval, AgentSource agent,
                    std::shared_ptr<tasks::TaskStore> store, UiEventSender ui_events);

  std::string_view name() const override { return "scheduled_tasks"; }
  std::chrono::nanoseconds interval() const override { return interval_; }
  Result<void> run() override;
  // The daemon is stopping: a turn under way stops at its next step as at a
  // cancel (its model request dropped) and its run is left open for the next
  // start to judge by its mark; no further task is begun.
  void stop_turns() { stopping_ = true; }

 private:
  std::optional<std::string> audit_log_path_;
  std::chrono::nanoseconds interval_;
  AgentSource agent_;
  std::shared_ptr<tasks::TaskStore> store_;
  UiEventSender ui_events_;
  std::atomic<bool> stopping_{false};
};

// The markdown of a prompt or heartbeat source: the inline text itself, or
// the body fetched from the address; none or a blank text counts as empty.
using MarkdownLoader = std::function<Result<std::optional<std::string>>(const config::MarkdownSource&)>;
// Inline sources only; an address fails (the daemon wires in its fetcher).
Result<std::optional<std::string>> load_inline_markdown(const config::MarkdownSource& source);

using ConfigReader = std::function<Result<config::Config>(const std::string& db_path)>;

// Starts the autonomy tick of a wake-up run (user "user", source "wakeup").
using AutonomyTickStarter = std::function<void(const std::string& db_path, const UiEventSender& events)>;
// The tick as a task handed to `spawn`, which the run does not wait for.
AutonomyTickStarter autonomy_tick_starter(TaskSpawner spawn);

struct WakeupJobParts {
  config::MarkdownSource heartbeat_source;  // of the start-up configuration
  std::string db_path;
  std::optional<std::string> audit_log_path;
  AgentSource agent;
  std::shared_ptr<wakeup::WakeupStore> store;
  PeriodSource period_seconds;  // the shared wake-up seconds
  UiEventSender ui_events;
  MarkdownLoader load_markdown;      // empty: load_inline_markdown
  ConfigReader read_config;          // empty: Config::from_store
  AutonomyTickStarter start_tick;    // empty: run_autonomy_tick on a detached thread
};

class WakeupJob : public interfaces::ScheduledJob {
 public:
  explicit WakeupJob(WakeupJobParts parts);

  std::string_view name() const override { return "wakeup"; }
  std::chrono::nanoseconds interval() const override;
  Result<void> run() override;
  // As ScheduledTasksJob::stop_turns; a wake-up cut so runs at its next
  // period, its last outcome left as it was.
  void stop_turns() { stopping_ = true; }

 private:
  void refresh_markdown(std::string_view tool, const config::MarkdownSource& source);

  std::atomic<bool> stopping_{false};
  WakeupJobParts p_;
  std::mutex mu_;
  std::string last_heartbeat_hash_;  // of fetched texts, to log each new version once
  std::string last_prompt_hash_;
};

// An address as events and logs show it: without user-info, query and fragment.
std::string url_for_display(std::string_view url);

}  // namespace qm::jobs
