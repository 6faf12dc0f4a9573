#include "db/pool.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "core/no_wait.h"
#include "db/sqlcipher.h"

namespace qm::db {
namespace fs = std::filesystem;

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
    generation_ = o.generation_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  std::vector<RowChange> changes;
  std::string path;
  if (pool_ && conn_) {
    changes = conn_->take_changes();
    if (!changes.empty()) path = pool_->path();
    pool_->release(std::move(conn_), created_, generation_, writer_);
  }
  pool_.reset();
  conn_.reset();
  // After the release, so the listener can borrow a connection of its own.
  if (!changes.empty()) detail::report_changes(path, std::move(changes));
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
  QM_TRY(settle_deferred_here());  // a thread reads its own deferred writes
  return borrow(false);
}

Result<PooledConnection> Pool::acquire_beside_deferred() { return borrow(false); }

Result<PooledConnection> Pool::borrow(bool writer) {
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + kAcquireTimeout;
  const auto usable = [](Idle& slot) {
    const auto now = Clock::now();
    if (now - slot.created >= kMaxLifetime || now - slot.idle_since >= kIdleTimeout) return false;
    auto probe = slot.conn->prepare_cached("SELECT 1");
    return probe && (*probe)->run().ok();
  };
  if (writer && writer_) {
    Idle slot = std::move(*writer_);
    writer_.reset();
    if (usable(slot)) return PooledConnection(shared_from_this(), std::move(slot.conn), slot.created, generation_, true);
    --open_;  // closed when slot goes out of scope
  }
  for (;;) {
    // The connection returned last: its page cache is the warmest and, when
    // it made the last write itself, still valid (another connection's
    // commit makes a connection re-read and decrypt every page it uses).
    // Spares at the front that outlived their idle time are closed.
    while (idle_.size() > 1 && Clock::now() - idle_.front().idle_since >= kIdleTimeout) {
      idle_.pop_front();
      --open_;
    }
    // The writer takes a connection of its own rather than a reader's,
    // whose cache is stale; it falls back on an idle one only when the pool
    // is full.
    while (!idle_.empty() && (!writer || open_ >= kMaxConnections)) {
      Idle slot = std::move(idle_.back());
      idle_.pop_back();
      if (usable(slot)) {
        return PooledConnection(shared_from_this(), std::move(slot.conn), slot.created, generation_, writer);
      }
      --open_;  // closed when slot goes out of scope
    }
    // Opening a keyed connection or waiting for one both block.
    if (no_wait::refuse()) return Error::runtime(kRefusedToWait);
    if (open_ < kMaxConnections) break;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= kMaxConnections) {
      return Error::runtime("pool timed out while waiting for an open connection");
    }
  }
  ++open_;
  const std::uint64_t generation = generation_;
  lock.unlock();
  // Keyed once here; the key derivation is the expensive part of a connection.
  const auto created = Clock::now();
  auto opened = Connection::open(path_);
  Result<void> ready = opened ? apply_sqlcipher_key_async(*opened) : Result<void>(opened.error());
  if (ready) ready = apply_connection_settings(*opened);
  if (!ready) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return std::move(ready).error();
  }
  return PooledConnection(shared_from_this(), std::make_unique<Connection>(std::move(opened).value()), created,
                          generation, writer);
}

void Pool::release(std::unique_ptr<Connection> conn, Clock::time_point created, std::uint64_t generation,
                   bool writer) {
  bool keep = !conn->met_damage();
  conn->reset_statements();
  if (keep && conn->in_transaction()) keep = conn->exec("ROLLBACK").ok();
  std::unique_lock lock(mu_);
  // One opened before a reset may be on a file that is no longer at the path.
  const bool stale = generation != generation_;
  if (keep && !stale && writer && !writer_) {
    writer_ = Idle{std::move(conn), created, Clock::now()};
  } else if (keep && !stale) {
    idle_.push_back({std::move(conn), created, Clock::now()});
  } else {
    --open_;
  }
  lock.unlock();
  conn.reset();  // closed before a waiter learns it is gone
  lock.lock();
  if (stale && stale_out_ > 0) --stale_out_;
  cv_.notify_all();
}

void Pool::adopt(Connection conn) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    ++open_;
    generation = generation_;
  }
  release(std::make_unique<Connection>(std::move(conn)), Clock::now(), generation, false);
}

void Pool::reset() {
  std::deque<Idle> closing;  // closed outside the lock
  std::lock_guard lock(mu_);
  ++generation_;
  open_ -= idle_.size();
  closing.swap(idle_);
  if (writer_) {
    --open_;
    closing.push_back(std::move(*writer_));
    writer_.reset();
  }
  stale_out_ = open_;
  cv_.notify_all();
}

bool Pool::wait_for_stale(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return stale_out_ == 0; });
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

// What this process knows of one database file. Read and written under the
// registry's mutex; the work it records runs under the path's lock.
struct PathState {
  const std::string* key = nullptr;  // the normalized path
  bool checked = false;  // opened through the checked, recovering path
  bool has_file = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t generation = 1;
  bool migrated[2] = {false, false};  // by MigrationTolerance
  std::vector<Bootstrap::Key> bootstraps;
};

class PathRegistry {
 public:
  static PathRegistry& instance() {
    static auto* registry = new PathRegistry();  // outlives static destructors, like the pools
    return *registry;
  }

  // Checked and still the same file; a file found replaced or removed resets the state.
  bool current(const std::string& path) {
    std::lock_guard lock(mu_);
    return current_locked(path, slot(path));
  }

  bool ready(const std::string& path, MigrationTolerance tolerance, const Bootstrap& bootstrap) {
    std::lock_guard lock(mu_);
    PathState& st = slot(path);
    if (!current_locked(path, st) || !st.migrated[index(tolerance)]) return false;
    return !bootstrap || bootstrapped(st, bootstrap);
  }

  bool migrated(const std::string& path, MigrationTolerance tolerance) {
    std::lock_guard lock(mu_);
    return slot(path).migrated[index(tolerance)];
  }

  bool bootstrapped(const std::string& path, const Bootstrap& bootstrap) {
    std::lock_guard lock(mu_);
    return bootstrapped(slot(path), bootstrap);
  }

  void mark_checked(const std::string& path) {
    const std::string key = normalized_db_path(path);
    struct stat info {};
    const bool has_file = names_a_file(key) && ::stat(key.c_str(), &info) == 0;
    std::lock_guard lock(mu_);
    PathState& st = slot(key);
    st.checked = true;
    st.has_file = has_file;
    st.dev = info.st_dev;
    st.ino = info.st_ino;
  }

  void mark_migrated(const std::string& path, MigrationTolerance tolerance) {
    std::lock_guard lock(mu_);
    slot(path).migrated[index(tolerance)] = true;
  }

  void mark_bootstrapped(const std::string& path, const Bootstrap& bootstrap) {
    if (!bootstrap.key()) return;
    std::lock_guard lock(mu_);
    PathState& st = slot(path);
    if (!bootstrapped(st, bootstrap)) st.bootstraps.push_back(*bootstrap.key());
  }

  void reset(const std::string& path) {
    std::lock_guard lock(mu_);
    reset_locked(path, slot(path));
  }

  std::uint64_t generation(const std::string& path) {
    std::lock_guard lock(mu_);
    PathState& st = slot(path);
    (void)current_locked(path, st);
    return st.generation;
  }

 private:
  static std::size_t index(MigrationTolerance t) { return t == MigrationTolerance::Standard ? 0 : 1; }

  static bool bootstrapped(const PathState& st, const Bootstrap& bootstrap) {
    const auto& key = bootstrap.key();
    if (!key) return false;
    for (const auto& k : st.bootstraps) {
      if (k == *key) return true;
    }
    return false;
  }

  PathState& slot(const std::string& path) {
    auto [it, added] = slots_.try_emplace(normalized_db_path(path));
    it->second.key = &it->first;  // node keys stay put while the map lives
    return it->second;
  }

  bool current_locked(const std::string& path, PathState& st) {
    if (!st.checked) return false;
    if (!st.has_file) return true;
    struct stat info {};
    if (::stat(st.key->c_str(), &info) == 0 && info.st_dev == st.dev && info.st_ino == st.ino) return true;
    reset_locked(path, st);
    return false;
  }

  void reset_locked(const std::string& path, PathState& st) {
    st.checked = false;
    st.migrated[0] = st.migrated[1] = false;
    st.bootstraps.clear();
    ++st.generation;
    Pool::for_path(path)->reset();
  }

  std::mutex mu_;
  std::unordered_map<std::string, PathState> slots_;
};

std::mutex& guard_mutex() {
  static std::mutex mu;
  return mu;
}

FirstOpenGuard& guard_slot() {
  static auto* guard = new FirstOpenGuard();
  return *guard;
}

Result<void> run_first_open_guard(const std::string& db_path) {
  FirstOpenGuard guard;
  {
    std::lock_guard lock(guard_mutex());
    guard = guard_slot();
  }
  if (!guard) return {};
  return guard(normalized_db_path(db_path));
}

// Runs `work` on a keyed connection of the path: the first time (and after a
// reset) through the synchronous open, then handed to the pool; afterwards on
// a pooled one.
template <class Work>
Result<void> with_checked_connection(const std::string& db_path, Work&& work) {
  auto lock = lock_db_path(db_path);
  auto& registry = PathRegistry::instance();
  if (!registry.current(db_path)) {
    QM_TRY(run_first_open_guard(db_path));
    Connection conn = QM_TRY(open_sqlcipher_connection_sync(db_path));
    registry.mark_checked(db_path);
    QM_TRY(work(conn));
    Pool::for_path(db_path)->adopt(std::move(conn));
    return {};
  }
  auto conn = QM_TRY(Pool::for_path(db_path)->acquire());
  return work(conn.get());
}

}  // namespace

Result<PooledConnection> acquire_checked(const std::string& db_path) {
  // Once checked, no path lock: a wait for a free connection must not hold up
  // other stores opening the same file.
  if (!PathRegistry::instance().current(db_path)) {
    if (no_wait::refuse()) return Error::runtime(kRefusedToWait);
    QM_TRY(with_checked_connection(db_path, [](Connection&) -> Result<void> { return {}; }));
  }
  return Pool::for_path(db_path)->acquire();
}

Result<std::shared_ptr<Pool>> open_store_pool(const std::string& db_path, const Bootstrap& bootstrap,
                                              MigrationTolerance tolerance) {
  auto& registry = PathRegistry::instance();
  if (registry.ready(db_path, tolerance, bootstrap)) return Pool::for_path(db_path);
  if (no_wait::refuse()) return Error::runtime(kRefusedToWait);
  if (db_path.rfind("file:", 0) != 0 && db_path != ":memory:") QM_TRY(ensure_parent_dir(db_path));
  QM_TRY(with_checked_connection(db_path, [&](Connection& conn) -> Result<void> {
    if (!registry.migrated(db_path, tolerance)) {
      QM_TRY(run_pending_migrations_resilient(conn, tolerance));
      registry.mark_migrated(db_path, tolerance);
    }
    if (bootstrap && !registry.bootstrapped(db_path, bootstrap)) {
      QM_TRY(bootstrap(conn));
      registry.mark_bootstrapped(db_path, bootstrap);
    }
    return {};
  }));
  return Pool::for_path(db_path);
}

void reset_path_state(const std::string& db_path) { PathRegistry::instance().reset(db_path); }

std::uint64_t path_generation(const std::string& db_path) { return PathRegistry::instance().generation(db_path); }

void set_first_open_guard(FirstOpenGuard guard) {
  std::lock_guard lock(guard_mutex());
  guard_slot() = std::move(guard);
}

}  // namespace qm::db
