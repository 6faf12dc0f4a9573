/*
 * Filters the engine's row callbacks down to the watched tables and collects them per connection.
 * on_update only appends to that connection's ChangeLog; report_changes later passes a batch to
 * the listener. Both take their own reference to the current Watch, which is replaced whole and
 * never edited.
 */
#include "db/change_feed.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace qm::db {

namespace {
struct Watch {
  std::vector<std::string> tables;
  ChangeListener listener;
};

std::mutex& watch_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const Watch>& watch_slot() {
  // Never deleted, so threads still using connections during process exit find it intact.
  static auto* slot = new std::shared_ptr<const Watch>();
  return *slot;
}
// Checked first on every row change, so connections cost nothing while no
// listener is installed.
std::atomic<bool> g_watching{false};

std::shared_ptr<const Watch> current_watch() {
  std::lock_guard lock(watch_mutex());
  return watch_slot();
}

void on_update(void* arg, int /*op*/, const char* /*db_name*/, const char* table, sqlite3_int64 rowid) {
  if (!g_watching.load(std::memory_order_relaxed) || table == nullptr) return;
  auto watch = current_watch();
  if (!watch) return;
  const std::string_view name(table);
  // Names must match exactly, including case.
  if (std::find(watch->tables.begin(), watch->tables.end(), name) == watch->tables.end()) return;
  static_cast<detail::ChangeLog*>(arg)->pending.push_back(RowChange{std::string(name), rowid});
}
}  // namespace

void set_change_listener(std::vector<std::string> tables, ChangeListener listener) {
  auto watch = std::make_shared<const Watch>(Watch{std::move(tables), std::move(listener)});
  std::lock_guard lock(watch_mutex());
  watch_slot() = std::move(watch);
  g_watching.store(true);
}

void clear_change_listener() {
  std::lock_guard lock(watch_mutex());
  watch_slot().reset();
  g_watching.store(false);
}

namespace detail {
void install_change_hooks(void* sqlite_db, ChangeLog* log) {
  // The engine keeps this raw pointer, so the log must stay at its address while the connection
  // can write.
  sqlite3_update_hook(static_cast<sqlite3*>(sqlite_db), &on_update, log);
}

void report_changes(const std::string& db_path, std::vector<RowChange> changes) {
  if (changes.empty() || !g_watching.load()) return;
  auto watch = current_watch();
  // Called without the mutex, so a listener may itself replace or clear the listener; a call
  // already under way can finish after clear_change_listener returns.
  if (watch && watch->listener) watch->listener(db_path, changes);
}
}  // namespace detail

}  // namespace qm::db
