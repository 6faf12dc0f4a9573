// Pool::write: concurrent writes committed in groups, each atomic on its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/idle_threads.h"
#include "db/change_feed.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "unit/db/db_test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace qm::test;
using namespace std::chrono_literals;
using qm::Result;
using qm::db::Connection;

class WriteGroupTest : public DbTest {
 protected:
  RawDbKey db_key{root.path()};
  void SetUp() override {
    fs::create_directories(root.path() / "data");
    pool = qm::db::Pool::for_path(db_path());
    ASSERT_TRUE(pool->acquire().value()->exec("CREATE TABLE t(x INTEGER UNIQUE)").ok());
  }

  std::vector<std::int64_t> rows() {
    auto c = pool->acquire().value();
    auto st = c->prepare("SELECT x FROM t ORDER BY x").value();
    std::vector<std::int64_t> out;
    while (st.step().value()) out.push_back(st.column_int64(0));
    return out;
  }

  static Result<void> insert(Connection& c, std::int64_t x) {
    auto st = QM_TRY(c.prepare_cached("INSERT INTO t(x) VALUES (?1)"));
    st->bind(1, x);
    return st->run();
  }

  // A write whose body holds its group open until release(): writes queued
  // meanwhile form the next group.
  class HeldGroup {
   public:
    HeldGroup(qm::db::Pool& pool, std::int64_t x)
        : thread_([this, &pool, x] {
            EXPECT_TRUE(pool.write([&](Connection& c) -> Result<void> {
                              running_ = true;
                              std::unique_lock lock(mu_);
                              cv_.wait(lock, [&] { return released_; });
                              return insert(c, x);
                            })
                            .ok());
          }) {
      while (!running_) std::this_thread::sleep_for(1ms);
    }
    ~HeldGroup() { release(); }
    void release() {
      {
        std::lock_guard lock(mu_);
        released_ = true;
      }
      cv_.notify_all();
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<bool> running_{false};
    std::thread thread_;
  };

  // Read on a thread of its own, which has no deferred writes to wait for.
  std::vector<std::int64_t> rows_elsewhere() {
    return std::async(std::launch::async, [this] { return rows(); }).get();
  }
  static auto inserting(std::int64_t x) {
    return [x](Connection& c) { return insert(c, x); };
  }

  std::shared_ptr<qm::db::Pool> pool;
};

// One body holds its group open while ten more arrive: those ten commit
// together in the next group, and of them the ones that fail half-way are
// undone alone and told so, while the rest stand.
TEST_F(WriteGroupTest, WritesThatArriveMeanwhileCommitTogetherAndAFailureIsUndoneAlone) {
  HeldGroup first(*pool, 100);
  std::vector<std::thread> others;
  std::vector<int> outcome(10, -1);  // 1 ok, 0 refused
  std::vector<std::thread::id> ran_on(10);
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    others.emplace_back([&, i] {
      ++started;
      auto wrote = pool->write([&](Connection& c) -> Result<void> {
        ran_on[i] = std::this_thread::get_id();
        QM_TRY(insert(c, i));
        // Odd bodies fail after their first row: that row must go too.
        if (i % 2 == 1) return qm::Error::runtime("body " + std::to_string(i) + " refused");
        return insert(c, 10 + i);
      });
      outcome[i] = wrote.ok() ? 1 : 0;
      if (!wrote.ok()) {
        EXPECT_EQ(wrote.error().message(), "body " + std::to_string(i) + " refused");
      }
    });
  }
  while (started < 10) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // every one of them is queued by now
  first.release();
  for (auto& t : others) t.join();

  for (int i = 0; i < 10; ++i) EXPECT_EQ(outcome[i], i % 2 == 0 ? 1 : 0) << i;
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 100}));
  // One group for the ten: its bodies ran one after another on the thread
  // of the caller that led it.
  std::vector<std::thread::id> threads(ran_on.begin(), ran_on.end());
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
  EXPECT_EQ(threads.size(), 1u);
}

TEST_F(WriteGroupTest, ABodyGivesItsValueAndAWriteFromInsideItNestsOnTheSameConnection) {
  auto id = pool->write([&](Connection& c) -> Result<std::int64_t> {
    QM_TRY(insert(c, 1));
    const std::int64_t first = c.last_insert_rowid();
    // Nested: would wait for its own group forever if it queued.
    auto nested_ok = pool->write([&](Connection& inner) -> Result<void> {
      EXPECT_EQ(&inner, &c);
      return insert(inner, 2);
    });
    EXPECT_TRUE(nested_ok.ok());
    auto nested_failed = pool->write([&](Connection& inner) -> Result<void> {
      QM_TRY(insert(inner, 3));
      return qm::Error::runtime("inner refused");
    });
    EXPECT_FALSE(nested_failed.ok());
    return first;
  });
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_GT(*id, 0);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(WriteGroupTest, EngineErrorsAndExceptionsFailOnlyTheirBody) {
  ASSERT_TRUE(pool->write([&](Connection& c) { return insert(c, 1); }).ok());
  auto duplicate = pool->write([&](Connection& c) { return insert(c, 1); });
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().message().find("UNIQUE"), std::string::npos) << duplicate.error().message();
  auto thrown = pool->write([&](Connection& c) -> Result<void> {
    QM_TRY(insert(c, 2));
    throw std::runtime_error("thrown inside");
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "thrown inside");
  // Whatever is thrown: the lead is not kept, and the next write runs.
  auto odd = pool->write([&](Connection& c) -> Result<void> {
    QM_TRY(insert(c, 3));
    throw 7;
  });
  ASSERT_FALSE(odd.ok());
  EXPECT_TRUE(pool->write([&](Connection& c) { return insert(c, 4); }).ok());
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 4}));
}

// A body that ends the group's transaction itself takes the group's earlier
// bodies with it: they are told, and nothing of theirs stands.
TEST_F(WriteGroupTest, ABodyThatEndsTheTransactionFailsTheWholeGroup) {
  HeldGroup holder(*pool, 50);
  // Queued in this order behind the holder, so they form the next group.
  std::atomic<int> queued{0};
  Result<void> good_result, ender_result;
  std::thread good([&] {
    ++queued;
    good_result = pool->write([&](Connection& c) { return insert(c, 1); });
  });
  while (queued < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  std::thread ender([&] {
    ++queued;
    ender_result = pool->write([&](Connection& c) { return c.exec("ROLLBACK"); });
  });
  while (queued < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  holder.release();
  good.join();
  ender.join();
  EXPECT_FALSE(good_result.ok());
  EXPECT_FALSE(ender_result.ok());
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{50}));
  // The pool writes on afterwards.
  EXPECT_TRUE(pool->write([&](Connection& c) { return insert(c, 2); }).ok());
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{2, 50}));
}

// A nested write whose body the engine's whole-transaction rollback ended
// (an explicit ROLLBACK stands in for it) leaves no transaction to nest in:
// the body's next nested writes fail, and none of them commits on its own.
TEST_F(WriteGroupTest, ANestedWriteAfterTheGroupsTransactionEndedFailsAndStoresNothing) {
  Result<void> ender, after, beside;
  auto outer = pool->write([&](Connection& c) -> Result<void> {
    QM_TRY(insert(c, 1));
    ender = pool->write([&](Connection& inner) { return inner.exec("ROLLBACK"); });
    after = pool->write(inserting(2));
    beside = pool->write_beside(inserting(3));
    return {};
  });
  EXPECT_FALSE(ender.ok());
  for (const Result<void>* nested : {&after, &beside}) {
    EXPECT_EQ(nested->ok() ? "stood" : nested->error().message(), "write transaction was rolled back");
  }
  EXPECT_FALSE(outer.ok());
  EXPECT_EQ(rows_elsewhere(), (std::vector<std::int64_t>{}));
  EXPECT_TRUE(pool->write(inserting(4)).ok());
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{4}));
}

// What a body asks to run after its commit runs once the write stands, on
// the writer's thread, in the order asked: never for a body or nested write
// that was undone, and at once outside a body.
TEST_F(WriteGroupTest, AfterCommitCallsRunOnceTheirWriteStandsAndNotForWhatWasUndone) {
  std::vector<std::string> ran;
  std::vector<std::int64_t> seen_then;
  const auto note = [&](std::string what) {
    qm::db::Pool::after_commit([&, what] {
      ran.push_back(what);
      seen_then = rows_elsewhere();
    });
  };
  note("outside");
  EXPECT_EQ(ran, std::vector<std::string>{"outside"});
  ran.clear();

  auto wrote = pool->write([&](Connection& c) -> Result<void> {
    QM_TRY(insert(c, 1));
    note("outer");
    EXPECT_TRUE(pool->write([&](Connection& inner) -> Result<void> {
                      QM_TRY(insert(inner, 2));
                      note("nested");
                      return {};
                    }).ok());
    EXPECT_FALSE(pool->write([&](Connection& inner) -> Result<void> {
                       QM_TRY(insert(inner, 3));
                       note("nested and undone");
                       return qm::Error::runtime("refused");
                     }).ok());
    note("outer again");
    EXPECT_TRUE(ran.empty()) << "nothing runs before the commit";
    return {};
  });
  ASSERT_TRUE(wrote.ok()) << wrote.error().display();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "nested", "outer again"}));
  EXPECT_EQ(seen_then, (std::vector<std::int64_t>{1, 2})) << "committed when they ran";
  ran.clear();

  EXPECT_FALSE(pool->write([&](Connection& c) -> Result<void> {
                     QM_TRY(insert(c, 4));
                     note("failed body");
                     return qm::Error::runtime("refused");
                   }).ok());
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2}));
}

// A write whose body another caller's thread ran (it led the group) runs its
// calls on its own thread; a group that fails as a whole drops them all.
TEST_F(WriteGroupTest, AfterCommitCallsFollowTheirGroupAndRunOnTheWritersThread) {
  for (const bool group_fails : {false, true}) {
    SCOPED_TRACE(group_fails ? "the group fails" : "the group commits");
    ASSERT_TRUE(pool->write([](Connection& c) { return c.exec("DELETE FROM t"); }).ok());
    HeldGroup holder(*pool, 50);
    std::atomic<int> queued{0};
    // Queued one after another behind the holder: the next group, led by the first.
    const auto queue = [&](auto body) {
      const int before = queued;
      std::thread t([&, body] {
        ++queued;
        body();
      });
      while (queued == before) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      return t;
    };
    std::thread leader = queue([&] { EXPECT_EQ(pool->write(inserting(1)).ok(), !group_fails); });
    std::atomic<bool> ran{false};
    std::thread::id writer_thread, body_thread, ran_thread;
    std::thread writer = queue([&] {
      writer_thread = std::this_thread::get_id();
      auto wrote = pool->write([&](Connection& c) -> Result<void> {
        body_thread = std::this_thread::get_id();
        QM_TRY(insert(c, 2));
        qm::db::Pool::after_commit([&] {
          ran_thread = std::this_thread::get_id();
          ran = true;
        });
        return {};
      });
      EXPECT_EQ(wrote.ok(), !group_fails);
    });
    std::optional<std::thread> ender;
    if (group_fails) {
      ender = queue([&] { EXPECT_FALSE(pool->write([](Connection& c) { return c.exec("ROLLBACK"); }).ok()); });
    }
    holder.release();
    leader.join();
    writer.join();
    if (ender) ender->join();
    EXPECT_NE(body_thread, writer_thread) << "the leader's thread ran the body";
    EXPECT_EQ(ran.load(), !group_fails);
    if (!group_fails) EXPECT_EQ(ran_thread, writer_thread);
    EXPECT_EQ(rows(), group_fails ? (std::vector<std::int64_t>{50}) : (std::vector<std::int64_t>{1, 2, 50}));
  }
}

TEST_F(WriteGroupTest, TheChangeFeedHearsOfAGroupsRowsBeforeItsWritesReturn) {
  std::mutex mu;
  std::vector<qm::db::RowChange> heard;
  qm::db::set_change_listener({"t"}, [&](const std::string&, const std::vector<qm::db::RowChange>& rows) {
    std::lock_guard lock(mu);
    heard.insert(heard.end(), rows.begin(), rows.end());
  });
  ASSERT_TRUE(pool->write([&](Connection& c) { return insert(c, 7); }).ok());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].table, "t");
  }
  qm::db::clear_change_listener();
}

// A file moved aside: the writer connection goes with the reset and the next
// write lands in the file now at the path.
TEST_F(WriteGroupTest, AfterAResetTheNextWriteGoesToTheFileNowAtThePath) {
  ASSERT_TRUE(pool->write([&](Connection& c) { return insert(c, 1); }).ok());
  auto moved = qm::db::move_db_file_aside(db_path());
  ASSERT_TRUE(moved.ok() && moved->has_value());
  ASSERT_TRUE(pool->acquire().value()->exec("CREATE TABLE t(x INTEGER UNIQUE)").ok());
  ASSERT_TRUE(pool->write([&](Connection& c) { return insert(c, 2); }).ok());
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{2}));
}

// A deferred write waits for the thread's next write to the file and commits
// in its group; the thread reads its own deferred writes, and the scope's end
// commits what is left. Outside a scope it is a plain write.
TEST_F(WriteGroupTest, DeferredWritesCommitWithTheThreadsNextWriteOrWhenTheScopeEnds) {
  {
    qm::db::DeferredWrites scope;
    ASSERT_TRUE(pool->write_deferred(inserting(1)).ok());
    EXPECT_TRUE(rows_elsewhere().empty()) << "not committed on its own";
    ASSERT_TRUE(pool->write(inserting(2)).ok());
    EXPECT_EQ(rows_elsewhere(), (std::vector<std::int64_t>{1, 2}));
    ASSERT_TRUE(pool->write_deferred(inserting(3)).ok());
    EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2, 3})) << "this thread reads it";
    ASSERT_TRUE(pool->write_deferred(inserting(4)).ok());
  }
  EXPECT_EQ(rows_elsewhere(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  ASSERT_TRUE(pool->write_deferred(inserting(5)).ok());
  EXPECT_EQ(rows_elsewhere(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// As if it had failed where it was made: the thread's later writes to the
// file fail with its error and leave nothing, and the settle reports it.
// Other threads' writes are not held to it.
TEST_F(WriteGroupTest, AFailedDeferredWriteFailsTheThreadsLaterWritesAndItsSettle) {
  qm::db::DeferredWrites scope;
  ASSERT_TRUE(pool->write_deferred(inserting(7)).ok());
  ASSERT_TRUE(pool->write_deferred(inserting(7)).ok()) << "fails only when it runs";
  ASSERT_TRUE(pool->write_deferred(inserting(8)).ok());
  auto later = pool->write(inserting(9));
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().message().find("UNIQUE"), std::string::npos) << later.error().message();
  std::thread([&] { EXPECT_TRUE(pool->write(inserting(10)).ok()); }).join();
  auto settled = scope.settle();
  ASSERT_FALSE(settled.ok());
  EXPECT_NE(settled.error().message().find("UNIQUE"), std::string::npos);
  EXPECT_EQ(rows_elsewhere(), (std::vector<std::int64_t>{7, 10}));
}

// Queued behind a running group, a deferred write goes with the next group
// any writer leads; the lead passes to a writer that waits, not to it.
TEST_F(WriteGroupTest, AnotherThreadsGroupTakesADeferredWriteAlong) {
  qm::db::DeferredWrites scope;
  HeldGroup holder(*pool, 20);
  ASSERT_TRUE(pool->write_deferred(inserting(21)).ok());
  std::thread other([&] { EXPECT_TRUE(pool->write(inserting(22)).ok()); });
  holder.release();
  other.join();
  EXPECT_EQ(rows_elsewhere(), (std::vector<std::int64_t>{20, 21, 22}));
  EXPECT_TRUE(scope.settle().ok());
}

// The thread of a deferred write that another thread's group committed may
// end its scope (and free the write) as soon as it sees it committed, while
// that group's leader still runs the change feed: the leader must not touch
// the write again. (Under the address sanitizer a touch is reported.)
TEST_F(WriteGroupTest, AScopeMayEndWhileTheGroupThatCommittedItsWriteStillReports) {
  std::promise<void> queued;
  std::promise<void> reporting;
  std::promise<void> scope_ended;
  std::shared_future<void> reported = reporting.get_future().share();
  std::shared_future<void> ended = scope_ended.get_future().share();
  std::atomic<bool> first{true};
  qm::db::set_change_listener({"t"}, [&](const std::string&, const std::vector<qm::db::RowChange>&) {
    if (!first.exchange(false)) return;
    reporting.set_value();
    ended.wait();
  });
  std::thread owner([&] {
    {
      qm::db::DeferredWrites scope;
      EXPECT_TRUE(pool->write_deferred(inserting(31)).ok());
      queued.set_value();
      reported.wait();
      EXPECT_TRUE(scope.settle().ok());
    }
    // The memory the write had is handed out again at once and written over.
    std::vector<std::unique_ptr<char[]>> reuse;
    for (std::size_t size = 16; size <= 1024; size += 16) {
      reuse.push_back(std::make_unique<char[]>(size));
      std::fill_n(reuse.back().get(), size, 'x');
    }
    scope_ended.set_value();
  });
  queued.get_future().wait();
  EXPECT_TRUE(pool->write(inserting(32)).ok());  // leads the group the deferred write is in
  owner.join();
  qm::db::clear_change_listener();
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{31, 32}));
}

// Past a group's size the thread's deferred writes still all run, in order,
// before its next write: whether it leads them itself or the lead comes to
// it past writes that nobody waits for.
TEST_F(WriteGroupTest, ManyDeferredWritesAllRunBeforeTheThreadsNextWrite) {
  std::int64_t next = 1000;
  for (const std::size_t n : {63u, 64u, 65u, 129u}) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (held ? " behind a running group" : ""));
      ASSERT_TRUE(pool->write([](Connection& c) { return c.exec("DELETE FROM t"); }).ok());
      std::optional<HeldGroup> holder;
      if (held) holder.emplace(*pool, next++);
      qm::db::DeferredWrites scope;
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(pool->write_deferred(inserting(next++)).ok());
      std::thread release([&] {
        if (holder) holder->release();
      });
      std::int64_t seen = -1;
      ASSERT_TRUE(pool->write([&](Connection& c) -> Result<void> {
                        auto st = QM_TRY(c.prepare("SELECT count(*) FROM t"));
                        QM_TRY(st.step());
                        seen = st.column_int64(0);
                        return {};
                      }).ok());
      release.join();
      EXPECT_EQ(seen, static_cast<std::int64_t>(n + (held ? 1 : 0)));
      EXPECT_TRUE(scope.settle().ok());
    }
  }
}

// A deferred write that is started commits on another thread with no later
// write of the caller's; until the caller's next use of the file it does not
// wait for it, and that use (or the settle) reports how it went.
TEST_F(WriteGroupTest, AStartedDeferredWriteCommitsWithoutTheThreadsNextWrite) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& k : {Case{"stands", false}, Case{"fails", true}}) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(pool->write([](Connection& c) { return c.exec("DELETE FROM t"); }).ok());
    if (k.fails) ASSERT_TRUE(pool->write(inserting(31)).ok());
    qm::db::DeferredWrites scope;
    ASSERT_TRUE(pool->write_deferred(inserting(31), qm::db::Pool::Deferral::started).ok());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool committed = false;
    while (!k.fails && !committed && std::chrono::steady_clock::now() < deadline) {
      committed = rows_elsewhere() == std::vector<std::int64_t>{31};
      if (!committed) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(committed, !k.fails) << "committed by nobody's next write";
    auto next = pool->acquire();
    EXPECT_EQ(next.ok(), !k.fails);
    if (!next.ok()) {
      EXPECT_NE(next.error().message().find("UNIQUE"), std::string::npos);
    }
    EXPECT_EQ(scope.settle().ok(), !k.fails);
  }
}

// A write beside the thread's deferred writes stands whether or not they do,
// and still goes in the group that takes them, after them.
TEST_F(WriteGroupTest, AWriteBesideDeferredWritesStandsOnItsOwn) {
  struct Case {
    const char* name;
    std::int64_t deferred;  // 40 is already there: that deferred write fails
    std::vector<std::int64_t> rows;
    bool settles;
  };
  const std::vector<Case> cases = {
      {"deferred write stands", 41, {40, 41, 42}, true},
      {"deferred write fails", 40, {40, 42}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(pool->write([](Connection& c) { return c.exec("DELETE FROM t; INSERT INTO t(x) VALUES (40)"); }).ok());
    qm::db::DeferredWrites scope;
    ASSERT_TRUE(pool->write_deferred(inserting(k.deferred)).ok());
    std::int64_t seen = -1;
    ASSERT_TRUE(pool->write_beside([&](Connection& c) -> Result<void> {
                      QM_TRY(insert(c, 42));
                      auto st = QM_TRY(c.prepare("SELECT count(*) FROM t"));
                      QM_TRY(st.step());
                      seen = st.column_int64(0);
                      return {};
                    }).ok());
    EXPECT_EQ(seen, static_cast<std::int64_t>(k.rows.size())) << "after the deferred write";
    EXPECT_EQ(rows_elsewhere(), k.rows);
    EXPECT_EQ(scope.settle().ok(), k.settles);
  }
}

// After a deferred write failed, the thread's connections of the file are
// refused with its error, as if the failure had stopped it there; a change
// listener that reads the file on the leading thread does not wait for the
// group it is hearing of.
TEST_F(WriteGroupTest, AcquiresFollowTheThreadsDeferredWrites) {
  std::atomic<int> heard{0};
  qm::db::set_change_listener({"t"}, [&](const std::string&, const std::vector<qm::db::RowChange>&) {
    EXPECT_TRUE(pool->acquire().ok());
    ++heard;
  });
  auto done = std::async(std::launch::async, [&] {
    qm::db::DeferredWrites scope;
    EXPECT_TRUE(pool->write_deferred(inserting(1)).ok());
    EXPECT_TRUE(pool->write(inserting(2)).ok());
    EXPECT_TRUE(pool->write_deferred(inserting(1)).ok());
    auto refused = pool->acquire();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("UNIQUE"), std::string::npos);
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "a listener waited for its own group";
  done.get();
  qm::db::clear_change_listener();
  EXPECT_GT(heard.load(), 0);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2}));
}

// A reader beside the thread's deferred writes neither waits for them nor
// fails with them; each scope has a number of its own, which an inner scope
// shares and which is 0 outside.
TEST_F(WriteGroupTest, AnAcquireBesideDeferredWritesDoesNotWaitForThem) {
  EXPECT_EQ(qm::db::DeferredWrites::current_id(), 0u);
  std::uint64_t first = 0;
  {
    qm::db::DeferredWrites scope;
    first = qm::db::DeferredWrites::current_id();
    EXPECT_NE(first, 0u);
    {
      qm::db::DeferredWrites inner;
      EXPECT_EQ(qm::db::DeferredWrites::current_id(), first);
    }
    ASSERT_TRUE(pool->write_deferred(inserting(1)).ok());
    auto beside = pool->acquire_beside_deferred();
    ASSERT_TRUE(beside.ok()) << beside.error().display();
    auto st = (*beside)->prepare("SELECT count(*) FROM t").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.column_int64(0), 0);  // still queued
  }
  {
    qm::db::DeferredWrites scope;
    EXPECT_GT(qm::db::DeferredWrites::current_id(), first);
    ASSERT_TRUE(pool->write_deferred(inserting(1)).ok());  // fails: already there
    EXPECT_FALSE(scope.settle().ok());
    EXPECT_TRUE(pool->acquire_beside_deferred().ok());
    EXPECT_FALSE(pool->acquire().ok());
  }
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1}));
}

// Readers always in the log (each holds its snapshot a while, one starting
// while the other is still in): a passive checkpoint alone never lets the
// log start again, so the log file would keep growing with every write.
// Snapshots of a few milliseconds let the short restart after a checkpoint
// through; longer ones (or readers held up on a busy machine) never end
// together within it, and only the leader's longer wait past
// kForcedRestartFrames starts the log again. The readers hold a snapshot
// without scanning the table, which would make them slower the longer the
// test runs.
TEST_F(WriteGroupTest, TheLogStartsAgainWhileReadersKeepComingAndStaysBounded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds snapshot;
  };
  for (const Case& k : {Case{"brief", 2ms}, Case{"long", 40ms}}) {
    SCOPED_TRACE(k.name);
    const std::string path = db_path(std::string("log_") + k.name + ".db");
    auto file = qm::db::Pool::for_path(path);
    ASSERT_TRUE(file->acquire().value()->exec("CREATE TABLE b(x BLOB)").ok());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        std::this_thread::sleep_for(k.snapshot * r / 2);
        while (!stop) {
          auto c = file->acquire().value();
          EXPECT_TRUE(c->exec("BEGIN").ok());
          auto st = c->prepare("SELECT max(rowid) FROM b").value();
          EXPECT_TRUE(st.step().ok());
          std::this_thread::sleep_for(k.snapshot);
          st.reset();
          EXPECT_TRUE(c->exec("COMMIT").ok());
        }
      });
    }
    const std::string blob(64 * 1024, 'x');
    std::uintmax_t largest = 0;
    // About 17 log frames a write: some 10,000 frames in all.
    for (int i = 0; i < 600; ++i) {
      ASSERT_TRUE(file->write([&](Connection& c) -> Result<void> {
                        auto st = QM_TRY(c.prepare_cached("INSERT INTO b(x) VALUES (?1)"));
                        st->bind_blob(1, blob.data(), blob.size());
                        return st->run();
                      }).ok());
      std::error_code ec;
      largest = std::max(largest, fs::file_size(path + "-wal", ec));
    }
    stop = true;
    for (auto& t : readers) t.join();
    const std::uintmax_t frame = 4096 + 24;
    // What is written while the checkpointer copies comes on top of the
    // frames that ask for it.
    EXPECT_LT(largest, 5 * qm::db::Pool::kCheckpointFrames * frame) << "the log reached " << largest << " bytes";
  }
}

// The frames in a file's log, from the header of its shared index: reading
// it runs no checkpoint, which would get in the way of the one watched.
std::uint32_t log_frames(const std::string& path) {
  std::ifstream shm(path + "-shm", std::ios::binary);
  std::uint32_t frames = 0;
  shm.seekg(16);
  shm.read(reinterpret_cast<char*>(&frames), sizeof frames);
  return frames;
}

// A group that leaves the log past kForcedRestartFrames makes a restart
// due, which a reader still in the log holds up. The group's caller is
// answered while the reader holds it (the reader lets go only then), and
// the restart, still waiting, goes through once it has let go: the next
// write starts the log from its beginning. (Had the restart run before the
// answer, it would have run out of patience and the log would go on
// growing.)
TEST_F(WriteGroupTest, AGroupIsAnsweredWhileItsLogRestartWaitsForAReader) {
  const std::string path = db_path("restart.db");
  auto file = qm::db::Pool::for_path(path);
  ASSERT_TRUE(file->write([](Connection& c) { return c.exec("CREATE TABLE b(x BLOB)"); }).ok());
  std::promise<void> in_log;
  std::promise<void> answered;
  std::thread reader([&, let_go = answered.get_future()] {
    auto c = file->acquire().value();
    EXPECT_TRUE(c->exec("BEGIN").ok());
    auto st = c->prepare("SELECT count(*) FROM b").value();
    EXPECT_TRUE(st.step().ok());
    in_log.set_value();
    EXPECT_EQ(let_go.wait_for(60s), std::future_status::ready);
    st.reset();
    EXPECT_TRUE(c->exec("COMMIT").ok());
  });
  in_log.get_future().wait();
  const std::string blob(64 * 1024, 'x');
  const auto inserting_blobs = [&](int count) {
    return [&, count](Connection& c) -> Result<void> {
      auto st = QM_TRY(c.prepare_cached("INSERT INTO b(x) VALUES (?1)"));
      for (int r = 0; r < count; ++r) {
        st->bind_blob(1, blob.data(), blob.size());
        QM_TRY(st->run());
        st->reset();
      }
      return {};
    };
  };
  // About 17 log frames a row.
  EXPECT_TRUE(file->write(inserting_blobs(200)).ok());
  EXPECT_GE(log_frames(path), static_cast<std::uint32_t>(qm::db::Pool::kForcedRestartFrames));
  answered.set_value();
  reader.join();
  EXPECT_TRUE(file->write(inserting_blobs(1)).ok());
  EXPECT_LT(log_frames(path), static_cast<std::uint32_t>(qm::db::Pool::kCheckpointFrames))
      << "the log was not started again";
}

// A checkpoint asked for just before the process exits: exit waits for it
// instead of freeing under it what it uses (here the file's directory, gone
// with a static fixture, as the test fixtures' and the crypto library's
// state go at exit).
TEST(WriteGroupExit, AProcessMayExitWhileACheckpointRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EXIT(
        {
          static TempDir dir;
          ::setenv("QUILLMOTE_BOT_APP_ROOT", dir.path().c_str(), 1);
          fs::create_directories(dir.path() / "data");
          auto file = qm::db::Pool::for_path((dir.path() / "data" / "exit.db").string());
          const std::string blob(64 * 1024, 'x');
          // Past the frames after which a group asks for a checkpoint.
          const bool wrote = file->write([&](Connection& c) -> Result<void> {
                                   QM_TRY(c.exec("CREATE TABLE b(x BLOB)"));
                                   auto st = QM_TRY(c.prepare_cached("INSERT INTO b(x) VALUES (?1)"));
                                   for (int r = 0; r < 80; ++r) {
                                     st->bind_blob(1, blob.data(), blob.size());
                                     QM_TRY(st->run());
                                     st->reset();
                                   }
                                   return {};
                                 }).ok();
          std::exit(wrote ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Idle threads made before the engine started: exit still stops them before
// the engine's exit handler frees its keys and heap, so a write that one of
// them makes as the process exits commits instead of running under it.
[[noreturn]] void exit_while_an_idle_thread_writes() {
  (void)qm::shared_idle_threads().run([] {});
  static TempDir dir;
  ::setenv("QUILLMOTE_BOT_APP_ROOT", dir.path().c_str(), 1);
  fs::create_directories(dir.path() / "data");
  static auto file = qm::db::Pool::for_path((dir.path() / "data" / "exit.db").string());
  if (!file->write([](Connection& c) { return c.exec("CREATE TABLE t(x)"); }).ok()) std::exit(3);
  std::promise<void> started;
  (void)qm::shared_idle_threads().run([&] {
    started.set_value();
    // Until the threads refuse more: exit is stopping them.
    for (int i = 0; i < 10000 && qm::shared_idle_threads().run([] {}); ++i) std::this_thread::sleep_for(1ms);
    const bool wrote = file->write([](Connection& c) { return c.exec("INSERT INTO t VALUES (1)"); }).ok();
    std::fputs(wrote ? "wrote while exiting\n" : "could not write while exiting\n", stderr);
  });
  started.get_future().wait();
  std::exit(0);
}

TEST(WriteGroupExit, IdleThreadsMadeBeforeTheEngineStopBeforeItsExitHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_an_idle_thread_writes(), ::testing::ExitedWithCode(0), "wrote while exiting");
}

}  // namespace
