// One connection pool per database path, shared by every store that opens the
// path. Each physical connection is keyed once, when the pool creates it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "db/migrations.h"

namespace qm::db {

class Pool;

// A connection borrowed from a pool; goes back (rolled back if a transaction
// was left open) when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& o) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& get() { return *conn_; }
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  void give_back();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr std::size_t kMaxConnections = 10;
  static constexpr std::chrono::seconds kAcquireTimeout{30};
  static constexpr std::chrono::seconds kMaxLifetime{1800};
  static constexpr std::chrono::seconds kIdleTimeout{600};

  // The process-wide pool of this path (normalized_db_path), made on first use.
  // Connections are opened lazily by acquire().
  static std::shared_ptr<Pool> for_path(const std::string& db_path);

  // The oldest idle connection (checked with a trivial query; ones past their
  // life or idle time are closed), or a new keyed one while fewer than
  // kMaxConnections exist; otherwise waits up to kAcquireTimeout.
  Result<PooledConnection> acquire();

  const std::string& path() const { return path_; }
  std::size_t open_connections() const;

  // Takes over a connection already keyed for this path (the one that proved
  // the key at first open), so its key derivation is not paid twice.
  void adopt(Connection conn);

  explicit Pool(std::string path) : path_(std::move(path)) {}

 private:
  friend class PooledConnection;
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };
  void release(std::unique_ptr<Connection> conn, Clock::time_point created);

  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;
};

// A store's table bootstrap: creates its complete schema idempotently.
using Bootstrap = std::function<Result<void>(Connection&)>;

// What every store does when it opens: create the parent directory, then under
// the path's lock run the migration set and the bootstrap on a synchronous
// keyed connection (with recovery), and hand back the path's shared pool.
Result<std::shared_ptr<Pool>> open_store_pool(const std::string& db_path, const Bootstrap& bootstrap,
                                              MigrationTolerance tolerance = MigrationTolerance::Standard);

// A pooled connection for one piece of blocking work on the path. The first
// use of a path in the process goes through the synchronous keyed open, which
// proves the key and recovers an unreadable file; later uses reuse the pool's
// keyed connections instead of paying the key derivation (~0.2 s) again.
Result<PooledConnection> acquire_checked(const std::string& db_path);

// Creates the parent directory of a file path with all missing levels.
Result<void> ensure_parent_dir(const std::string& file_path);

}  // namespace qm::db
