#include "providers/memory/memory_schema.h"

#include <algorithm>
#include <string>
#include <vector>

#include "db/migrations.h"

namespace qm::providers::memory {

const std::string_view kHistoryTableScript = R"SQL(
CREATE TABLE IF NOT EXISTS history_resets (
    user_id TEXT PRIMARY KEY,
    reset_at BIGINT NOT NULL
);
)SQL";

#define QM_VECTOR_TABLES                            \
  "CREATE TABLE IF NOT EXISTS message_vector_meta (\n" \
  "    key TEXT PRIMARY KEY,\n"                     \
  "    value TEXT NOT NULL\n"                       \
  ");\n"                                            \
  "CREATE TABLE IF NOT EXISTS message_vectors (\n"  \
  "    message_id INTEGER PRIMARY KEY,\n"           \
  "    user_id TEXT NOT NULL,\n"                    \
  "    role TEXT NOT NULL,\n"                       \
  "    content TEXT NOT NULL,\n"                    \
  "    timestamp BIGINT NOT NULL,\n"                \
  "    embedding BLOB NOT NULL\n"                   \
  ");\n"

// A user's stamps change in the transaction of every change of the user's
// vector rows, whichever process or program makes it: `stamp` at every one,
// `rewrite` at every one but the insert of a new id. Random, so a value seen
// again means the same rows, also across a restored or replaced file. A user
// without a row has no vector rows.
#define QM_VECTOR_STAMPS                                                                                     \
  "CREATE TABLE IF NOT EXISTS message_vector_stamps (\n"                                                     \
  "    user_id TEXT PRIMARY KEY,\n"                                                                          \
  "    stamp INTEGER NOT NULL,\n"                                                                            \
  "    rewrite INTEGER NOT NULL\n"                                                                           \
  ") WITHOUT ROWID;\n"                                                                                       \
  "CREATE TRIGGER IF NOT EXISTS message_vectors_stamp_bi BEFORE INSERT ON message_vectors BEGIN\n"           \
  "    UPDATE message_vector_stamps SET stamp = random(), rewrite = random()\n"                              \
  "     WHERE user_id = (SELECT user_id FROM message_vectors WHERE message_id = new.message_id);\n"          \
  "END;\n"                                                                                                   \
  "CREATE TRIGGER IF NOT EXISTS message_vectors_stamp_ai AFTER INSERT ON message_vectors BEGIN\n"            \
  "    INSERT INTO message_vector_stamps(user_id, stamp, rewrite) VALUES (new.user_id, random(), random())\n" \
  "     ON CONFLICT(user_id) DO UPDATE SET stamp = excluded.stamp;\n"                                        \
  "END;\n"                                                                                                   \
  "CREATE TRIGGER IF NOT EXISTS message_vectors_stamp_au AFTER UPDATE ON message_vectors BEGIN\n"            \
  "    UPDATE message_vector_stamps SET stamp = random(), rewrite = random() WHERE user_id = old.user_id;\n" \
  "    INSERT INTO message_vector_stamps(user_id, stamp, rewrite) VALUES (new.user_id, random(), random())\n" \
  "     ON CONFLICT(user_id) DO UPDATE SET stamp = excluded.stamp, rewrite = excluded.rewrite;\n"            \
  "END;\n"                                                                                                   \
  "CREATE TRIGGER IF NOT EXISTS message_vectors_stamp_ad AFTER DELETE ON message_vectors BEGIN\n"            \
  "    UPDATE message_vector_stamps SET stamp = random(), rewrite = random() WHERE user_id = old.user_id;\n" \
  "END;\n"

// Each row's 8-bit codes as the in-process copy keeps them, so a first read
// of a user need not decrypt every full vector. Written in the transaction of
// the row by the store, or later from a copy in step with the table; any
// change of the row, by whatever program, drops them, so codes present are
// always those of the row as it is. A row without codes is read in full.
#define QM_VECTOR_CODES                                                                                   \
  "CREATE TABLE IF NOT EXISTS message_vector_codes (\n"                                                  \
  "    message_id INTEGER PRIMARY KEY,\n"                                                                \
  "    user_id TEXT NOT NULL,\n"                                                                         \
  "    codes BLOB NOT NULL,\n"                                                                           \
  "    scale REAL NOT NULL,\n"                                                                           \
  "    norm REAL NOT NULL,\n"                                                                            \
  "    slack REAL\n"                                                                                     \
  ");\n"                                                                                                 \
  "CREATE TRIGGER IF NOT EXISTS message_vectors_codes_ai AFTER INSERT ON message_vectors BEGIN\n"        \
  "    DELETE FROM message_vector_codes WHERE message_id = new.message_id;\n"                            \
  "END;\n"                                                                                               \
  "CREATE TRIGGER IF NOT EXISTS message_vectors_codes_au AFTER UPDATE ON message_vectors BEGIN\n"        \
  "    DELETE FROM message_vector_codes WHERE message_id IN (old.message_id, new.message_id);\n"         \
  "END;\n"                                                                                               \
  "CREATE TRIGGER IF NOT EXISTS message_vectors_codes_ad AFTER DELETE ON message_vectors BEGIN\n"        \
  "    DELETE FROM message_vector_codes WHERE message_id = old.message_id;\n"                            \
  "END;\n"

const std::string_view kVectorTablesCreateOnly = QM_VECTOR_TABLES QM_VECTOR_STAMPS QM_VECTOR_CODES;
const std::string_view kVectorTablesScript =
    QM_VECTOR_TABLES "CREATE INDEX IF NOT EXISTS idx_message_vectors_user_ts ON message_vectors(user_id, timestamp DESC);\n";

namespace {
// Triggers of another shape are made again, and every user present gets new
// stamps: changes made while they were missing went unstamped.
constexpr std::string_view kMendVectorStampsScript =
    "DROP TRIGGER IF EXISTS message_vectors_stamp_bi;\n"
    "DROP TRIGGER IF EXISTS message_vectors_stamp_ai;\n"
    "DROP TRIGGER IF EXISTS message_vectors_stamp_au;\n"
    "DROP TRIGGER IF EXISTS message_vectors_stamp_ad;\n" QM_VECTOR_STAMPS
    "INSERT INTO message_vector_stamps(user_id, stamp, rewrite)\n"
    " SELECT DISTINCT user_id, random(), random() FROM message_vectors WHERE true\n"
    " ON CONFLICT(user_id) DO UPDATE SET stamp = excluded.stamp, rewrite = excluded.rewrite;\n";
constexpr std::string_view kVectorStampsScriptOnly = QM_VECTOR_STAMPS;
// Codes kept while a trigger was missing may be of rows changed since: all go.
constexpr std::string_view kMendVectorCodesScript =
    "DROP TRIGGER IF EXISTS message_vectors_codes_ai;\n"
    "DROP TRIGGER IF EXISTS message_vectors_codes_au;\n"
    "DROP TRIGGER IF EXISTS message_vectors_codes_ad;\n" QM_VECTOR_CODES
    "DELETE FROM message_vector_codes;\n";
constexpr std::string_view kVectorCodesScriptOnly = QM_VECTOR_CODES;
}  // namespace
#undef QM_VECTOR_TABLES
#undef QM_VECTOR_STAMPS
#undef QM_VECTOR_CODES

#define QM_MESSAGES_FTS_TRIGGERS                                                                          \
  "CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN\n"                           \
  "    INSERT INTO messages_fts(rowid, content, user_id, message_id) VALUES (new.id, new.content, new.user_id, new.id);\n" \
  "END;\n"                                                                                              \
  "CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN\n"                           \
  "    DELETE FROM messages_fts WHERE rowid = old.id;\n"                                                \
  "END;\n"                                                                                              \
  "CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN\n"                           \
  "    DELETE FROM messages_fts WHERE rowid = old.id;\n"                                                \
  "    INSERT INTO messages_fts(rowid, content, user_id, message_id) VALUES (new.id, new.content, new.user_id, new.id);\n" \
  "END;\n"

#define QM_MEMORIES_FTS_TRIGGERS                                                                          \
  "CREATE TRIGGER IF NOT EXISTS memories_ai AFTER INSERT ON memories BEGIN\n"                           \
  "    INSERT INTO memories_fts(rowid, summary, user_id, memory_id) VALUES (new.id, new.summary, new.user_id, new.id);\n" \
  "END;\n"                                                                                              \
  "CREATE TRIGGER IF NOT EXISTS memories_ad AFTER DELETE ON memories BEGIN\n"                           \
  "    DELETE FROM memories_fts WHERE rowid = old.id;\n"                                                \
  "END;\n"                                                                                              \
  "CREATE TRIGGER IF NOT EXISTS memories_au AFTER UPDATE ON memories BEGIN\n"                           \
  "    DELETE FROM memories_fts WHERE rowid = old.id;\n"                                                \
  "    INSERT INTO memories_fts(rowid, summary, user_id, memory_id) VALUES (new.id, new.summary, new.user_id, new.id);\n" \
  "END;\n"

const std::string_view kRepairMessagesFtsScript =
    "DROP TRIGGER IF EXISTS messages_ai;\n"
    "DROP TRIGGER IF EXISTS messages_ad;\n"
    "DROP TRIGGER IF EXISTS messages_au;\n"
    "DROP TABLE IF EXISTS messages_fts;\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(content, user_id, message_id UNINDEXED);\n"
    "INSERT INTO messages_fts(rowid, content, user_id, message_id) SELECT id, content, user_id, id FROM messages;\n"
    QM_MESSAGES_FTS_TRIGGERS;

const std::string_view kRebuildMemoriesFtsScript =
    "DROP TRIGGER IF EXISTS memories_ai;\n"
    "DROP TRIGGER IF EXISTS memories_ad;\n"
    "DROP TRIGGER IF EXISTS memories_au;\n"
    "DROP TABLE IF EXISTS memories_fts;\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(summary, user_id, memory_id UNINDEXED);\n"
    "INSERT INTO memories_fts(rowid, summary, user_id, memory_id) SELECT id, summary, user_id, id FROM memories;\n"
    QM_MEMORIES_FTS_TRIGGERS;

namespace {

constexpr std::string_view kMendTriggersScript =
    "DROP TRIGGER IF EXISTS messages_ai;\n"
    "DROP TRIGGER IF EXISTS messages_ad;\n"
    "DROP TRIGGER IF EXISTS messages_au;\n"
    "DROP TRIGGER IF EXISTS memories_ai;\n"
    "DROP TRIGGER IF EXISTS memories_ad;\n"
    "DROP TRIGGER IF EXISTS memories_au;\n"
    QM_MESSAGES_FTS_TRIGGERS QM_MEMORIES_FTS_TRIGGERS;

constexpr std::string_view kMemoryMigration = "20250129_create_memory";
constexpr const char* kCheckedTables[] = {"messages", "memories", "entities", "events",
                                          "facts",    "edges",    "memory_links"};

bool contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

bool fts_damaged(const std::string& text) {
  return contains(text, "no such table") || contains(text, "no such column") || contains(text, "SQL logic error");
}

// Runs a script in one transaction (or inside the caller's), so a crash never
// leaves a full-text table without its triggers.
Result<void> exec_atomically(db::Connection& conn, std::string_view script) {
  if (conn.in_transaction()) return conn.exec(script);
  auto tx = QM_TRY(db::Transaction::immediate(conn));
  QM_TRY(conn.exec(script));
  return tx.commit();
}

Result<void> probe(db::Connection& conn, const std::string& sql) {
  auto st = QM_TRY(conn.prepare(sql));
  (void)QM_TRY(st.step());
  return {};
}

}  // namespace

Result<void> ensure_fts_triggers(db::Connection& conn) {
  auto st = QM_TRY(conn.prepare(
      "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name IN "
      "('messages_ai', 'messages_ad', 'messages_au', 'memories_ai', 'memories_ad', 'memories_au')"));
  int sound = 0;
  while (QM_TRY(st.step())) {
    if (!contains(st.column_text(0), "'delete'")) ++sound;
  }
  if (sound == 6) return {};
  return exec_atomically(conn, kMendTriggersScript);
}

Result<void> ensure_memory_tables(db::Connection& conn) {
  bool fill_messages_fts = false;
  bool fill_memories_fts = false;
  for (const char* table : kCheckedTables) {
    auto probed = probe(conn, std::string("SELECT 1 FROM ") + table + " LIMIT 1");
    if (probed) continue;
    const std::string text = probed.error().message();
    if (!contains(text, "no such table")) return Error::runtime_from(probed.error());
    // The memory script would create a missing full-text table empty beside
    // rows that are already there; such a table is refilled below. Beside no
    // rows there is nothing to refill, and a refill drops the table that
    // other connections may have open ("vtable constructor failed" for their
    // next statement on it, or the doctor's check).
    const auto missing_beside_rows = [&](const char* rows, const char* fts) {
      auto st = conn.prepare(std::string("SELECT 1 FROM ") + rows + " LIMIT 1");
      const bool has_rows = st.ok() && st->step().value_or(false);
      return has_rows && !probe(conn, std::string("SELECT 1 FROM ") + fts + " LIMIT 1");
    };
    fill_messages_fts = missing_beside_rows("messages", "messages_fts");
    fill_memories_fts = missing_beside_rows("memories", "memories_fts");
    QM_TRY(db::run_pending_migrations_resilient(conn));
    // The bookkeeping may say the memory migration ran although its tables are gone.
    const auto script = db::migration_up_script(kMemoryMigration);
    if (!script) return Error::runtime("memory migration script is missing");
    // In one transaction: another connection setting up at the same time
    // sees all of the tables or none, never a table without its full-text
    // table (which it would then take for one to refill).
    if (auto ran = exec_atomically(conn, *script); !ran) return Error::runtime_from(ran.error());
    break;
  }
  if (auto ran = conn.exec(kHistoryTableScript); !ran) return Error::runtime_from(ran.error());
  if (auto ran = conn.exec(kVectorTablesScript); !ran) return Error::runtime_from(ran.error());

  if (auto probed = probe(conn, "SELECT message_id FROM messages_fts LIMIT 1"); !probed || fill_messages_fts) {
    if (!probed && !fts_damaged(probed.error().message())) return Error::runtime_from(probed.error());
    QM_TRY(repair_messages_fts_sync(conn));
  }
  if (auto probed = probe(conn, "SELECT memory_id FROM memories_fts LIMIT 1"); !probed || fill_memories_fts) {
    if (!probed && !fts_damaged(probed.error().message())) return Error::runtime_from(probed.error());
    if (auto ran = exec_atomically(conn, kRebuildMemoriesFtsScript); !ran) {
      return Error::runtime_from(ran.error());
    }
  }
  if (auto mended = ensure_fts_triggers(conn); !mended) return Error::runtime_from(mended.error());
  if (auto mended = ensure_vector_stamps(conn); !mended) return Error::runtime_from(mended.error());
  return {};
}

namespace {

// Whether every trigger of `script` is in the schema as the script makes it
// (the schema keeps its text without "IF NOT EXISTS") and `probe_sql` reads.
Result<bool> triggers_as_made(db::Connection& conn, std::string_view script, std::string_view name_like,
                              const std::string& probe_sql) {
  std::vector<std::string> expected;
  for (std::string_view rest = script;;) {
    const auto start = rest.find("CREATE TRIGGER IF NOT EXISTS ");
    if (start == std::string_view::npos) break;
    const auto end = rest.find("END;", start) + 3;
    std::string sql(rest.substr(start, end - start));
    sql.erase(15, 14);
    expected.push_back(std::move(sql));
    rest.remove_prefix(end);
  }
  auto st = QM_TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE ?1"));
  st.bind(1, name_like);
  std::size_t sound = 0;
  while (QM_TRY(st.step())) {
    if (std::find(expected.begin(), expected.end(), st.column_text(0)) != expected.end()) ++sound;
  }
  return sound == expected.size() && probe(conn, probe_sql).ok();
}

// Otherwise `mend` runs.
Result<void> ensure_triggers_of(db::Connection& conn, std::string_view script, std::string_view name_like,
                                const std::string& probe_sql, std::string_view mend) {
  if (QM_TRY(triggers_as_made(conn, script, name_like, probe_sql))) return {};
  return exec_atomically(conn, mend);
}

constexpr std::string_view kCodesTriggers = "message_vectors_codes_%";
const std::string kCodesProbe = "SELECT message_id, user_id, codes, scale, norm, slack FROM message_vector_codes LIMIT 1";

}  // namespace

Result<bool> vector_codes_kept(db::Connection& conn) {
  return triggers_as_made(conn, kVectorCodesScriptOnly, kCodesTriggers, kCodesProbe);
}

Result<void> ensure_vector_stamps(db::Connection& conn) {
  QM_TRY(ensure_triggers_of(conn, kVectorStampsScriptOnly, "message_vectors_stamp_%",
                            "SELECT stamp, rewrite FROM message_vector_stamps LIMIT 1", kMendVectorStampsScript));
  return ensure_triggers_of(conn, kVectorCodesScriptOnly, kCodesTriggers, kCodesProbe, kMendVectorCodesScript);
}

Result<void> repair_messages_fts_sync(db::Connection& conn) {
  if (auto ran = exec_atomically(conn, kRepairMessagesFtsScript); !ran) {
    return Error::runtime_from(ran.error());
  }
  return {};
}

}  // namespace qm::providers::memory
