// Pool::write: concurrent writes to one file committed in groups. Under load
// the file's one write lock, held through each commit's sync, is what every
// writer waits for; a group pays for the lock, the sync and the page reads
// once for all of its writes.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

#include <sqlite3.h>

#include "core/idle_threads.h"
#include "core/no_wait.h"
#include "db/pool.h"
#include "db/sqlcipher.h"

namespace qm::db {

// Each waiter is woken on its own (to lead the next group, or when its group
// is done): a shared condition would wake every waiter at every step.
struct Pool::PendingWrite {
  enum class State { queued, leading, grouped, done };
  const WriteBody* body;
  State state = State::queued;
  Result<void> result;
  std::condition_variable cv;
  bool waiting = false;  // a thread waits on cv (a deferred write has none until it is settled)
  std::vector<std::function<void()>> after;  // Pool::after_commit calls of its body, run once it stands
};

struct DeferredWrites::Entry {
  std::shared_ptr<Pool> pool;
  Pool::WriteBody body;
  Pool::PendingWrite write{&body};
};

namespace {

// The pool and connection of the group body running on this thread, for
// writes made from inside it.
thread_local const Pool* t_writing_pool = nullptr;
thread_local Connection* t_writing_conn = nullptr;

thread_local DeferredWrites* t_deferred = nullptr;

using AfterCommit = std::vector<std::function<void()>>;
// Where the running body's Pool::after_commit calls go.
thread_local AfterCommit* t_after_commit = nullptr;

struct WritingHere {
  WritingHere(const Pool* pool, Connection* conn, AfterCommit* after)
      : pool_(std::exchange(t_writing_pool, pool)),
        conn_(std::exchange(t_writing_conn, conn)),
        after_(std::exchange(t_after_commit, after)) {}
  ~WritingHere() {
    t_writing_pool = pool_;
    t_writing_conn = conn_;
    t_after_commit = after_;
  }
  const Pool* pool_;
  Connection* conn_;
  AfterCommit* after_;
};

void run_after_commit(AfterCommit& after) {
  for (auto& then : std::exchange(after, {})) then();
}

constexpr const char* kRolledBack = "write transaction was rolled back";

Result<void> run_statement(Connection& c, std::string_view sql) {
  auto st = QM_TRY(c.prepare_cached(sql));
  return st->run();
}

Result<void> call_body(const std::function<Result<void>(Connection&)>& body, Connection& c) {
  try {
    return body(c);
  } catch (const std::exception& e) {
    return Error::runtime(e.what());
  } catch (...) {
    return Error::runtime("write body threw");
  }
}

// The body in a savepoint of its own: undone alone when it fails, and with
// it the after-commit calls it made into `after`. A group's body leaves no
// statement part-way through its rows for the next one; a nested body leaves
// its caller's alone.
Result<void> run_in_savepoint(const Pool* pool, Connection& c, const std::function<Result<void>(Connection&)>& body,
                              bool nested, AfterCommit& after) {
  // The engine may have rolled the group's transaction back under an
  // earlier nested write (a full disk, an I/O error): a savepoint now would
  // start a transaction of its own and commit alone, outside the group.
  if (nested && !c.in_transaction()) return Error::runtime(kRolledBack);
  QM_TRY(run_statement(c, "SAVEPOINT qm_write"));
  const std::size_t made_before = after.size();
  Result<void> done;
  {
    WritingHere here(pool, &c, &after);
    done = call_body(body, c);
  }
  if (!done) after.resize(made_before);
  if (!nested) c.reset_statements();
  if (!c.in_transaction()) return done.ok() ? Error::runtime("write transaction ended inside a write") : done;
  if (done) {
    if (auto released = run_statement(c, "RELEASE qm_write"); !released) return released;
    return done;
  }
  (void)run_statement(c, "ROLLBACK TO qm_write");
  (void)run_statement(c, "RELEASE qm_write");
  return done;
}

// A log restart waits for readers still in an older snapshot, and for a
// checkpoint running meanwhile (which makes it fail at once), up to
// `patience` in all; the copying itself does not count. Each try waits a
// millisecond at most: the engine, once waiting for a reader's lock, keeps
// waiting for that lock even after the reader took it again for a snapshot
// the restart need not wait for, so readers that overlap would hold it off
// for good. The next try reads the readers' marks afresh.
constexpr std::chrono::microseconds kRestartStep{100};
constexpr std::chrono::microseconds kRestartTryWait{1000};

struct RestartWait {
  using Clock = std::chrono::steady_clock;
  Clock::duration patience;
  Clock::duration waited{};
  Clock::duration this_try{};
  bool step() {
    if (waited >= patience) return false;
    const auto from = Clock::now();
    std::this_thread::sleep_for(kRestartStep);
    const auto slept = Clock::now() - from;
    waited += slept;
    this_try += slept;
    return true;
  }
};

bool restart_log(Connection& c, std::chrono::microseconds patience) {
  RestartWait wait{patience};
  sqlite3_busy_handler(
      c.handle(),
      [](void* w, int) -> int {
        auto& wait = *static_cast<RestartWait*>(w);
        return wait.this_try < kRestartTryWait && wait.step() ? 1 : 0;
      },
      &wait);
  int rc = SQLITE_BUSY;
  do {
    wait.this_try = {};
    rc = sqlite3_wal_checkpoint_v2(c.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  } while (rc == SQLITE_BUSY && wait.step());
  (void)apply_busy_timeout(c);
  return rc == SQLITE_OK;
}

int note_wal_frames(void* pool_frames, sqlite3*, const char*, int frames) {
  static_cast<std::atomic<int>*>(pool_frames)->store(frames, std::memory_order_relaxed);
  return SQLITE_OK;
}

// One thread for the process runs the checkpoints that groups ask for, so
// no group waits while the log is copied into the file, and the log
// restarts that no group's leader is left to run.
class Checkpointer {
 public:
  static Checkpointer& instance() {
    static auto* one = new Checkpointer();  // outlives static destructors, like the pools
    return *one;
  }
  void ask(std::weak_ptr<Pool> pool) { push({std::move(pool), false}); }
  void ask_restart(std::weak_ptr<Pool> pool) { push({std::move(pool), true}); }

 private:
  Checkpointer() {
    std::thread([this] { loop(); }).detach();
    // A checkpoint running while the process exits would read the file and
    // key connections under the exit handlers that free what it uses (the
    // test fixtures' directories, the engine's and the crypto library's
    // state): exit waits for the one running and starts none after it.
    std::atexit([] { instance().stop(); });
  }
  struct Job {
    std::weak_ptr<Pool> pool;
    bool restart;
  };
  void push(Job job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !busy_; });
  }
  void loop() {
    for (;;) {
      Job next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      if (auto pool = next.pool.lock()) next.restart ? pool->lead_restart() : pool->checkpoint();
      next.pool.reset();
      {
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool busy_ = false;
};

}  // namespace

void Pool::checkpoint() {
  auto conn = acquire();
  if (!conn) {
    checkpoint_asked_ = false;
    return;
  }
  int log = 0;
  int copied = 0;
  // Passive: a reader or writer in the way leaves the rest for the next one.
  if (sqlite3_wal_checkpoint_v2((*conn)->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK) {
    wal_frames_ = log;
  }
  checkpoints_done_.fetch_add(1, std::memory_order_release);
  checkpoint_asked_ = false;
}

DeferredWrites::DeferredWrites() : active_(t_deferred == nullptr) {
  static std::atomic<std::uint64_t> next_id{0};
  if (active_) {
    id_ = ++next_id;
    t_deferred = this;
  }
}

DeferredWrites::~DeferredWrites() {
  (void)settle();
  if (active_) t_deferred = nullptr;
}

DeferredWrites* DeferredWrites::current() { return t_deferred; }

bool DeferredWrites::active_here() { return t_deferred != nullptr; }

std::uint64_t DeferredWrites::current_id() { return t_deferred != nullptr ? t_deferred->id_ : 0; }

void DeferredWrites::settle_current() {
  if (t_deferred != nullptr && t_writing_conn == nullptr) (void)t_deferred->settle();
}

Result<void> DeferredWrites::settle() {
  if (!active_) return t_deferred != nullptr ? t_deferred->settle() : Result<void>();
  return settle_for(nullptr);
}

Result<void> DeferredWrites::settle_for(const Pool* pool) {
  Result<void> first;
  // By index: what waits here may run a change listener that defers a write.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = *entries_[i];
    if (pool != nullptr && e.pool.get() != pool) continue;
    AfterCommit after;
    {
      std::unique_lock lock(e.pool->write_mu_);
      e.pool->await_write(e.write, lock);
      if (e.write.result.ok()) after = std::exchange(e.write.after, {});
    }
    run_after_commit(after);
    if (first.ok() && !e.write.result.ok()) first = e.write.result.error();
  }
  return first;
}

// The thread's deferred writes to `pool`, which a later write of the thread
// to it must follow. Queued earlier, they have run by the time it runs: in an
// earlier group, or earlier in its own.
std::vector<const Result<void>*> DeferredWrites::results_for(const Pool* pool) const {
  std::vector<const Result<void>*> out;
  for (const auto& e : entries_) {
    if (e->pool.get() == pool) out.push_back(&e->write.result);
  }
  return out;
}

namespace {

// `body`, unless one of the earlier writes it must follow failed.
template <class Body>
std::function<Result<void>(Connection&)> after_prior(std::vector<const Result<void>*> prior, Body body) {
  return [prior = std::move(prior), body = std::move(body)](Connection& c) -> Result<void> {
    for (const Result<void>* r : prior) {
      if (!r->ok()) return r->error();
    }
    return body(c);
  };
}

}  // namespace

Result<void> Pool::write_deferred(WriteBody body, Deferral how) { return defer(std::move(body), how, true); }

Result<void> Pool::write_deferred_beside(WriteBody body, Deferral how) { return defer(std::move(body), how, false); }

Result<void> Pool::deferred_failure_here() {
  DeferredWrites* scope = DeferredWrites::current();
  if (scope == nullptr) return {};
  // A write's result is set before it is marked done under this lock.
  std::lock_guard lock(write_mu_);
  for (const auto& e : scope->entries_) {
    if (e->pool.get() != this || e->write.state != PendingWrite::State::done) continue;
    if (!e->write.result.ok()) return e->write.result.error();
  }
  return {};
}

Result<void> Pool::defer(WriteBody body, Deferral how, bool follows_deferred) {
  DeferredWrites* scope = DeferredWrites::current();
  // Inside a group's body a write nests and runs at once.
  if (scope == nullptr || t_writing_conn != nullptr) return write_group(body, follows_deferred);
  if (no_wait::refuse()) return Error::runtime(kRefusedToWait);
  auto self = weak_from_this().lock();
  if (!self) return write_group(body, follows_deferred);
  scope->entries_.reserve(scope->entries_.size() + 1);  // keeping it cannot fail once it is queued
  auto entry = std::make_unique<DeferredWrites::Entry>();
  entry->pool = std::move(self);
  entry->body = follows_deferred ? after_prior(scope->results_for(this), std::move(body)) : std::move(body);
  {
    std::lock_guard lock(write_mu_);
    write_queue_.push_back(&entry->write);
  }
  scope->entries_.push_back(std::move(entry));
  // No thread to spare: it is committed by the next group after all.
  if (how == Deferral::started) (void)shared_idle_threads().run([pool = shared_from_this()] { pool->lead_queued(); });
  return {};
}

void Pool::lead_queued() {
  {
    std::lock_guard lock(write_mu_);
    if (write_queue_.empty()) return;  // a group has taken it already
  }
  // A write of nothing, queued behind what waits: this thread leads a group
  // that takes it all, or is handed the lead when the running one is done.
  static const WriteBody nothing = [](Connection&) -> Result<void> { return {}; };
  (void)write_group(nothing);
}

Result<void> Pool::settle_deferred_here() {
  DeferredWrites* scope = DeferredWrites::current();
  if (scope == nullptr || t_writing_conn != nullptr) return {};
  return scope->settle_for(this);
}

void Pool::after_commit(std::function<void()> then) {
  if (t_after_commit == nullptr) {
    then();
    return;
  }
  t_after_commit->push_back(std::move(then));
}

Result<void> Pool::write_group(const WriteBody& body, bool follows_deferred) {
  if (t_writing_pool == this && t_writing_conn != nullptr) {
    return run_in_savepoint(this, *t_writing_conn, body, true, *t_after_commit);
  }
  if (no_wait::refuse()) return Error::runtime(kRefusedToWait);

  WriteBody after_deferred;
  const WriteBody* run = &body;
  if (DeferredWrites* scope = DeferredWrites::current(); follows_deferred && scope != nullptr && t_writing_conn == nullptr) {
    if (auto prior = scope->results_for(this); !prior.empty()) {
      after_deferred = after_prior(std::move(prior), std::cref(body));
      run = &after_deferred;
    }
  }
  PendingWrite me{run};
  me.waiting = true;
  {
    std::unique_lock lock(write_mu_);
    write_queue_.push_back(&me);
    await_write(me, lock);
  }
  if (me.result.ok()) run_after_commit(me.after);
  return std::move(me.result);
}

void Pool::await_write(PendingWrite& me, std::unique_lock<std::mutex>& lock) {
  while (me.state != PendingWrite::State::done) {
    // In a group that another thread leads, or queued while one does: wait.
    if ((leading_ || me.state == PendingWrite::State::grouped) && me.state != PendingWrite::State::leading) {
      // Signalled under the lock: a waiter returns, and its state goes, as
      // soon as it sees done.
      const bool was_waiting = std::exchange(me.waiting, true);
      me.cv.wait(lock, [&] { return me.state == PendingWrite::State::done || me.state == PendingWrite::State::leading; });
      me.waiting = was_waiting;
      continue;
    }
    // Lead a group: everything queued, in order, up to the group's size;
    // `me` may be further back, and then this thread leads again.
    std::vector<PendingWrite*> group;
    group.reserve(kMaxGroup);
    leading_ = true;
    if (me.state == PendingWrite::State::leading) me.state = PendingWrite::State::queued;
    if (restart_due_ != RestartDue::none) {
      // The last group's callers were answered before the log restart it
      // was due for: it goes ahead of this group, and what arrives
      // meanwhile joins the group.
      lock.unlock();
      restart_if_due();
      lock.lock();
    }
    while (!write_queue_.empty() && group.size() < kMaxGroup) {
      group.push_back(write_queue_.front());
      write_queue_.pop_front();
      group.back()->state = PendingWrite::State::grouped;
    }
    lock.unlock();
    std::vector<RowChange> changes = commit_group(group);
    lock.lock();
    // The next group (and the log restart this one may be due for) may
    // start while this one's changes are reported; its members wait until
    // they are.
    pass_lead();
    // Deferred writes nobody waits for are done once committed: a change
    // listener run below on this thread may read the file, and must not wait
    // for the group it is reporting. They leave the group here: once its
    // lock is let go, their thread may see them done and free them.
    std::erase_if(group, [](PendingWrite* w) {
      if (w->waiting) return false;
      w->state = PendingWrite::State::done;
      return true;
    });
    lock.unlock();
    if (!changes.empty()) detail::report_changes(path_, std::move(changes));
    lock.lock();
    for (PendingWrite* w : group) {
      w->state = PendingWrite::State::done;
      if (w != &me && w->waiting) w->cv.notify_one();
    }
  }
}

void Pool::pass_lead() {
  // Deferred writes nobody waits for yet stay queued for the next writer.
  for (PendingWrite* w : write_queue_) {
    if (w->waiting) {
      w->state = PendingWrite::State::leading;
      w->cv.notify_one();
      return;
    }
  }
  leading_ = false;
  if (restart_due_ != RestartDue::none) Checkpointer::instance().ask_restart(weak_from_this());
}

void Pool::lead_restart() {
  {
    std::lock_guard lock(write_mu_);
    if (leading_ || restart_due_ == RestartDue::none) return;  // a leader runs it before its group
    leading_ = true;
  }
  restart_if_due();
  std::lock_guard lock(write_mu_);
  pass_lead();
}

std::vector<RowChange> Pool::commit_group(const std::vector<PendingWrite*>& group) {
  const auto fail_all = [&](const Error& e) {
    for (PendingWrite* w : group) w->result = e;
  };
  auto conn = borrow(true);
  if (!conn) {
    fail_all(conn.error());
    return {};
  }
  Connection& c = conn->get();
  // Replaces the engine's automatic checkpoint on this connection: the
  // checkpointer thread copies the log instead.
  sqlite3_wal_hook(c.handle(), note_wal_frames, &wal_frames_);
  auto tx = Transaction::immediate(c);
  if (!tx) {
    fail_all(tx.error());
    return c.take_changes();
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i]->result = run_in_savepoint(this, c, *group[i]->body, false, group[i]->after);
    if (!c.in_transaction()) {
      // The engine rolled the whole transaction back (a full disk, an I/O
      // error): nothing of the group stands.
      const Error lost = group[i]->result.ok() ? Error::runtime(kRolledBack)
                                               : group[i]->result.error();
      fail_all(lost);
      return c.take_changes();
    }
  }
  if (auto committed = tx->commit(); !committed) {
    for (PendingWrite* w : group) {
      if (w->result) w->result = committed.error();
    }
    return c.take_changes();
  }
  keep_log_short();
  return c.take_changes();
}

// Readers are nearly always in the log under steady load, so a passive
// checkpoint never finds it all copied and unused, and the log would grow
// without end (each commit extending the file costs the sync a metadata
// write). After each checkpoint of the thread, the log is started again
// from its beginning, copying what is left and giving readers a few
// milliseconds, while no group writes: after the group's callers are
// answered, ahead of the next group, by its leader or (when no write waits)
// the checkpointer thread holding the lead. The next checkpoint is asked for
// only once that was tried: one running meanwhile would make the restart
// fail at once. Past kForcedRestartFrames the restart is tried after every
// group with more patience (the file's writers wait meanwhile, its readers
// never do), once per kCheckpointFrames more while a reader keeps holding it
// up.
void Pool::keep_log_short() {
  const std::uint64_t done = checkpoints_done_.load(std::memory_order_acquire);
  const int frames = wal_frames_.load(std::memory_order_relaxed);
  if (frames < kCheckpointFrames) return;
  if (frames < forced_restart_failed_at_) forced_restart_failed_at_ = 0;  // started again by another connection
  const bool forced =
      frames >= kForcedRestartFrames && frames >= forced_restart_failed_at_ + kCheckpointFrames;
  if (forced || done != restart_tried_after_) {
    restart_tried_after_ = done;
    restart_due_ = forced ? RestartDue::forced : RestartDue::brief;
    return;
  }
  if (!checkpoint_asked_.exchange(true)) Checkpointer::instance().ask(weak_from_this());
}

void Pool::restart_if_due() {
  constexpr auto kPatience = std::chrono::milliseconds(5);
  const RestartDue due = std::exchange(restart_due_, RestartDue::none);
  if (due == RestartDue::none) return;
  const bool forced = due == RestartDue::forced;
  auto conn = borrow(true);
  if (conn && restart_log(conn->get(), forced ? kForcedRestartPatience : kPatience)) {
    wal_frames_ = 0;
    forced_restart_failed_at_ = 0;
    return;
  }
  if (forced) forced_restart_failed_at_ = wal_frames_.load(std::memory_order_relaxed);
  if (!checkpoint_asked_.exchange(true)) Checkpointer::instance().ask(weak_from_this());
}

}  // namespace qm::db
