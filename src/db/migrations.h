// The shared, ordered migration set every store runs when it opens, and the
// runner. A migration's version is its name up to the first underscore (any
// "-" removed); of migrations sharing a version only the last one runs.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace qm::db {

struct Migration {
  std::string_view name;
  std::string_view up;    // one batch
  std::string_view down;  // carried, never run
  bool run_in_transaction = true;
  // Its statements add columns or indexes to tables: one whose column a
  // store's bootstrap already added, or whose table is not there yet (the
  // bootstrap makes the table complete), counts as done.
  bool adds_to_tables = false;
};

// Bookkeeping table: version TEXT(50) primary key, run_on timestamp.
inline constexpr std::string_view kMigrationsTable = "schema_migrations";

// The 40 migrations in their fixed order.
const std::vector<Migration>& migration_set();
// A migration's up script by its full name, for bootstraps that reuse it word for word.
std::optional<std::string_view> migration_up_script(std::string_view name);
std::string migration_version(std::string_view name);

// Applies the pending versions in order, one transaction each, and returns the
// versions applied, or the first failure ("Failed to run <name> with: <engine text>").
// A version another connection records meanwhile is skipped, so two processes
// opening one database at once never run a migration twice.
Result<std::vector<std::string>> run_pending_migrations(Connection& conn, const std::vector<Migration>& set);

enum class MigrationTolerance {
  Standard,   // due_at and deal story-point failures tolerated
  TodoStore,  // only the due_at failure tolerated
};
bool migration_failure_tolerated(std::string_view failure_text, MigrationTolerance tolerance);
// run_pending_migrations over migration_set(), known failures counted as success.
Result<void> run_pending_migrations_resilient(Connection& conn,
                                              MigrationTolerance tolerance = MigrationTolerance::Standard);

}  // namespace qm::db
