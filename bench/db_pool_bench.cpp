// Single-row reads through a store's pool (encrypted, keyed once per
// connection) against the same reads on a plain SQLite file opened once.
#include <benchmark/benchmark.h>

#include <cstdlib>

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

BENCHMARK(BM_PooledEncryptedReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFileOpenedOnce)->Unit(benchmark::kMillisecond);

}  // namespace
