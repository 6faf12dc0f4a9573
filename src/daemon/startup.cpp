#include "daemon/startup.h"

#include <thread>

#include "client/quillmote_bot.h"
#include "daemon/config_recovery.h"
#include "daemon/http/server.h"
#include "daemon/routes.h"
#include "daemon/runtime.h"
#include "daemon/ui_event_log.h"
#include "logging/logging.h"
#include "sandbox/wasm_bundle.h"
#include "security/hardening.h"

namespace qm::daemon {

namespace {

constexpr std::string_view kTarget = "quillmote_bot::daemon";

Result<void> lock_database(StartupContext& c) {
  c.db_lock = QM_TRY(DatabaseLock::acquire(c.db_path));
  return {};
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
  c.config = QM_TRY(load_or_bootstrap_config_with_recovery(c.db_path));
  logging::info(kTarget, "Daemon config: prompt_source=" + source_log_form(c.config->prompt_source) +
                             ", heartbeat_source=" + source_log_form(c.config->heartbeat_source));
  return {};
}

Result<void> build_schedule(StartupContext& c) {
  c.schedule = RuntimeScheduleSettings::from_config(*c.config);
  return {};
}

Result<void> open_ui_events(StartupContext& c) {
  auto [sender, first] = UiEventChannel::channel(kUiEventChannelCapacity);
  c.ui_events = std::move(sender);
  (void)first;  // every listener subscribes from the sender
  spawn_ui_event_log_writer(c.runtime, c.ui_events.subscribe(), ui_event_log_path(c.config));
  return {};
}

Result<void> build_agent(StartupContext& c) {
  auto bot = QM_TRY(client::QuillmoteBot::from_store_with_events(c.db_path, c.ui_events));
  c.agent = std::make_shared<client::AgentHandle>(std::move(bot));
  return {};
}

Result<void> publish_schedule(StartupContext& c) {
  install_daemon_runtime_schedule(c.schedule);
  return {};
}

Result<void> assemble_state(StartupContext& c) {
  c.state = AppState{c.agent, nullptr, security::signer_daemon::SignerService{}, c.auth_token, c.ui_events, c.db_path,
                     nullptr};
  return {};
}

Result<void> build_routes(StartupContext& c) {
  c.router = build_router(*c.state);
  return {};
}

Result<void> bind_listener(StartupContext& c) {
  c.server = std::make_unique<http::Server>(c.runtime, c.router);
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
      {"runtime schedule", build_schedule},
      {"UI events", open_ui_events},
      {"agent", build_agent},
      {"schedule slots", publish_schedule},
      {"handler state", assemble_state},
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

Result<void> run_with_shutdown(Runtime& runtime, const std::string& host, std::uint16_t port,
                               const std::string& db_path, const std::string& auth_token, ShutdownSignal shutdown) {
  runtime.start();
  StartupContext c(runtime, host, port, db_path, auth_token);
  for (const auto& step : startup_steps()) QM_TRY(step.run(c));

  c.server->start();
  std::thread waiter;
  if (shutdown.valid()) {
    waiter = std::thread([&c, shutdown] {
      shutdown.wait();
      for (auto& f : c.on_shutdown) f();
      stop_daemon_scheduler();
      clear_daemon_scheduler();
      clear_daemon_runtime_schedule();
      c.server->shutdown([&c] { c.runtime.stop(); });
    });
  }
  c.runtime.run_here();
  if (waiter.joinable()) waiter.join();
  return {};
}

}  // namespace qm::daemon
