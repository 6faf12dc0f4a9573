// Single-row reads through a store's pool (encrypted, keyed once per
// connection) against the same reads on a plain SQLite file opened once; a
// store opened per request after its path's first open, against the
// migrations and bootstrap such an open used to repeat; the stored
// configuration read per request.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "config/config.h"
#include "config/config_store.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "support/temp_dir.h"

namespace {

constexpr int kRows = 1000;
constexpr int kReads = 10000;

qm::Result<void> fill(qm::db::Connection& c) {
  QM_TRY(c.exec("CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, title TEXT NOT NULL, due BIGINT)"));
  auto tx = QM_TRY(qm::db::Transaction::immediate(c));
  auto ins = QM_TRY(c.prepare("INSERT OR REPLACE INTO items(id, title, due) VALUES (?, ?, ?)"));
  for (int i = 1; i <= kRows; ++i) {
    ins.reset();
    ins.bind_all(i, "item number " + std::to_string(i), std::int64_t{1700000000} + i);
    QM_TRY(ins.run());
  }
  return tx.commit();
}

// A store's table bootstrap of the usual shape.
qm::Result<void> ensure_items(qm::db::Connection& c) {
  return c.exec(
      "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, title TEXT NOT NULL, due BIGINT);"
      "CREATE INDEX IF NOT EXISTS idx_items_due ON items(due)");
}

struct Fixture {
  qm::test::TempDir dir;
  std::shared_ptr<qm::db::Pool> pool;
  qm::db::Connection plain;
  Fixture() {
    setenv("QUILLMOTE_BOT_APP_ROOT", dir.path().c_str(), 1);
    setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    pool = qm::db::open_store_pool((dir.path() / "data" / "enc.db").string(), fill).value();
    plain = qm::db::Connection::open((dir.path() / "plain.db").string()).value();
    (void)fill(plain);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::int64_t read_one(qm::db::Connection& c, int id) {
  auto st = c.prepare_cached("SELECT title, due FROM items WHERE id = ?").value();
  st->bind(1, id);
  if (!st->step().value()) return -1;
  return st->column_int64(1) + static_cast<std::int64_t>(st->column_text(0).size());
}

void BM_PooledEncryptedReads(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (int i = 0; i < kReads; ++i) {
      auto conn = f.pool->acquire().value();
      sum += read_one(conn.get(), 1 + i % kRows);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kReads);
}

void BM_PlainFileOpenedOnce(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (int i = 0; i < kReads; ++i) sum += read_one(f.plain, 1 + i % kRows);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kReads);
}

// A store's open on a path the process has opened before: what a handler
// that opens its store per request pays.
void BM_StoreOpenAfterFirst(benchmark::State& state) {
  auto& f = fixture();
  const std::string path = (f.dir.path() / "data" / "enc.db").string();
  for (auto _ : state) {
    auto pool = qm::db::open_store_pool(path, ensure_items);
    if (!pool.ok()) {
      state.SkipWithError(pool.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(pool.value().get());
  }
}

// The same open when the migration run and the bootstrap are repeated on a
// pooled connection each time, as every open did before they ran once per path.
void BM_StoreOpenRepeatingMigrations(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto conn = f.pool->acquire().value();
    if (!qm::db::run_pending_migrations_resilient(conn.get()).ok() || !ensure_items(conn.get()).ok()) {
      state.SkipWithError("migrations failed");
      break;
    }
  }
}

// The stored configuration as budget views and handlers read it per request.
void BM_StoredConfigRead(benchmark::State& state) {
  auto& f = fixture();
  const std::string path = (f.dir.path() / "data" / "enc.db").string();
  if (!qm::config::config_store::save_config(path, qm::config::Config::convention_defaults(path)).ok()) {
    state.SkipWithError("could not store the configuration");
    return;
  }
  for (auto _ : state) {
    auto cfg = qm::config::Config::from_store(path);
    if (!cfg.ok()) {
      state.SkipWithError(cfg.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg.value().llm);
  }
}

BENCHMARK(BM_PooledEncryptedReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFileOpenedOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreOpenAfterFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreOpenRepeatingMigrations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoredConfigRead)->Unit(benchmark::kMicrosecond);

}  // namespace
