// One pool per path, connections keyed once, and the store opening sequence.
#include "db/pool.h"

#include <atomic>
#include <thread>

#include "core/no_wait.h"
#include "db/key.h"
#include "unit/db/db_test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace qm::test;

// Pooling, not keys, is under test here: a raw key spares each connection
// its derivation.
class PoolTest : public DbTest {
 protected:
  RawDbKey db_key{root.path()};
};

TEST_F(PoolTest, OnePoolPerPath) {
  fs::create_directories(root.path() / "data");
  auto a = qm::db::Pool::for_path(db_path());
  auto b = qm::db::Pool::for_path((root.path() / "data" / "." / "quillmote-bot.db").string());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), qm::db::Pool::for_path(db_path("other.db")).get());
}

TEST_F(PoolTest, ConnectionsAreReusedKeyedAndCleanedOnReturn) {
  fs::create_directories(root.path() / "data");
  auto pool = qm::db::Pool::for_path(db_path());
  {
    auto c = pool->acquire().value();
    ASSERT_TRUE(c->exec("CREATE TABLE t(x)").ok());
    auto fk = c->prepare("PRAGMA foreign_keys").value();
    ASSERT_TRUE(fk.step().value());
    EXPECT_EQ(fk.column_int64(0), 1);
    ASSERT_TRUE(c->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)").ok());  // left open on purpose
  }
  {
    auto c = pool->acquire().value();
    EXPECT_FALSE(c->in_transaction());
    auto n = c->prepare("SELECT count(*) FROM t").value();
    ASSERT_TRUE(n.step().value());
    EXPECT_EQ(n.column_int64(0), 0);
  }
  EXPECT_EQ(pool->open_connections(), 1u);
  {
    auto c1 = pool->acquire().value();
    auto c2 = pool->acquire().value();
    EXPECT_EQ(pool->open_connections(), 2u);
  }
  EXPECT_NE(slurp(db_path()).substr(0, 15), "SQLite format 3");
}

// A cached statement stepped once and left holds a read snapshot; once the
// connection is back in the pool the next user must see later commits.
TEST_F(PoolTest, AnUnfinishedCachedStatementDoesNotPinTheNextUsersSnapshot) {
  fs::create_directories(root.path() / "data");
  auto pool = qm::db::Pool::for_path(db_path());
  ASSERT_TRUE(pool->acquire().value()->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)").ok());
  const char* count_sql = "SELECT count(*) FROM t";
  {
    auto a = pool->acquire().value();
    auto b = pool->acquire().value();  // two open, so `a` comes back idle beside `b`
    auto* first = a->prepare_cached("SELECT x FROM t ORDER BY x").value();
    ASSERT_TRUE(first->step().value());  // one row of two: still busy
    auto* count = a->prepare_cached(count_sql).value();
    ASSERT_TRUE(count->step().value());
    EXPECT_EQ(count->column_int64(0), 2);
    count->reset();
  }
  {
    auto w = pool->acquire().value();
    ASSERT_TRUE(w->exec("INSERT INTO t VALUES (3)").ok());
  }
  for (int i = 0; i < 2; ++i) {  // whichever idle connection comes first
    auto c = pool->acquire().value();
    auto other = pool->acquire().value();
    for (auto* conn : {&c, &other}) {
      auto* count = (*conn)->prepare_cached(count_sql).value();
      ASSERT_TRUE(count->step().value());
      EXPECT_EQ(count->column_int64(0), 3);
      count->reset();
    }
  }
}

TEST_F(PoolTest, TheCommitMarkMovesOnEveryCommitAndOnlyThen) {
  fs::create_directories(root.path() / "data");
  auto pool = qm::db::Pool::for_path(db_path());
  auto reader = pool->acquire().value();
  auto writer = pool->acquire().value();
  ASSERT_TRUE(writer->exec("CREATE TABLE t(x)").ok());
  auto mark = [&] {
    EXPECT_TRUE(reader->exec("BEGIN").ok());
    auto m = reader->commit_mark().value();
    EXPECT_TRUE(reader->exec("COMMIT").ok());
    return m;
  };
  const auto start = mark();
  EXPECT_EQ(mark(), start) << "nothing committed";
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; ROLLBACK").ok());
  EXPECT_EQ(mark(), start) << "a write lock taken and given back commits nothing";
  ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (1)").ok());
  const auto after_other = mark();
  EXPECT_NE(after_other, start) << "another connection's commit";
  ASSERT_TRUE(reader->exec("INSERT INTO t VALUES (2)").ok());
  EXPECT_NE(mark(), after_other) << "the connection's own commit";
}

TEST_F(PoolTest, OpenStorePoolMigratesAndBootstraps) {
  int bootstraps = 0;
  auto bootstrap = [&](qm::db::Connection& c) -> qm::Result<void> {
    ++bootstraps;
    return c.exec("CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  };
  auto pool = qm::db::open_store_pool(db_path(), bootstrap);  // creates data/
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  EXPECT_EQ(bootstraps, 1);
  auto c = (*pool)->acquire().value();
  auto ins = c->prepare("INSERT INTO notes(body) VALUES (?) RETURNING id").value();
  ins.bind(1, "hello");
  ASSERT_TRUE(ins.step().value());
  EXPECT_EQ(ins.column_int64(0), 1);
  ins.reset();
  auto n = c->prepare("SELECT count(*) FROM schema_migrations").value();
  ASSERT_TRUE(n.step().value());
  EXPECT_EQ(n.column_int64(0), 15);

  auto failing = qm::db::open_store_pool(db_path(), [](qm::db::Connection&) -> qm::Result<void> {
    return qm::Error::runtime("bootstrap failed");
  });
  EXPECT_EQ(failing.error().display(), "runtime error: bootstrap failed");
}

TEST_F(PoolTest, TwoStoresOpeningANewFileTogetherBothSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto bootstrap = [i](qm::db::Connection& c) {
        return c.exec("CREATE TABLE IF NOT EXISTS store_" + std::to_string(i) + "(x)");
      };
      if (qm::db::open_store_pool(db_path(), bootstrap).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  auto c = qm::db::Pool::for_path(db_path())->acquire().value();
  auto n = c->prepare("SELECT count(*) FROM schema_migrations").value();
  ASSERT_TRUE(n.step().value());
  EXPECT_EQ(n.column_int64(0), 15);
}

int bootstrap_runs = 0;
qm::Result<void> counted_bootstrap(qm::db::Connection& c) {
  ++bootstrap_runs;
  return c.exec("CREATE TABLE IF NOT EXISTS counted(x)");
}

TEST_F(PoolTest, MigrationsAndABootstrapRunOncePerPathUntilReset) {
  bootstrap_runs = 0;
  int lambda_runs = 0;
  static int stateless_runs = 0;
  stateless_runs = 0;
  auto stateless = [](qm::db::Connection&) -> qm::Result<void> {
    ++stateless_runs;
    return {};
  };
  auto capturing = [&](qm::db::Connection&) -> qm::Result<void> {
    ++lambda_runs;
    return {};
  };
  auto open_all = [&] {
    ASSERT_TRUE(qm::db::open_store_pool(db_path(), counted_bootstrap).ok());
    ASSERT_TRUE(qm::db::open_store_pool(db_path(), stateless).ok());
    ASSERT_TRUE(qm::db::open_store_pool(db_path(), capturing).ok());
  };
  open_all();
  open_all();
  EXPECT_EQ(bootstrap_runs, 1);
  EXPECT_EQ(stateless_runs, 1);
  EXPECT_EQ(lambda_runs, 2) << "a callable with state is not known again";

  // A reset (or a dropped table) brings them back.
  qm::db::reset_path_state(db_path());
  open_all();
  EXPECT_EQ(bootstrap_runs, 2);
  EXPECT_EQ(stateless_runs, 2);

  // So does a file replaced behind the process's back.
  {
    auto c = qm::db::acquire_checked(db_path()).value();
    ASSERT_TRUE(c->exec("INSERT INTO counted VALUES(1)").ok());
  }
  qm::db::Pool::for_path(db_path())->reset();  // the checkpoint lands in the file before it moves
  const auto generation = qm::db::path_generation(db_path());
  fs::rename(db_path(), db_path("moved.db"));
  EXPECT_NE(qm::db::path_generation(db_path()), generation);
  ASSERT_TRUE(qm::db::open_store_pool(db_path(), counted_bootstrap).ok());
  EXPECT_EQ(bootstrap_runs, 3);
  auto c = qm::db::acquire_checked(db_path()).value();
  auto n = c->prepare("SELECT count(*) FROM counted").value();
  ASSERT_TRUE(n.step().value());
  EXPECT_EQ(n.column_int64(0), 0) << "the new file at the path, not the moved one";
}

TEST_F(PoolTest, EveryPooledConnectionHasTheVectorFunctionsAndTheJournalSettings) {
  // The first connection of the path is the checked open's, handed to the pool.
  auto pool = qm::db::open_store_pool(db_path(), nullptr).value();
  std::vector<qm::db::PooledConnection> held;
  for (std::size_t i = 0; i < qm::db::Pool::kMaxConnections; ++i) held.push_back(pool->acquire().value());
  EXPECT_EQ(pool->open_connections(), qm::db::Pool::kMaxConnections);
  for (auto& c : held) {
    auto d = c->prepare("SELECT vec_distance_cosine(vec_f32('[1,0]'), vec_f32('[0,1]'))");
    ASSERT_TRUE(d.ok()) << d.error().display();
    ASSERT_TRUE(d->step().value());
    EXPECT_DOUBLE_EQ(d->column_double(0), 1.0);
    auto mode = c->prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step().value());
    EXPECT_EQ(mode.column_text(0), "wal");
    auto sync = c->prepare("PRAGMA synchronous").value();
    ASSERT_TRUE(sync.step().value());
    EXPECT_EQ(sync.column_int64(0), 2);
  }
}

// The connection handed back last goes out next: the one that made the last
// write still has its page cache valid.
TEST_F(PoolTest, TheConnectionReturnedLastIsLentFirst) {
  fs::create_directories(root.path() / "data");
  auto pool = qm::db::Pool::for_path(db_path());
  qm::db::Connection* first = nullptr;
  qm::db::Connection* second = nullptr;
  {
    auto a = pool->acquire().value();
    auto b = pool->acquire().value();
    first = &a.get();
    second = &b.get();
    // b goes back first, a last.
    { auto gone = std::move(b); }
  }
  auto again = pool->acquire().value();
  EXPECT_EQ(&again.get(), first);
  auto other = pool->acquire().value();
  EXPECT_EQ(&other.get(), second);
}

// A writer waiting behind another connection's write transaction gets the
// lock once that commits, instead of failing busy.
TEST_F(PoolTest, AWriterWaitsForTheLockHeldByAnother) {
  auto pool = qm::db::open_store_pool(db_path(), [](qm::db::Connection& c) {
                return c.exec("CREATE TABLE IF NOT EXISTS w(x INTEGER)");
              }).value();
  auto holder = pool->acquire().value();
  auto waiter = pool->acquire().value();
  auto held = qm::db::Transaction::immediate(*holder).value();
  ASSERT_TRUE(holder->exec("INSERT INTO w VALUES (1)").ok());
  std::atomic<bool> committed{false};
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    committed = true;
    ASSERT_TRUE(held.commit().ok());
  });
  auto tx = qm::db::Transaction::immediate(*waiter);
  const bool was_committed = committed.load();
  release.join();
  ASSERT_TRUE(tx.ok()) << tx.error().display();
  EXPECT_TRUE(was_committed);
  ASSERT_TRUE(waiter->exec("INSERT INTO w VALUES (2)").ok());
  ASSERT_TRUE(tx->commit().ok());
  auto n = waiter->prepare("SELECT count(*) FROM w").value();
  ASSERT_TRUE(n.step().value());
  EXPECT_EQ(n.column_int64(0), 2);
}

// On a thread that must not wait, a read on an idle connection goes ahead
// even while another connection holds the write lock; whatever would wait
// (the lock itself, a pool with nothing idle, a first open, a write) refuses
// at once and the scope knows.
TEST_F(PoolTest, UnderANoWaitScopeReadsRunAndWhatWouldWaitRefusesAtOnce) {
  using Clock = std::chrono::steady_clock;
  auto pool = qm::db::open_store_pool(db_path(), [](qm::db::Connection& c) {
                return c.exec("CREATE TABLE IF NOT EXISTS w(x INTEGER)");
              }).value();
  auto holder = pool->acquire().value();
  { auto idle = pool->acquire().value(); }
  auto held = qm::db::Transaction::immediate(*holder).value();
  ASSERT_TRUE(holder->exec("INSERT INTO w VALUES (1)").ok());
  {
    qm::no_wait::Scope scope;
    auto reader = pool->acquire();
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    auto n = (*reader)->prepare("SELECT count(*) FROM w").value();
    ASSERT_TRUE(n.step().value());
    EXPECT_EQ(n.column_int64(0), 0);  // the holder's row is not committed
    n.reset();
    EXPECT_TRUE(qm::db::open_store_pool(db_path(), nullptr).ok());  // opened before: no wait
    EXPECT_FALSE(scope.refused());

    const auto t0 = Clock::now();
    EXPECT_FALSE(qm::db::Transaction::immediate(reader->get()).ok());
    EXPECT_TRUE(scope.refused());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  }
  ASSERT_TRUE(held.commit().ok());
  const auto refused = [](auto&& attempt) {
    qm::no_wait::Scope scope;
    const auto t0 = Clock::now();
    const bool ok = attempt();
    return !ok && scope.refused() && Clock::now() - t0 < std::chrono::seconds(1);
  };
  EXPECT_TRUE(refused([&] { return qm::db::open_store_pool(db_path("fresh.db"), nullptr).ok(); }));
  EXPECT_TRUE(refused([&] {
    return pool->write([](qm::db::Connection& c) { return c.exec("INSERT INTO w VALUES (2)"); }).ok();
  }));
  std::vector<qm::db::PooledConnection> all;
  while (pool->open_connections() < qm::db::Pool::kMaxConnections) all.push_back(pool->acquire().value());
  all.push_back(std::move(holder));
  EXPECT_TRUE(refused([&] { return pool->acquire().ok(); }));
}

TEST_F(PoolTest, StatementHelpers) {
  auto conn = qm::db::Connection::open(":memory:").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a INTEGER, b TEXT, c REAL, d BLOB)").ok());
  auto ins = conn.prepare("INSERT INTO t VALUES (?, ?, ?, ?)").value();
  std::optional<std::string> none;
  ins.bind_all(std::int64_t{7}, std::string("it's"), 1.5, nullptr);
  ASSERT_TRUE(ins.run().ok());
  ins.reset();
  ins.bind(1, 8).bind(2, none).bind(3, 2.5).bind_blob(4, "\x01\x02", 2);
  ASSERT_TRUE(ins.run().ok());
  EXPECT_EQ(conn.changes(), 1);
  EXPECT_EQ(conn.last_insert_rowid(), 2);

  auto sel = conn.prepare_cached("SELECT a, b, c, d FROM t ORDER BY a").value();
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->column_int64(0), 7);
  EXPECT_EQ(sel->column_optional_text(1), std::optional<std::string>("it's"));
  EXPECT_DOUBLE_EQ(sel->column_double(2), 1.5);
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->column_optional_text(1), std::nullopt);
  EXPECT_EQ(sel->column_blob(3), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(sel->step().value());
  EXPECT_EQ(conn.prepare_cached("SELECT a, b, c, d FROM t ORDER BY a").value(), sel);

  auto bad = conn.prepare("SELECT * FROM nowhere");
  EXPECT_EQ(bad.error().display(), "runtime error: no such table: nowhere");
  auto out_of_range = conn.prepare("SELECT ?").value();
  out_of_range.bind(5, 1);
  EXPECT_EQ(out_of_range.step().error().display(), "runtime error: column index out of range");

  {
    auto tx = qm::db::Transaction::immediate(conn).value();
    ASSERT_TRUE(conn.exec("DELETE FROM t").ok());
  }  // rolled back
  auto n = conn.prepare("SELECT count(*) FROM t").value();
  ASSERT_TRUE(n.step().value());
  EXPECT_EQ(n.column_int64(0), 2);
}

// The text and number reads answer as the engine's own conversions do for
// every storage class a column can hold, whatever its declared type: each
// value read as optional text and number, as text and as its NULL-ness.
TEST(StatementReads, EveryStorageClassReadsAsTheEngineConvertsIt) {
  auto conn = qm::db::Connection::open(":memory:").value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(n INTEGER, s TEXT)").ok());
  struct Case {
    const char* what;
    const char* sql;  // one value
    std::optional<std::string> text;
    std::optional<std::int64_t> number;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"null", "NULL", std::nullopt, std::nullopt},
      {"integer", "42", "42", 42},
      {"text of digits and letters", "'12abc'", "12abc", 12},
      {"real", "1.5", "1.5", 1},
      {"blob", "x'00ff41'", "\x00\xff" "A"s, 0},
      {"empty blob", "x''", "", 0},
      {"zeroblob", "zeroblob(5)", std::string(5, '\0'), 0},
      {"text with a NUL inside", "char(97,0,98)", "a\0b"s, 0},
      {"non-ASCII text", "'\xc3\xa9'", "\xc3\xa9", 0},
  };
  for (const Case& c : cases) {
    for (const char* column : {"n", "s"}) {
      SCOPED_TRACE(std::string(c.what) + " in " + column);
      ASSERT_TRUE(conn.exec("DELETE FROM t").ok());
      ASSERT_TRUE(conn.exec(std::string("INSERT INTO t(") + column + ") VALUES (" + c.sql + ")").ok());
      // Read in a fresh statement each time: a text read of a number
      // changes how the engine holds the value.
      const auto read = [&](auto&& f) {
        auto st = conn.prepare(std::string("SELECT ") + column + " FROM t").value();
        EXPECT_TRUE(st.step().value());
        return f(st);
      };
      EXPECT_EQ(read([](const qm::db::Statement& st) {
                  const auto view = st.column_optional_text_view(0);
                  return view ? std::optional<std::string>(std::string(*view)) : std::nullopt;
                }),
                c.text);
      EXPECT_EQ(read([](const qm::db::Statement& st) { return std::string(st.column_text_view(0)); }),
                c.text.value_or(""));
      EXPECT_EQ(read([](const qm::db::Statement& st) { return st.column_optional_text(0); }), c.text);
      const auto number = read([](const qm::db::Statement& st) { return st.column_optional_int64(0); });
      EXPECT_EQ(number, c.number);
    }
  }
  // No row, and columns the statement does not have: as NULL.
  auto none = conn.prepare("SELECT n FROM t WHERE 0").value();
  EXPECT_FALSE(none.step().value());
  EXPECT_EQ(none.column_optional_text_view(0), std::nullopt);
  EXPECT_EQ(none.column_optional_int64(0), std::nullopt);
  auto one = conn.prepare("SELECT 1").value();
  ASSERT_TRUE(one.step().value());
  for (int col : {-1, 1, 5}) {
    EXPECT_EQ(one.column_optional_text_view(col), std::nullopt) << col;
    EXPECT_EQ(one.column_optional_int64(col), std::nullopt) << col;
    EXPECT_EQ(one.column_text_view(col), "") << col;
  }
}

}  // namespace
