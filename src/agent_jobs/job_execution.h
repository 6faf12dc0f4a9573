// One attempt of one claimed agent job: a run is opened, the request goes
// through the chat pipeline under the job's time limit, budget scope and
// cancel watch (or through the bulk-seeding workflow), and the outcome is
// recorded on the run, the job, its event log and the UI event channel, with
// a retry after the fixed back-off while attempts remain, unless the
// attempt's tool calls took effect before it failed or it was marked before
// its first call with an effect (however it then ended, a crash included).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_jobs/store.h"
#include "core/error.h"
#include "agent_jobs/job_runtime.h"
#include "agent_jobs/worker_config.h"

namespace qm::agent_jobs {


inline constexpr std::string_view kAgentJobsLogTarget = "quillmote_bot::daemon";
inline constexpr std::string_view kAutonomyHeartbeatTitle = "Autonomy heartbeat tick";
inline constexpr std::string_view kAutonomyFollowupTitle = "Autonomy deferred follow-up";

// Everything a worker hands to the job execution; shared by all workers.
struct AgentJobWorkerContext {
  std::string db_path;  // the daemon's database, for the bulk-seeding workflow
  std::shared_ptr<const AgentJobStore> store;
  AgentHandle agent;
  UiEventSender ui_events;                      // empty: no receiver
  AgentJobWorkerConfig settings;
  HeartbeatSnapshotSink heartbeat_snapshot;     // may be empty
  std::optional<BulkSeedWorkflow> bulk_seed;    // none: every job goes to the agent
};

// The job's trimmed title is exactly "Autonomy heartbeat tick".
bool is_autonomy_heartbeat_job(const AgentJob& job);

struct DecodedJobPayload {
  std::string text;
  std::optional<std::string> prompt;
};
// `text` and `prompt` of a payload object, each trimmed and used when not
// blank; otherwise "Background task: {title}" and no prompt. Never fails.
DecodedJobPayload decode_agent_job_payload(const AgentJob& job);

// Queued from the user's own chat request (the background hand-off), not by
// the model, the autonomy heartbeat or another caller of the job store.
bool is_chat_handoff_job(const AgentJob& job);

// The text reports a budget refusal that retrying cannot cure.
bool is_hard_llm_budget_guardrail_error(std::string_view text);

// The grant the job's creator recorded. A job written before creators were
// recorded acts with the user's own authority only if its payload shows the
// user's chat hand-off; any other such job (heartbeat work, the model's, an
// unreadable payload) acts as autonomy.
AuthorityGrant agent_job_authority(const AgentJob& job);

// For a heartbeat job with other work waiting: queues (or finds, within one
// 300-second bucket) the user's "Autonomy deferred follow-up" job.
Result<std::optional<AgentJob>> maybe_enqueue_autonomy_followup_job(const AgentJobStore& store, const AgentJob& job,
                                                                   std::int32_t run_id);

// Runs one attempt of a job the worker has claimed. Fails only when the run
// cannot be started or closed or the job's final status cannot be written.
Result<void> process_one_agent_job(const AgentJobWorkerContext& ctx, const AgentJob& job);
// As process_one_agent_job, for a run already started with the claim. At
// the stop (when given) the request is abandoned as at a cancel and the run
// is left open: the next start retries it only if it began no call with an
// effect.
Result<void> process_started_agent_job(const AgentJobWorkerContext& ctx, const AgentJob& job, const AgentJobRun& run,
                                       const StopSignal* stop);

// A job left "running" by a worker that no longer exists (a crash, a stop or
// a daemon restart), settled by its latest run: an ended run settles the job
// as it ended; an open one is closed as failed and the job failed, then
// queued again while attempts remain, unless the run was marked as having
// begun a call with an effect.
Result<void> recover_interrupted_job(const AgentJobWorkerContext& ctx, const AgentJob& job);
// Every job found "running" when the daemon starts; returns how many.
Result<std::size_t> recover_interrupted_jobs(const AgentJobWorkerContext& ctx);

}  // namespace qm::agent_jobs
