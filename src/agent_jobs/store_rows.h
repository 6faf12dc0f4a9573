// Column lists and row readers shared by the store's translation units.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_jobs/records.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/row_id.h"

namespace qm::agent_jobs::detail {

inline const std::string kJobColumns =
    "agent_jobs.id, agent_jobs.user_id, agent_jobs.title, agent_jobs.status, agent_jobs.priority, "
    "agent_jobs.payload_json, agent_jobs.idempotency_key, agent_jobs.created_at, agent_jobs.scheduled_at, "
    "agent_jobs.started_at, agent_jobs.finished_at, agent_jobs.updated_at, agent_jobs.creator_json";
inline const std::string kRunColumns =
    "agent_job_runs.id, agent_job_runs.job_id, agent_job_runs.attempt, agent_job_runs.status, "
    "agent_job_runs.started_at, agent_job_runs.finished_at, agent_job_runs.error_summary, "
    "agent_job_runs.result_json, agent_job_runs.created_at, agent_job_runs.updated_at";
inline const std::string kEventColumns =
    "agent_job_events.id, agent_job_events.job_id, agent_job_events.run_id, agent_job_events.seq, "
    "agent_job_events.level, agent_job_events.message, agent_job_events.event_json, agent_job_events.created_at";
// RETURNING takes bare column names.
inline const std::string kJobReturning =
    " RETURNING id, user_id, title, status, priority, payload_json, idempotency_key, created_at, scheduled_at, "
    "started_at, finished_at, updated_at, creator_json";
inline const std::string kRunReturning =
    " RETURNING id, job_id, attempt, status, started_at, finished_at, error_summary, result_json, created_at, "
    "updated_at";
inline const std::string kEventReturning =
    " RETURNING id, job_id, run_id, seq, level, message, event_json, created_at";

inline constexpr std::string_view kCreatorColumn = "creator_json";
// On a run: the first call with an effect it began, as JSON; NULL before.
inline constexpr std::string_view kRunEffectsColumn = "effects_json";

// Limits are counts; SQLite takes a signed 64-bit LIMIT.
inline std::int64_t sql_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, INT64_MAX));
}

// A row whose ids lie beyond 32 bits is refused (db/row_id.h); inserted
// through RETURNING, such a row is refused inside the insert's write.
Result<AgentJob> read_job(const db::Statement& s);
Result<AgentJobRun> read_run(const db::Statement& s);
Result<AgentJobEvent> read_event(const db::Statement& s);

// Steps the statement to its end (so an autocommit write is complete and no
// read lock stays behind) and keeps every row; a refused row ends it.
template <class Row, class Reader>
Result<std::vector<Row>> collect(db::Statement& s, Reader read) {
  return db::collect_rows<Row>(s, read);
}

// The one row a statement yields, or "Record not found".
template <class Row, class Reader>
Result<Row> single(db::Statement& s, Reader read) {
  auto rows = QM_TRY(collect<Row>(s, read));
  if (rows.empty()) return Error::refusal("Record not found");
  return std::move(rows.front());
}

Result<AgentJob> job_by_id(db::Connection& c, std::int32_t job_id);

}  // namespace qm::agent_jobs::detail
