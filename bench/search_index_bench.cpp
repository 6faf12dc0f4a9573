// The unified search index: queries over 100,000 documents (ten users of
// 10,000 each, and one user owning all of them, where an exact total that
// counted every match would visit nearly the whole index), the write of one
// record's document, and the re-index of one user with 10,000 records
// (5,000 contacts read in pages, 5,000 to-do items) from the store.
#include <benchmark/benchmark.h>

#include <random>

#include "contacts/statements.h"
#include "contacts/store.h"
#include "db/connection.h"
#include "db/store_files.h"
#include "search/index_manager.h"
#include "search/reindex.h"
#include "support/temp_dir.h"
#include "todo/store.h"

namespace {

using qm::search::IndexManager;
using qm::search::SearchDocument;

const char* const kWords[] = {"renewal", "invoice", "meeting", "contract", "launch", "report", "review", "budget",
                              "design",  "hiring",  "travel",  "support",  "audit",  "release", "vendor", "pricing"};

std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

struct Corpus {
  qm::test::TempDir dir;
  std::shared_ptr<IndexManager> index;
  Corpus(int users, int per_user) {
    index = IndexManager::open_or_create(dir.path() / "xapian").value();
    std::mt19937 rng(7);
    const char* kinds[] = {"contact", "deal", "todo", "task", "reminder", "plan"};
    std::vector<SearchDocument> batch;
    for (int u = 0; u < users; ++u) {
      for (int i = 0; i < per_user; ++i) {
        SearchDocument d;
        const int id = u * per_user + i;
        d.user_id = "user-" + std::to_string(u);
        d.entity_type = kinds[id % 6];
        d.doc_id = d.entity_type + ":" + d.user_id + ":" + std::to_string(id);
        d.origin_ref = d.entity_type + ":" + std::to_string(id);
        d.title = words(rng, 3);
        d.body = words(rng, 12);
        d.status = "open";
        d.raw_id = id;
        batch.push_back(std::move(d));
        if (batch.size() == 5000) {
          (void)index->upsert_documents(batch);
          batch.clear();
        }
      }
    }
    (void)index->upsert_documents(batch);
  }
};

void run_query(benchmark::State& state, Corpus& corpus, const char* text, std::vector<std::string> kinds) {
  qm::search::UnifiedSearchQuery q;
  q.user_id = "user-0";
  q.query = text;
  q.entity_types = std::move(kinds);
  q.limit = 25;
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto r = corpus.index->unified_search(q);
    if (!r.ok()) state.SkipWithError(r.error().display().c_str());
    total = r->total;
    benchmark::DoNotOptimize(r);
  }
  state.counters["docs"] = static_cast<double>(corpus.index->stats().num_docs);
  state.counters["matches"] = static_cast<double>(total);
}

// Plain words, no words, no words within two kinds, and a phrase.
void BM_UnifiedSearch_100k_TenUsers(benchmark::State& state, const char* text, std::vector<std::string> kinds) {
  static Corpus corpus(10, 10000);
  run_query(state, corpus, text, std::move(kinds));
}
void BM_UnifiedSearch_100k_OneUser(benchmark::State& state, const char* text, std::vector<std::string> kinds) {
  static Corpus corpus(1, 100000);
  run_query(state, corpus, text, std::move(kinds));
}
#define QM_SEARCH_CASES(fn)                                                                          \
  BENCHMARK_CAPTURE(fn, words, "renewal contract", {})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true); \
  BENCHMARK_CAPTURE(fn, blank, "", {})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true); \
  BENCHMARK_CAPTURE(fn, blank_two_kinds, "", {"deal", "todo"})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true); \
  BENCHMARK_CAPTURE(fn, words_two_kinds, "renewal contract", {"deal", "todo"})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true); \
  BENCHMARK_CAPTURE(fn, phrase, "\"renewal contract\"", {})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
QM_SEARCH_CASES(BM_UnifiedSearch_100k_TenUsers);
QM_SEARCH_CASES(BM_UnifiedSearch_100k_OneUser);

// One document with words new to the index replaced, as a record write does:
// the commit and the readers moved on, in an index of 10,000 documents.
void BM_UpsertOne_NewWords(benchmark::State& state) {
  static Corpus corpus(1, 10000);
  std::mt19937 rng(std::random_device{}());
  auto fresh = [&] {
    std::string w;
    for (int i = 0; i < 9; ++i) w.push_back(i == 4 ? ' ' : static_cast<char>('a' + rng() % 26));
    return w;
  };
  int id = 0;
  for (auto _ : state) {
    SearchDocument d;
    d.user_id = "user-0";
    d.entity_type = "contact";
    d.doc_id = "contact:user-0:new-" + std::to_string(++id);
    d.origin_ref = "contact:new-" + std::to_string(id);
    d.title = fresh();
    d.body = fresh();
    auto done = corpus.index->upsert_document(d);
    if (!done.ok()) state.SkipWithError(done.error().display().c_str());
  }
}
BENCHMARK(BM_UpsertOne_NewWords)->Unit(benchmark::kMillisecond)->Iterations(300)->Repetitions(3)->ReportAggregatesOnly(true);

struct StoreFixture {
  qm::test::TempDir dir;
  qm::test::ScopedEnv root{"QUILLMOTE_BOT_APP_ROOT", dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  std::string db = (dir.path() / "data" / "bench.db").string();
  std::shared_ptr<IndexManager> index;
  StoreFixture() {
    auto contacts = qm::contacts::ContactStore::open(db).value();
    (void)qm::todo::TodoStore::open(db).value();
    auto conn = contacts.conn().value();
    auto tx = qm::db::Transaction::immediate(*conn).value();
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; ++i) {
      qm::contacts::NewContact c;
      c.user_id = "bench";
      c.full_name = words(rng, 2);
      c.notes = words(rng, 10);
      c.created_at = c.updated_at = 1000 + i;
      (void)qm::contacts::sql::insert_contact(*conn, c);
    }
    auto st = conn->prepare("INSERT INTO todo_items (user_id, title, notes, position, created_at, updated_at) "
                            "VALUES ('bench', ?, ?, ?, 1, 1)")
                  .value();
    for (int i = 0; i < 5000; ++i) {
      st.reset();
      st.bind_all(words(rng, 3), words(rng, 10), i + 1);
      (void)st.run();
    }
    (void)tx.commit();
    index = IndexManager::open_or_create(dir.path() / "xapian").value();
  }
};

void BM_ReindexOneUser_10k(benchmark::State& state) {
  static StoreFixture f;
  std::uint64_t written = 0;
  for (auto _ : state) {
    auto n = qm::search::reindex_single_user(*f.index, qm::db::store_files(nlohmann::json::object(), f.db), "bench");
    if (!n.ok()) state.SkipWithError(n.error().display().c_str());
    written = *n;
  }
  state.counters["documents"] = static_cast<double>(written);
}
BENCHMARK(BM_ReindexOneUser_10k)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
