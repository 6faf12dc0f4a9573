/*
 * Keeps agent jobs in SQLite: it opens the store and its tables, and creates, reads, moves,
 * reschedules, counts, lists and deletes jobs. Plain reads borrow a pooled connection through
 * conn(), while changes run in a callback given to pool_->write, so the checks a change rests on
 * and the change itself form one unit. Rows become records through the positional readers in
 * detail, which the run and event code of the same store uses too. Failures travel back as Result
 * values, and QM_TRY leaves the function at the first one.
 */
#include "agent_jobs/store.h"

#include <algorithm>
#include <chrono>

#include "agent_jobs/store_rows.h"
#include "config/config.h"
#include "core/text.h"
#include "db/migrations.h"
#include "db/probe.h"
#include "db/store_files.h"

namespace qm::agent_jobs {
namespace detail {
namespace {

// A NULL creator gives no grant at all. Rows stored before the creator column was added read that
// way.
std::optional<AuthorityGrant> creator_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return grant_from_text(*text);
}

}  // namespace

// Fields are taken by position, so this order must match both kJobColumns and kJobReturning: a new
// column has to be added in all three at the same place. An id that column_row_id refuses ends the
// read before a record is built.
Result<AgentJob> read_job(const db::Statement& s) {
  const std::int32_t id = QM_TRY(db::column_row_id(s, 0));
  return AgentJob{id,
                  s.column_text(1),
                  s.column_text(2),
                  s.column_text(3),
                  static_cast<std::int32_t>(s.column_int64(4)),
                  s.column_optional_text(5),
                  s.column_optional_text(6),
                  s.column_int64(7),
                  s.column_optional_int64(8),
                  s.column_optional_int64(9),
                  s.column_optional_int64(10),
                  s.column_int64(11),
                  creator_of(s.column_optional_text(12))};
}

// Follows the order of kRunColumns and kRunReturning. Both ids are checked first, so a bad job id
// refuses the run just as its own id would.
Result<AgentJobRun> read_run(const db::Statement& s) {
  const std::int32_t id = QM_TRY(db::column_row_id(s, 0));
  const std::int32_t job_id = QM_TRY(db::column_row_id(s, 1));
  return AgentJobRun{id,
                     job_id,
                     static_cast<std::int32_t>(s.column_int64(2)),
                     s.column_text(3),
                     s.column_int64(4),
                     s.column_optional_int64(5),
                     s.column_optional_text(6),
                     s.column_optional_text(7),
                     s.column_int64(8),
                     s.column_int64(9)};
}

// Follows the order of kEventColumns and kEventReturning. The run id is optional because an event
// may belong to the job alone, with no run behind it.
Result<AgentJobEvent> read_event(const db::Statement& s) {
  const std::int32_t id = QM_TRY(db::column_row_id(s, 0));
  const std::int32_t job_id = QM_TRY(db::column_row_id(s, 1));
  const std::optional<std::int32_t> run_id = QM_TRY(db::column_optional_row_id(s, 2));
  return AgentJobEvent{id,
                       job_id,
                       run_id,
                       static_cast<std::int32_t>(s.column_int64(3)),
                       s.column_text(4),
                       s.column_text(5),
                       s.column_optional_text(6),
                       s.column_int64(7)};
}

// Works on the caller's connection instead of borrowing one, so update_job_status and start_run
// can read the job inside their own write and act on what they saw.
Result<AgentJob> job_by_id(db::Connection& c, std::int32_t job_id) {
  auto* s = QM_TRY(c.prepare_cached("SELECT " + kJobColumns + " FROM agent_jobs WHERE agent_jobs.id = ? LIMIT 1"));
  s->bind(1, job_id);
  return single<AgentJob>(*s, read_job);
}

}  // namespace detail

using namespace detail;

std::int64_t now_ts() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Result<void> ensure_agent_job_tables(db::Connection& conn) {
  // The migration record may say these ran while a shared-date sibling was
  // the one actually applied, so the tables are created on every open.
  for (const char* name :
       {"20260313_create_agent_jobs", "20260313_create_agent_job_runs", "20260313_create_agent_job_events"}) {
    const auto script = db::migration_up_script(name);
    // An unknown script name stops the opening with an error, rather than leaving a table to be
    // missed by a later query.
    if (!script) return Error::runtime(std::string("missing schema script ") + name);
    // These scripts run again on each open, so they must accept tables that already exist.
    QM_TRY(conn.exec(*script));
  }
  // The added columns come after the scripts because they alter tables those scripts create. The
  // job queries name creator_json, and the run marks are kept in the effects column.
  QM_TRY(db::add_column_if_missing(conn, "agent_jobs", kCreatorColumn, "TEXT"));
  return db::add_column_if_missing(conn, "agent_job_runs", kRunEffectsColumn, "TEXT");
}

Result<AgentJobStore> AgentJobStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, ensure_agent_job_tables));
  return AgentJobStore(std::move(pool));
}

Result<AgentJobStore> agent_job_store_from_db_path(const std::string& daemon_db_path) {
  return AgentJobStore::open(config::stored_store_file(daemon_db_path, db::Store::AgentJobs));
}

// The readers below hold this handle until their rows are collected, since the prepared statement
// they step comes from that connection.
Result<db::PooledConnection> AgentJobStore::conn() const { return pool_->acquire(); }

Result<AgentJob> AgentJobStore::create_job(std::string_view user_id, std::string_view title,
                                           std::optional<std::string_view> payload_json,
                                           std::optional<std::string_view> idempotency_key,
                                           std::optional<std::int32_t> priority,
                                           std::optional<std::int64_t> scheduled_at,
                                           const AuthorityGrant& creator) const {
  const std::int64_t now = now_ts();
  const std::string_view clean_title = text::trim(title);
  if (clean_title.empty()) return Error::refusal("title cannot be empty");
  std::optional<std::string_view> key;
  if (idempotency_key) {
    // Keys are compared after trimming, so " nightly " and "nightly" name the same job. A blank
    // key counts as none: two creates with "  " make two jobs.
    const auto k = text::trim(*idempotency_key);
    if (!k.empty()) key = k;
  }
  // Lookup and insert in one write: of two creates with one key the second
  // finds the first job instead of failing on the unique index.
  return pool_->write([&](db::Connection& c) -> Result<AgentJob> {
    if (key) {
      auto* s = QM_TRY(c.prepare_cached("SELECT " + kJobColumns +
                                        " FROM agent_jobs WHERE agent_jobs.user_id = ? AND "
                                        "agent_jobs.idempotency_key = ? ORDER BY agent_jobs.id DESC LIMIT 1"));
      s->bind_all(user_id, *key);
      auto found = QM_TRY(collect<AgentJob>(*s, read_job));
      // The stored job comes back unchanged; the title, payload, priority and schedule of this
      // call are dropped.
      if (!found.empty()) return std::move(found.front());
    }
    // A priority of 5000 is stored as 1000 and -3 as 0; an absent one takes kDefaultPriority.
    // Lower numbers are claimed first.
    const NewAgentJob row{user_id,
                          clean_title,
                          "queued",
                          priority ? std::clamp<std::int32_t>(*priority, 0, 1000) : kDefaultPriority,
                          payload_json,
                          key,
                          now,
                          scheduled_at,
                          std::nullopt,
                          std::nullopt,
                          now,
                          grant_text(creator)};
    auto* ins = QM_TRY(c.prepare_cached(
        "INSERT INTO agent_jobs (user_id, title, status, priority, payload_json, idempotency_key, created_at, "
        "scheduled_at, started_at, finished_at, updated_at, creator_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" +
        kJobReturning));
    ins->bind_all(row.user_id, row.title, row.status, row.priority, row.payload_json, row.idempotency_key,
                  row.created_at, row.scheduled_at, row.started_at, row.finished_at, row.updated_at,
                  row.creator_json);
    // The insert returns its own row, so no second query is needed. Reading it inside the write
    // lets a refused row id fail the insert too.
    return single<AgentJob>(*ins, db::inserted_row_reader(read_job));
  });
}

Result<AgentJob> AgentJobStore::get_job(std::int32_t job_id) const {
  auto c = QM_TRY(conn());
  return job_by_id(*c, job_id);
}

Result<AgentJob> AgentJobStore::get_job_for_user(std::int32_t job_id, std::string_view user_id) const {
  auto job = QM_TRY(get_job(job_id));
  if (job.user_id != user_id) return Error::refusal("Job does not belong to user");
  return job;
}

Result<AgentJob> AgentJobStore::update_job_status(std::int32_t job_id, std::string_view status) const {
  const auto next = fsm::normalize_job_status(status);
  if (!next) return Error::refusal("Invalid job status");
  const std::int64_t now = now_ts();
  return pool_->write([&](db::Connection& c) -> Result<AgentJob> {
    // The current status is read inside the write, so the transition check and the times below
    // rest on the same row the update then changes.
    const AgentJob job = QM_TRY(job_by_id(c, job_id));
    if (!fsm::can_transition_job_status(job.status, *next)) {
      return Error::refusal("Invalid job status transition: " + job.status + " -> " + std::string(*next));
    }
    // queued clears both times; running keeps an earlier start; a final status stamps the finish.
    const bool queued = *next == "queued";
    const bool running = *next == "running";
    const std::int64_t started = job.started_at.value_or(now);
    // The 0 is only a filler: this value is used below just when finished_at is set.
    const std::int64_t finished = job.finished_at.value_or(0);
    std::optional<std::int64_t> new_started;
    std::optional<std::int64_t> new_finished;
    // A job started at 100 and moved to a final status at 160 keeps 100 and gets finish 160. One
    // that never started and is moved to a final status at 90 gets no start, only finish 90.
    if (!queued && (running || job.started_at)) new_started = started;
    if (!queued && !running) new_finished = now;
    if (running && job.finished_at) new_finished = finished;
    auto* s = QM_TRY(c.prepare_cached(
        "UPDATE agent_jobs SET status = ?, started_at = ?, finished_at = ?, updated_at = ? "
        "WHERE id = ? AND status = ?" + kJobReturning));
    // job.status is bound last as the guard. If the row no longer held it, the update would return
    // no row and single would answer "Record not found".
    s->bind_all(*next, new_started, new_finished, now, job_id, job.status);
    return single<AgentJob>(*s, read_job);
  });
}

// The status is neither checked nor changed. An absent time stores NULL, which the claim treats as
// due at once. A missing id updates nothing and gives "Record not found".
Result<AgentJob> AgentJobStore::set_job_schedule(std::int32_t job_id, std::optional<std::int64_t> scheduled_at) const {
  const std::int64_t now = now_ts();
  return pool_->write([&](db::Connection& c) -> Result<AgentJob> {
    auto* s = QM_TRY(c.prepare_cached("UPDATE agent_jobs SET scheduled_at = ?, updated_at = ? WHERE id = ?" +
                                      kJobReturning));
    s->bind_all(scheduled_at, now, job_id);
    return single<AgentJob>(*s, read_job);
  });
}

Result<std::int64_t> AgentJobStore::count_jobs_by_status(std::optional<std::string_view> status) const {
  const auto word = status ? fsm::normalize_job_status(*status) : std::nullopt;
  auto c = QM_TRY(conn());
  // The two texts differ in their parameters, so the status is bound only when the filtered one
  // was chosen.
  auto* s = QM_TRY(c->prepare_cached(word ? "SELECT COUNT(*) FROM agent_jobs WHERE status = ?"
                                          : "SELECT COUNT(*) FROM agent_jobs"));
  if (word) s->bind(1, *word);
  auto counts = QM_TRY(
      collect<std::int64_t>(*s, [](const db::Statement& st) -> Result<std::int64_t> { return st.column_int64(0); }));
  return counts.empty() ? 0 : counts.front();
}

Result<std::vector<AgentJob>> AgentJobStore::list_jobs(std::string_view user_id, AgentJobStatusFilter filter,
                                                       std::uint64_t limit) const {
  const auto word = fsm::status_filter_word(filter);
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached("SELECT " + kJobColumns + " FROM agent_jobs WHERE agent_jobs.user_id = ?" +
                                     (word ? " AND agent_jobs.status = ?" : "") +
                                     " ORDER BY agent_jobs.created_at DESC, agent_jobs.id DESC LIMIT ?"));
  // The index runs along because the status parameter is optional: the limit is parameter 3 with a
  // filter and 2 without.
  int i = 0;
  s->bind(++i, user_id);
  if (word) s->bind(++i, *word);
  // A limit of 0 becomes 1. Huge values are capped at INT64_MAX, as a negative LIMIT would mean no
  // limit to SQLite.
  s->bind(++i, sql_limit(limit));
  return collect<AgentJob>(*s, read_job);
}

// The word is bound as given, without the normalising that count_jobs_by_status does, so it must
// be the stored spelling. There is no limit on the rows returned.
Result<std::vector<AgentJob>> AgentJobStore::list_jobs_with_status(std::string_view status) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached("SELECT " + kJobColumns +
                                     " FROM agent_jobs WHERE agent_jobs.status = ? ORDER BY agent_jobs.id ASC"));
  s->bind(1, status);
  return collect<AgentJob>(*s, read_job);
}

Result<void> AgentJobStore::delete_job(std::int32_t job_id) const {
  // Children first, as the foreign keys demand; all or nothing.
  return pool_->write([&](db::Connection& c) -> Result<void> {
    for (const char* sql :
         {"DELETE FROM agent_job_events WHERE job_id = ?", "DELETE FROM agent_job_runs WHERE job_id = ?"}) {
      auto* s = QM_TRY(c.prepare_cached(sql));
      s->bind(1, job_id);
      QM_TRY(s->run());
    }
    // A job a worker holds stays, with its runs and events (the write is undone).
    auto* s = QM_TRY(c.prepare_cached("DELETE FROM agent_jobs WHERE id = ? AND status <> 'running'"));
    s->bind(1, job_id);
    QM_TRY(s->run());
    // changes() reports the latest completed write on this connection, so it must be read before
    // another one runs.
    if (c.changes() > 0) return {};
    // Nothing deleted means either no such job or a running one. A row still found here can only
    // have been held back by the status condition.
    auto* exists = QM_TRY(c.prepare_cached("SELECT 1 FROM agent_jobs WHERE id = ?"));
    exists->bind(1, job_id);
    const bool running = QM_TRY(exists->step());
    // The step stopped on a row, and the statement is cached, so it is reset rather than left open
    // on the connection.
    exists->reset();
    if (running) return Error::refusal(std::string(kDeleteRunningJobMessage));
    return Error::refusal("agent job " + std::to_string(job_id) + " not found");
  });
}

}  // namespace qm::agent_jobs
