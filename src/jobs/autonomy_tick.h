// The autonomy heartbeat tick: when the cooldown gate admits it, one agent
// job "Autonomy heartbeat tick" is queued for the user with a fixed workload
// prompt (at most one per user and cooldown bucket, through the job's
// idempotency key), and each step is reported as an "autonomy" UI event. The
// agent-job workers run the job like any other.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_jobs/records.h"
#include "agent_jobs/store.h"
#include "core/error.h"
#include "core/ui_event.h"

namespace qm::jobs {

inline constexpr std::string_view kAutonomyHeartbeatJobTitle = "Autonomy heartbeat tick";
inline constexpr std::string_view kAutonomyHeartbeatText = "Autonomous heartbeat tick";

// The workload prompt; the user id sits JSON-escaped inside its samples.
std::string autonomy_prompt(const std::string& user_id);

// "autonomy:" and now / cooldown (the cooldown taken as at least 1).
std::string autonomy_idempotency_key(std::int64_t now);
// {"prompt":..,"source":..,"text":"Autonomous heartbeat tick"}, compact.
std::string autonomy_job_payload(const std::string& user_id, std::string_view source);

// Opens the agent-job store for the database, creates (or finds) the job,
// appends its "autonomy tick queued" event and sets the user's snapshot to
// "queued"; the job, or the error of the open or the create.
Result<agent_jobs::AgentJob> enqueue_autonomy_tick_job(const std::string& db_path, const std::string& user_id,
                                                       std::string_view source, std::int64_t now);

// The manual tick's job for the user and the current cooldown window: the
// new job, or the one the window's idempotency key already names. The user's
// snapshot becomes "queued" for a queued job; a job that has moved on is
// recorded with its own status, unless the snapshot already holds a final
// outcome.
Result<agent_jobs::AgentJob> queue_manual_autonomy_tick(const std::string& db_path, const std::string& user_id,
                                                        std::int64_t now);

// The newest heartbeat job among the user's latest jobs, with its newest
// run's result, else that run's error summary; none when there is none or
// the jobs cannot be listed.
struct HeartbeatJob {
  agent_jobs::AgentJob job;
  std::optional<std::string> output;
};
std::optional<HeartbeatJob> latest_heartbeat_job(const agent_jobs::AgentJobStore& store, const std::string& user_id);

// The user's newest `limit` jobs whose title starts with "Autonomy", newest
// first, looked for among their latest max(5 * limit, 25) jobs.
Result<std::vector<agent_jobs::AgentJob>> autonomy_jobs(const agent_jobs::AgentJobStore& store,
                                                        const std::string& user_id, std::uint64_t limit);

// Gate, then queue; reports "skipped", "started", then "queued" or "error".
// Never fails outward and keeps nothing.
void run_autonomy_tick(std::string db_path, std::string user_id, UiEventSender ui_events, std::string source);

}  // namespace qm::jobs
