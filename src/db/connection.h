// A thin owner of one SQLCipher connection, its prepared statements and
// transactions. Every value goes in as a bound parameter; errors carry the
// engine's own text as Runtime errors.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/change_feed.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::db {

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based. A failed bind is kept and reported by the next step/run.
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, std::uint32_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind_blob(int index, const void* data, std::size_t size);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }
  // Binds each argument in turn from parameter 1.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps to the end, discarding rows.
  Result<void> run();
  // Ready for another run with new bindings.
  void reset();

  int column_count() const;
  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;  // NULL gives ""
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const;
  // The text in place: valid until the statement steps, resets or goes.
  std::string_view column_text_view(int col) const;  // NULL gives ""
  std::optional<std::string_view> column_optional_text_view(int col) const;
  // The text owned (std::string) or in place (std::string_view), as Text asks.
  template <class Text>
  Text column_text_as(int col) const {
    if constexpr (std::is_same_v<Text, std::string_view>) return column_text_view(col);
    else return column_text(col);
  }
  template <class Text>
  std::optional<Text> column_optional_text_as(int col) const {
    if constexpr (std::is_same_v<Text, std::string_view>) return column_optional_text_view(col);
    else return column_optional_text(col);
  }
  std::vector<std::uint8_t> column_blob(int col) const;
  // The same bytes without a copy, valid until the statement steps, resets
  // or reads the column again as another type.
  std::span<const std::uint8_t> column_blob_view(int col) const;
  std::string column_name(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<std::string> bind_error_;
};

class Connection {
 public:
  // Read-write, created owner-only (0600) when missing; "file:" URIs are
  // accepted. Foreign keys are switched on. Registers sqlite-vec first, so
  // the engine gives every connection its functions. Not keyed: see
  // db/sqlcipher.h. In the engine's multi-thread mode: a connection and its
  // statements must not be used by two threads at once.
  static Result<Connection> open(const std::string& path);

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

  // One or more statements run as a batch.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection and reset on every call. The
  // pointer stays valid while the connection lives; do not nest two uses of
  // the same SQL text.
  Result<Statement*> prepare_cached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  // Whether a statement on it met a page that does not read; such a
  // connection is not given out again.
  bool met_damage() const;
  std::string last_error() const;

  // The watched-table changes recorded since the last call (db/change_feed.h).
  std::vector<RowChange> take_changes();

  // Resets every statement still part-way through its rows, so one left
  // unfinished does not keep a read snapshot open for the next user.
  void reset_statements();

  // Moves whenever anything is committed to the database after it was
  // taken: another connection's or process's commit moves the engine's data
  // version, this connection's own writes move its change count. Read inside
  // a transaction, it names that transaction's snapshot.
  struct CommitMark {
    std::int64_t data_version = -1;
    std::int64_t own_changes = -1;
    bool operator==(const CommitMark&) const = default;
  };
  Result<CommitMark> commit_mark();

  // A slot per name for what a store keeps beside this connection (a result
  // valid for one commit mark, say); emptied when the connection closes.
  std::shared_ptr<void>& memo(const std::string& name) { return memos_[name]; }

 private:
  void close();
  sqlite3* db_ = nullptr;
  std::string path_;
  // On the heap: the engine's hook keeps its address across moves.
  std::unique_ptr<detail::ChangeLog> changes_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
  std::unordered_map<std::string, std::shared_ptr<void>> memos_;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE: takes the write lock up front (waits up to the busy timeout).
  static Result<Transaction> immediate(Connection& conn);
  // Plain BEGIN, for read-only snapshots.
  static Result<Transaction> deferred(Connection& conn);

  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// True when the path names a database file on disk: not ":memory:" and not a
// "file:" URI.
bool names_a_file(const std::string& path);

}  // namespace qm::db
