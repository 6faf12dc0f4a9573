// Committed row changes of chosen tables, reported to one process-wide
// listener. Every connection records the rowids that inserts, updates and
// deletes touch in the watched tables; when a pooled connection goes back to
// its pool (its work committed or rolled back) the recorded changes are handed
// to the listener on the same thread, after the connection is free again. So
// whatever code writes a watched table through a pooled connection, the
// listener hears of it before that code's store call returns. Connections
// opened outside a pool report nothing. A rolled-back
// change may still be reported: listeners read the row's current state
// rather than trusting the report.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm::db {

struct RowChange {
  std::string table;
  std::int64_t rowid = 0;
  bool operator==(const RowChange&) const = default;
};

// db_path is the path the pool was opened with; changes are in write order,
// possibly with repeats.
using ChangeListener = std::function<void(const std::string& db_path, const std::vector<RowChange>& changes)>;

// Replaces the listener and its table set. A listener must not throw.
void set_change_listener(std::vector<std::string> tables, ChangeListener listener);
void clear_change_listener();

namespace detail {
// Used by Connection and PooledConnection.
struct ChangeLog {
  std::vector<RowChange> pending;
};
void install_change_hooks(void* sqlite_db, ChangeLog* log);
void report_changes(const std::string& db_path, std::vector<RowChange> changes);
}  // namespace detail

}  // namespace qm::db
