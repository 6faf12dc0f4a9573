/*
 * Queues heartbeat ticks for a user and reports on them. A tick passes the cooldown gate, stamps
 * the last-run time held in the jobs module and queues a job; the status route reads that same
 * stamp back and joins it with the user's last snapshot and latest heartbeat job. The history
 * route lists the stored jobs. Status and history open the agent job store for the request and
 * answer 500 when it will not open.
 */
#include <algorithm>

#include "agent_jobs/store.h"
#include "core/text.h"
#include "daemon/routes/autonomy.h"
#include "jobs/autonomy.h"
#include "jobs/autonomy_tick.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "daemon/runtime_schedule.h"

namespace qm::daemon::routes {

namespace {

// Never below 1, whatever is configured: 0 and -5 both give 1, 300 stays 300.
std::int64_t cooldown_seconds() { return std::max<std::int64_t>(jobs::autonomy_cooldown_secs().load(), 1); }

// The interval the wake-up job runs at: the schedule start-up installed (kept
// in step with reloads); without one, what the stored configuration gives it.
std::uint64_t wakeup_interval_in_force(const std::string& db_path) {
  if (auto schedule = current_daemon_runtime_schedule()) return schedule->wakeup_poll_seconds.load();
  auto stored = config::Config::from_store(db_path);
  // A configuration that cannot be read falls back to the defaults, so the status route still
  // answers.
  const config::Config source = stored.ok() ? std::move(stored).value() : config::Config::convention_defaults(db_path);
  return RuntimeScheduleSettings::from_config(source)->wakeup_poll_seconds.load();
}

}  // namespace

http::HttpResponse autonomy_tick(AppState state, const http::Headers&, AutonomyTickRequest request) {
  const std::int64_t now = now_ts();
  // The default stands in for a missing user_id only; one sent as blanks trims to empty and is
  // refused below.
  const std::string user_id(
      text::trim(request.user_id.value_or(std::string(AutonomyTickRequest::default_user_id))));
  if (user_id.empty()) return error_response(400, "user_id cannot be empty");

  // force skips this test and nothing else: a forced tick is stamped and queued like the others.
  if (!request.force.value_or(AutonomyTickRequest::default_force)) {
    if (const std::int64_t remaining = jobs::autonomy_cooldown_remaining(now); remaining > 0) {
      return respond(AutonomyTickResponse{"cooldown", std::nullopt, std::string(kCooldownMessage), remaining}, 429);
    }
  }
  jobs::autonomy_last_run_ts().exchange(now);

  auto job = jobs::queue_manual_autonomy_tick(state.db_path, user_id, now);
  if (!job) return error_response(500, job.error());
  const std::string id = std::to_string(job->id);
  // A status other than "queued" means the request met a job already there, as in "already handled
  // as job #7 (done)". Both cases answer 202.
  std::string message = job->status == "queued"
                            ? "Autonomy tick queued as job #" + id
                            : "Autonomy tick already handled as job #" + id + " (" + job->status + ")";
  return respond(AutonomyTickResponse{job->status, job->id, std::move(message), jobs::autonomy_cooldown_remaining(now)},
                 202);
}

http::HttpResponse autonomy_status(AppState state, const http::Headers&, AutonomyStatusQuery query) {
  const std::string user_id = query.user_id.value_or(std::string(AutonomyStatusQuery::default_user_id));
  auto store = agent_jobs::agent_job_store_from_db_path(state.db_path);
  if (!store) return error_response(500, store.error());

  const auto heartbeat = jobs::latest_heartbeat_job(*store, user_id);
  const auto snapshot = jobs::autonomy_last_snapshot_for_user(user_id);

  AutonomyStatusResponse out;
  const std::int64_t now = now_ts();
  out.last_tick_ts = jobs::autonomy_last_run_ts().load();
  out.cooldown_seconds = cooldown_seconds();
  out.cooldown_remaining_seconds = jobs::autonomy_cooldown_remaining(now);
  // With now 1000 and 40 seconds remaining this is 1040; with none remaining it is now itself.
  out.next_tick_earliest_ts = now + out.cooldown_remaining_seconds;
  // A snapshot with a blank status counts as having none, so the heartbeat job's status is used,
  // and "never" when there is no such job.
  if (snapshot && !text::trim(snapshot->status).empty()) {
    out.last_tick_status = snapshot->status;
  } else {
    out.last_tick_status = heartbeat ? heartbeat->job.status : "never";
  }
  // Output and job id fall back separately: a snapshot with an id but no output gives its own id
  // and the heartbeat's output.
  out.last_tick_output = snapshot && snapshot->output ? snapshot->output
                         : heartbeat                    ? heartbeat->output
                                                        : std::nullopt;
  out.last_tick_job_id = snapshot && snapshot->job_id ? snapshot->job_id
                         : heartbeat                  ? std::optional<std::int32_t>(heartbeat->job.id)
                                                      : std::nullopt;
  out.wakeup_poll_seconds = wakeup_interval_in_force(state.db_path);
  return respond(out);
}

http::HttpResponse autonomy_history(AppState state, const http::Headers&, AutonomyHistoryQuery query) {
  const std::string user_id = query.user_id.value_or(std::string(AutonomyHistoryQuery::default_user_id));
  // A limit of 0 becomes 1 and 500 becomes 200, so an odd limit is adjusted rather than refused.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(query.limit.value_or(AutonomyHistoryQuery::default_limit), 1,
                                kMaxAutonomyHistoryLimit);
  auto store = agent_jobs::agent_job_store_from_db_path(state.db_path);
  if (!store) return error_response(500, store.error());
  auto listed = jobs::autonomy_jobs(*store, user_id, limit);
  if (!listed) return error_response(500, listed.error());
  AutonomyHistoryResponse out{std::move(listed).value()};
  return respond(out);
}

}  // namespace qm::daemon::routes
