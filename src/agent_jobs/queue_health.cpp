/*
 * Turns store counts and the workers' global markers into a status word, alerts and an alert
 * level. The reader must fill the record before judging it, because the verdict uses only its
 * fields.
 */
#include "agent_jobs/queue_health.h"

#include "agent_jobs/worker_config.h"

namespace qm::agent_jobs {

nlohmann::ordered_json AgentJobsHealth::to_json() const { return record_json<nlohmann::ordered_json>(*this); }

void judge_agent_jobs_health(AgentJobsHealth& h) {
  const bool backlog = h.queue_depth > 0 || h.running_jobs > 0;
  // A running worker gives "ok" even if alerts are raised below.
  h.status = h.worker_running ? "ok" : backlog ? "degraded" : "idle";
  // Limits are exclusive: 19 queued jobs raise nothing, 20 do.
  const struct {
    const char* name;
    bool raised;
  } table[] = {
      {"worker_not_running_with_backlog", !h.worker_running && backlog},
      {"queue_depth_high", h.queue_depth > 19},
      {"failed_jobs_high", h.failed_jobs > 9},
      {"worker_loop_errors_present", h.loop_errors > 0},
  };
  // Judging a record again must not pile up old alerts.
  h.alerts.clear();
  for (const auto& row : table) {
    if (row.raised) h.alerts.emplace_back(row.name);
  }
  if (h.alerts.empty()) {
    h.alert_level = "none";
  } else {
    // With a worker running, even 50 failed jobs stay a "warning".
    h.alert_level = !h.worker_running && backlog ? "critical" : "warning";
  }
}

AgentJobsHealth read_agent_jobs_health(const AgentJobStore& store) {
  auto count = [&](std::string_view status) {
    auto n = store.count_jobs_by_status(status);
    return n.ok() ? *n : 0;
  };
  AgentJobsHealth h;
  h.queue_depth = count("queued");
  h.running_jobs = count("running");
  h.failed_jobs = count("failed");
  // Markers are loaded one by one, not as one snapshot.
  h.worker_running = AGENT_WORKER_RUNNING.load();
  h.last_tick_ts = AGENT_WORKER_LAST_TICK_TS.load();
  h.last_success_ts = AGENT_WORKER_LAST_SUCCESS_TS.load();
  h.loop_errors = static_cast<std::int64_t>(AGENT_WORKER_LOOP_ERRORS.load());
  judge_agent_jobs_health(h);
  return h;
}

}  // namespace qm::agent_jobs
