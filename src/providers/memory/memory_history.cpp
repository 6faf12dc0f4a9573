// History reads, the per-user reset, clearing and the retention sweep.
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/text.h"
#include "logging/logging.h"
#include "providers/memory/memory_internal.h"
#include "providers/memory/memory_schema.h"
#include "providers/memory/memory_text.h"

namespace qm::providers::memory {
namespace {

// Reads, clears and prunes one user's stored conversation in SQLite. Reading filters messages by
// the user's reset time, which a clear records in the same transaction that deletes the user's
// rows, and returns formatted lines oldest first. Clearing walks a fixed table of steps, retries
// on lock and full-text errors, and drops the vectors once the transaction has committed.
// Retention deletes rows older than a cutoff in dependency order, then passes the removed vector
// ids to the in-memory index, so the database always changes before the index does.
constexpr int kClearAttempts = 6;

// Folds just the letters A to Z and leaves other bytes alone, independent of locale. The clearing
// loop uses it to match engine messages in either case, such as "SQL logic error".
std::string lower_ascii(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// One step of the clearing script: a batch, or one statement with the user
// id as ?1 (and the reset as ?2).
struct ClearStep {
  // More than a label: run_clear_step picks special steps by this name, and it ends up in the
  // error text that clear_history searches for "step=delete_messages". Renaming a step means
  // changing those comparisons too.
  std::string_view name;
  std::string_view sql;
  bool bound;
};

// Order matters. Links go before memories because their subquery finds them through the memories
// rows. Each full-text table and its triggers are dropped before the bulk delete, so that delete
// does not touch the index, and rebuilt afterwards from the rows that remain, which belong to
// other users. The rebuild therefore costs in proportion to the whole table, not to this user.
constexpr ClearStep kClearSteps[] = {
    {"delete_memory_links",
     "DELETE FROM memory_links WHERE memory_id IN (SELECT id FROM memories WHERE user_id = ?1)", true},
    {"drop_messages_fts",
     "DROP TRIGGER IF EXISTS messages_ai; DROP TRIGGER IF EXISTS messages_ad; DROP TRIGGER IF EXISTS messages_au; "
     "DROP TABLE IF EXISTS messages_fts;",
     false},
    {"delete_messages", "DELETE FROM messages WHERE user_id = ?1", true},
    {"repair_messages_fts", {}, false},  // kRepairMessagesFtsScript
    {"drop_memories_fts",
     "DROP TRIGGER IF EXISTS memories_ai; DROP TRIGGER IF EXISTS memories_ad; DROP TRIGGER IF EXISTS memories_au; "
     "DROP TABLE IF EXISTS memories_fts;",
     false},
    {"delete_memories", "DELETE FROM memories WHERE user_id = ?1", true},
    {"repair_memories_fts", {}, false},  // kRebuildMemoriesFtsScript
    {"delete_entities", "DELETE FROM entities WHERE user_id = ?1", true},
    {"delete_events", "DELETE FROM events WHERE user_id = ?1", true},
    {"delete_facts", "DELETE FROM facts WHERE user_id = ?1", true},
    {"delete_edges", "DELETE FROM edges WHERE user_id = ?1", true},
    {"upsert_history_reset", "INSERT OR REPLACE INTO history_resets (user_id, reset_at) VALUES (?1, ?2)", true},
};

Result<void> run_clear_step(db::Connection& c, const ClearStep& step, std::string_view user_id,
                            std::int64_t reset_at) {
  // Both repair steps have an empty sql in the table, so they must be matched by name before the
  // general paths below.
  if (step.name == "repair_messages_fts") return c.exec(kRepairMessagesFtsScript);
  if (step.name == "repair_memories_fts") return c.exec(kRebuildMemoriesFtsScript);
  if (!step.bound) return c.exec(step.sql);
  auto st = QM_TRY(c.prepare(step.sql));
  st.bind(1, user_id);
  // The other bound statements have no ?2, and SQLite rejects a bind to a parameter that does not
  // exist.
  if (step.name == "upsert_history_reset") st.bind(2, reset_at);
  return st.run();
}

// Deletes what is older than the cutoff, with everything hanging off it:
// the messages' vector rows and the memories' entities, facts, edges and links.
constexpr std::string_view kRetentionStatements[] = {
    "DELETE FROM message_vectors WHERE user_id = ?1 AND message_id IN "
    "(SELECT id FROM messages WHERE user_id = ?1 AND timestamp < ?2) RETURNING message_id",
    "DELETE FROM messages WHERE user_id = ?1 AND timestamp < ?2",
    "DELETE FROM entities WHERE user_id = ?1 AND id IN (SELECT node_id FROM memory_links WHERE node_type = 'entity' "
    "AND memory_id IN (SELECT id FROM memories WHERE user_id = ?1 AND created_at < ?2))",
    "DELETE FROM facts WHERE user_id = ?1 AND id IN (SELECT node_id FROM memory_links WHERE node_type = 'fact' "
    "AND memory_id IN (SELECT id FROM memories WHERE user_id = ?1 AND created_at < ?2))",
    "DELETE FROM edges WHERE user_id = ?1 AND src_node_type = 'memory' AND src_node_id IN "
    "(SELECT id FROM memories WHERE user_id = ?1 AND created_at < ?2)",
    "DELETE FROM memory_links WHERE memory_id IN (SELECT id FROM memories WHERE user_id = ?1 AND created_at < ?2)",
    "DELETE FROM memories WHERE user_id = ?1 AND created_at < ?2",
};

// Returns 0 for a user with no reset row and also when the table does not exist yet, so callers
// can compare timestamps against the result without a special case. Other failures are passed on
// as errors.
Result<std::int64_t> read_history_reset(db::Connection& c, std::string_view user_id) {
  // Wrapped in a lambda so that an early return from QM_TRY lands in `got`, where a missing table
  // can be told apart from a real failure.
  auto read = [&]() -> Result<std::optional<std::int64_t>> {
    auto* st = QM_TRY(c.prepare_cached("SELECT reset_at FROM history_resets WHERE user_id = ?1 LIMIT 1"));
    st->bind(1, user_id);
    if (!QM_TRY(st->step())) return std::optional<std::int64_t>();
    const std::int64_t at = st->column_int64(0);
    // The value is copied out first, since a reset ends the current row. Without the reset the
    // cached statement would stay mid-read and hold its read lock.
    st->reset();
    return std::optional<std::int64_t>(at);
  };
  auto got = read();
  if (!got) {
    const std::string text = got.error().display();
    if (contains(text, "NotFound") || contains(text, "not found") || contains(text, "no such table")) return 0;
    return Error::runtime(text);
  }
  return got->value_or(0);
}

}  // namespace

Result<std::int64_t> SqliteMemoryProvider::get_history_reset_ts(std::string_view user_id) const {
  auto c = QM_TRY(conn());
  return read_history_reset(*c, user_id);
}

// A limit of 0 returns every line since the reset; otherwise the newest `limit` lines are
// returned. Either way the result runs from oldest to newest.
Result<std::vector<std::string>> SqliteMemoryProvider::get_history(std::string_view user_id,
                                                                   std::size_t limit) const {
  auto c = QM_TRY(conn());
  // The reset time and the lines in one read of the file: one connection,
  // one snapshot (a read transaction costs about what the query does).
  auto snapshot = db::Transaction::deferred(*c);
  if (!snapshot) return Error::runtime(snapshot.error().display());
  const std::int64_t reset = QM_TRY(read_history_reset(*c, user_id));
  struct Row {
    std::int64_t id;
    std::string role, content;
    std::int64_t timestamp;
  };
  std::vector<Row> rows;
  {
    std::string sql =
        "SELECT id, role, content, timestamp FROM messages WHERE user_id = ?1 AND role != ?2 AND timestamp > ?3 "
        "ORDER BY timestamp DESC, id DESC";
    // The two forms differ in text, so each is prepared as its own statement, and ?4 is bound just
    // when it is present.
    if (limit != 0) sql += " LIMIT ?4";
    auto cached = c->prepare_cached(sql);
    if (!cached) return Error::runtime(cached.error().display());
    db::Statement* st = *cached;
    // Rows with the role "context" are excluded in the query itself, so they do not use up places
    // in the limit.
    st->bind(1, user_id).bind(2, "context").bind(3, reset);
    if (limit != 0) st->bind(4, to_i64(limit));
    for (;;) {
      auto row = st->step();
      if (!row) return Error::runtime(row.error().display());
      if (!*row) break;
      rows.push_back({st->column_int64(0), st->column_text(1), st->column_text(2), st->column_int64(3)});
    }
  }
  // The query sorts newest first so that LIMIT keeps the latest rows; this turns them back. With
  // ids 7 and 8 at time 100, id 9 at 120 and a limit of 2, the query yields 9, 8 and the sort
  // gives 8, 9.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.id < b.id;
  });
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const Row& r : rows) lines.push_back(history_line(r.timestamp, r.role, r.content));
  return lines;
}

// Makes a single attempt and returns the reset time it stored. Errors carry the step name, which
// clear_history relies on to choose between repair, retry and giving up.
Result<std::int64_t> SqliteMemoryProvider::clear_history_with_pool(std::string_view user_id) const {
  constexpr std::string_view kOp = "clear_history";
  auto c = QM_TRY(conn());
  QM_TRY(prepare_blocking_connection(*c, kOp));
  // One transaction: searches never see a full-text table missing, and a
  // crash leaves every table and trigger as it was.
  auto tx = db::Transaction::immediate(*c);
  if (!tx) return step_error(kOp, "begin", tx.error());
  // Read inside the transaction: an append commits before it (and is
  // cleared) or after it (and is stamped after the reset).
  const std::int64_t reset_at = QM_TRY(unix_now());
  for (const ClearStep& step : kClearSteps) {
    if (auto ran = run_clear_step(*c, step, user_id, reset_at); !ran) return step_error(kOp, step.name, ran.error());
  }
  if (auto done = tx->commit(); !done) return step_error(kOp, "commit", done.error());
  return reset_at;
}

// Success means the rows are gone and the reset is recorded; leftover vector rows are logged, not
// reported to the caller.
Result<void> SqliteMemoryProvider::clear_history(std::string_view user_id) const {
  {
    // The inner scope lets go of this connection before the loop, where each attempt obtains its
    // own.
    auto c = QM_TRY(conn());
    QM_TRY(ensure_memory_tables(*c));
  }
  const std::string user(user_id);
  const std::string of = std::to_string(kClearAttempts);
  for (int attempt = 1; attempt <= kClearAttempts; ++attempt) {
    const std::string at = std::to_string(attempt);
    auto done = clear_history_with_pool(user_id);
    if (done) {
      const std::int64_t reset_at = *done;
      shared_->vector_index->forget_user(user_id);
      // The main deletion has already committed here, so a failure is a warning and the call still
      // succeeds.
      if (auto vectors = delete_vector_rows(user_id); !vectors) {
        logging::warn(kMemoryLogTarget,
                      "clear_history sqlite-vec delete failed for user_id=" + user + ": " + vectors.error().display());
      }
      logging::info(kMemoryLogTarget, "clear_history completed for user_id=" + user + " on attempt=" + at + "/" + of +
                                          " reset_at=" + std::to_string(reset_at));
      return {};
    }
    const std::string text = done.error().display();
    const std::string lowered = lower_ascii(text);
    if (contains(text, "step=delete_messages") && contains(lowered, "sql logic error")) {
      logging::warn(kMemoryLogTarget, "clear_history detected messages_fts inconsistency for user_id=" + user +
                                          " on attempt=" + at + "/" + of + "; repairing FTS before retry");
      auto repaired = repair_messages_fts();
      // A successful repair retries at once, without the sleep below. On the last attempt it falls
      // through and returns the original error. After a failed repair the text still counts as
      // retryable, so the loop waits and tries again.
      if (repaired && attempt < kClearAttempts) continue;
      if (!repaired) {
        logging::warn(kMemoryLogTarget,
                      "clear_history messages_fts repair failed for user_id=" + user + ": " + repaired.error().display());
      }
    }
    logging::warn(kMemoryLogTarget,
                  "clear_history delete failed for user_id=" + user + " attempt=" + at + "/" + of + ": " + text);
    const bool retryable = contains(lowered, "database is locked") || contains(lowered, "database table is locked") ||
                           contains(lowered, "sql logic error");
    if (!retryable || attempt == kClearAttempts) return Error::runtime(text);
    // The wait grows by 100 ms per attempt: 100, 200, 300, 400, 500. With six attempts that is at
    // most 1.5 seconds of sleeping, on the calling thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
  return Error::runtime("clear_history gave up");  // not reached
}

// Uses the same strict comparisons as the retention statements, so the two must change together or
// a sweep could be skipped while rows are due.
Result<bool> SqliteMemoryProvider::older_than(std::string_view user_id, std::int64_t cutoff) const {
  auto c = QM_TRY(conn());
  auto* st = QM_TRY(c->prepare_cached(
      "SELECT EXISTS (SELECT 1 FROM messages WHERE user_id = ?1 AND timestamp < ?2)"
      " OR EXISTS (SELECT 1 FROM memories WHERE user_id = ?1 AND created_at < ?2)"));
  st->bind(1, user_id).bind(2, cutoff);
  const bool found = QM_TRY(st->step()) && st->column_int64(0) != 0;
  st->reset();
  return found;
}

Result<void> SqliteMemoryProvider::apply_retention(std::string_view user_id, std::uint32_t days) const {
  const std::int64_t now = QM_TRY(unix_now());
  // Timestamps are in seconds. At now = 1700000000 and 30 days, 2592000 is subtracted, giving
  // 1697408000. The cast comes before the multiplication because a 32-bit product would wrap above
  // 49710 days.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(days) * 86400;
  // Every statement below deletes only rows hanging off the user's messages
  // or memories older than the cutoff; most sweeps find none, and then take
  // no write (nor the file's write lock) at all. A failed read sweeps anyway.
  if (auto older = older_than(user_id, cutoff); older && !*older) return {};
  struct Dropped {
    std::vector<std::int64_t> vector_ids;
    VectorIndex::Change change;
  };
  const auto dropped = QM_TRY(shared_->pool->write([&](db::Connection& c) -> Result<Dropped> {
    // The stamp is read before the first delete and again after the last, within the same write,
    // so the pair brackets exactly these deletions.
    Dropped out{{}, {VectorIndex::stamp_of(c, user_id), std::nullopt}};
    // Rows found through a subquery go before the rows that subquery reads: vectors before
    // messages, entities and facts before links, links before memories. Reversed, the subqueries
    // would come back empty and leave orphans.
    for (std::string_view sql : kRetentionStatements) {
      auto st = QM_TRY(c.prepare_cached(sql));
      st->bind(1, user_id).bind(2, cutoff);
      // Just the first statement has a RETURNING clause, so it is stepped through to the end to
      // collect ids, while the others are simply run.
      if (sql == kRetentionStatements[0]) {
        // The vector rows removed, so the in-process copy drops exactly these.
        while (QM_TRY(st->step())) out.vector_ids.push_back(st->column_int64(0));
        st->reset();
      } else {
        QM_TRY(st->run());
      }
    }
    out.change.after = VectorIndex::stamp_of(c, user_id);
    return out;
  }));
  // Reached once the write has succeeded; if it fails, QM_TRY returns earlier and the in-process
  // copy is left alone.
  shared_->vector_index->drop(user_id, dropped.vector_ids, dropped.change);
  return {};
}

}  // namespace qm::providers::memory
