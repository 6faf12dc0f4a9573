// The daemon's life after the command line: an ordered list of start-up
// steps (each may end start-up with its error, after what the earlier steps
// started has been stopped in the shutdown order), then the server until the
// shutdown signal, then the shutdown order.
#pragma once
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/ui_event.h"
#include "daemon/app_state.h"
#include "db/file_lock.h"
#include "daemon/runtime_schedule.h"

namespace qm::reminders {
class ReminderStore;
}
namespace qm::tasks {
class TaskStore;
}
namespace qm::wakeup {
class WakeupStore;
}
namespace qm::scheduler {
class Scheduler;
}
namespace qm::agent_jobs {
class AgentJobStore;
class AgentJobWorkerPool;
}

namespace qm::daemon {

class Runtime;
namespace http {
class Router;
class Server;
}  // namespace http

// Completes when the daemon should stop; a default-constructed one never does.
using ShutdownSignal = std::shared_future<void>;

// What the steps build and hand on to later steps.
struct StartupContext {
  StartupContext(Runtime& rt, std::string h, std::uint16_t p, std::string db, std::string token);
  ~StartupContext();

  Runtime& runtime;
  std::string host;
  std::uint16_t port;
  std::string db_path;
  std::string auth_token;

  std::shared_ptr<db::DatabaseLockSet> db_locks;
  std::optional<config::Config> config;
  std::shared_ptr<RuntimeScheduleSettings> schedule;
  UiEventSender ui_events;
  std::shared_ptr<client::AgentHandle> agent;
  std::shared_ptr<reminders::ReminderStore> reminder_store;
  std::shared_ptr<tasks::TaskStore> task_store;
  std::shared_ptr<wakeup::WakeupStore> wakeup_store;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<const agent_jobs::AgentJobStore> agent_job_store;
  std::shared_ptr<search::IndexManager> search_index;  // absent when it did not open
  std::shared_ptr<agent_jobs::AgentJobWorkerPool> workers;
  std::optional<AppState> state;
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::uint16_t bound_port = 0;
  // Run in order by the shutdown step, before the scheduler stops (workers' stop signal and the like).
  std::vector<std::function<void()>> on_shutdown;
};

struct StartupStep {
  std::string_view name;
  std::function<Result<void>(StartupContext&)> run;
};

// The steps in their order. Stores, scheduled jobs, the search index and the
// workers join this list, at their place, as they become part of the daemon.
std::vector<StartupStep> startup_steps();

// Runs the steps, serves until `shutdown` completes, then stops the
// workers and the scheduler, clears the slots and drains the server. Blocks
// the caller, which also drives the network loop while serving. A failed step
// stops what the steps before it started before its error is returned. The
// runtime's network threads are joined before it returns, either way; the
// caller's runtime still joins what the steps handed to its pools.
Result<void> run_with_shutdown(Runtime& runtime, const std::string& host, std::uint16_t port,
                               const std::string& db_path, const std::string& auth_token, ShutdownSignal shutdown);

// A source as logged: its kind and length, or its address without user-info
// and query; never the inline text itself.
std::string source_log_form(const config::MarkdownSource& source);

}  // namespace qm::daemon
