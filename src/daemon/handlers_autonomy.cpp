/*
 * Serves three autonomy routes: queueing a tick by hand, reporting the current state, and listing
 * past jobs. A tick passes the cooldown check, stamps the last-run time, then stores a job and its
 * event and notes the outcome in the user's snapshot. Status reads the same stamp and snapshot
 * back and falls back to the stored heartbeat job where the snapshot has nothing to say. The
 * last-run stamp takes no user, so one user's tick starts the cooldown for everyone, while
 * snapshots and jobs are kept per user.
 */
#include <algorithm>
#include <limits>

#include "agent_jobs/store.h"
#include "core/text.h"
#include "daemon/autonomy_handlers.h"
#include "daemon/jobs/autonomy.h"
#include "daemon/jobs/autonomy_tick.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "daemon/runtime_schedule.h"

namespace qm::daemon {

using nlohmann::ordered_json;

namespace {

// Written into both the job payload and the queued event, so the two agree on where the tick came
// from.
constexpr std::string_view kManualSource = "manual";
// Bounds how many of the user's jobs the status route searches for a heartbeat job.
constexpr std::uint64_t kStatusJobScan = 100;

// An empty optional becomes an explicit null, so the key stays in the answer instead of
// disappearing.
template <class T>
ordered_json optional_value(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Clamps instead of overflowing, which would be undefined for signed integers. Overflow with a
// negative b means the true result is too large, so the maximum is returned; with a positive b it
// is too small, so the minimum is.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// At least one second, so a configured 0 or negative value still leaves a short cooldown.
std::int64_t cooldown_seconds() { return std::max<std::int64_t>(jobs::autonomy_cooldown_secs().load(), 1); }

// Decides whether a snapshot already holds an outcome that a repeated manual tick must not
// overwrite.
bool is_final_status(std::string_view status) {
  return status == "passed" || status == "failed" || status == "cancelled";
}

// The interval the wake-up job runs at: the schedule start-up installed (kept
// in step with reloads); without one, what the stored configuration gives it.
std::uint64_t wakeup_interval_in_force(const std::string& db_path) {
  // The installed schedule wins because a reload can change it while the daemon runs.
  if (auto schedule = current_daemon_runtime_schedule()) return schedule->wakeup_poll_seconds.load();
  auto stored = config::Config::from_store(db_path);
  // An unreadable configuration is replaced by the defaults, so the status route still gets an
  // interval.
  const config::Config source = stored.ok() ? std::move(stored).value() : config::Config::convention_defaults(db_path);
  return RuntimeScheduleSettings::from_config(source)->wakeup_poll_seconds.load();
}

// The newest run's result, else its error summary; none without a run.
std::optional<std::string> run_output(const agent_jobs::AgentJobStore& store, std::int32_t job_id) {
  auto runs = store.list_runs(job_id, 1);
  // A failed read counts as "no run": the output is optional in the answer and must not fail the
  // request.
  if (!runs.ok() || runs->empty()) return std::nullopt;
  const auto& run = runs->front();
  if (run.result_json) return run.result_json;
  return run.error_summary;
}

}  // namespace

ordered_json AutonomyTickResponse::to_json() const {
  return {{"status", status},
          {"job_id", optional_value(job_id)},
          {"message", message},
          {"cooldown_remaining_seconds", optional_value(cooldown_remaining_seconds)}};
}

ordered_json AutonomyStatusResponse::to_json() const {
  return {{"last_tick_ts", last_tick_ts},
          {"last_tick_status", last_tick_status},
          {"last_tick_output", optional_value(last_tick_output)},
          {"last_tick_job_id", optional_value(last_tick_job_id)},
          {"cooldown_seconds", cooldown_seconds},
          {"cooldown_remaining_seconds", cooldown_remaining_seconds},
          {"wakeup_poll_seconds", wakeup_poll_seconds},
          {"next_tick_earliest_ts", next_tick_earliest_ts}};
}

ordered_json AutonomyHistoryResponse::to_json() const {
  ordered_json list = ordered_json::array();
  for (const auto& job : jobs) list.push_back(ordered_json(job));
  return {{"jobs", std::move(list)}};
}

// Seconds left before an unforced tick is accepted, 0 when none has run. With a cooldown of 300, a
// last run at 1000 and now at 1060, elapsed is 60 and 240 remain; from 1300 on the result is 0.
std::int64_t autonomy_cooldown_remaining(std::int64_t now) {
  const std::int64_t last = jobs::autonomy_last_run_ts().load();
  if (last <= 0) return 0;
  const std::int64_t cooldown = cooldown_seconds();
  const std::int64_t elapsed = saturating_sub(now, last);
  return elapsed < cooldown ? saturating_sub(cooldown, elapsed) : 0;
}

// Stores the job, or gets back the one that already holds this key, and brings the user's snapshot
// in line with it. The key is derived from `now`, so the caller must pass the same time it used
// for its cooldown check.
Result<agent_jobs::AgentJob> queue_manual_autonomy_tick(const std::string& db_path, const std::string& user_id,
                                                        std::int64_t now) {
  const std::string key = jobs::autonomy_idempotency_key(now);
  const std::string payload = jobs::autonomy_job_payload(user_id, kManualSource);
  const auto store = QM_TRY(agent_jobs::agent_job_store_from_db_path(db_path));
  // Job and event share one write. The event's own result is dropped on purpose: a job without its
  // log line is still returned as created.
  auto job = QM_TRY(store.in_one_write([&]() -> Result<agent_jobs::AgentJob> {
    auto created = QM_TRY(store.create_job(user_id, jobs::kAutonomyHeartbeatJobTitle, payload, key, 0, std::nullopt,
                                           AuthorityGrant::autonomy()));
    const ordered_json event{{"source", kManualSource}};
    (void)store.append_event(created.id, std::nullopt, "info", "autonomy tick queued", event.dump());
    return created;
  }));
  if (job.status == "queued") {
    jobs::set_autonomy_last_snapshot_for_user(user_id, "queued", std::nullopt, job.id);
  } else {
    // The window's job has already been picked up: its outcome stands.
    const auto current = jobs::autonomy_last_snapshot_for_user(user_id);
    // A finished snapshot is kept, an unfinished one is refreshed. If the job is "running", a
    // snapshot saying "queued" becomes "running", while one saying "passed" stays.
    if (!current || !is_final_status(current->status)) {
      jobs::set_autonomy_last_snapshot_for_user(user_id, job.status, std::nullopt, job.id);
    }
  }
  return job;
}

http::HttpResponse autonomy_tick(AppState state, const http::Headers&, AutonomyTickRequest request) {
  // Read once, so the cooldown check, the stamp, the job key and the reported remainder all refer
  // to the same moment.
  const std::int64_t now = now_ts();
  const std::string user_id(
      text::trim(request.user_id.value_or(std::string(AutonomyTickRequest::default_user_id))));
  if (user_id.empty()) return error_response(400, "user_id cannot be empty");

  // Force skips only this check. The run is still stamped below and the job key still applies, so
  // a forced tick can be answered with a job that was already handled.
  if (!request.force.value_or(AutonomyTickRequest::default_force)) {
    const std::int64_t last = jobs::autonomy_last_run_ts().load();
    if (last > 0) {
      const std::int64_t remaining = saturating_sub(cooldown_seconds(), saturating_sub(now, last));
      if (remaining > 0) {
        return respond(AutonomyTickResponse{"cooldown", std::nullopt, std::string(kCooldownMessage), remaining}, 429);
      }
    }
  }
  // Stamped before queueing, so later unforced requests meet the cooldown at once. It also means
  // the 202 answer normally reports the full cooldown as remaining, for example 300 of 300.
  jobs::autonomy_last_run_ts().exchange(now);

  auto job = queue_manual_autonomy_tick(state.db_path, user_id, now);
  if (!job) return error_response(500, job.error().display());
  const std::string id = std::to_string(job->id);
  std::string message = job->status == "queued"
                            ? "Autonomy tick queued as job #" + id
                            : "Autonomy tick already handled as job #" + id + " (" + job->status + ")";
  return respond(AutonomyTickResponse{job->status, job->id, std::move(message), autonomy_cooldown_remaining(now)},
                 202);
}

http::HttpResponse autonomy_status(AppState state, const http::Headers&, AutonomyStatusQuery query) {
  const std::string user_id = query.user_id.value_or(std::string(AutonomyStatusQuery::default_user_id));
  auto store = agent_jobs::agent_job_store_from_db_path(state.db_path);
  if (!store) return error_response(500, store.error().display());

  std::optional<agent_jobs::AgentJob> heartbeat;
  std::optional<std::string> output;
  // A failed listing is not an error here: the answer then rests on the snapshot alone, or says
  // "never".
  if (auto listed = store->list_jobs(user_id, agent_jobs::AgentJobStatusFilter::All, kStatusJobScan); listed.ok()) {
    const auto it = std::find_if(listed->begin(), listed->end(),
                                 [](const auto& job) { return job.title == jobs::kAutonomyHeartbeatJobTitle; });
    if (it != listed->end()) {
      heartbeat = *it;
      output = run_output(*store, it->id);
    }
  }
  const auto snapshot = jobs::autonomy_last_snapshot_for_user(user_id);

  AutonomyStatusResponse out;
  const std::int64_t now = now_ts();
  out.last_tick_ts = jobs::autonomy_last_run_ts().load();
  out.cooldown_seconds = cooldown_seconds();
  out.cooldown_remaining_seconds = autonomy_cooldown_remaining(now);
  out.next_tick_earliest_ts = now + out.cooldown_remaining_seconds;
  // Each field falls back on its own. A snapshot with a status but no output keeps its status and
  // takes the output of the stored heartbeat job's newest run.
  if (snapshot && !text::trim(snapshot->status).empty()) {
    out.last_tick_status = snapshot->status;
  } else {
    out.last_tick_status = heartbeat ? heartbeat->status : "never";
  }
  out.last_tick_output = snapshot && snapshot->output ? snapshot->output : output;
  out.last_tick_job_id = snapshot && snapshot->job_id ? snapshot->job_id
                         : heartbeat                  ? std::optional<std::int32_t>(heartbeat->id)
                                                      : std::nullopt;
  out.wakeup_poll_seconds = wakeup_interval_in_force(state.db_path);
  return respond(out);
}

http::HttpResponse autonomy_history(AppState state, const http::Headers&, AutonomyHistoryQuery query) {
  const std::string user_id = query.user_id.value_or(std::string(AutonomyHistoryQuery::default_user_id));
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(query.limit.value_or(AutonomyHistoryQuery::default_limit), 1,
                                kMaxAutonomyHistoryLimit);
  // Titles are filtered after the read, so more rows are fetched than asked for: a limit of 3
  // reads 25, a limit of 10 reads 50. Fewer than `limit` jobs may still come back.
  const std::uint64_t fetch = std::max<std::uint64_t>(limit * 5, 25);
  auto store = agent_jobs::agent_job_store_from_db_path(state.db_path);
  if (!store) return error_response(500, store.error().display());
  auto listed = store->list_jobs(user_id, agent_jobs::AgentJobStatusFilter::All, fetch);
  if (!listed) return error_response(500, listed.error().display());
  AutonomyHistoryResponse out;
  for (auto& job : *listed) {
    if (out.jobs.size() >= limit) break;
    // A case-sensitive prefix test: the title must begin with this word, not merely contain it.
    if (job.title.rfind("Autonomy", 0) == 0) out.jobs.push_back(std::move(job));
  }
  return respond(out);
}

}  // namespace qm::daemon
