// Recall for one user with many stored messages and 1536-dimension
// embeddings: keyword recall (full-text phrase) and vector recall without
// the embedding call (the in-process vector index, warm after the first
// search; right after another connection wrote, right after an append of the
// same user; the first search of a fresh store, which reads every row's
// codes, and the same on a file that has no codes yet, which reads every
// full vector). The full search over the table is there for comparison, and
// the store's write of one vector row for its cost.
//
// The rows are seeded past the store, as a file written before codes were
// kept; the first search of the seeded file then writes their codes in the
// background, and the fixture waits for that (its time and the file's pages
// before and after go to stderr).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "db/sqlite_vec.h"
#include "providers/memory/memory_text.h"
#include "providers/memory/sqlite_memory_provider.h"
#include "support/temp_dir.h"

namespace {
using namespace qm::providers::memory;

constexpr int kDim = 1536;
const char* const kWords[] = {"garden", "invoice", "meeting", "travel", "doctor", "recipe", "project", "budget",
                              "weekend", "concert", "library", "marathon", "dentist", "holiday", "contract", "kitchen"};

std::vector<float> random_embedding(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  for (auto& x : v) x = d(rng);
  return v;
}

// One application root (and so one database key) for every fixture: a store
// opens connections later with the key of the root set at that time.
const qm::test::TempDir& app_root() {
  static qm::test::TempDir dir;
  return dir;
}

void must(const qm::Result<void>& done, const char* what) {
  if (done) return;
  std::fprintf(stderr, "seeding failed (%s): %s\n", what, done.error().display().c_str());
  std::abort();
}

struct Fixture {
  std::optional<SqliteMemoryProvider> store;

  explicit Fixture(int messages) {
    setenv("QUILLMOTE_BOT_APP_ROOT", app_root().path().c_str(), 1);
    setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    if (!qm::db::load_sqlite_vec()) std::abort();
    SqliteMemoryProviderConfig cfg;
    cfg.db_path = (app_root().path() / "data" / ("memory-" + std::to_string(messages) + ".db")).string();
    store = SqliteMemoryProvider::create(cfg).value();
    auto c = store->conn().value();
    must(c->exec("BEGIN IMMEDIATE"), "begin");
    auto msg = c->prepare("INSERT INTO messages (user_id, role, content, timestamp) VALUES ('u', 'user', ?1, ?2)").value();
    auto vec = c->prepare(
                    "INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) "
                    "VALUES (?1, 'u', 'user', ?2, ?3, vec_f32(?4))")
                   .value();
    std::mt19937 rng(42);
    for (int i = 0; i < messages; ++i) {
      const std::string content = std::string("note ") + std::to_string(i) + " about the " + kWords[i % 16] + " and the " +
                                  kWords[(i / 16) % 16] + " plans";
      msg.reset();
      msg.bind_all(content, std::int64_t{1700000000} + i);
      must(msg.run(), "message");
      const std::string blob = encode_f32_blob(random_embedding(rng));
      vec.reset();
      vec.bind(1, c->last_insert_rowid()).bind(2, content).bind(3, std::int64_t{1700000000} + i);
      vec.bind_blob(4, blob.data(), blob.size());
      must(vec.run(), "vector row");
    }
    must(c->exec("COMMIT"), "commit");
    (void)c->exec("INSERT INTO message_vector_meta(key, value) VALUES ('embedding_dim', '1536')");
    const auto pages = page_count(*c);
    const auto started = std::chrono::steady_clock::now();
    if (!store->search_vector_rows("u", random_embedding(rng), 0, 5)) std::abort();
    store->wait_for_background_tasks();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%d messages: %lld pages; first search and the work behind it %.0f ms; then %lld pages\n",
                 messages, static_cast<long long>(pages), ms, static_cast<long long>(page_count(*c)));
  }

  static std::int64_t page_count(qm::db::Connection& c) {
    auto st = c.prepare("PRAGMA page_count").value();
    return st.step().value() ? st.column_int64(0) : -1;
  }
};

Fixture& fixture(int messages) {
  (void)app_root();  // made first, so it is removed after the stores close
  // Never destroyed: closing keyed connections from static destructors races
  // the engine's own shutdown (a crash at exit that left the directory behind).
  static auto* made = new std::map<int, std::unique_ptr<Fixture>>();
  auto& slot = (*made)[messages];
  if (!slot) slot = std::make_unique<Fixture>(messages);
  return *slot;
}

// A write on another connection of the path, as an append makes.
void touch(Fixture& f) {
  static std::int64_t n = 0;
  auto c = f.store->conn().value();
  auto st = c->prepare("INSERT OR REPLACE INTO message_vector_meta(key, value) VALUES ('bench_touch', ?1)").value();
  st.bind(1, std::to_string(++n));
  if (!st.run()) std::abort();
}

void search_five(benchmark::State& state, const SqliteMemoryProvider& store, const std::vector<float>& query) {
  auto hits = store.search_vector_rows("u", query, 0, 5);
  if (!hits || hits->size() != 5) state.SkipWithError("no vector hits");
  benchmark::DoNotOptimize(hits);
}

void BM_KeywordRecall(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto lines = f.store->search_fts("u", "the marathon and the budget", 5);
    if (!lines || lines->empty()) state.SkipWithError("no keyword lines");
    benchmark::DoNotOptimize(lines);
  }
}

void BM_VectorRecall(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  std::mt19937 rng(7);
  const auto query = random_embedding(rng);
  for (auto _ : state) search_five(state, *f.store, query);
}

// The same search right after another connection wrote to the database, as
// after an append: the search connection's page cache is dropped, so the
// full search would read and decrypt every page of the vector rows again.
void after_writes(benchmark::State& state, Fixture& f, const SqliteMemoryProvider& store) {
  std::mt19937 rng(7);
  const auto query = random_embedding(rng);
  for (auto _ : state) {
    state.PauseTiming();
    touch(f);
    state.ResumeTiming();
    search_five(state, store, query);
  }
}

void BM_VectorRecallAfterWrite(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  after_writes(state, f, *f.store);
}

// Each search follows an append of a new vector row of the same user, as
// the next turn's recall follows the last turn's message embeddings.
void BM_VectorRecallAfterAppend(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  std::mt19937 rng(11);
  const auto query = random_embedding(rng);
  std::int64_t id = 10000000;
  for (auto _ : state) {
    state.PauseTiming();
    ++id;
    if (!f.store->store_vector_row(id, "u", "user", "appended " + std::to_string(id), 1800000000, random_embedding(rng))) {
      std::abort();
    }
    state.ResumeTiming();
    search_five(state, *f.store, query);
  }
}

// The first search of a store: the user's rows are read into the index,
// from each row's codes. With `older_file`, the codes are dropped first
// (untimed; a file without the codes table ignores that), so every full
// vector is read, and the codes that search writes are waited for untimed.
void first_use(benchmark::State& state, bool older_file) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  std::mt19937 rng(7);
  const auto query = random_embedding(rng);
  SqliteMemoryProviderConfig cfg;
  cfg.db_path = f.store->db_path();
  for (auto _ : state) {
    state.PauseTiming();
    if (older_file) (void)f.store->conn().value()->exec("DELETE FROM message_vector_codes");
    std::optional<SqliteMemoryProvider> fresh = SqliteMemoryProvider::create(cfg).value();
    state.ResumeTiming();
    search_five(state, *fresh, query);
    // Closed untimed: closing waits for the store's own search connection,
    // which is keyed on another thread meanwhile.
    state.PauseTiming();
    fresh->wait_for_background_tasks();
    fresh.reset();
    state.ResumeTiming();
  }
}

void BM_VectorRecallFirstUse(benchmark::State& state) { first_use(state, false); }
void BM_VectorRecallFirstUseOfAnOlderFile(benchmark::State& state) { first_use(state, true); }

// The store's write of one message's vector row (a user of its own, so the
// searched user's rows stay as they are): one write of the file, durable.
void BM_VectorRowStore(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  std::mt19937 rng(13);
  static std::int64_t id = 20000000;
  for (auto _ : state) {
    state.PauseTiming();
    const auto embedding = random_embedding(rng);
    ++id;
    state.ResumeTiming();
    if (!f.store->store_vector_row(id, "w", "user", "stored " + std::to_string(id), 1800000000, embedding)) std::abort();
  }
}

// The full search over the table (the index turned off), after a write.
void BM_VectorFullSearchAfterWrite(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  SqliteMemoryProviderConfig cfg;
  cfg.db_path = f.store->db_path();
  cfg.vector_index_max_bytes = 0;
  after_writes(state, f, SqliteMemoryProvider::create(cfg).value());
}

BENCHMARK(BM_KeywordRecall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_VectorRecall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_VectorRecallAfterWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_VectorRecallAfterAppend)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_VectorRecallFirstUse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_VectorRecallFirstUseOfAnOlderFile)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_VectorRowStore)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_VectorFullSearchAfterWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace
