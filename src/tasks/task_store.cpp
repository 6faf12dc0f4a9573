/*
 * Keeps scheduled tasks in one database table and tracks each run of them in the task's own row. A
 * run begins with start_run, which sets run_started_at and so hides the task from list_due;
 * mark_run_effects then records the first call with an effect, and finish_run writes the outcome
 * and clears both marks. If the process stops in between, the marks stay behind, and
 * recover_interrupted_runs uses them to decide between running the task again and settling it as
 * failed. Reads share one column list and one row reader, and writes go through the pool's write
 * path.
 */
#include "tasks/task_store.h"

#include "core/work_done.h"
#include "db/probe.h"
#include "db/row_id.h"
#include "db/store_files.h"
#include "db/write_statement.h"

#include <algorithm>

#include "scheduler/scheduling_store.h"

namespace qm::tasks {
namespace {

// read_row takes these columns by position, so a column added or moved here must change there too.
// The trailing space matters, since callers append their WHERE directly. The two run marks are not
// selected, so a ScheduledTask does not show whether a run is under way.
const std::string kSelect =
    "SELECT scheduled_tasks.id, scheduled_tasks.user_id, scheduled_tasks.name, scheduled_tasks.prompt, "
    "scheduled_tasks.run_at, scheduled_tasks.interval_minutes, scheduled_tasks.enabled, "
    "scheduled_tasks.created_at, scheduled_tasks.updated_at, scheduled_tasks.last_run_at, "
    "scheduled_tasks.next_run_at, scheduled_tasks.creator_json, scheduled_tasks.last_run_status, scheduled_tasks.last_run_reason FROM scheduled_tasks ";

// A row whose id lies beyond 32 bits is refused (db/row_id.h).
Result<ScheduledTask> read_row(const db::Statement& s) {
  const std::int32_t id = QM_TRY(db::column_row_id(s, 0));
  return ScheduledTask{id,
                       s.column_text(1),
                       s.column_text(2),
                       s.column_text(3),
                       s.column_int64(4),
                       s.column_optional_int64(5),
                       s.column_int64(6) != 0,
                       s.column_int64(7),
                       s.column_int64(8),
                       s.column_optional_int64(9),
                       s.column_int64(10),
                       scheduler::creator_of(s.column_optional_text(11)),
                       s.column_optional_text(12),
                       s.column_optional_text(13)};
}

Result<std::vector<ScheduledTask>> collect(db::Statement& s) { return db::collect_rows<ScheduledTask>(s, read_row); }

// An unknown id is an empty optional, not an error. It takes the caller's connection so that a
// write can read back its own row before the write ends.
Result<std::optional<ScheduledTask>> task_by_id(db::Connection& c, std::int32_t id) {
  auto* s = QM_TRY(c.prepare_cached(kSelect + "WHERE scheduled_tasks.id = ? LIMIT 1"));
  s->bind(1, id);
  return db::first_row<ScheduledTask>(*s, read_row);
}

// The enabled value a status filters on; none for All.
std::optional<bool> status_flag(TaskStatus status) {
  if (status == TaskStatus::Enabled) return true;
  if (status == TaskStatus::Disabled) return false;
  return std::nullopt;
}

}  // namespace

// The match is exact: a missing text, "Enabled" or any other word gives All, which lifts the
// filter in the lists and in clear_tasks alike.
TaskStatus task_status_from_option(const std::optional<std::string>& text) {
  if (text == "enabled") return TaskStatus::Enabled;
  if (text == "disabled") return TaskStatus::Disabled;
  return TaskStatus::All;
}

// The table has to exist before columns can be added to it, so the order of the steps matters. The
// column steps bring a table made without these columns up to what the queries below expect.
Result<void> ensure_tasks_table(db::Connection& conn) {
  QM_TRY(scheduler::ensure_table(conn, "SELECT 1 FROM scheduled_tasks LIMIT 1", "20260203_create_tasks"));
  QM_TRY(scheduler::ensure_creator_column(conn, "scheduled_tasks"));
  QM_TRY(scheduler::ensure_run_outcome_columns(conn, "scheduled_tasks"));
  // The run under way: when it was picked up, and the first call with an
  // effect it began (JSON), both NULL between runs.
  QM_TRY(db::add_column_if_missing(conn, "scheduled_tasks", "run_started_at", "INTEGER"));
  return db::add_column_if_missing(conn, "scheduled_tasks", "run_effects", "TEXT");
}

Result<TaskStore> TaskStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, ensure_tasks_table));
  return TaskStore(std::move(pool));
}

Result<db::PooledConnection> TaskStore::conn() const { return pool_->acquire(); }

Result<ScheduledTask> TaskStore::create_task(const std::string& user_id, const std::string& name,
                                             const std::string& prompt, std::int64_t run_at,
                                             std::optional<std::int64_t> interval_minutes,
                                             const AuthorityGrant& creator) const {
  const std::int64_t now = scheduler::now_ts();
  // Insert and read-back by the new row's id as one write.
  return pool_->write([&](db::Connection& c) -> Result<ScheduledTask> {
    auto* ins = QM_TRY(c.prepare_cached(
        "INSERT INTO scheduled_tasks (user_id, name, prompt, run_at, interval_minutes, enabled, created_at, "
        "updated_at, last_run_at, next_run_at, creator_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)"));
    // Fills placeholders 1 to 4. The binds below go by number up to 10, and last_run_at has no
    // placeholder because the statement writes NULL itself.
    ins->bind_all(user_id, name, prompt, run_at);
    // Zero or less makes a one-shot task.
    if (interval_minutes && *interval_minutes > 0) {
      ins->bind(5, *interval_minutes);
    } else {
      // A NULL interval is how finish_run and the recovery recognise a one-shot. A stored 0 would
      // leave the task enabled after its run.
      ins->bind(5, nullptr);
    }
    // A start time in the past becomes due at once: with run_at 500 and now 1000, next_run_at is
    // 1000 while run_at stays 500.
    ins->bind(6, true).bind(7, now).bind(8, now).bind(9, std::max(run_at, now)).bind(10, grant_text(creator));
    QM_TRY(ins->run());
    auto task = QM_TRY(task_by_id(c, QM_TRY(db::inserted_row_id(c))));
    if (!task) return Error::refusal("Record not found");
    return std::move(*task);
  });
}

Result<std::vector<ScheduledTask>> TaskStore::list_tasks(const std::string& user_id, TaskStatus status,
                                                         std::int64_t limit) const {
  const auto flag = status_flag(status);
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached(kSelect + "WHERE scheduled_tasks.user_id = ?" +
                                     (flag ? " AND scheduled_tasks.enabled = ?" : "") +
                                     " ORDER BY scheduled_tasks.next_run_at ASC LIMIT ?"));
  // The enabled placeholder exists only when a status is filtered on, so the positions after it
  // shift and are counted as they are bound.
  int i = 0;
  s->bind(++i, user_id);
  if (flag) s->bind(++i, *flag);
  s->bind(++i, limit);
  return collect(*s);
}

Result<std::vector<ScheduledTask>> TaskStore::list_tasks_by_urgency(const std::string& user_id, TaskStatus status,
                                                                    std::int64_t now, std::int64_t limit,
                                                                    std::int64_t offset) const {
  const auto flag = status_flag(status);
  auto c = QM_TRY(conn());
  // Enabled tasks that are already due come first, then the rest by next run. With now 100, an
  // enabled task at 90 precedes a disabled one at 50, which precedes an enabled one at 120.
  // Creation time and id settle ties, so that pages cut by LIMIT and OFFSET have a fixed order.
  auto* s = QM_TRY(c->prepare_cached(
      kSelect + "WHERE scheduled_tasks.user_id = ?" + (flag ? " AND scheduled_tasks.enabled = ?" : "") +
      " ORDER BY CASE WHEN scheduled_tasks.enabled != 0 AND scheduled_tasks.next_run_at <= ? THEN 0 ELSE 1 END, "
      "scheduled_tasks.next_run_at ASC, scheduled_tasks.created_at DESC, scheduled_tasks.id ASC LIMIT ? OFFSET ?"));
  int i = 0;
  s->bind(++i, user_id);
  if (flag) s->bind(++i, *flag);
  // Belongs to the CASE in the ORDER BY, so it is bound after the filter and before the limit.
  s->bind(++i, now);
  s->bind(++i, limit);
  s->bind(++i, offset);
  return collect(*s);
}

Result<std::optional<ScheduledTask>> TaskStore::get_task(std::int32_t id) const {
  auto c = QM_TRY(conn());
  return task_by_id(*c, id);
}

// Without a creator the stored grant stays, through COALESCE. The next run time is left alone, so
// a task enabled again after that time has passed is due at once. An unknown id updates nothing
// and is refused when the read-back finds no row.
Result<ScheduledTask> TaskStore::set_enabled(std::int32_t id, bool enabled,
                                        const std::optional<AuthorityGrant>& creator) const {
  const std::optional<std::string> grant = creator ? std::optional<std::string>(grant_text(*creator)) : std::nullopt;
  return pool_->write([&](db::Connection& c) -> Result<ScheduledTask> {
    auto* s = QM_TRY(c.prepare_cached(
        "UPDATE scheduled_tasks SET enabled = ?, updated_at = ?, creator_json = COALESCE(?, creator_json) WHERE id = ?"));
    s->bind_all(enabled, scheduler::now_ts(), grant, id);
    QM_TRY(s->run());
    auto task = QM_TRY(task_by_id(c, id));
    if (!task) return Error::refusal("Record not found");
    return std::move(*task);
  });
}

Result<bool> TaskStore::delete_task(std::int32_t id) const {
  return QM_TRY(db::write_statement(*pool_, "DELETE FROM scheduled_tasks WHERE id = ?", id)) > 0;
}

// All deletes the user's tasks whatever their enabled value. A task in the middle of a run goes
// too, and its next mark_run_effects then fails because no row matches.
Result<std::uint64_t> TaskStore::clear_tasks(const std::string& user_id, TaskStatus status) const {
  const auto flag = status_flag(status);
  if (!flag) return db::write_statement(*pool_, "DELETE FROM scheduled_tasks WHERE user_id = ?", user_id);
  return db::write_statement(*pool_, "DELETE FROM scheduled_tasks WHERE user_id = ? AND enabled = ?", user_id, *flag);
}

Result<std::vector<ScheduledTask>> TaskStore::list_due(std::int64_t now, std::int64_t limit) const {
  auto c = QM_TRY(conn());
  // The run_started_at condition keeps a task from being picked a second time while its run is
  // under way, even when its next run time has already come round.
  auto* s = QM_TRY(c->prepare_cached(kSelect +
                                     "WHERE scheduled_tasks.enabled = ? AND scheduled_tasks.next_run_at <= ? "
                                     "AND scheduled_tasks.run_started_at IS NULL ORDER BY scheduled_tasks.next_run_at ASC LIMIT ?"));
  s->bind_all(true, now, limit);
  return collect(*s);
}

// Clears only the enabled flag. The row stays, so the task can still be listed and enabled again,
// and the run marks are not touched.
Result<void> TaskStore::complete_one_shot(std::int32_t id) const {
  QM_TRY(db::write_statement(*pool_, "UPDATE scheduled_tasks SET enabled = ?, updated_at = ? WHERE id = ?", false,
                             scheduler::now_ts(), id));
  return {};
}

Result<void> TaskStore::mark_run(std::int32_t id, std::int64_t last_run_at, std::int64_t next_run_at,
                        const std::optional<AuthorityGrant>& later_runs) const {
  return scheduler::mark_picked_run(*pool_, "scheduled_tasks", id, last_run_at, next_run_at, later_runs);
}

Result<void> TaskStore::record_run_outcome(std::int32_t id, const scheduler::RunOutcome& outcome) const {
  return scheduler::record_run_outcome(*pool_, "scheduled_tasks", id, outcome);
}

// Without next_run_at the old time stays; only run_started_at then keeps the task out of list_due
// until finish_run. run_effects is cleared so that an earlier run's record cannot be taken for
// this one's. A later_runs grant replaces the stored creator, and none leaves it.
Result<void> TaskStore::start_run(std::int32_t id, std::int64_t picked, std::optional<std::int64_t> next_run_at,
                                 const std::optional<AuthorityGrant>& later_runs) const {
  const std::optional<std::string> grant =
      later_runs ? std::optional<std::string>(grant_text(*later_runs)) : std::nullopt;
  QM_TRY(db::write_statement(*pool_,
                             "UPDATE scheduled_tasks SET last_run_at = ?, next_run_at = COALESCE(?, next_run_at), "
                             "run_started_at = ?, run_effects = NULL, updated_at = ?, "
                             "creator_json = COALESCE(?, creator_json) WHERE id = ?",
                             picked, next_run_at, picked, scheduler::now_ts(), grant, id));
  return {};
}

// Call it before the tool acts, and act only on success. The first record wins: a second call
// keeps the stored text but still matches the row, so it succeeds as well.
Result<void> TaskStore::mark_run_effects(std::int32_t id, std::string_view tool, std::string_view action) const {
  const std::string details = work_done::effect_record(tool, action);
  return pool_->write([&](db::Connection& c) -> Result<void> {
    auto* s = QM_TRY(c.prepare_cached(
        "UPDATE scheduled_tasks SET run_effects = COALESCE(run_effects, ?) WHERE id = ? AND run_started_at IS NOT NULL"));
    s->bind_all(details, id);
    QM_TRY(s->run());
    // A run no longer under way (settled at a restart) must not act.
    if (c.changes() == 0) return Error::runtime("the task's run has ended");
    return {};
  });
}

// The interval test disables a one-shot and leaves a recurring task's flag as it is, so a task
// disabled during its run stays disabled.
Result<void> TaskStore::finish_run(std::int32_t id, const scheduler::RunOutcome& outcome) const {
  // The outcome, the end of the run and a one-shot's completion in one write.
  QM_TRY(db::write_statement(*pool_,
                             "UPDATE scheduled_tasks SET last_run_status = ?, last_run_reason = ?, "
                             "run_started_at = NULL, run_effects = NULL, updated_at = ?, "
                             "enabled = CASE WHEN interval_minutes IS NULL THEN 0 ELSE enabled END WHERE id = ?",
                             outcome.status, outcome.reason, scheduler::now_ts(), id));
  return {};
}

// Treats each row with run_started_at set as cut off, so it must run before new runs start; a live
// run would be settled or released for a second pick.
Result<std::uint64_t> TaskStore::recover_interrupted_runs(std::int64_t now) const {
  return pool_->write([&](db::Connection& c) -> Result<std::uint64_t> {
    auto* s = QM_TRY(c.prepare_cached("SELECT id, run_effects FROM scheduled_tasks WHERE run_started_at IS NOT NULL"));
    struct Cut {
      // Read as a plain 64-bit value, without the 32-bit check of read_row, so a large id is not
      // refused here.
      std::int64_t id;
      std::optional<std::string> effects;
    };
    // The rows are collected in full before the updates below change the very column this query
    // selects on.
    auto cut = QM_TRY(db::collect_rows<Cut>(*s, [](const db::Statement& r) -> Result<Cut> {
      return Cut{r.column_int64(0), r.column_optional_text(1)};
    }));
    for (const auto& task : cut) {
      if (!task.effects) {
        // Cut before any effect: it runs again, now.
        auto* again = QM_TRY(c.prepare_cached(
            "UPDATE scheduled_tasks SET run_started_at = NULL, next_run_at = MIN(next_run_at, ?), updated_at = ? "
            "WHERE id = ?"));
        // start_run may already have moved next_run_at ahead, and MIN pulls it back: with now
        // 2000, a stored 4600 becomes 2000, while 1500 stays. Either way the task is due at once
        // if enabled.
        again->bind_all(now, now, task.id);
        QM_TRY(again->run());
        continue;
      }
      auto* settled = QM_TRY(c.prepare_cached(
          "UPDATE scheduled_tasks SET last_run_status = 'error', last_run_reason = ?, run_started_at = NULL, "
          "run_effects = NULL, updated_at = ?, enabled = CASE WHEN interval_minutes IS NULL THEN 0 ELSE enabled END "
          "WHERE id = ?"));
      // An effect was recorded, so a rerun could repeat it; the reason names that effect instead.
      // next_run_at is kept, so a recurring task waits for its next time, while a one-shot is
      // disabled.
      settled->bind_all(work_done::not_retried(kInterruptedTaskText, work_done::effect_named(*task.effects)), now, task.id);
      QM_TRY(settled->run());
    }
    // Counts both kinds, the tasks released to run again and those settled as errors.
    return static_cast<std::uint64_t>(cut.size());
  });
}

}  // namespace qm::tasks
