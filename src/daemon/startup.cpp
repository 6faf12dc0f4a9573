#include "daemon/startup.h"

#include <thread>

#include "agent_jobs/store.h"
#include "client/quillmote_bot.h"
#include "daemon/agent_adapters.h"
#include "config/recovery.h"
#include "jobs/bulk_seed_job.h"
#include "agent_jobs/bulk_seed_request.h"
#include "jobs/autonomy.h"
#include "jobs/autonomy_tick.h"
#include "jobs/crm_contact_source.h"
#include "jobs/crm_deal_source.h"
#include "jobs/periodic_jobs.h"
#include "agent_jobs/worker_pool.h"
#include "db/pool.h"
#include "factories/agent_factory.h"
#include "factories/markdown_content.h"
#include "reminders/reminder_store.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduling_store.h"
#include "search/index_manager.h"
#include "search/index_state.h"
#include "search/reindex.h"
#include "tasks/task_store.h"
#include "wakeup/wakeup_store.h"
#include "daemon/http/server.h"
#include "daemon/routes.h"
#include "daemon/runtime.h"
#include "daemon/ui_event_log.h"
#include "logging/logging.h"
#include "sandbox/wasm_bundle.h"
#include "security/hardening.h"
#include "vault/vault.h"
#include "daemon/log_target.h"

namespace qm::daemon {

namespace {

Result<void> lock_database(StartupContext& c) {
  c.db_locks = std::make_shared<db::DatabaseLockSet>();
  QM_TRY(c.db_locks->hold(c.db_path));
  // Any file the process opens later (a store on a path configured after
  // start-up) is locked before its first connection too.
  db::set_first_open_guard([locks = c.db_locks](const std::string& path) { return locks->hold(path); });
  return {};
}

// Every file the configuration names is locked before any store opens it, so
// a second daemon sharing one of them stops here.
Result<void> lock_database_files(StartupContext& c) {
  for (const auto& file : config::configured_database_files(*c.config, c.db_path)) {
    auto held = c.db_locks->hold(file);
    if (held.ok()) continue;
    // A file the configuration names at a place that cannot hold it, most
    // often the old place of a moved application root: say what to change.
    for (const auto& [setting, named] : config::database_file_settings(*c.config)) {
      if (named != file) continue;
      return Error(held.error().kind(), held.error().message() + "; " + file + " is named by " + setting +
                                            ": point " + setting + " at this root's file with quillmote-bot-config "
                                            "set (README: Restoring to another place)");
    }
    return std::move(held).error();
  }
  std::string files;
  for (const auto& file : c.db_locks->files()) files += (files.empty() ? "" : ", ") + file;
  logging::info(kTarget, "Database files in use", {{"files", files}});
  return config::check_configured_database_files(*c.config, c.db_path);
}

Result<void> self_check(StartupContext&) {
  (void)security::hardening::run_startup_self_check();
  return {};
}

Result<void> provision_modules(StartupContext&) {
  const auto dir = QM_TRY(sandbox::wasm_bundle::ensure_bundled_wasm_tools());
  logging::info(kTarget, "Ensured bundled WASM tool modules", {{"wasm_dir", dir.string()}});
  return {};
}

Result<void> load_config(StartupContext& c) {
  c.config = QM_TRY(config::load_or_bootstrap_config_with_recovery(c.db_path));
  logging::info(kTarget, "Daemon config: prompt_source=" + source_log_form(c.config->prompt_source) +
                             ", heartbeat_source=" + source_log_form(c.config->heartbeat_source));
  return {};
}

Result<void> build_schedule(StartupContext& c) {
  c.schedule = RuntimeScheduleSettings::from_config(*c.config);
  return {};
}

Result<void> open_ui_events(StartupContext& c) {
  // Bounded as sent: the channel keeps its last events for lagging listeners.
  auto [sender, first] = UiEventChannel::channel(kUiEventChannelCapacity, bound_ui_event);
  c.ui_events = std::move(sender);
  (void)first;  // every listener subscribes from the sender
  spawn_ui_event_log_writer(c.runtime, c.ui_events.subscribe(), ui_event_log_path(c.config));
  return {};
}

// The refusal's own text names a desktop client; this line says where the
// key goes on this machine, and that the file there holds none when it was
// written empty (as a shell writes an unset variable).
void explain_missing_api_key() {
  std::error_code ec;
  const auto file = std::filesystem::absolute(vault::secret_fallback_file(vault::kOpenAiApiKey), ec).lexically_normal();
  const bool empty_file =
      std::filesystem::is_regular_file(file, ec) && !vault::read_secret_fallback_file(vault::kOpenAiApiKey);
  logging::error(kTarget,
                 empty_file ? "No OpenAI API key: file is empty; write the key into it (a local service that wants "
                              "none still needs some text), or store it with keyring_command, then start the daemon "
                              "again"
                            : "No OpenAI API key: store it with keyring_command, or write it to file (read when the "
                              "keyring holds none), then start the daemon again",
                 {{"keyring_command", vault::keyring_store_command(vault::kOpenAiApiKey)}, {"file", file.string()}});
}

Result<void> build_agent(StartupContext& c) {
  client::install_agent_assembly(factories::agent_assembly_for(c.db_path));
  auto bot = client::QuillmoteBot::from_store_with_events(c.db_path, c.ui_events);
  if (!bot) {
    const Error& e = bot.error();
    if (e.kind() == Error::Kind::Config && e.message() == client::kMissingApiKeyMessage) explain_missing_api_key();
    return e;
  }
  c.agent = std::make_shared<client::AgentHandle>(std::move(*bot));
  return {};
}

template <class Store>
Result<std::shared_ptr<Store>> open_store(const std::string& file) {
  return std::make_shared<Store>(QM_TRY(Store::open(file)));
}

// The stores the jobs hold open, each in its own file under the loaded configuration.
Result<void> open_stores(StartupContext& c) {
  const db::StoreFiles files = config::store_files_of(*c.config, c.db_path);
  c.reminder_store = QM_TRY(open_store<reminders::ReminderStore>(files.reminders));
  c.task_store = QM_TRY(open_store<tasks::TaskStore>(files.tasks));
  // Before the scheduler's first tick: runs an earlier daemon left open.
  if (auto cut = c.task_store->recover_interrupted_runs(scheduler::now_ts()); !cut) {
    logging::warn(kTarget, "Interrupted scheduled task runs could not be settled", {{"error", cut.error().display()}});
  } else if (*cut > 0) {
    logging::warn(kTarget, "Scheduled task runs cut by the last stop were settled", {{"count", std::to_string(*cut)}});
  }
  c.wakeup_store = QM_TRY(open_store<wakeup::WakeupStore>(files.wakeup));
  return {};
}

Result<void> build_scheduler(StartupContext& c) {
  auto schedule = c.schedule;
  jobs::PeriodicJobInputs inputs{
      *c.config,
      c.db_path,
      job_agent_source(c.agent),
      [schedule] { return schedule->brain_tick_seconds.load(); },
      [schedule] { return schedule->wakeup_poll_seconds.load(); },
      c.reminder_store,
      c.task_store,
      c.wakeup_store,
      c.ui_events,
      factories::load_markdown_content,
      jobs::CrmStoreOpeners{jobs::open_crm_deal_source, jobs::open_crm_contact_source},
      // On the blocking pool, which the runtime joins before the process ends.
      [&rt = c.runtime](std::function<void()> work) { rt.spawn_blocking(std::move(work)); },
  };
  const auto periodic = jobs::build_periodic_jobs(std::move(inputs));
  c.scheduler = std::make_shared<scheduler::Scheduler>(c.runtime.io(), c.runtime.scheduler_pool());
  jobs::register_periodic_jobs(*c.scheduler, periodic, *c.config);
  c.scheduler->start();
  // Before the scheduler's stop waits for its runs: a task's or wake-up's
  // turn under way stops at its next step, as a job's does.
  c.on_shutdown.push_back([tasks = periodic.scheduled_tasks, wakeups = periodic.wakeup] {
    if (tasks) tasks->stop_turns();
    if (wakeups) wakeups->stop_turns();
  });
  return {};
}

Result<void> publish_schedule(StartupContext& c) {
  install_daemon_runtime_schedule(c.schedule);
  if (c.scheduler) {
    std::weak_ptr<scheduler::Scheduler> weak = c.scheduler;
    install_daemon_scheduler(std::make_shared<SchedulerControl>(SchedulerControl{
        [weak] {
          if (auto s = weak.lock()) s->stop();
        },
        [weak] {
          if (auto s = weak.lock()) s->start();
        }}));
  }
  return {};
}

Result<void> open_agent_jobs(StartupContext& c) {
  c.agent_job_store =
      QM_TRY(open_store<agent_jobs::AgentJobStore>(config::store_files_of(*c.config, c.db_path).agent_jobs));
  return {};
}

// Beside the database; one that cannot be opened is set aside for a fresh
// one. A failure leaves the daemon without search, never stops it.
Result<void> open_search_index(StartupContext& c) {
  const auto dir = search::default_index_dir_from_db_path(c.db_path);
  auto index = search::IndexManager::open_or_recover(dir);
  if (!index.ok()) {
    logging::warn(kTarget, "Search index initialization failed; search endpoints will be disabled",
                  {{"error", index.error().display()}});
    search::set_search_index_state(search::SearchIndexState::Disabled);
    return {};
  }
  c.search_index = std::move(*index);
  logging::info(kTarget, "Search index initialized", {{"path", dir.string()}});
  search::set_search_index_state(search::SearchIndexState::Bootstrapping);
  // From here every committed store change reaches the index, in whichever
  // file the configuration of the moment keeps each store.
  search::install_store_sync(c.search_index, [db = c.db_path] { return config::stored_store_files(db); });
  // A clean stop leaves the index synced, so a restart of the system after it
  // keeps the index.
  c.on_shutdown.push_back([index = std::weak_ptr<search::IndexManager>(c.search_index)] {
    search::uninstall_store_sync();
    if (auto i = index.lock()) {
      if (auto synced = i->sync_to_disk(); !synced)
        logging::warn(kTarget, "Search index could not be synced at shutdown", {{"error", synced.error().display()}});
    }
  });
  return {};
}

Result<void> assemble_state(StartupContext& c) {
  c.state = AppState{c.agent, c.reminder_store, security::signer_daemon::SignerService{}, c.auth_token, c.ui_events, c.db_path,
                     c.search_index};
  return {};
}

Result<void> start_search_bootstrap(StartupContext& c) {
  if (!c.search_index) {
    search::set_search_index_state(search::SearchIndexState::Disabled);
    return {};
  }
  search::set_search_index_state(search::SearchIndexState::Bootstrapping);
  c.runtime.spawn_blocking(
      [db = c.db_path, index = c.search_index] { search::run_search_bootstrap(config::stored_store_files(db), index); });
  return {};
}

Result<void> start_workers(StartupContext& c) {
  agent_jobs::AgentJobWorkerContext ctx;
  ctx.db_path = c.db_path;
  ctx.store = c.agent_job_store;
  ctx.agent = worker_agent_source(c.agent);
  ctx.ui_events = c.ui_events;
  ctx.settings = agent_jobs::agent_job_worker_config(c.config);
  ctx.bulk_seed =
      agent_jobs::BulkSeedWorkflow{agent_jobs::parse_bulk_crm_finance_seed_count, jobs::run_bulk_crm_finance_seed_job};
  ctx.heartbeat_snapshot = [](const std::string& user, const std::string& status, const std::string& output,
                              std::optional<std::int32_t> job_id) {
    jobs::set_autonomy_last_snapshot_for_user(user, status, output, job_id);
  };
  c.workers = std::make_shared<agent_jobs::AgentJobWorkerPool>(std::move(ctx));
  c.workers->start();
  // The stop signal goes out first; the pool is dropped only after its supervisors have seen it.
  c.on_shutdown.push_back([workers = c.workers] { workers->stop(); });
  return {};
}

Result<void> start_heartbeat(StartupContext& c) {
  c.runtime.spawn_blocking([db = c.db_path, events = c.ui_events] {
    jobs::run_autonomy_tick(db, "user", events, "startup");
  });
  return {};
}

Result<void> build_routes(StartupContext& c) {
  c.router = build_router(*c.state);
  return {};
}

Result<void> bind_listener(StartupContext& c) {
  c.server = std::make_unique<http::Server>(c.runtime, c.router,
                                            http::fit_to_open_files(http::server_limits_from_environment()));
  const std::string address = c.host + ":" + std::to_string(c.port);
  const auto bound = QM_TRY(c.server->bind(c.host, c.port));
  c.bound_port = bound.port;
  if (!bound.loopback) {
    logging::warn(kTarget, "Daemon listener is not on a loopback address; the API is reachable from other machines",
                  {{"address", bound.endpoint}});
  }
  logging::info(kTarget, "Daemon listener bound", {{"address", address}, {"port", std::to_string(bound.port)}});
  return {};
}

}  // namespace

StartupContext::StartupContext(Runtime& rt, std::string h, std::uint16_t p, std::string db, std::string token)
    : runtime(rt), host(std::move(h)), port(p), db_path(std::move(db)), auth_token(std::move(token)) {}
StartupContext::~StartupContext() = default;

std::vector<StartupStep> startup_steps() {
  return {
      {"database lock", lock_database},
      {"self-check", self_check},
      {"tool modules", provision_modules},
      {"configuration", load_config},
      {"database files", lock_database_files},
      {"runtime schedule", build_schedule},
      {"UI events", open_ui_events},
      {"agent", build_agent},
      {"stores", open_stores},
      {"scheduler", build_scheduler},
      {"schedule slots", publish_schedule},
      {"search index", open_search_index},
      {"agent-job store", open_agent_jobs},
      {"handler state", assemble_state},
      {"search bootstrap", start_search_bootstrap},
      {"agent-job workers", start_workers},
      {"start-up heartbeat", start_heartbeat},
      {"router", build_routes},
      {"listener", bind_listener},
  };
}

std::string source_log_form(const config::MarkdownSource& source) {
  if (!source.is_url()) return "Database { markdown: <" + std::to_string(source.text().size()) + " bytes> }";
  std::string url = source.text();
  const auto scheme = url.find("://");
  const std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto path_start = url.find_first_of("/?#", host_start);
  const auto at = url.rfind('@', path_start == std::string::npos ? url.size() : path_start);
  if (at != std::string::npos && at >= host_start) url.erase(host_start, at + 1 - host_start);
  const auto cut = url.find_first_of("?#", host_start);
  if (cut != std::string::npos) url.erase(cut);
  return "Url { url: \"" + url + "\" }";
}

namespace {

// The shutdown order, also taken when a start-up step fails: the workers'
// stop (joined), the scheduler's stop (its runs under way finished) with its
// slot emptied, the schedule slot cleared. What went to the blocking pool is
// joined with the runtime.
void stop_started(StartupContext& c) {
  for (auto& f : c.on_shutdown) f();
  stop_daemon_scheduler();
  clear_daemon_runtime_schedule();
  // Started but not yet installed when a step failed in between.
  if (c.scheduler) c.scheduler->stop();
  c.workers.reset();
}

}  // namespace

Result<void> run_with_shutdown(Runtime& runtime, const std::string& host, std::uint16_t port,
                               const std::string& db_path, const std::string& auth_token, ShutdownSignal shutdown) {
  runtime.start();
  StartupContext c(runtime, host, port, db_path, auth_token);
  // Declared after the context, so gone before it on every path: the network
  // threads may touch the server, the router and the state until joined.
  struct JoinNetwork {
    Runtime& rt;
    ~JoinNetwork() { rt.join(); }
  } join_network{runtime};
  for (const auto& step : startup_steps()) {
    if (auto done = step.run(c); !done) {
      stop_started(c);
      return std::move(done).error();
    }
  }

  c.server->start();
  std::thread waiter;
  if (shutdown.valid()) {
    waiter = std::thread([&c, shutdown] {
      shutdown.wait();
      // The server stops at the signal, so its drop times run from it while
      // the workers and the scheduler stop; the network loop, which the
      // scheduler's stop needs, ends only once both are through.
      std::promise<void> drained;
      auto done = drained.get_future();
      c.server->shutdown([&drained] { drained.set_value(); });
      stop_started(c);
      done.wait();
      c.runtime.stop();
    });
  }
  c.runtime.run_here();
  if (waiter.joinable()) waiter.join();
  return {};
}

}  // namespace qm::daemon
