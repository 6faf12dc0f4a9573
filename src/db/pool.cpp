#include "db/pool.h"

#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "db/sqlcipher.h"

namespace qm::db {
namespace fs = std::filesystem;

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->release(std::move(conn_), created_);
  pool_.reset();
  conn_.reset();
}

std::shared_ptr<Pool> Pool::for_path(const std::string& db_path) {
  static std::mutex mu;
  // Pools live as long as the process and are never torn down: closing keyed
  // connections from static destructors would race the engine's own shutdown.
  static auto* pools = new std::unordered_map<std::string, std::shared_ptr<Pool>>();
  const std::string key = normalized_db_path(db_path);
  std::lock_guard lock(mu);
  auto& slot = (*pools)[key];
  if (!slot) slot = std::make_shared<Pool>(db_path);
  return slot;
}

Result<PooledConnection> Pool::acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + kAcquireTimeout;
  for (;;) {
    while (!idle_.empty()) {
      Idle slot = std::move(idle_.front());
      idle_.pop_front();
      const auto now = Clock::now();
      bool usable = now - slot.created < kMaxLifetime && now - slot.idle_since < kIdleTimeout;
      if (usable) {
        auto probe = slot.conn->prepare_cached("SELECT 1");
        usable = probe && (*probe)->run().ok();
      }
      if (usable) return PooledConnection(shared_from_this(), std::move(slot.conn), slot.created);
      --open_;  // closed when slot goes out of scope
    }
    if (open_ < kMaxConnections) break;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= kMaxConnections) {
      return Error::runtime("pool timed out while waiting for an open connection");
    }
  }
  ++open_;
  lock.unlock();
  // Keyed once here; the key derivation is the expensive part of a connection.
  const auto created = Clock::now();
  auto opened = Connection::open(path_);
  Result<void> keyed = opened ? apply_sqlcipher_key_async(*opened) : Result<void>(opened.error());
  if (!keyed) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return std::move(keyed).error();
  }
  return PooledConnection(shared_from_this(), std::make_unique<Connection>(std::move(opened).value()), created);
}

void Pool::release(std::unique_ptr<Connection> conn, Clock::time_point created) {
  bool keep = true;
  if (conn->in_transaction()) keep = conn->exec("ROLLBACK").ok();
  std::lock_guard lock(mu_);
  if (keep) {
    idle_.push_back({std::move(conn), created, Clock::now()});
  } else {
    --open_;
  }
  cv_.notify_one();
}

void Pool::adopt(Connection conn) {
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  release(std::make_unique<Connection>(std::move(conn)), Clock::now());
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

Result<void> ensure_parent_dir(const std::string& file_path) {
  const fs::path parent = fs::path(file_path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Error::runtime(ec.message());
  return {};
}

namespace {

// Paths whose file this process has already opened through the checked,
// recovering path. Only read and written under the path's lock.
bool checked_before(const std::string& db_path, bool mark) {
  static std::mutex mu;
  static auto* seen = new std::unordered_map<std::string, bool>();
  std::lock_guard lock(mu);
  bool& flag = (*seen)[normalized_db_path(db_path)];
  const bool was = flag;
  if (mark) flag = true;
  return was;
}

// Runs `work` on a keyed connection of the path: the first time through the
// synchronous open (then handed to the pool), afterwards on a pooled one.
template <class Work>
Result<void> with_checked_connection(const std::string& db_path, Work&& work) {
  auto lock = lock_db_path(db_path);
  auto pool = Pool::for_path(db_path);
  if (!checked_before(db_path, false)) {
    Connection conn = QM_TRY(open_sqlcipher_connection_sync(db_path));
    checked_before(db_path, true);
    QM_TRY(work(conn));
    pool->adopt(std::move(conn));
    return {};
  }
  auto conn = QM_TRY(pool->acquire());
  return work(conn.get());
}

}  // namespace

Result<PooledConnection> acquire_checked(const std::string& db_path) {
  // Once checked, no path lock: a wait for a free connection must not hold up
  // other stores opening the same file.
  if (!checked_before(db_path, false)) {
    QM_TRY(with_checked_connection(db_path, [](Connection&) -> Result<void> { return {}; }));
  }
  return Pool::for_path(db_path)->acquire();
}

Result<std::shared_ptr<Pool>> open_store_pool(const std::string& db_path, const Bootstrap& bootstrap,
                                              MigrationTolerance tolerance) {
  if (db_path.rfind("file:", 0) != 0 && db_path != ":memory:") QM_TRY(ensure_parent_dir(db_path));
  QM_TRY(with_checked_connection(db_path, [&](Connection& conn) -> Result<void> {
    QM_TRY(run_pending_migrations_resilient(conn, tolerance));
    if (bootstrap) QM_TRY(bootstrap(conn));
    return {};
  }));
  return Pool::for_path(db_path);
}

}  // namespace qm::db
