#include "db/connection.h"

#include <sqlite3.h>

#include <cstdlib>

#include "core/idle_threads.h"
#include "db/sqlite_vec.h"
#include "vault/private_file.h"

namespace qm::db {

namespace {

// Codes by which the engine says the file itself failed, not the statement.
bool storage_code(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return true;
    default: return false;
  }
}

constexpr const char* kDamagedMark = "qm_damaged";

// A full-text table's constructor reads its own tables while the engine
// holds the schema it is making the statement from: a schema change another
// connection committed in between fails the statement ("vtable constructor
// failed") where the engine would have made it again on the new schema.
// Such a statement has done nothing yet, so it is made again here.
constexpr int kSchemaAttempts = 16;

bool schema_moved(sqlite3* db, int rc) {
  return (rc & 0xff) == SQLITE_SCHEMA || (db != nullptr && (sqlite3_errcode(db) & 0xff) == SQLITE_SCHEMA);
}

int prepare_on_current_schema(sqlite3* db, const char* sql, int size, sqlite3_stmt** stmt, const char** tail) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kSchemaAttempts; ++attempt) {
    *stmt = nullptr;
    rc = sqlite3_prepare_v2(db, sql, size, stmt, tail);
    if (rc == SQLITE_OK || !schema_moved(db, rc)) break;
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
  }
  return rc;
}

// A step that begins a run: one failed making the statement again is run again.
int step_on_current_schema(sqlite3* db, sqlite3_stmt* stmt) {
  const bool begins = sqlite3_stmt_busy(stmt) == 0;
  int rc = sqlite3_step(stmt);
  for (int attempt = 1; begins && attempt < kSchemaAttempts && rc != SQLITE_ROW && rc != SQLITE_DONE &&
                        schema_moved(db, rc);
       ++attempt) {
    sqlite3_reset(stmt);
    rc = sqlite3_step(stmt);
  }
  return rc;
}

// The engine's text, and for a failure of the file which file failed and
// how; the engine's own words stay in it (recovery reads them).
Error engine_error(int rc, std::string why, const std::string& path) {
  if (!storage_code(rc)) return Error::runtime(std::move(why));
  const std::string file = path.empty() ? std::string("(in memory)") : path;
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error::storage("database " + file + " could not be read: " + why + " (the file is damaged)");
    case SQLITE_NOMEM:
      // What a page that fails its authentication reads as.
      return Error::storage("database " + file + " could not be read: " + why +
                            " (as a damaged page of the file reads)");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
      // The engine's words say what failed ("database is locked", "unable to open database file").
      return Error::storage(std::move(why));
    default: return Error::storage("database " + file + " failed: " + why);
  }
}

// A connection that met a page it cannot read stays in error: the cipher
// keeps the failure, so every later statement on it fails too.
void mark_if_damaged(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  if (db && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_NOMEM)) {
    sqlite3_set_clientdata(db, kDamagedMark, db, nullptr);
  }
}

Error engine_error(sqlite3* db) {
  if (!db) return Error::runtime("no database connection");
  const char* file = sqlite3_db_filename(db, "main");
  const int rc = sqlite3_errcode(db);
  mark_if_damaged(db, rc);
  return engine_error(rc, sqlite3_errmsg(db), file ? file : "");
}

}  // namespace

bool names_a_file(const std::string& path) { return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0; }

// ---- Statement

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), bind_error_(std::move(o.bind_error_)) {
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    bind_error_ = std::move(o.bind_error_);
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
}

Statement& Statement::bind(int index, std::int64_t v) {
  note_bind(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}
Statement& Statement::bind(int index, double v) {
  note_bind(sqlite3_bind_double(stmt_, index, v));
  return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
  note_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}
Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  note_bind(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_) return Error::runtime(*bind_error_);
  const int rc = step_on_current_schema(db_, stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = engine_error(db_);
  sqlite3_reset(stmt_);
  return e;
}

Result<void> Statement::run() {
  while (QM_TRY(step())) {
  }
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const { return std::string(column_text_view(col)); }

std::optional<std::string> Statement::column_optional_text(int col) const {
  const auto text = column_optional_text_view(col);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Each read below takes the column's value once and asks it for its type,
// text and length: every sqlite3_column_* call looks the column up again,
// which a listing of many rows pays for dozens of times a row. The value
// is the statement's own and is read on the thread that holds the
// connection, before the next step.
namespace {

std::string_view value_text(sqlite3_value* v) {
  const auto* p = sqlite3_value_text(v);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

}  // namespace

std::string_view Statement::column_text_view(int col) const { return value_text(sqlite3_column_value(stmt_, col)); }

std::optional<std::string_view> Statement::column_optional_text_view(int col) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  return value_text(v);
}

std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  return sqlite3_value_int64(v);
}

std::vector<std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

std::span<const std::uint8_t> Statement::column_blob_view(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return {p, static_cast<std::size_t>(n)};
}

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// ---- Connection

Result<Connection> Connection::open(const std::string& path) {
  // Registered before the first connection of the process, so no connection
  // ever lacks the vector functions.
  QM_TRY(load_sqlite_vec());
  // The engine registers an exit handler as it starts that frees its
  // process-wide state (keys, heap, mutexes). Exit handlers run newest
  // first: the idle threads, which open, read and commit connections, are
  // stopped again from here, so before it even where they were made first.
  static const bool idle_threads_stop_first = [] {
    (void)sqlite3_initialize();
    std::atexit([] { shared_idle_threads().stop(); });
    return true;
  }();
  (void)idle_threads_stop_first;
  // The engine gives the -wal, -shm and -journal files the database's mode,
  // so a file made owner-only here keeps its companions owner-only too. A
  // failure (missing directory) is left for the engine to report.
  if (names_a_file(path)) (void)vault::create_private_file(path);
  sqlite3* db = nullptr;
  // Without the engine's per-connection mutex, which every call on the
  // connection took (bind, step, each column read): a connection, with its
  // statements, is only ever used by one thread at a time (a pool's borrower,
  // a write group's leader, the vector search's lease holder), and is handed
  // from one thread to the next under a lock.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error e = engine_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), path);
    sqlite3_close(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 0);
  // Plans that do not look at bound values: otherwise binding a LIMIT or a
  // LIKE pattern marks a cached statement expired and every use compiles it again.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  Connection c;
  c.db_ = db;
  c.path_ = path;
  c.changes_ = std::make_unique<detail::ChangeLog>();
  detail::install_change_hooks(db, c.changes_.get());
  // Touches no page, so it is safe before the key is applied.
  QM_TRY(c.exec("PRAGMA foreign_keys = ON"));
  return c;
}

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_),
      path_(std::move(o.path_)),
      changes_(std::move(o.changes_)),
      cache_(std::move(o.cache_)),
      memos_(std::move(o.memos_)) {
  o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    path_ = std::move(o.path_);
    changes_ = std::move(o.changes_);
    cache_ = std::move(o.cache_);
    memos_ = std::move(o.memos_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  memos_.clear();
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  // Only pooled connections report (when they go back). A connection may be
  // closed under its pool's lock, where a listener borrowing one would
  // deadlock; what a lone connection wrote (bootstraps, migrations) the
  // start-up re-index covers.
  if (changes_) changes_->pending.clear();
}

std::vector<RowChange> Connection::take_changes() {
  if (!changes_) return {};
  return std::exchange(changes_->pending, {});
}

Result<void> Connection::exec(std::string_view sql) {
  // Statement by statement, as the engine's own batch runs them, each made
  // and begun on the current schema.
  const std::string text(sql);
  const char* rest = text.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = prepare_on_current_schema(db_, rest, -1, &stmt, &tail);
    if (rc == SQLITE_OK && stmt != nullptr) {
      while ((rc = step_on_current_schema(db_, stmt)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
      std::string why = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      mark_if_damaged(db_, rc);
      return engine_error(rc, std::move(why), path_);
    }
    sqlite3_finalize(stmt);
    rest = tail;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = prepare_on_current_schema(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return engine_error(db_);
  }
  return Statement(db_, stmt);
}

Result<Statement*> Connection::prepare_cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    it->second->reset();
    return it->second.get();
  }
  auto stmt = std::make_unique<Statement>(QM_TRY(prepare(sql)));
  Statement* out = stmt.get();
  cache_.emplace(std::string(sql), std::move(stmt));
  return out;
}

void Connection::reset_statements() {
  // Only cached statements outlive their use; the others are finalized by their owners.
  for (auto& [sql, statement] : cache_) {
    if (sqlite3_stmt_busy(statement->stmt_)) statement->reset();
  }
}

Result<Connection::CommitMark> Connection::commit_mark() {
  auto* st = QM_TRY(prepare_cached("PRAGMA data_version"));
  if (!QM_TRY(st->step())) return Error::runtime("PRAGMA data_version returned no row");
  CommitMark mark{st->column_int64(0), sqlite3_total_changes64(db_)};
  st->reset();
  return mark;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
bool Connection::met_damage() const { return db_ && sqlite3_get_clientdata(db_, kDamagedMark) != nullptr; }

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : ""; }

// ---- Transaction

Result<Transaction> Transaction::immediate(Connection& conn) {
  QM_TRY(conn.exec("BEGIN IMMEDIATE"));
  return Transaction(conn);
}

Result<Transaction> Transaction::deferred(Connection& conn) {
  QM_TRY(conn.exec("BEGIN"));
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* c = conn_;
  conn_ = nullptr;
  if (!c) return Error::runtime("transaction already finished");
  auto done = c->exec("COMMIT");
  if (!done && c->in_transaction()) (void)c->exec("ROLLBACK");
  return done;
}

Result<void> Transaction::rollback() {
  Connection* c = conn_;
  conn_ = nullptr;
  if (!c) return Error::runtime("transaction already finished");
  return c->exec("ROLLBACK");
}

}  // namespace qm::db
