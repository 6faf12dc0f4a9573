/*
 * Computes clamped run times, brings a store's table up to the needed columns, and writes a row's
 * run times and outcome. The two updates name columns that the bootstrap functions add, so those
 * must have succeeded on the table first. Each update is its own statement, keyed by row id.
 * Nothing is kept between calls: the caller passes the connection or pool and the table name.
 */
#include "scheduler/scheduling_store.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "db/migrations.h"
#include "db/probe.h"
#include "db/write_statement.h"

namespace qm::scheduler {

std::int64_t now_ts() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both operands have the same sign, so the sign of b alone picks the
  // end.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t next_interval_run(std::int64_t now, std::int64_t interval_minutes) {
  // An interval of 0 counts as one minute: now 1000 gives 1060, while an interval of 5 gives 1300.
  return saturating_add(now, saturating_mul(std::max<std::int64_t>(interval_minutes, 1), 60));
}

Result<void> ensure_table(db::Connection& conn, std::string_view probe_sql, std::string_view create_migration) {
  auto probe = conn.exec(probe_sql);
  if (probe) return {};
  // Only a missing table leads to creation; any other probe error goes back to the caller, and the
  // migration is not run.
  if (probe.error().message().find("no such table") == std::string::npos) return std::move(probe).error();
  const auto script = db::migration_up_script(create_migration);
  if (!script) return Error::runtime("unknown migration " + std::string(create_migration));
  return conn.exec(*script);
}

Result<void> ensure_creator_column(db::Connection& conn, std::string_view table) {
  return db::add_column_if_missing(conn, table, "creator_json", "TEXT");
}

AuthorityGrant creator_of(const std::optional<std::string>& text) {
  return text ? grant_from_text(*text) : AuthorityGrant::autonomy();
}

Result<void> ensure_run_outcome_columns(db::Connection& conn, std::string_view table) {
  QM_TRY(db::add_column_if_missing(conn, table, "last_run_status", "TEXT"));
  return db::add_column_if_missing(conn, table, "last_run_reason", "TEXT");
}

Result<void> mark_picked_run(db::Pool& pool, std::string_view table, std::int32_t id, std::int64_t last_run_at,
                             std::int64_t next_run_at, const std::optional<AuthorityGrant>& later_runs) {
  // Without a new grant this stays empty, and COALESCE then keeps the creator already stored in
  // the row.
  const std::optional<std::string> grant =
      later_runs ? std::optional<std::string>(grant_text(*later_runs)) : std::nullopt;
  QM_TRY(db::write_statement(pool,
                             "UPDATE " + std::string(table) +
                                 " SET last_run_at = ?, next_run_at = ?, updated_at = ?, "
                                 "creator_json = COALESCE(?, creator_json) WHERE id = ?",
                             last_run_at, next_run_at, now_ts(), grant, id));
  return {};
}

Result<void> record_run_outcome(db::Pool& pool, std::string_view table, std::int32_t id, const RunOutcome& outcome) {
  // The reason is written even when absent, so an earlier failure's text does not outlive a later
  // good run. Unlike a pickup, this leaves updated_at alone.
  QM_TRY(db::write_statement(pool,
                             "UPDATE " + std::string(table) + " SET last_run_status = ?, last_run_reason = ? WHERE id = ?",
                             outcome.status, outcome.reason, id));
  return {};
}

}  // namespace qm::scheduler
