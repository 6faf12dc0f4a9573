/*
 * Keeps each user's item statuses in an SQLite table, reached through a connection pool that open
 * creates along with the table check. Every later method borrows a connection for its own call,
 * then prepares, binds and runs its SQL. Status words are not checked on the way in, yet
 * open_plan_refs compares them exactly, so callers need to store the canonical lower-case words.
 */
#include "inbox/inbox_state_store.h"

#include <algorithm>

#include "scheduler/scheduling_store.h"

namespace qm::inbox {

Result<void> ensure_inbox_states_table(db::Connection& conn) {
  // The SELECT cannot be prepared when the table is absent but succeeds on an empty one, so it
  // tests presence, not content.
  return scheduler::ensure_table(conn, "SELECT 1 FROM inbox_item_states LIMIT 1", "20260221_create_inbox_item_states");
}

Result<InboxStateStore> InboxStateStore::open(const std::string& db_path) {
  auto pool = QM_TRY(db::open_store_pool(db_path, ensure_inbox_states_table));
  return InboxStateStore(std::move(pool));
}

Result<db::PooledConnection> InboxStateStore::conn() const { return pool_->acquire(); }

Result<void> InboxStateStore::set_status(const std::string& user_id, const std::string& origin_ref,
                                         const std::string& status) const {
  // One clock reading serves both time columns, so a new row starts with them equal.
  const std::int64_t now = scheduler::now_ts();
  auto c = QM_TRY(conn());
  // One statement on the unique key, so concurrent calls cannot both insert.
  auto* s = QM_TRY(c->prepare_cached(
      "INSERT INTO inbox_item_states (user_id, origin_ref, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(user_id, origin_ref) DO UPDATE SET status = excluded.status, updated_at = excluded.updated_at"));
  s->bind_all(user_id, origin_ref, status, now, now);
  return s->run();
}

Result<std::unordered_map<std::string, std::string>> InboxStateStore::statuses_of(
    const std::string& user_id, const std::vector<std::string>& origin_refs) const {
  // Well under SQLite's bound on parameters per statement.
  constexpr std::size_t kRefsPerQuery = 500;
  // A reference repeated in two chunks is read twice; emplace keeps the first entry.
  std::unordered_map<std::string, std::string> out;
  if (origin_refs.empty()) return out;
  auto c = QM_TRY(conn());
  for (std::size_t from = 0; from < origin_refs.size(); from += kRefsPerQuery) {
    // The last chunk takes what remains: 1200 references run as 500, 500 and 200.
    const std::size_t n = std::min(kRefsPerQuery, origin_refs.size() - from);
    std::string sql = "SELECT origin_ref, status FROM inbox_item_states WHERE user_id = ? AND origin_ref IN (?";
    // The text already holds the first "?", so n - 1 more are added.
    for (std::size_t i = 1; i < n; ++i) sql += ", ?";
    sql += ")";
    auto s = QM_TRY(c->prepare(sql));
    s.bind(1, user_id);
    // Parameters count from 1 and the user id holds the first, so reference i goes to i + 2.
    for (std::size_t i = 0; i < n; ++i) s.bind(static_cast<int>(i + 2), origin_refs[from + i]);
    while (QM_TRY(s.step())) out.emplace(s.column_text(0), s.column_text(1));
  }
  return out;
}

Result<std::vector<std::string>> InboxStateStore::open_plan_refs(const std::string& user_id) const {
  auto c = QM_TRY(conn());
  // substr compares the prefix literally, with case; in a LIKE pattern the "_" of "plan_step:"
  // would match any character.
  auto* s = QM_TRY(c->prepare_cached(
      "SELECT origin_ref FROM inbox_item_states WHERE user_id = ? AND status NOT IN ('done', 'dismissed') "
      "AND (substr(origin_ref, 1, 10) = 'plan_step:' OR substr(origin_ref, 1, 5) = 'plan:')"));
  s->bind(1, user_id);
  std::vector<std::string> out;
  while (QM_TRY(s->step())) out.push_back(s->column_text(0));
  return out;
}

Result<std::optional<std::string>> InboxStateStore::get_status(const std::string& user_id,
                                                                const std::string& origin_ref) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(
      c->prepare_cached("SELECT status FROM inbox_item_states WHERE user_id = ? AND origin_ref = ? LIMIT 1"));
  s->bind_all(user_id, origin_ref);
  // No row is a success with an empty optional, which keeps it apart from a database error.
  if (!QM_TRY(s->step())) return std::optional<std::string>();
  return std::optional<std::string>(s->column_text(0));
}

Result<std::uint64_t> InboxStateStore::clear_statuses(const std::string& user_id) const {
  auto c = QM_TRY(conn());
  auto* s = QM_TRY(c->prepare_cached("DELETE FROM inbox_item_states WHERE user_id = ?"));
  s->bind(1, user_id);
  QM_TRY(s->run());
  // The count belongs to this connection's latest write, so it is read while the connection is
  // still held.
  return static_cast<std::uint64_t>(c->changes());
}

}  // namespace qm::inbox
