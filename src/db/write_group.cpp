// Pool::write: concurrent writes to one file committed in groups. Under load
// the file's one write lock, held through each commit's sync, is what every
// writer waits for; a group pays for the lock, the sync and the page reads
// once for all of its writes.
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include <sqlite3.h>

#include "core/no_wait.h"
#include "db/pool.h"

namespace qm::db {

struct Pool::PendingWrite {
  enum class State { queued, grouped, done };
  const WriteBody* body;
  State state = State::queued;
  Result<void> result;
};

namespace {

// The pool and connection of the group body running on this thread, for
// writes made from inside it.
thread_local const Pool* t_writing_pool = nullptr;
thread_local Connection* t_writing_conn = nullptr;

struct WritingHere {
  WritingHere(const Pool* pool, Connection* conn)
      : pool_(std::exchange(t_writing_pool, pool)), conn_(std::exchange(t_writing_conn, conn)) {}
  ~WritingHere() {
    t_writing_pool = pool_;
    t_writing_conn = conn_;
  }
  const Pool* pool_;
  Connection* conn_;
};

Result<void> run_statement(Connection& c, std::string_view sql) {
  auto st = QM_TRY(c.prepare_cached(sql));
  return st->run();
}

Result<void> call_body(const std::function<Result<void>(Connection&)>& body, Connection& c) {
  try {
    return body(c);
  } catch (const std::exception& e) {
    return Error::runtime(e.what());
  }
}

// The body in a savepoint of its own: undone alone when it fails. A group's
// body leaves no statement part-way through its rows for the next one; a
// nested body leaves its caller's alone.
Result<void> run_in_savepoint(const Pool* pool, Connection& c, const std::function<Result<void>(Connection&)>& body,
                              bool nested) {
  QM_TRY(run_statement(c, "SAVEPOINT qm_write"));
  Result<void> done;
  {
    WritingHere here(pool, &c);
    done = call_body(body, c);
  }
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

int note_wal_frames(void* pool_frames, sqlite3*, const char*, int frames) {
  static_cast<std::atomic<int>*>(pool_frames)->store(frames, std::memory_order_relaxed);
  return SQLITE_OK;
}

// One thread for the process runs the checkpoints that groups ask for, so
// no group waits while the log is copied into the file.
class Checkpointer {
 public:
  static Checkpointer& instance() {
    static auto* one = new Checkpointer();  // outlives static destructors, like the pools
    return *one;
  }
  void ask(std::weak_ptr<Pool> pool) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(pool));
    }
    cv_.notify_one();
  }

 private:
  Checkpointer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::weak_ptr<Pool> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto pool = next.lock()) pool->checkpoint();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::weak_ptr<Pool>> queue_;
};

}  // namespace

void Pool::checkpoint() {
  checkpoint_asked_ = false;
  auto conn = acquire();
  if (!conn) return;
  int log = 0;
  int copied = 0;
  // Passive: a reader or writer in the way leaves the rest for the next one.
  if (sqlite3_wal_checkpoint_v2((*conn)->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK) {
    wal_frames_ = log;
  }
}

Result<void> Pool::write_group(const WriteBody& body) {
  if (t_writing_pool == this && t_writing_conn != nullptr) return run_in_savepoint(this, *t_writing_conn, body, true);
  if (no_wait::refuse()) return Error::runtime(kRefusedToWait);

  PendingWrite me{&body};
  std::unique_lock lock(write_mu_);
  write_queue_.push_back(&me);
  for (;;) {
    write_cv_.wait(lock, [&] { return me.state == PendingWrite::State::done ||
                                      (!leading_ && me.state == PendingWrite::State::queued); });
    if (me.state == PendingWrite::State::done) return std::move(me.result);
    leading_ = true;
    std::vector<PendingWrite*> group;
    while (!write_queue_.empty() && group.size() < kMaxGroup) {
      group.push_back(write_queue_.front());
      write_queue_.pop_front();
      group.back()->state = PendingWrite::State::grouped;
    }
    lock.unlock();
    std::vector<RowChange> changes = commit_group(group);
    lock.lock();
    // The next group may start while this one's changes are reported; its
    // members wait until they are.
    leading_ = false;
    write_cv_.notify_all();
    lock.unlock();
    if (wal_frames_.load(std::memory_order_relaxed) >= kCheckpointFrames && !checkpoint_asked_.exchange(true)) {
      Checkpointer::instance().ask(weak_from_this());
    }
    if (!changes.empty()) detail::report_changes(path_, std::move(changes));
    lock.lock();
    for (PendingWrite* w : group) w->state = PendingWrite::State::done;
    write_cv_.notify_all();
  }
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
    group[i]->result = run_in_savepoint(this, c, *group[i]->body, false);
    if (!c.in_transaction()) {
      // The engine rolled the whole transaction back (a full disk, an I/O
      // error): nothing of the group stands.
      const Error lost = group[i]->result.ok() ? Error::runtime("write transaction was rolled back")
                                               : group[i]->result.error();
      fail_all(lost);
      return c.take_changes();
    }
  }
  if (auto committed = tx->commit(); !committed) {
    for (PendingWrite* w : group) {
      if (w->result) w->result = committed.error();
    }
  }
  return c.take_changes();
}

}  // namespace qm::db
