/*
 * Keeps interval wake-ups in the wakeup_tasks table and hands them out as WakeupTask values.
 * Opening a store sets up a connection pool along with the schema step, and the store's methods
 * then work through that shared pool. Selected rows pass through one column list and one row
 * reader, which have to agree by position. Listing due wake-ups changes nothing, so a row keeps
 * coming back until its next_run_at moves on or it is disabled or deleted.
 */
#include "wakeup/wakeup_store.h"

#include "db/row_id.h"
#include "db/store_files.h"
#include "db/write_statement.h"

#include <algorithm>

#include "core/runtime_paths.h"
#include "scheduler/scheduling_store.h"

namespace qm::wakeup {
namespace {

// read_row picks these columns by position, 0 for id to 12 for last_run_reason, so a change of
// order here needs the same change there. The trailing space lets callers append their WHERE
// directly.
const std::string kSelect =
    "SELECT wakeup_tasks.id, wakeup_tasks.user_id, wakeup_tasks.name, wakeup_tasks.prompt, "
    "wakeup_tasks.interval_minutes, wakeup_tasks.enabled, wakeup_tasks.created_at, wakeup_tasks.updated_at, "
    "wakeup_tasks.last_run_at, wakeup_tasks.next_run_at, wakeup_tasks.creator_json, wakeup_tasks.last_run_status, wakeup_tasks.last_run_reason FROM wakeup_tasks ";

// A row whose id lies beyond 32 bits is refused (db/row_id.h).
Result<WakeupTask> read_row(const db::Statement& s) {
  const std::int32_t id = QM_TRY(db::column_row_id(s, 0));
  // The values follow the member order of WakeupTask. Neighbours of one type, such as created_at
  // (6) and updated_at (7), would swap without a compile error.
  return WakeupTask{id,
                    s.column_text(1),
                    s.column_text(2),
                    s.column_text(3),
                    s.column_int64(4),
                    s.column_int64(5) != 0,
                    s.column_int64(6),
                    s.column_int64(7),
                    s.column_optional_int64(8),
                    s.column_int64(9),
                    scheduler::creator_of(s.column_optional_text(10)),
                    s.column_optional_text(11),
                    s.column_optional_text(12)};
}

Result<std::vector<WakeupTask>> collect(db::Statement& s) { return db::collect_rows<WakeupTask>(s, read_row); }

// Takes the caller's connection, so a write callback can read back its own change. An unknown id
// is an empty optional, which callers turn into their own answer.
Result<std::optional<WakeupTask>> task_by_id(db::Connection& c, std::int32_t id) {
  auto* s = QM_TRY(c.prepare_cached(kSelect + "WHERE wakeup_tasks.id = ? LIMIT 1"));
  s->bind(1, id);
  return db::first_row<WakeupTask>(*s, read_row);
}

}  // namespace

// An absent option equals neither word and so falls through to All, as does "Enabled" with a
// capital.
WakeupStatus wakeup_status_from_option(const std::optional<std::string>& text) {
  if (text == "enabled") return WakeupStatus::Enabled;
  if (text == "disabled") return WakeupStatus::Disabled;
  return WakeupStatus::All;
}

std::string default_wakeup_db_path() { return runtime_paths::default_db_path(); }

// The table comes first because both column steps alter it; a failed step returns at once and
// skips the rest.
Result<void> ensure_wakeup_table(db::Connection& conn) {
  QM_TRY(scheduler::ensure_table(conn, "SELECT 1 FROM wakeup_tasks LIMIT 1", "20260202_create_wakeup"));
  QM_TRY(scheduler::ensure_creator_column(conn, "wakeup_tasks"));
  return scheduler::ensure_run_outcome_columns(conn, "wakeup_tasks");
}

Result<WakeupStore> WakeupStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, ensure_wakeup_table));
  return WakeupStore(std::move(pool));
}

Result<db::PooledConnection> WakeupStore::conn() const { return pool_->acquire(); }

Result<WakeupTask> WakeupStore::create_task(const std::string& user_id, const std::string& name,
                                            const std::string& prompt, std::int64_t interval_minutes,
                                            const AuthorityGrant& creator) const {
  const std::int64_t now = scheduler::now_ts();
  // Clamped before next is computed, so the stored interval and the first run agree: 0 or -5 both
  // count as 1.
  const std::int64_t interval = std::max<std::int64_t>(interval_minutes, 1);
  const std::int64_t next = scheduler::next_interval_run(now, interval);
  return pool_->write([&](db::Connection& c) -> Result<WakeupTask> {
    auto* ins = QM_TRY(c.prepare_cached(
        "INSERT INTO wakeup_tasks (user_id, name, prompt, interval_minutes, enabled, created_at, updated_at, "
        "last_run_at, next_run_at, creator_json) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)"));
    // Nine values for nine placeholders: last_run_at is a literal NULL in the SQL, so next is the
    // eighth value bound.
    ins->bind_all(user_id, name, prompt, interval, true, now, now, next, grant_text(creator));
    QM_TRY(ins->run());
    auto task = QM_TRY(task_by_id(c, QM_TRY(db::inserted_row_id(c))));
    if (!task) return Error::refusal("Record not found");
    return std::move(*task);
  });
}

Result<std::vector<WakeupTask>> WakeupStore::list_tasks(const std::string& user_id, WakeupStatus status,
                                                        std::int64_t limit) const {
  const bool filter = status != WakeupStatus::All;
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached(kSelect + "WHERE wakeup_tasks.user_id = ?" +
                                     (filter ? " AND wakeup_tasks.enabled = ?" : "") +
                                     " ORDER BY wakeup_tasks.next_run_at ASC LIMIT ?"));
  // The enabled placeholder exists only when filtering, so positions are counted: limit binds at 3
  // with the filter and at 2 for All.
  int i = 0;
  s->bind(++i, user_id);
  if (filter) s->bind(++i, status == WakeupStatus::Enabled);
  s->bind(++i, limit);
  return collect(*s);
}

Result<std::optional<WakeupTask>> WakeupStore::get_task(std::int32_t id) const {
  auto c = QM_TRY(conn());
  return task_by_id(*c, id);
}

Result<WakeupTask> WakeupStore::set_enabled(std::int32_t id, bool enabled,
                                        const std::optional<AuthorityGrant>& creator) const {
  const std::optional<std::string> grant = creator ? std::optional<std::string>(grant_text(*creator)) : std::nullopt;
  return pool_->write([&](db::Connection& c) -> Result<WakeupTask> {
    // With no creator given, grant binds as NULL and COALESCE keeps the stored one. next_run_at is
    // left alone: a wake-up due at 500 and enabled again at 900 is due immediately.
    auto* s = QM_TRY(c.prepare_cached(
        "UPDATE wakeup_tasks SET enabled = ?, updated_at = ?, creator_json = COALESCE(?, creator_json) WHERE id = ?"));
    s->bind_all(enabled, scheduler::now_ts(), grant, id);
    QM_TRY(s->run());
    // An UPDATE that matches no row still succeeds, so a missing id only shows up in this read.
    auto task = QM_TRY(task_by_id(c, id));
    if (!task) return Error::refusal("Record not found");
    return std::move(*task);
  });
}

Result<bool> WakeupStore::delete_task(std::int32_t id) const {
  // A missing id deletes zero rows and gives false, not an error.
  return QM_TRY(db::write_statement(*pool_, "DELETE FROM wakeup_tasks WHERE id = ?", id)) > 0;
}

Result<std::vector<WakeupTask>> WakeupStore::list_due(std::int64_t now, std::int64_t limit) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached(kSelect +
                                     "WHERE wakeup_tasks.enabled = ? AND wakeup_tasks.next_run_at <= ? "
                                     "ORDER BY wakeup_tasks.next_run_at ASC LIMIT ?"));
  s->bind_all(true, now, limit);
  return collect(*s);
}

// Both times are stored as the caller gives them; interval_minutes is not consulted here, so the
// caller works out the next run.
Result<void> WakeupStore::mark_run(std::int32_t id, std::int64_t last_run_at, std::int64_t next_run_at,
                        const std::optional<AuthorityGrant>& later_runs) const {
  return scheduler::mark_picked_run(*pool_, "wakeup_tasks", id, last_run_at, next_run_at, later_runs);
}

Result<void> WakeupStore::record_run_outcome(std::int32_t id, const scheduler::RunOutcome& outcome) const {
  return scheduler::record_run_outcome(*pool_, "wakeup_tasks", id, outcome);
}

}  // namespace qm::wakeup
