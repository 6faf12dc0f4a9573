// One connection pool per database path, shared by every store that opens the
// path. Each physical connection is keyed once, when the pool creates it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "db/migrations.h"

namespace qm::db {

class Pool;

// The error of a pool operation refused under a no_wait::Scope.
inline constexpr const char* kRefusedToWait = "refused to wait on a thread that must not block";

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
                   std::chrono::steady_clock::time_point created, std::uint64_t generation, bool writer = false)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), generation_(generation), writer_(writer) {}
  void give_back();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
  std::uint64_t generation_ = 0;
  bool writer_ = false;
};

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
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

  // The idle connection returned last (checked with a trivial query; ones
  // past their life or idle time are closed), or a new one while fewer than
  // kMaxConnections exist, keyed and with the journal settings checked
  // (write-ahead log, synchronous=FULL); otherwise waits up to kAcquireTimeout.
  Result<PooledConnection> acquire();
  // As acquire(), without first waiting for the thread's deferred writes: for
  // a reader that accounts for the ones it must see itself.
  Result<PooledConnection> acquire_beside_deferred();

  // Runs `body` (Connection& -> Result<T>) as one atomic write to the file
  // and returns once it is durably committed. Writes that arrive while a
  // group is committing wait and commit together as the next group: one
  // BEGIN IMMEDIATE, each body in a savepoint of its own (a body that fails
  // is undone alone), one COMMIT and one sync for all of them. Groups run on
  // the pool's writer connection, whose page cache stays valid because it
  // made the last commit. A body may run on another caller's thread: it uses
  // only the connection it is given and what it captured (no thread-local
  // state, no other connection of this file); a write from inside a body
  // runs in a nested savepoint on the same connection.
  template <class F, class R = std::invoke_result_t<F&, Connection&>>
  R write(F&& body) {
    return write_returning(std::forward<F>(body), /*follows_deferred=*/true);
  }
  // As write(), for a write that does not depend on the thread's deferred
  // writes (see write_deferred): it stands whether or not they do, and still
  // commits in the same group as those queued before it.
  template <class F, class R = std::invoke_result_t<F&, Connection&>>
  R write_beside(F&& body) {
    return write_returning(std::forward<F>(body), /*follows_deferred=*/false);
  }

  // How a deferred write gets committed (see write_deferred).
  enum class Deferral {
    with_next,  // by the next group that any writer of this file leads
    started,    // by a group started at once on another thread, while the caller goes on
  };
  // As write(), except on a thread inside a DeferredWrites scope: there the
  // body is queued for a later group, and this returns at once. The body must
  // own what it uses. The scope waits for the body at the latest when it
  // ends. Until then the thread's later writes to this file stand only if it
  // succeeded, and its acquires of this file's connections wait for it first
  // (the thread reads its own writes) and fail with its error if it failed:
  // as if it had failed where it was made.
  Result<void> write_deferred(std::function<Result<void>(Connection&)> body, Deferral how = Deferral::with_next);
  // As write_deferred(), for a write that does not depend on the thread's
  // earlier deferred writes: it stands whether or not they do (a usage record
  // of a model call already made). Later writes still follow it.
  Result<void> write_deferred_beside(std::function<Result<void>(Connection&)> body,
                                     Deferral how = Deferral::with_next);
  // Without waiting: the first error of the thread's deferred writes to this
  // file that are done, for a reader beside them that must fail as a wait
  // for them would have.
  Result<void> deferred_failure_here();

  // Inside a write's body: runs `then` once that write has committed, on the
  // thread that made the outermost write, after its group's commit, in the
  // order of the calls (a deferred write's when its scope settles it).
  // Dropped when the body, or the nested write it was called in, is undone,
  // or the group fails. Outside a body it runs at once. For in-process copies
  // of a file's rows, which must learn of a change only once it stands.
  static void after_commit(std::function<void()> then);

  const std::string& path() const { return path_; }
  std::size_t open_connections() const;

  // Takes over a connection already keyed for this path (the one that proved
  // the key at first open), so its key derivation is not paid twice.
  void adopt(Connection conn);

  // Closes the idle connections; those borrowed now are closed when they come
  // back. For a file that was moved aside or replaced: later acquires open
  // the file now at the path.
  void reset();
  // Waits up to `limit` for the connections borrowed before the last reset to
  // come back; true when none is out any more.
  bool wait_for_stale(std::chrono::milliseconds limit);

  explicit Pool(std::string path) : path_(std::move(path)) {}

  // Bodies a group commits together; more wait for the next group.
  static constexpr std::size_t kMaxGroup = 64;
  // Log frames after which a group asks for a checkpoint (the engine's own
  // automatic checkpoint, which would run inside the group's commit, is off
  // on the writer connection).
  static constexpr int kCheckpointFrames = 1000;
  // Log frames after which the log is started again before the next group
  // may write, waiting for readers up to kForcedRestartPatience: the short
  // restarts fail while a reader is held up (a busy machine), and the log
  // would then grow for as long as that lasts.
  static constexpr int kForcedRestartFrames = 3 * kCheckpointFrames;
  static constexpr std::chrono::milliseconds kForcedRestartPatience{1000};

  // Copies what it can of the write-ahead log into the file without waiting
  // for readers or writers.
  void checkpoint();
  // Runs a log restart that is due, if no group is being committed (a
  // leader runs it before its group then); the writes that arrive meanwhile
  // wait for it.
  void lead_restart();

 private:
  friend class PooledConnection;
  using Clock = std::chrono::steady_clock;
  using WriteBody = std::function<Result<void>(Connection&)>;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };
  struct PendingWrite;
  friend class DeferredWrites;
  void release(std::unique_ptr<Connection> conn, Clock::time_point created, std::uint64_t generation, bool writer);
  // acquire() or, for the writer, the writer connection kept apart.
  Result<PooledConnection> borrow(bool writer);
  Result<void> write_group(const WriteBody& body, bool follows_deferred = true);
  Result<void> defer(WriteBody body, Deferral how, bool follows_deferred);
  template <class F, class R = std::invoke_result_t<F&, Connection&>>
  R write_returning(F&& body, bool follows_deferred) {
    using T = typename ResultValue<R>::type;
    if constexpr (std::is_void_v<T>) {
      return write_group(WriteBody(std::forward<F>(body)), follows_deferred);
    } else {
      std::optional<T> out;
      auto wrote = write_group(
          [&](Connection& c) -> Result<void> {
            auto value = body(c);
            if (!value) return std::move(value).error();
            out.emplace(std::move(value).value());
            return {};
          },
          follows_deferred);
      if (!wrote) return std::move(wrote).error();
      return std::move(*out);
    }
  }
  // Until `me` is done: waits while another leads, or leads groups itself.
  void await_write(PendingWrite& me, std::unique_lock<std::mutex>& lock);
  // Waits for the thread's deferred writes to this file (see write_deferred);
  // the first of them that failed.
  Result<void> settle_deferred_here();
  // On a thread of its own: leads a group for what is queued, if anything.
  void lead_queued();
  // One group's transaction; the changes it recorded for the change feed.
  std::vector<RowChange> commit_group(const std::vector<PendingWrite*>& group);
  // After a group's commit: the log restart or the checkpoint it is due for.
  // The restart waits for the lead (restart_due_).
  void keep_log_short();
  // The leader's, before its group: the log restart that is due, if any.
  void restart_if_due();
  // Under write_mu_, by the leader giving up the lead: to the first queued
  // write that a thread waits for, else to nobody.
  void pass_lead();

  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;
  std::size_t stale_out_ = 0;  // borrowed before the last reset, not yet back
  std::uint64_t generation_ = 0;
  std::optional<Idle> writer_;  // the writer connection while no group uses it

  std::mutex write_mu_;
  std::deque<PendingWrite*> write_queue_;  // waiting for a group
  bool leading_ = false;  // a group is being committed; its leader hands the lead on
  std::atomic<int> wal_frames_{0};  // in the log after the last group's commit
  std::atomic<bool> checkpoint_asked_{false};
  std::atomic<std::uint64_t> checkpoints_done_{0};  // by the checkpointer thread
  std::uint64_t restart_tried_after_ = 0;  // the leaders': checkpoints done at the last restart tried
  int forced_restart_failed_at_ = 0;  // the leaders': log frames when a forced restart last ran out of patience
  enum class RestartDue { none, brief, forced };
  RestartDue restart_due_ = RestartDue::none;  // the leaders': run before the next group writes
};

// Makes the writes of one request that go through Pool::write_deferred on
// this thread wait together instead of one by one: a ledger record queued
// this way commits in the same group as the request's next write. Nothing is
// acknowledged before settle() (or the end of the scope) has seen every such
// write committed. Scopes do not nest: an inner one leaves the outer current.
class DeferredWrites {
 public:
  DeferredWrites();
  ~DeferredWrites();
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;

  // Waits for every write deferred so far; the first that failed, if any.
  Result<void> settle();
  // Whether this thread is inside a scope (an inner scope counts).
  static bool active_here();
  // Names the scope current on this thread (an outer one for an inner); 0
  // outside any. No two scopes of the process get the same number.
  static std::uint64_t current_id();
  // Waits for the writes the calling thread's scope has deferred (none
  // inside a write's body), leaving their results to the scope. For code
  // that others wait on and that must not itself wait for a write group
  // (the change listener).
  static void settle_current();

 private:
  friend class Pool;
  struct Entry;
  static DeferredWrites* current();
  // Waits for the writes deferred to `pool` (every pool when null); the
  // first that failed.
  Result<void> settle_for(const Pool* pool);
  // Where the results of the writes deferred to `pool` will stand.
  std::vector<const Result<void>*> results_for(const Pool* pool) const;
  std::vector<std::unique_ptr<Entry>> entries_;
  bool active_ = false;
  std::uint64_t id_ = 0;
};

// A store's table bootstrap: creates its complete schema idempotently.
// Built from any callable taking a Connection&. A function, or a lambda that
// captures nothing, is known again by its identity, so it runs once per path
// and process; any other callable runs at every open.
class Bootstrap {
 public:
  struct Key {
    std::type_index type;
    std::uintptr_t function;
    bool operator==(const Key&) const = default;
  };

  Bootstrap() = default;
  Bootstrap(std::nullptr_t) {}
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Bootstrap> && std::is_invocable_r_v<Result<void>, D&, Connection&>>>
  Bootstrap(F&& f) : key_(key_of<D>(f)), run_(std::forward<F>(f)) {}

  explicit operator bool() const { return static_cast<bool>(run_); }
  Result<void> operator()(Connection& conn) const { return run_(conn); }
  const std::optional<Key>& key() const { return key_; }

 private:
  template <class D, class F>
  static std::optional<Key> key_of(F& f) {
    if constexpr (std::is_pointer_v<D> && std::is_function_v<std::remove_pointer_t<D>>) {
      const D fn = f;
      return Key{typeid(D), reinterpret_cast<std::uintptr_t>(fn)};
    } else if constexpr (std::is_empty_v<D>) {
      return Key{typeid(D), 0};
    } else {
      return std::nullopt;
    }
  }
  std::optional<Key> key_;
  std::function<Result<void>(Connection&)> run_;
};

// What every store does when it opens: create the parent directory, then under
// the path's lock run the migration set and the bootstrap on a synchronous
// keyed connection (with recovery), and hand back the path's shared pool.
// The migrations (per tolerance) and each bootstrap run once per path and
// process; later opens of the path cost a file-status check. They run again
// after the path's state is reset (recovery, reset_path_state, the file
// replaced or removed).
Result<std::shared_ptr<Pool>> open_store_pool(const std::string& db_path, const Bootstrap& bootstrap,
                                              MigrationTolerance tolerance = MigrationTolerance::Standard);

// A pooled connection for one piece of blocking work on the path. The first
// use of a path in the process goes through the synchronous keyed open, which
// proves the key and recovers an unreadable file; later uses reuse the pool's
// keyed connections instead of paying the key derivation (~0.2 s) again.
Result<PooledConnection> acquire_checked(const std::string& db_path);

// Forgets what the process knows of the file at the path: the pool's
// connections are dropped (Pool::reset), and the next open goes through the
// checked open, the migrations and the bootstraps again. For whatever moves
// the file aside or drops tables.
void reset_path_state(const std::string& db_path);

// Changes whenever the path's state is reset, including when the file at the
// path is found replaced or removed; caches of a file's content compare it.
std::uint64_t path_generation(const std::string& db_path);

// Called with the normalized path before the process first opens a file
// through the checked open (and again after a reset); its error ends that
// open. The daemon takes the file's exclusive lock here.
using FirstOpenGuard = std::function<Result<void>(const std::string& db_path)>;
void set_first_open_guard(FirstOpenGuard guard);

// Creates the parent directory of a file path with all missing levels.
Result<void> ensure_parent_dir(const std::string& file_path);

}  // namespace qm::db
