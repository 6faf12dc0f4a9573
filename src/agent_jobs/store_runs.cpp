// Runs, events and the claim of the agent job store.
#include <algorithm>

#include "agent_jobs/store.h"
#include "agent_jobs/store_rows.h"
#include "core/text.h"
#include "core/work_done.h"

namespace qm::agent_jobs {

using namespace detail;

namespace {

Result<AgentJobRun> run_by_id(db::Connection& c, std::int32_t run_id) {
  auto* s = QM_TRY(
      c.prepare_cached("SELECT " + kRunColumns + " FROM agent_job_runs WHERE agent_job_runs.id = ? LIMIT 1"));
  s->bind(1, run_id);
  return single<AgentJobRun>(*s, read_run);
}

// The mark's "tool action", "a tool call" when it names neither; none
// without a mark.
Result<std::optional<std::string>> effects_of(db::Connection& c, std::int32_t run_id) {
  auto* s = QM_TRY(c.prepare_cached("SELECT effects_json FROM agent_job_runs WHERE id = ? LIMIT 1"));
  s->bind(1, run_id);
  auto rows = QM_TRY(db::collect_rows<std::optional<std::string>>(
      *s, [](const db::Statement& r) -> Result<std::optional<std::string>> { return r.column_optional_text(0); }));
  if (rows.empty()) return Error::refusal("Record not found");
  if (!rows.front()) return std::optional<std::string>();
  return std::optional<std::string>(work_done::effect_named(*rows.front()));
}

}  // namespace

Result<AgentJobEvent> AgentJobStore::append_event(std::int32_t job_id, std::optional<std::int32_t> run_id,
                                                  std::string_view level, std::string_view message,
                                                  std::optional<std::string_view> event_json) const {
  const std::int64_t now = now_ts();
  const auto clean_level = text::trim(level);
  const auto clean_message = text::trim(message);
  if (clean_level.empty() || clean_message.empty()) {
    return Error::runtime("event level and message are required");
  }
  // The number is taken inside the insert, so two appends to one job cannot
  // read the same maximum; RETURNING hands back this call's own row.
  return pool_->write([&](db::Connection& c) -> Result<AgentJobEvent> {
    auto* s = QM_TRY(c.prepare_cached(
        "INSERT INTO agent_job_events (job_id, run_id, seq, level, message, event_json, created_at) "
        "SELECT ?, ?, COALESCE(MAX(seq), 0) + 1, ?, ?, ?, ? FROM agent_job_events WHERE job_id = ?" +
        kEventReturning));
    s->bind_all(job_id, run_id, clean_level, clean_message, event_json, now, job_id);
    return single<AgentJobEvent>(*s, db::inserted_row_reader(read_event));
  });
}

Result<AgentJobRun> AgentJobStore::complete_run(std::int32_t run_id, std::string_view status,
                                                std::optional<std::string_view> error_summary,
                                                std::optional<std::string_view> result_json) const {
  const auto next = fsm::normalize_run_status(status);
  if (!next) return Error::runtime("Invalid run status");
  const std::int64_t now = now_ts();
  return pool_->write([&](db::Connection& c) -> Result<AgentJobRun> {
    const AgentJobRun run = QM_TRY(run_by_id(c, run_id));
    if (!fsm::can_transition_run_status(run.status, *next)) {
      return Error::runtime("Invalid run status transition: " + run.status + " -> " + std::string(*next));
    }
    auto* s = QM_TRY(c.prepare_cached(
        "UPDATE agent_job_runs SET status = ?, finished_at = ?, error_summary = ?, result_json = ?, updated_at = ? "
        "WHERE id = ? AND status = ?" + kRunReturning));
    s->bind_all(*next, now, error_summary, result_json, now, run_id, run.status);
    return single<AgentJobRun>(*s, read_run);
  });
}

Result<void> AgentJobStore::mark_run_effects(std::int32_t job_id, std::int32_t run_id, std::string_view tool,
                                            std::string_view action) const {
  const std::string what = action.empty() ? std::string(tool) : std::string(tool) + " " + std::string(action);
  const std::string details = work_done::effect_record(tool, action);
  return pool_->write([&](db::Connection& c) -> Result<void> {
    // Only a run still under way takes a mark: one already settled (given
    // up at its time limit, or closed by a restart) must not act after the
    // decision about its retry was made without it.
    auto* s = QM_TRY(c.prepare_cached("UPDATE agent_job_runs SET effects_json = ?, updated_at = ? "
                                      "WHERE id = ? AND job_id = ? AND effects_json IS NULL AND status = 'running' "
                                      "RETURNING id"));
    s->bind_all(details, now_ts(), run_id, job_id);
    auto marked = QM_TRY(db::collect_rows<std::int64_t>(*s, [](const db::Statement& r) -> Result<std::int64_t> {
      return r.column_int64(0);
    }));
    if (marked.empty()) {
      // Marked before, ended, or no such run.
      const AgentJobRun run = QM_TRY(run_by_id(c, run_id));
      if (run.status != "running" && !QM_TRY(effects_of(c, run_id))) {
        return Error::runtime("the job's run has ended (" + run.status + ")");
      }
      return {};
    }
    // Inside this write: the mark and its line commit together.
    QM_TRY(append_event(job_id, run_id, "info", "tool calls with an effect begin: " + what, details));
    return {};
  });
}

Result<std::optional<std::string>> AgentJobStore::run_effects(std::int32_t run_id) const {
  // Read on the writer: inside a settling write, no mark can land between
  // this reading and the settle.
  return pool_->write([&](db::Connection& c) { return effects_of(c, run_id); });
}

Result<void> AgentJobStore::close_cancelled_run(std::int32_t job_id, std::int32_t run_id) const {
  return pool_->write([&](db::Connection& c) -> Result<void> {
    QM_TRY(complete_run(run_id, "cancelled", "cancelled by user", std::nullopt));
    // The cancel's own line, written since the run began, already says so.
    auto* s = QM_TRY(c.prepare_cached(
        "SELECT 1 FROM agent_job_events WHERE job_id = ?1 AND message = 'job cancelled' AND seq > "
        "COALESCE((SELECT MIN(seq) FROM agent_job_events WHERE job_id = ?1 AND run_id = ?2), 0) LIMIT 1"));
    s->bind_all(job_id, run_id);
    const bool said = QM_TRY(s->step());
    s->reset();
    if (!said) QM_TRY(append_event(job_id, run_id, "info", "job cancelled"));
    return {};
  });
}

Result<std::vector<AgentJobRun>> AgentJobStore::list_runs(std::int32_t job_id, std::uint64_t limit) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached("SELECT " + kRunColumns +
                                     " FROM agent_job_runs WHERE agent_job_runs.job_id = ? "
                                     "ORDER BY agent_job_runs.attempt DESC LIMIT ?"));
  s->bind_all(job_id, sql_limit(limit));
  return collect<AgentJobRun>(*s, read_run);
}

Result<std::vector<AgentJobEvent>> AgentJobStore::list_events(std::int32_t job_id, std::uint64_t limit) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached("SELECT " + kEventColumns +
                                     " FROM agent_job_events WHERE agent_job_events.job_id = ? "
                                     "ORDER BY agent_job_events.seq ASC LIMIT ?"));
  s->bind_all(job_id, sql_limit(limit));
  return collect<AgentJobEvent>(*s, read_event);
}

Result<std::optional<AgentJob>> AgentJobStore::claim_next_runnable_job() const {
  const std::int64_t now = now_ts();
  // One statement: the pick and the move happen under the write lock, so of
  // any number of workers (here or in another process) exactly one gets a job.
  return pool_->write([&](db::Connection& c) -> Result<std::optional<AgentJob>> {
    auto* s = QM_TRY(c.prepare_cached(
        "UPDATE agent_jobs SET status = 'running', started_at = ?1, updated_at = ?1 "
        "WHERE id = (SELECT id FROM agent_jobs WHERE status = 'queued' AND (scheduled_at IS NULL OR scheduled_at <= ?1) "
        "ORDER BY priority ASC, created_at ASC, id ASC LIMIT 1) "
        "AND status = 'queued' AND (scheduled_at IS NULL OR scheduled_at <= ?1)" +
        kJobReturning));
    s->bind(1, now);
    auto rows = QM_TRY(collect<AgentJob>(*s, read_job));
    if (rows.empty()) return std::optional<AgentJob>();
    return std::optional<AgentJob>(std::move(rows.front()));
  });
}

Result<AgentJobRun> AgentJobStore::start_run(std::int32_t job_id) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](db::Connection& c) -> Result<AgentJobRun> {
    QM_TRY(job_by_id(c, job_id));
    auto* s = QM_TRY(c.prepare_cached(
        "INSERT INTO agent_job_runs (job_id, attempt, status, started_at, created_at, updated_at) "
        "SELECT ?1, COALESCE(MAX(attempt), 0) + 1, 'running', ?2, ?2, ?2 FROM agent_job_runs WHERE job_id = ?1" +
        kRunReturning));
    s->bind_all(job_id, now);
    return single<AgentJobRun>(*s, db::inserted_row_reader(read_run));
  });
}

Result<std::optional<ClaimedJob>> AgentJobStore::claim_and_start_next_job() const {
  return pool_->write([&](db::Connection&) -> Result<std::optional<ClaimedJob>> {
    auto job = QM_TRY(claim_next_runnable_job());
    if (!job) return std::optional<ClaimedJob>();
    auto run = QM_TRY(start_run(job->id));
    return std::optional<ClaimedJob>(ClaimedJob{std::move(*job), std::move(run)});
  });
}

}  // namespace qm::agent_jobs
