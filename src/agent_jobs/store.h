// The agent job store: background jobs with priority, schedule and
// idempotency key, one run per attempt and a numbered event log per job.
// Status changes go through the state machines of agent_jobs/fsm.h and are
// compare-and-set; claiming a due job is one guarded statement, so workers in
// this process and in another one never take the same job.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_jobs/fsm.h"
#include "agent_jobs/records.h"
#include "core/error.h"
#include "db/pool.h"

namespace qm::agent_jobs {

using fsm::AgentJobStatusFilter;

inline constexpr std::string_view kDeleteRunningJobMessage = "Cannot delete a running job. Cancel it first.";

// The payload `source` of jobs the model queued through the agent_jobs tool;
// the workers run those with autonomy authority, not the user's.
inline constexpr std::string_view kAgentJobsToolSource = "agent_jobs_tool";

// Whole Unix seconds; 0 for a clock before 1970.
std::int64_t now_ts();

// Creates the three job tables and their indexes when missing, on every open.
Result<void> ensure_agent_job_tables(db::Connection& conn);

struct ClaimedJob {
  AgentJob job;
  AgentJobRun run;
};

class AgentJobStore {
 public:
  // Parent directory, shared migrations, table bootstrap, the path's pool.
  static Result<AgentJobStore> open(const std::string& db_path);

  Result<db::PooledConnection> conn() const;

  // The store's writes made inside fn commit together, as one write (each
  // still undone alone when it fails): a create and its first event line
  // wait for one commit instead of two.
  template <class F>
  auto in_one_write(F&& fn) const {
    return pool_->write([&](db::Connection&) { return fn(); });
  }

  // A new queued job, or the user's existing job with the same (trimmed)
  // key, whatever its status (and whoever created it). The priority is
  // clamped to 0..1000. A creator left unsaid grants autonomy only.
  Result<AgentJob> create_job(std::string_view user_id, std::string_view title,
                              std::optional<std::string_view> payload_json = std::nullopt,
                              std::optional<std::string_view> idempotency_key = std::nullopt,
                              std::optional<std::int32_t> priority = std::nullopt,
                              std::optional<std::int64_t> scheduled_at = std::nullopt,
                              const AuthorityGrant& creator = AuthorityGrant::autonomy()) const;
  // "Record not found" for a missing id.
  Result<AgentJob> get_job(std::int32_t job_id) const;
  // As get_job, and "Job does not belong to user" for another owner.
  Result<AgentJob> get_job_for_user(std::int32_t job_id, std::string_view user_id) const;
  // Normalises the word, checks the move from the stored status and writes it
  // only while the row still holds that status.
  Result<AgentJob> update_job_status(std::int32_t job_id, std::string_view status) const;
  Result<AgentJob> set_job_schedule(std::int32_t job_id, std::optional<std::int64_t> scheduled_at) const;
  // Jobs of all users; a word without a canonical status counts every job.
  Result<std::int64_t> count_jobs_by_status(std::optional<std::string_view> status) const;
  // The user's jobs, newest first, at most max(limit, 1).
  Result<std::vector<AgentJob>> list_jobs(std::string_view user_id, AgentJobStatusFilter filter,
                                          std::uint64_t limit) const;
  // Jobs of every user in one canonical status, oldest first.
  Result<std::vector<AgentJob>> list_jobs_with_status(std::string_view status) const;
  // The job with its runs and events, in one transaction; "agent job {id}
  // not found", or kDeleteRunningJobMessage for a running job (nothing removed).
  Result<void> delete_job(std::int32_t job_id) const;

  // The next number of the job's log is taken by the insert itself.
  Result<AgentJobEvent> append_event(std::int32_t job_id, std::optional<std::int32_t> run_id,
                                     std::string_view level, std::string_view message,
                                     std::optional<std::string_view> event_json = std::nullopt) const;
  // Closes a run; absent summary or result clear what it held.
  Result<AgentJobRun> complete_run(std::int32_t run_id, std::string_view status,
                                   std::optional<std::string_view> error_summary,
                                   std::optional<std::string_view> result_json) const;
  // Marks the run as having begun a call with an effect (the first such
  // call's tool and action), with the event line that says so, in one
  // write; a run marked already keeps its first mark. "Record not found"
  // for a missing run; an error for a run that has ended unmarked.
  Result<void> mark_run_effects(std::int32_t job_id, std::int32_t run_id, std::string_view tool,
                                std::string_view action) const;
  // The run's mark: "tool action" of its first call with an effect, none
  // when it began none; read under the write lock.
  Result<std::optional<std::string>> run_effects(std::int32_t run_id) const;
  // Closes a run of a cancelled job, "cancelled by user", with one "job
  // cancelled" line for it: none more when the cancel wrote one meanwhile.
  Result<void> close_cancelled_run(std::int32_t job_id, std::int32_t run_id) const;
  // Highest attempt first, at most max(limit, 1).
  Result<std::vector<AgentJobRun>> list_runs(std::int32_t job_id, std::uint64_t limit) const;
  // Lowest seq first, at most max(limit, 1).
  Result<std::vector<AgentJobEvent>> list_events(std::int32_t job_id, std::uint64_t limit) const;

  // Moves the first due queued job (priority, then age, then id) to running
  // and returns it; none when nothing is due.
  Result<std::optional<AgentJob>> claim_next_runnable_job() const;
  // Inserts a running run with the job's next attempt number.
  Result<AgentJobRun> start_run(std::int32_t job_id) const;
  // The claim and its run in one write, so a job found running always has
  // its run: whatever that run's end says settles it.
  Result<std::optional<ClaimedJob>> claim_and_start_next_job() const;

 private:
  explicit AgentJobStore(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

// The store named by the configuration stored in the daemon's database
// (tools.agent_jobs.sqlite_path), else on that database itself. A
// configuration that cannot be loaded counts as none.
Result<AgentJobStore> agent_job_store_from_db_path(const std::string& daemon_db_path);

}  // namespace qm::agent_jobs
