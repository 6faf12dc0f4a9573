#include "daemon/routes/service.h"

#include <mutex>

#include "config/config_store.h"
#include "config/recovery.h"
#include "daemon/routes/search.h"
#include "jobs/autonomy.h"
#include "diagnostics/diagnostics.h"
#include "daemon/responses.h"
#include "daemon/runtime_schedule.h"
#include "logging/logging.h"
#include "daemon/log_target.h"

namespace qm::daemon::routes {

namespace {

// Held by the one reload or reset under way. Another one is answered at once
// rather than waiting for it on a blocking-pool thread: that reload waits for
// the scheduled runs under way, and a pool full of waiters serves nothing else.
std::mutex& reload_mutex() {
  static std::mutex m;
  return m;
}

std::unique_lock<std::mutex> try_reload_turn() { return std::unique_lock(reload_mutex(), std::try_to_lock); }

http::HttpResponse reload_running() { return error_response(500, std::string(kReloadRunning)); }

// Builds the agent afresh from the stored document and swaps it in, then
// brings the schedule in line (reload and reset share it; the caller holds
// the reload turn). The swap holds the handle's lock only for the exchange,
// so the scheduler restart never waits on a job that waits for the agent.
Result<void> rebuild_and_swap_agent(const AppState& state, const std::optional<config::Config>& schedule_source) {
  // A document naming a file start-up would refuse is refused here too,
  // before anything follows it: the daemon goes on with the files it runs on.
  if (auto stored = config::Config::from_store(state.db_path, config::Config::Reading::AsStoredNow); stored.ok()) {
    QM_TRY(config::check_configured_database_files(*stored, state.db_path));
  }
  const db::StoreFiles files_before = config::stored_store_files(state.db_path);
  // A reload reads the stored document anew, whoever wrote it.
  config::config_store::forget_cached(state.db_path);
  auto bot = client::QuillmoteBot::from_store_with_events(state.db_path, state.ui_event_sender);
  // The stores follow the stored document from here on, and so does search.
  reindex_moved_stores(state, files_before);
  if (!bot.ok()) return std::move(bot).error();
  state.agent->replace(std::move(*bot));

  config::Config source;
  if (schedule_source) {
    source = *schedule_source;
  } else {
    auto stored = config::Config::from_store(state.db_path);
    source = stored.ok() ? std::move(stored).value() : config::Config::convention_defaults(state.db_path);
  }
  if (auto schedule = current_daemon_runtime_schedule()) schedule->apply_config(source);
  jobs::set_autonomy_cooldown_seconds(jobs::autonomy_cooldown_seconds_from_config(source));
  restart_scheduler();
  return {};
}

}  // namespace

http::HttpResponse health() { return respond(HealthResponse{"ok"}); }

http::HttpResponse doctor(AppState state, const http::Headers&, NoRecord) {
  return respond(diagnostics::run_doctor_checks(state.db_path, state.auth_token));
}

http::HttpResponse security_audit(AppState state, const http::Headers&, NoRecord) {
  return respond(diagnostics::run_security_audit(state.db_path, state.auth_token));
}

http::HttpResponse reload_config(AppState state, const http::Headers&, NoRecord) {
  const auto turn = try_reload_turn();
  if (!turn.owns_lock()) return reload_running();
  if (auto rebuilt = rebuild_and_swap_agent(state, std::nullopt); !rebuilt.ok()) {
    return error_response(500, rebuilt.error());
  }
  return respond(StatusMessageResponse{"ok", "Config reloaded"});
}

http::HttpResponse factory_reset_config(AppState state, const http::Headers&, NoRecord) {
  // Taken before the defaults are stored, so a refused reset changes nothing.
  const auto turn = try_reload_turn();
  if (!turn.owns_lock()) return reload_running();
  const config::Config defaults = config::Config::convention_defaults(state.db_path);
  if (auto saved = config::config_store::save_config(state.db_path, defaults); !saved.ok()) {
    return error_response(500, saved.error());
  }
  const nlohmann::ordered_json value = defaults.serialize();
  if (auto mirrored = config::config_store::store_secret_copy(defaults); !mirrored.ok()) {
    return error_response(500, "Failed to persist vault config during factory reset: " + mirrored.error().display());
  }
  std::string message = "Config reset to factory defaults";
  if (auto rebuilt = rebuild_and_swap_agent(state, defaults); !rebuilt.ok()) {
    logging::warn(kTarget, "factory_reset_config: agent reload failed: " + rebuilt.error().display());
    message += "; reload failed, restart daemon to apply runtime state";
  }
  return respond(FactoryResetConfigResponse{"ok", std::move(message), value});
}

}  // namespace qm::daemon::routes
