// Vector rows and the guard on the embedding dimension; the in-process
// vector index against the full search over the stored rows.
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "db/change_feed.h"
#include "providers/memory/memory_text.h"
#include "providers/memory/vector_index.h"
#include "support/held_call.h"
#include "unit/memory/memory_test_support.h"

namespace {
using namespace qm::test;

class MemoryVectorsTest : public MemoryTest {
 protected:
  std::string meta(const SqliteMemoryProvider& s, const std::string& key) {
    auto c = raw(s);
    auto st = c->prepare("SELECT value FROM message_vector_meta WHERE key = ?1").value();
    st.bind(1, key);
    return st.step().value() ? st.column_text(0) : "<none>";
  }
};

TEST_F(MemoryVectorsTest, FirstWriteRecordsDimensionAndLaterWritesKeepIt) {
  auto store = open(bare());
  ASSERT_TRUE(store.store_vector_row(1, "u", "user", "one", 10, {1, 0, 0}).ok());
  EXPECT_EQ(meta(store, "embedding_dim"), "3");
  EXPECT_EQ(meta(store, "embedding_model"), "text-embedding-3-small");
  EXPECT_EQ(meta(store, "schema_version"), "1");
  ASSERT_TRUE(store.store_vector_row(2, "v", "user", "two", 11, {0, 1, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(2, "v", "user", "two again", 12, {0, 1, 0}).ok());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 2);
  EXPECT_EQ(scalar(store, "SELECT timestamp FROM message_vectors WHERE message_id = 2"), 12);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_meta"), 3);
  EXPECT_EQ(scalar(store, "SELECT length(embedding) FROM message_vectors WHERE message_id = 1"), 12);
}

// Another program may drop the vector tables or their triggers, change or
// remove the recorded version, or put another file at the path (one whose
// schema cookie equals the old file's): the next row stored stands with its
// codes and stamp, every trigger is back, and the meta rows are those the
// first write recorded.
TEST_F(MemoryVectorsTest, ARowStoredAfterAnotherProgramChangedTheVectorTablesStands) {
  using MetaRows = std::vector<std::pair<std::string, std::string>>;
  auto store = open(bare());
  ASSERT_TRUE(store.store_vector_row(1, "u", "user", "first", 10, {1, 0, 0}).ok());
  const auto meta_rows = [&] {
    auto c = raw(store);
    auto st = c->prepare("SELECT key, value FROM message_vector_meta ORDER BY key").value();
    MetaRows rows;
    while (st.step().value()) rows.emplace_back(st.column_text(0), st.column_text(1));
    return rows;
  };
  const MetaRows recorded{{"embedding_dim", "3"}, {"embedding_model", "text-embedding-3-small"}, {"schema_version", "1"}};
  ASSERT_EQ(meta_rows(), recorded);
  const std::string kTriggers = "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'message_vectors'";
  const auto triggers = scalar(store, kTriggers);
  ASSERT_EQ(triggers, 7);
  std::int64_t id = 1;
  // A row first, so the tables were last seen standing just before the change.
  const auto store_before = [&] { ASSERT_TRUE(store.store_vector_row(++id, "u", "user", "before", 10, {1, 0, 0}).ok()); };
  const auto expect_stands = [&] {
    ++id;
    auto stored = store.store_vector_row(id, "u", "user", "after", 20, {0, 1, 0});
    ASSERT_TRUE(stored.ok()) << stored.error().display();
    const std::string of_id = " WHERE message_id = " + std::to_string(id);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors" + of_id + " AND content = 'after'"), 1);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes" + of_id), 1);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_stamps WHERE user_id = 'u'"), 1);
    EXPECT_EQ(scalar(store, kTriggers), triggers);
    EXPECT_EQ(meta_rows(), recorded);
  };

  const std::pair<const char*, const char*> changes[] = {
      {"the rows' table dropped", "DROP TABLE message_vectors"},
      {"the meta table dropped", "DROP TABLE message_vector_meta"},
      {"the codes table dropped", "DROP TABLE message_vector_codes"},
      {"the stamps table dropped", "DROP TABLE message_vector_stamps"},
      {"a stamp trigger dropped", "DROP TRIGGER message_vectors_stamp_ai"},
      {"a codes trigger dropped", "DROP TRIGGER message_vectors_codes_ad"},
      {"the version changed", "UPDATE message_vector_meta SET value = '0' WHERE key = 'schema_version'"},
      {"the version removed", "DELETE FROM message_vector_meta WHERE key = 'schema_version'"},
      {"every vector table dropped",
       "DROP TABLE message_vectors; DROP TABLE message_vector_meta; DROP TABLE message_vector_codes; "
       "DROP TABLE message_vector_stamps"},
  };
  {
    auto other = qm::db::open_sqlcipher_connection_sync(path());
    ASSERT_TRUE(other.ok()) << other.error().display();
    for (const auto& [what, sql] : changes) {
      SCOPED_TRACE(what);
      store_before();
      ASSERT_TRUE(other->exec(sql).ok()) << sql;
      expect_stands();
    }
  }

  SCOPED_TRACE("another file put at the path");
  store_before();
  const auto cookie = scalar(store, "PRAGMA schema_version");
  qm::db::reset_path_state(path());  // as whatever moves the file aside does
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(path() + suffix, path() + ".aside" + suffix, ec);
  }
  {
    auto fresh = qm::db::open_sqlcipher_connection_sync(path());
    ASSERT_TRUE(fresh.ok()) << fresh.error().display();
    ASSERT_TRUE(fresh->exec("CREATE TABLE unrelated (x); PRAGMA schema_version = " + std::to_string(cookie)).ok());
  }
  expect_stands();
}

// Only a change of the configured embedding model makes way for another
// dimension; otherwise an embedding of another length, or one holding a
// value that is not finite, fails that one row and touches nothing else.
TEST_F(MemoryVectorsTest, OnlyAChangedModelResetsTheRowsOfAnotherDimension) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<std::string> recorded_model;  // nullopt: a store that recorded none
    std::optional<std::string> configured;
    std::vector<float> embedding;
    std::string error;  // the failed step; empty: stored
    std::int64_t rows_after;
    std::string dim_after, model_after;
  };
  const Case cases[] = {
      {"same model, another length", "text-embedding-3-small", std::nullopt, {1, 0}, "check_dim", 2, "3",
       "text-embedding-3-small"},
      {"same model, an infinite value", "text-embedding-3-small", std::nullopt, {1, inf, 0}, "check_values", 2, "3",
       "text-embedding-3-small"},
      {"same model, NaN", "text-embedding-3-small", std::nullopt, {nan, 0, 0}, "check_values", 2, "3",
       "text-embedding-3-small"},
      {"no model recorded, another length", std::nullopt, std::nullopt, {1, 0}, "check_dim", 2, "3",
       "<none>"},
      {"no model recorded, same length", std::nullopt, std::nullopt, {0, 0, 1}, "", 3, "3",
       "text-embedding-3-small"},
      {"model changed, another length", "text-embedding-3-small", "text-embedding-3-large", {1, 0}, "", 1, "2",
       "text-embedding-3-large"},
      {"model changed, same length", "text-embedding-3-small", "text-embedding-3-large", {0, 0, 1}, "", 3, "3",
       "text-embedding-3-large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qm::db::reset_path_state(path());
    std::filesystem::remove_all(root.path() / "data");
    {
      auto before = open(bare());
      ASSERT_TRUE(before.store_vector_row(1, "u", "user", "one", 10, {1, 0, 0}).ok());
      ASSERT_TRUE(before.store_vector_row(2, "v", "user", "two", 10, {0, 1, 0}).ok());
      if (c.recorded_model) {
        exec(before, "UPDATE message_vector_meta SET value = '" + *c.recorded_model + "' WHERE key = 'embedding_model'");
      } else {
        exec(before, "DELETE FROM message_vector_meta WHERE key = 'embedding_model'");
      }
    }
    auto cfg = bare();
    cfg.embedding_model_name = c.configured;
    LogCapture log;
    auto store = open(cfg);
    auto wrote = store.store_vector_row(3, "u", "user", "three", 20, c.embedding);
    if (c.error.empty()) {
      ASSERT_TRUE(wrote.ok()) << wrote.error().display();
    } else {
      ASSERT_FALSE(wrote.ok());
      EXPECT_EQ(wrote.error().message().rfind("store_vector step=" + c.error + " failed: ", 0), 0u)
          << wrote.error().message();
    }
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), c.rows_after);
    EXPECT_EQ(meta(store, "embedding_dim"), c.dim_after);
    EXPECT_EQ(meta(store, "embedding_model"), c.model_after);
    EXPECT_EQ(log.has("Resetting sqlite-vec store"), c.rows_after == 1);
    if (c.rows_after == 1) {
      EXPECT_TRUE(log.has("Resetting sqlite-vec store due to embedding dimension change (3 -> 2)"));
      EXPECT_EQ(scalar(store, "SELECT message_id FROM message_vectors"), 3);
    }
  }
}

TEST_F(MemoryVectorsTest, RecordedDimensionMustBeADecimalInteger) {
  auto store = open(bare());
  const std::pair<const char*, bool> cases[] = {{"+3", true}, {"3 ", false}, {"abc", false}, {"", false}};
  for (const auto& [recorded, ok] : cases) {
    SCOPED_TRACE(recorded);
    exec(store, "DELETE FROM message_vectors; DELETE FROM message_vector_meta;");
    exec(store, std::string("INSERT INTO message_vector_meta(key, value) VALUES ('embedding_dim', '") + recorded + "')");
    auto wrote = store.store_vector_row(7, "u", "user", "x", 1, {1, 2, 3});
    EXPECT_EQ(wrote.ok(), ok);
    if (!ok) {
      EXPECT_EQ(wrote.error().message().rfind("store_vector step=parse_dim failed: ", 0), 0u) << wrote.error().message();
    }
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), ok ? 1 : 0);
  }
}

TEST_F(MemoryVectorsTest, NearestRowsOfTheUserAfterTheReset) {
  auto store = open(bare());
  ASSERT_TRUE(store.store_vector_row(1, "u", "user", "east", 10, {1, 0, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(2, "u", "user", "north", 20, {0, 1, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(3, "u", "user", "northeast", 30, {1, 1, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(4, "v", "user", "other user", 40, {0, 1, 0}).ok());
  auto hits = store.search_vector_rows("u", {0, 1, 0}, 0, 2).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (VectorHit{"north", 20}));
  EXPECT_EQ(hits[1], (VectorHit{"northeast", 30}));
  hits = store.search_vector_rows("u", {0, 1, 0}, 20, 5).value();  // strictly after the reset
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, "northeast");

  auto mismatched = store.search_vector_rows("u", {0, 1}, 0, 5);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().message().rfind("search_vector step=row failed: ", 0), 0u);

  exec(store, "DROP TABLE message_vectors");
  EXPECT_TRUE(store.search_vector_rows("u", {0, 1, 0}, 0, 5).value().empty());
}

// A turn's deferred usage records are no vector rows: a search inside its
// scope neither waits for them nor fails with one that did not stand (the
// scope's own settle reports that).
TEST_F(MemoryVectorsTest, SearchReadsBesideTheThreadsDeferredRecords) {
  auto store = open(bare());
  ASSERT_TRUE(store.store_vector_row(1, "u", "user", "north", 20, {0, 1, 0}).ok());
  auto pool = qm::db::Pool::for_path(path());
  for (const bool indexed_first : {false, true}) {
    SCOPED_TRACE(indexed_first ? "index warm" : "first search");
    qm::db::DeferredWrites scope;
    ASSERT_TRUE(pool->write_deferred([](qm::db::Connection&) -> Result<void> {
                      return Error::runtime("record refused");
                    }).ok());
    auto hits = store.search_vector_rows("u", {0, 1, 0}, 0, 5);
    ASSERT_TRUE(hits.ok()) << hits.error().display();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().first, "north");
    EXPECT_FALSE(scope.settle().ok());
  }
}

TEST_F(MemoryVectorsTest, DeleteVectorRowsTouchesOneUser) {
  auto store = open(bare());
  ASSERT_TRUE(store.store_vector_row(1, "u", "user", "a", 10, {1, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(2, "v", "user", "b", 10, {1, 0}).ok());
  ASSERT_TRUE(store.delete_vector_rows("u").ok());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 1);
}

// A seeded corpus: clusters of near neighbours (so the index's candidate
// margins matter), a user beside it, and rows written past the store.
class VectorIndexTest : public MemoryTest {
 protected:
  static constexpr int kDim = 64;
  std::mt19937 rng{1234};

  std::vector<float> around(const std::vector<float>& centre, float spread) {
    std::normal_distribution<float> d(0, spread);
    std::vector<float> v(centre);
    for (auto& x : v) x += d(rng);
    return v;
  }
  std::vector<float> random() { return around(std::vector<float>(kDim, 0.0f), 1.0f); }

  struct Row {
    std::string user, content;
    std::int64_t ts;
    std::vector<float> embedding;
  };
  // Messages and their vector rows in one transaction, past the store (the
  // index reads them on first use); with `coded`, each row's codes beside it
  // as the store writes them.
  void seed(const SqliteMemoryProvider& store, const std::vector<Row>& rows, bool coded = false) {
    auto c = raw(store);
    ASSERT_TRUE(c->exec("BEGIN IMMEDIATE").ok());
    auto msg = c->prepare("INSERT INTO messages (user_id, role, content, timestamp) VALUES (?1, 'user', ?2, ?3)").value();
    auto vec = c->prepare(
                    "INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) "
                    "VALUES (?1, ?2, 'user', ?3, ?4, vec_f32(?5))")
                   .value();
    for (const Row& r : rows) {
      msg.reset();
      msg.bind_all(r.user, r.content, r.ts);
      ASSERT_TRUE(msg.run().ok());
      const std::string blob = encode_f32_blob(r.embedding);
      const auto id = c->last_insert_rowid();
      vec.reset();
      vec.bind(1, id).bind(2, r.user).bind(3, r.content).bind(4, r.ts);
      vec.bind_blob(5, blob.data(), blob.size());
      ASSERT_TRUE(vec.run().ok());
      if (coded) ASSERT_TRUE(VectorIndex::store_codes(*c, id, r.user, r.embedding).ok());
    }
    ASSERT_TRUE(c->exec("COMMIT").ok());
  }

  // The user's vector rows that have no codes in the file.
  std::int64_t uncoded(const SqliteMemoryProvider& store, const std::string& user) {
    return scalar(store, "SELECT count(*) FROM message_vectors v WHERE v.user_id = '" + user +
                             "' AND NOT EXISTS (SELECT 1 FROM message_vector_codes c WHERE c.message_id = v.message_id)");
  }

  // The full search's own statement, read on a connection of its own.
  std::vector<VectorHit> full_search(const SqliteMemoryProvider& store, const std::string& user,
                                     const std::vector<float>& q, std::int64_t reset, std::size_t w) {
    auto c = raw(store);
    auto st = c->prepare(
                   "SELECT content, timestamp FROM message_vectors WHERE user_id = ?1 AND timestamp > ?2 "
                   "ORDER BY vec_distance_cosine(embedding, vec_f32(?3)) ASC LIMIT ?4")
                  .value();
    const std::string blob = encode_f32_blob(q);
    st.bind(1, user).bind(2, reset).bind_blob(3, blob.data(), blob.size()).bind(4, static_cast<std::int64_t>(w));
    std::vector<VectorHit> hits;
    while (st.step().value()) hits.emplace_back(st.column_text(0), st.column_int64(1));
    return hits;
  }

  // n rows of one user: contents `prefix` and their number, times from 1000.
  void seed_user(const SqliteMemoryProvider& store, const std::string& user, int n, const std::string& prefix) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({user, prefix + std::to_string(i), 1000 + i, random()});
    seed(store, rows);
  }

  // A user whose first read is split in parts, a user beside it interleaved.
  void seed_large(const SqliteMemoryProvider& store, int n) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({i % 4 == 0 ? "other" : "u", "m" + std::to_string(i), 1000 + i, random()});
    seed(store, rows);
  }

  // The index answers itself, on `c`, as the full search does.
  void expect_index_same(VectorIndex& index, qm::db::Connection& c, const SqliteMemoryProvider& store,
                         const std::string& user, const std::vector<float>& q, std::vector<std::size_t> ws = {1, 5},
                         std::int64_t reset = 0) {
    for (std::size_t w : ws) {
      auto got = index.search(c, user, q, reset, w);
      ASSERT_TRUE(got.has_value()) << "the index answered";
      EXPECT_EQ(*got, full_search(store, user, q, reset, w));
    }
  }

  void expect_same(const SqliteMemoryProvider& store, const std::string& user, const std::vector<std::vector<float>>& queries) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      for (std::size_t w : {1u, 5u, 20u}) {
        for (std::int64_t reset : {std::int64_t{0}, std::int64_t{1500}}) {
          SCOPED_TRACE("query " + std::to_string(i) + " w " + std::to_string(w) + " reset " + std::to_string(reset));
          auto got = store.search_vector_rows(user, queries[i], reset, w);
          ASSERT_TRUE(got.ok()) << got.error().display();
          EXPECT_EQ(*got, full_search(store, user, queries[i], reset, w));
        }
      }
    }
  }
};

TEST_F(VectorIndexTest, RecallEqualsTheFullSearchAndFollowsEveryWrite) {
  auto store = open(bare());
  std::vector<std::vector<float>> centres;
  for (int k = 0; k < 12; ++k) centres.push_back(random());
  std::vector<std::vector<float>> queries;
  for (const auto& c : centres) queries.push_back(around(c, 0.05f));
  for (int k = 0; k < 4; ++k) queries.push_back(random());
  std::vector<Row> rows;
  for (int i = 0; i < 1500; ++i) {
    rows.push_back({i % 5 == 0 ? "other" : "u", "m" + std::to_string(i), 1000 + i,
                    i % 3 == 0 ? random() : around(centres[static_cast<std::size_t>(i) % centres.size()], 0.02f)});
  }
  seed(store, rows);
  expect_same(store, "u", queries);
  EXPECT_EQ(store.vector_index_users(), 1u) << "the index answered";
  expect_same(store, "other", queries);

  // Appends through the store, and rows written and deleted past it.
  for (int i = 0; i < 6; ++i) {
    const auto id = seed_message(store, "u", "user", "late " + std::to_string(i), 2600 + i);
    ASSERT_TRUE(store.store_vector_row(id, "u", "user", "late " + std::to_string(i), 2600 + i, around(centres[0], 0.01f)).ok());
  }
  expect_same(store, "u", queries);
  {
    auto c = raw(store);
    const std::string blob = encode_f32_blob(queries[1]);
    auto st = c->prepare(
                   "INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) "
                   "VALUES (900000, 'u', 'user', 'written elsewhere', 3000, vec_f32(?1))")
                  .value();
    st.bind_blob(1, blob.data(), blob.size());
    ASSERT_TRUE(st.run().ok());
    ASSERT_TRUE(c->exec("DELETE FROM message_vectors WHERE content IN ('m1', 'm2', 'late 3')").ok());
  }
  auto nearest = store.search_vector_rows("u", queries[1], 0, 1).value();
  ASSERT_EQ(nearest.size(), 1u);
  EXPECT_EQ(nearest[0].first, "written elsewhere");
  expect_same(store, "u", queries);

  // Retention removes the old rows; clearing removes the user's rows.
  ASSERT_TRUE(store.apply_retention("u", 1).ok());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors WHERE user_id = 'u'"), 1);
  expect_same(store, "u", queries);
  ASSERT_TRUE(store.clear_history("other").ok());
  expect_same(store, "other", queries);
  EXPECT_TRUE(store.search_vector_rows("other", queries[0], 0, 5).value().empty());

  // A new model's new dimension empties every user's rows.
  exec(store, "UPDATE message_vector_meta SET value = 'an-older-model' WHERE key = 'embedding_model'");
  ASSERT_TRUE(store.store_vector_row(950000, "u", "user", "short", 4000, {1, 0}).ok());
  auto hits = store.search_vector_rows("u", {1, 0}, 0, 5).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, "short");
}

// Equal distances come back in the full search's order: later rows first,
// rows of one second by id, whatever order the ids were written in.
TEST_F(VectorIndexTest, EqualDistancesKeepTheFullSearchsOrder) {
  auto store = open(bare());
  const auto a = random();
  const auto b = random();
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) {
    // Six rows share each second, two of each vector; the seconds are shuffled against the ids.
    const std::int64_t ts = 3000 + (i / 6) * 37 % 50;
    rows.push_back({"u", "r" + std::to_string(i), ts, i % 3 == 0 ? a : (i % 3 == 1 ? b : around(a, 0.3f))});
  }
  seed(store, rows);
  expect_same(store, "u", {a, b, around(a, 0.01f)});
  EXPECT_EQ(store.vector_index_users(), 1u) << "the index answered";
}

// A large user's first read goes in id ranges to other connections when
// there are any; a part that finds no connection is read on the searching
// one. Every way, the rows are the table's.
TEST_F(VectorIndexTest, ALargeUsersRowsReadInPartsEqualTheFullSearch) {
  auto store = open(bare());
  seed_large(store, 14000);
  const std::vector<std::vector<float>> queries = {random(), random()};
  struct Case {
    const char* name;
    VectorIndex::Readers readers;
  };
  const std::vector<Case> cases = {
      {"no readers", {}},
      {"readers fail", [] { return qm::Result<qm::db::PooledConnection>(qm::Error::runtime("no connection")); }},
      {"pooled readers", [&store] { return store.conn(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    VectorIndex index(std::size_t{1} << 30, k.readers);
    auto c = raw(store);
    for (const auto& q : queries) {
      auto got = index.search(*c, "u", q, 1500, 20);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, full_search(store, "u", q, 1500, 20));
    }
    EXPECT_EQ(index.users(), 1u);
  }
  // Through the store, then after rows written past it.
  expect_same(store, "u", queries);
  seed(store, {{"u", "late", 90000, queries[0]}});
  auto nearest = store.search_vector_rows("u", queries[0], 0, 1).value();
  ASSERT_EQ(nearest.size(), 1u);
  EXPECT_EQ(nearest[0].first, "late");
  expect_same(store, "u", queries);
}

// Whatever changes the rows, on another connection (as another process
// would), the next search of the index ranks from the table as its own read
// sees it, and still answers itself rather than leaving it to the full
// search. The changed row is made the query's nearest where there is one.
TEST_F(VectorIndexTest, EveryChangeOfTheRowsIsSeenByTheNextSearch) {
  auto store = open(bare());
  std::vector<Row> rows;
  for (int i = 0; i < 600; ++i) rows.push_back({i % 4 == 0 ? "other" : "u", "m" + std::to_string(i), 1000 + i, random()});
  seed(store, rows);
  const auto q = random();
  const std::string blob = encode_f32_blob(q);
  std::vector<float> opposite(q);
  for (auto& x : opposite) x = -x;
  const std::string far = encode_f32_blob(opposite);
  const auto id_of = [&](const std::string& content) {
    return std::to_string(scalar(store, "SELECT message_id FROM message_vectors WHERE content = '" + content + "'"));
  };
  struct Case {
    const char* name;
    std::string sql;  // ?1 is the query's blob, ?2 its opposite
    bool rolled_back = false;
  };
  const std::vector<Case> cases = {
      {"insert", "INSERT INTO message_vectors VALUES (700001, 'u', 'user', 'inserted', 5000, vec_f32(?1))"},
      {"delete of the nearest", "DELETE FROM message_vectors WHERE message_id = 700001"},
      {"update of a row", "UPDATE message_vectors SET embedding = vec_f32(?1) WHERE message_id = " + id_of("m1")},
      {"replace of a row", "INSERT OR REPLACE INTO message_vectors VALUES (" + id_of("m1") +
                               ", 'u', 'user', 'replaced', 5001, vec_f32(?2))"},
      {"a row taken from another user", "UPDATE message_vectors SET user_id = 'u', embedding = vec_f32(?1) WHERE message_id = " +
                                            id_of("m4")},
      {"a row moved to another user", "UPDATE message_vectors SET user_id = 'other' WHERE message_id = " + id_of("m4")},
      {"rolled back", "INSERT INTO message_vectors VALUES (700002, 'u', 'user', 'gone', 5002, vec_f32(?1))", true},
      {"retention past the store", "DELETE FROM message_vectors WHERE user_id = 'u' AND timestamp < 1300"},
  };
  VectorIndex index(std::size_t{1} << 30);
  auto searching = raw(store);
  const auto expect_same_here = [&] { expect_index_same(index, *searching, store, "u", q); };
  expect_same_here();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      auto other = raw(store);
      if (k.rolled_back) ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
      auto st = other->prepare(k.sql);
      ASSERT_TRUE(st.ok()) << st.error().display();
      if (k.sql.find("?1") != std::string::npos) st->bind_blob(1, blob.data(), blob.size());
      if (k.sql.find("?2") != std::string::npos) st->bind_blob(2, far.data(), far.size());
      ASSERT_TRUE(st->run().ok());
      if (k.rolled_back) ASSERT_TRUE(other->exec("ROLLBACK").ok());
    }
    expect_same_here();
  }
}

// Two writers' calls after their commits can reach the index in either
// order. Whether a search read the table before both changes or between the
// commits and the calls, the copy ends as the table is: a call that comes
// early waits for the one before it, and a late one leaves nothing old.
TEST_F(VectorIndexTest, LateCallsOfTheStoresOwnChangesLeaveTheCopyAsTheTable) {
  auto store = open(bare());
  seed_user(store, "u", 300, "m");
  const auto q = random();
  std::vector<float> opposite(q);
  for (auto& x : opposite) x = -x;
  constexpr std::int64_t kId = 700001;
  struct Op {
    bool put;                        // else a delete
    std::vector<float> embedding{};  // of a put
  };
  // The op committed on a connection of its own, with the user's stamps around it.
  const auto commit = [&](const Op& op) {
    auto c = raw(store);
    EXPECT_TRUE(c->exec("BEGIN IMMEDIATE").ok());
    VectorIndex::Change change{VectorIndex::stamp_of(*c, "u"), std::nullopt};
    auto st = c->prepare(op.put ? "INSERT OR REPLACE INTO message_vectors VALUES (?1, 'u', 'user', 'changed', 5000, vec_f32(?2))"
                                : "DELETE FROM message_vectors WHERE message_id = ?1")
                  .value();
    st.bind(1, kId);
    const std::string blob = encode_f32_blob(op.embedding);
    if (op.put) st.bind_blob(2, blob.data(), blob.size());
    EXPECT_TRUE(st.run().ok());
    change.after = VectorIndex::stamp_of(*c, "u");
    EXPECT_TRUE(c->exec("COMMIT").ok());
    return change;
  };
  const auto call = [&](VectorIndex& index, const Op& op, const VectorIndex::Change& change) {
    if (op.put) {
      index.upsert("u", kId, 5000, op.embedding, change);
    } else {
      index.drop("u", {kId}, change);
    }
  };
  struct Case {
    const char* name;
    Op first, second;  // committed in this order, called in the other
  };
  const std::vector<Case> cases = {
      {"late put after a replace", {true, q}, {true, opposite}},
      {"late put after a delete", {true, q}, {false}},
      {"late drop after a put again", {false}, {true, q}},
  };
  for (const Case& k : cases) {
    for (const bool read_between : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (read_between ? ", read between" : ", read before"));
      commit({true, random()});
      VectorIndex index(std::size_t{1} << 30);
      auto searching = raw(store);
      if (!read_between) {
        ASSERT_TRUE(index.search(*searching, "u", q, 0, 1).has_value());
      }
      const auto first = commit(k.first);
      const auto second = commit(k.second);
      if (read_between) {
        ASSERT_TRUE(index.search(*searching, "u", q, 0, 1).has_value());
      }
      call(index, k.second, second);
      call(index, k.first, first);
      expect_index_same(index, *searching, store, "u", q);
    }
  }
}

// The file at the path replaced, by a copy of it from before a change or by
// another file: a search on a connection to the file now there ranks from it.
TEST_F(VectorIndexTest, AReplacedFileIsSeenByTheNextSearch) {
  auto store = open(bare());
  seed_user(store, "u", 300, "m");
  const auto q = random();
  const std::string copy = (root.path() / "data" / "copy.db").string();
  exec(store, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::copy_file(path(), copy);
  seed(store, {{"u", "after the copy", 9000, q}});

  auto other_cfg = bare();
  other_cfg.db_path = (root.path() / "data" / "other.db").string();
  auto other = open(other_cfg);
  seed_user(other, "u", 300, "other ");

  VectorIndex index(std::size_t{1} << 30);
  const auto nearest = [&](qm::db::Connection& c) {
    auto got = index.search(c, "u", q, 0, 1);
    EXPECT_TRUE(got.has_value()) << "the index answered";
    return got && !got->empty() ? got->front().first : std::string("<none>");
  };
  EXPECT_EQ(nearest(*raw(store)), "after the copy");
  auto restored = qm::db::open_sqlcipher_connection_sync(copy);
  ASSERT_TRUE(restored.ok()) << restored.error().display();
  EXPECT_NE(nearest(*restored), "after the copy");
  EXPECT_EQ(nearest(*raw(store)), "after the copy");
  EXPECT_EQ(nearest(*raw(other)).rfind("other ", 0), 0u);
}

// The store's own appends and retention keep the index in step: a search
// right after each finds the new row and equals the full search.
TEST_F(VectorIndexTest, TheStoresOwnWritesKeepTheIndexInStep) {
  auto store = open(bare());
  seed_user(store, "u", 400, "m");
  const auto q = random();
  expect_same(store, "u", {q});
  for (int i = 0; i < 5; ++i) {
    const auto id = seed_message(store, "u", "user", "own " + std::to_string(i), 5000 + i);
    ASSERT_TRUE(store.store_vector_row(id, "u", "user", "own " + std::to_string(i), 5000 + i, around(q, 0.1f)).ok());
    EXPECT_EQ(store.search_vector_rows("u", q, 0, 1).value().front().first.rfind("own ", 0), 0u);
  }
  expect_same(store, "u", {q});
  ASSERT_TRUE(store.apply_retention("u", 1).ok());
  expect_same(store, "u", {q});
}

// An append call's vector rows commit as one write, each row standing or
// failing on its own; the in-process copy hears of exactly the rows that
// stand, once they do (before any search reads the table), and a search
// right after finds them.
TEST_F(VectorIndexTest, AnAppendsRowsCommitAsOneWriteAndTheCopyHearsOnlyOfWhatStands) {
  struct Case {
    const char* name;
    const char* trigger;     // on message_vectors, for the assistant's row
    bool user_embed_fails;
    std::vector<std::string> stood;  // roles
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"both stand", nullptr, false, {"user", "assistant"},
       {"Vector stored in sqlite-vec (dim=64, role=user)", "Vector stored in sqlite-vec (dim=64, role=assistant)"}},
      {"one row refused", "RAISE(ABORT, 'row refused')", false, {"user"},
       {"Vector stored in sqlite-vec (dim=64, role=user)", "sqlite-vec add error: ", "row refused"}},
      {"the write rolled back", "RAISE(ROLLBACK, 'all undone')", false, {},
       {"sqlite-vec add error: ", "all undone"}},
      {"one embedding fails", nullptr, true, {"assistant"},
       {"Embedding failed: runtime error: model down", "Vector stored in sqlite-vec (dim=64, role=assistant)"}},
  };
  const auto q = random();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto m = std::make_shared<FakeModel>();
    auto b = std::make_shared<FakeBudget>();
    const std::map<std::string, std::vector<float>> vectors = {{"the red kite by the pier", around(q, 0.01f)},
                                                               {"kites fly well there", around(q, 0.01f)}};
    m->embed_fn = [&](const std::string& text) -> Result<EmbeddingResponse> {
      if (c.user_embed_fails && text == "the red kite by the pier") return Error::runtime("model down");
      return EmbeddingResponse{{vectors.at(text)}, std::nullopt};
    };
    auto cfg = bare();
    cfg.db_path = (dir.path() / "m.db").string();
    cfg.embedding_model = m;
    cfg.budget = b;
    auto store = open(cfg);
    const long model_holders = m.use_count();  // before any task holds a copy of the store
    // Made first: a schema change would make the copy read the table afresh.
    if (c.trigger) {
      exec(store, std::string("CREATE TRIGGER refuse BEFORE INSERT ON message_vectors WHEN NEW.role = 'assistant' "
                              "BEGIN SELECT ") + c.trigger + "; END");
    }
    seed_user(store, "u", 400, "m");
    expect_same(store, "u", {q});
    const std::size_t before = store.vector_index_bytes();
    const std::size_t per_row = before / 400;
    std::mutex mu;
    std::vector<std::size_t> reported;  // vector rows per committed write
    qm::db::set_change_listener({"message_vectors"}, [&](const std::string&, const std::vector<qm::db::RowChange>& ch) {
      std::lock_guard lock(mu);
      reported.push_back(ch.size());
    });
    LogCapture log;
    ASSERT_TRUE(store.append_messages("u", {{"user", "the red kite by the pier"}, {"assistant", "kites fly well there"}}).ok());
    store.wait_for_background_tasks();
    qm::db::clear_change_listener();
    // The embedding task let go of its copy of the store before the wait
    // ended: a copy freed later on its worker could outlive the process's exit.
    EXPECT_EQ(m.use_count(), model_holders);

    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors WHERE message_id > 400"),
              static_cast<std::int64_t>(c.stood.size()));
    for (const auto& role : c.stood) {
      EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors WHERE message_id > 400 AND role = '" + role + "'"), 1);
    }
    if (!c.stood.empty()) {
      std::lock_guard lock(mu);
      EXPECT_EQ(reported, std::vector<std::size_t>{c.stood.size()}) << "one write for the rows";
    }
    EXPECT_EQ(store.vector_index_bytes(), before + c.stood.size() * per_row) << "the copy holds what stood";
    for (const auto& line : c.logs) EXPECT_TRUE(log.has(line)) << line;
    // Each embedding call made has its record, after its own reservation.
    std::vector<std::string> events;
    for (const auto& e : b->events()) events.push_back(e.what + " " + e.metadata.value("role", ""));
    const std::vector<std::string> both = {"reserve_embedding user", "commit_embedding user",
                                           "reserve_embedding assistant", "commit_embedding assistant"};
    const std::vector<std::string> only_assistant = {"reserve_embedding user", "reserve_embedding assistant",
                                                     "commit_embedding assistant"};
    EXPECT_EQ(events, c.user_embed_fails ? only_assistant : both);
    // The next search answers from the copy as the table is.
    const auto hits = store.search_vector_rows("u", q, 0, c.stood.size()).value();
    EXPECT_EQ(hits.size(), c.stood.size());
    for (const auto& h : hits) EXPECT_TRUE(h.first == "the red kite by the pier" || h.first == "kites fly well there") << h.first;
    expect_same(store, "u", {q});
    EXPECT_EQ(store.vector_index_bytes(), before + c.stood.size() * per_row);
    // A code fill undone with a rolled-back group is set going again by the
    // searches above: it must end here, not write into a removed directory
    // and log beside the next case's capture or the process's exit.
    store.wait_for_background_tasks();
  }
}

TEST_F(VectorIndexTest, MemoryStaysWithinTheBoundByDroppingWholeUsers) {
  auto cfg = bare();
  cfg.vector_index_max_bytes = 300 * (kDim + 100);  // about one user of 250 rows
  auto store = open(cfg);
  const auto q = random();
  std::vector<Row> rows;
  for (const std::string user : {"a", "b"}) {
    for (int i = 0; i < 250; ++i) rows.push_back({user, user + std::to_string(i), 1000 + i, random()});
  }
  seed(store, rows);
  EXPECT_EQ(store.search_vector_rows("a", q, 0, 5).value(), full_search(store, "a", q, 0, 5));
  EXPECT_EQ(store.vector_index_users(), 1u);
  EXPECT_EQ(store.search_vector_rows("b", q, 0, 5).value(), full_search(store, "b", q, 0, 5));
  EXPECT_EQ(store.vector_index_users(), 1u) << "a was dropped for b";
  EXPECT_LE(store.vector_index_bytes(), cfg.vector_index_max_bytes);

  // A user beyond the bound on its own is answered by the full search.
  cfg.vector_index_max_bytes = 1000;
  auto small = open(cfg);
  EXPECT_EQ(small.search_vector_rows("a", q, 0, 5).value(), full_search(small, "a", q, 0, 5));
  EXPECT_EQ(small.vector_index_bytes(), 0u);

  // So is one whose rows, read in parts, come to more than the bound.
  auto cfg_large = bare();
  cfg_large.db_path = (root.path() / "large.db").string();
  cfg_large.vector_index_max_bytes = 4000 * (kDim + 100);
  auto large = open(cfg_large);
  seed_large(large, 14000);
  EXPECT_EQ(large.search_vector_rows("u", q, 0, 5).value(), full_search(large, "u", q, 0, 5));
  EXPECT_EQ(large.vector_index_bytes(), 0u);
  EXPECT_EQ(large.search_vector_rows("u", q, 0, 5).value(), full_search(large, "u", q, 0, 5));
}

// A first read takes each row's codes from the file where it has them and
// reads the rest in full: a user whose rows all have codes, one whose rows
// have none (a file written before codes were kept), one with some, and one
// whose codes are not what the store writes. Every way the index equals the
// full search; it then writes the codes of the rows it read in full, after
// which a first read reads none in full.
TEST_F(VectorIndexTest, AFirstReadFromStoredCodesEqualsTheFullSearch) {
  auto store = open(bare());
  const std::vector<std::string> users = {"coded", "old", "some", "damaged"};
  std::vector<std::vector<float>> centres;
  for (int k = 0; k < 6; ++k) centres.push_back(random());
  std::vector<Row> rows;
  for (int i = 0; i < 10000; ++i) {
    const auto at = static_cast<std::size_t>(i);
    rows.push_back({users[at % 4], "m" + std::to_string(i), 1000 + i / 4,
                    i % 3 == 0 ? random() : around(centres[at % centres.size()], 0.05f)});
    // Rows without a direction, as a hostile model service may embed: always candidates.
    if (i % 997 == 0) rows.back().embedding.assign(kDim, 0.0f);
    if (i % 991 == 0) rows.back().embedding[3] = std::numeric_limits<float>::quiet_NaN();
    if (i % 983 == 0) rows.back().embedding[5] = std::numeric_limits<float>::infinity();
  }
  seed(store, rows, true);
  exec(store, "DELETE FROM message_vector_codes WHERE user_id = 'old' OR (user_id = 'some' AND message_id % 3 = 0)");
  exec(store, "UPDATE message_vector_codes SET scale = -1 WHERE user_id = 'damaged' AND message_id % 5 = 0;"
              "UPDATE message_vector_codes SET norm = 0 WHERE user_id = 'damaged' AND message_id % 5 = 1;"
              "UPDATE message_vector_codes SET slack = -1 WHERE user_id = 'damaged' AND message_id % 5 = 2;"
              "UPDATE message_vector_codes SET codes = x'' WHERE user_id = 'damaged' AND message_id % 5 = 3;");
  std::vector<std::vector<float>> queries;
  for (const auto& c : centres) queries.push_back(around(c, 0.05f));
  queries.push_back(random());
  auto pool = qm::db::Pool::for_path(path());
  const auto expect_same_from = [&](VectorIndex& index, const std::string& user) {
    auto c = raw(store);
    for (const auto& q : queries) {
      for (std::int64_t reset : {std::int64_t{0}, std::int64_t{2000}}) expect_index_same(index, *c, store, user, q, {1, 5, 20}, reset);
    }
  };
  for (const std::string& user : users) {
    for (const bool side_readers : {false, true}) {
      SCOPED_TRACE(user + (side_readers ? ", read in parts" : ", read on one connection"));
      VectorIndex::Readers readers;
      if (side_readers) readers = [&store] { return store.conn(); };
      VectorIndex index(std::size_t{1} << 30, readers);
      expect_same_from(index, user);
      EXPECT_EQ(index.claim_code_fill(user), user != "coded") << "rows were read in full";
      if (!side_readers) continue;
      for (int writes = 0; index.fill_codes(*pool, user).value(); ++writes) ASSERT_LT(writes, 100);
      EXPECT_EQ(uncoded(store, user), 0);
      EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes WHERE user_id = '" + user +
                                  "' AND ((slack IS NOT NULL AND (scale <= 0 OR norm <= 0 OR slack < 0)) OR length(codes) != " +
                                  std::to_string(kDim) + ")"),
                0);
      VectorIndex again(std::size_t{1} << 30, readers);
      expect_same_from(again, user);
      EXPECT_FALSE(again.claim_code_fill(user)) << "every row from its codes";
    }
  }
}

// Any change of a row, by whatever program, takes its codes with it, so a
// first read takes that row in full and never from the codes of what it
// was. Each change makes the row one of the query's nearest, among enough
// near rows that the old codes would have left it out.
TEST_F(VectorIndexTest, CodesOfAChangedRowAreNeverUsed) {
  auto store = open(bare());
  const auto q = random();
  std::vector<Row> rows;
  for (int i = 0; i < 600; ++i) {
    rows.push_back({i % 4 == 0 ? "other" : "u", "m" + std::to_string(i), 1000 + i, i % 2 ? around(q, 0.6f) : random()});
  }
  seed(store, rows, true);
  const std::string blob = encode_f32_blob(q);
  const auto id_of = [&](const std::string& content) {
    return std::to_string(scalar(store, "SELECT message_id FROM message_vectors WHERE content = '" + content + "'"));
  };
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> sql;  // ?1 is the query's blob
    std::int64_t codes_left = 0;   // another program's change past the triggers leaves them
  };
  const std::vector<Case> cases = {
      {"update of the embedding", id_of("m2"), {"UPDATE message_vectors SET embedding = vec_f32(?1) WHERE message_id = " + id_of("m2")}},
      {"replace of the id", id_of("m6"),
       {"INSERT OR REPLACE INTO message_vectors VALUES (" + id_of("m6") + ", 'u', 'user', 'replaced', 5001, vec_f32(?1))"}},
      {"upsert of the id", id_of("m10"),
       {"INSERT INTO message_vectors VALUES (" + id_of("m10") + ", 'u', 'user', 'upserted', 5002, vec_f32(?1)) "
        "ON CONFLICT(message_id) DO UPDATE SET embedding = excluded.embedding"}},
      {"a row taken from another user", id_of("m4"),
       {"UPDATE message_vectors SET user_id = 'u', embedding = vec_f32(?1) WHERE message_id = " + id_of("m4")}},
      {"deleted and written again", id_of("m14"),
       {"DELETE FROM message_vectors WHERE message_id = " + id_of("m14"),
        "INSERT INTO message_vectors VALUES (" + id_of("m14") + ", 'u', 'user', 'again', 5003, vec_f32(?1))"}},
      // Last: the triggers stay as these leave them.
      {"update once the update trigger is dropped", id_of("m18"),
       {"DROP TRIGGER message_vectors_codes_au",
        "UPDATE message_vectors SET embedding = vec_f32(?1) WHERE message_id = " + id_of("m18")},
       1},
      {"update under an update trigger of another shape", id_of("m22"),
       {"CREATE TRIGGER message_vectors_codes_au AFTER UPDATE ON message_vectors BEGIN SELECT 1; END",
        "UPDATE message_vectors SET embedding = vec_f32(?1) WHERE message_id = " + id_of("m22")},
       1},
      {"written again once the insert and delete triggers are dropped", id_of("m26"),
       {"DROP TRIGGER message_vectors_codes_ad", "DROP TRIGGER message_vectors_codes_ai",
        "DELETE FROM message_vectors WHERE message_id = " + id_of("m26"),
        "INSERT INTO message_vectors VALUES (" + id_of("m26") + ", 'u', 'user', 'again', 5004, vec_f32(?1))"},
       1},
  };
  VectorIndex kept(std::size_t{1} << 30);
  ASSERT_TRUE(kept.search(*raw(store), "u", q, 0, 5).has_value());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      auto other = raw(store);
      for (const std::string& sql : k.sql) {
        auto st = other->prepare(sql);
        ASSERT_TRUE(st.ok()) << st.error().display();
        if (sql.find("?1") != std::string::npos) st->bind_blob(1, blob.data(), blob.size());
        ASSERT_TRUE(st->run().ok());
      }
    }
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes WHERE message_id = " + k.id), k.codes_left);
    VectorIndex fresh(std::size_t{1} << 30);
    for (VectorIndex* index : {&fresh, &kept}) expect_index_same(*index, *raw(store), store, "u", q);
  }
}

// Codes are written from a copy only while it is the table's: a change
// between the read and the write leaves the file without them until a
// search has caught up, and then each row gets its own.
TEST_F(VectorIndexTest, CodesAreWrittenOnlyFromACopyInStepWithTheTable) {
  auto store = open(bare());
  seed_user(store, "u", 500, "m");
  const auto q = random();
  auto pool = qm::db::Pool::for_path(path());
  VectorIndex index(std::size_t{1} << 30);
  ASSERT_TRUE(index.search(*raw(store), "u", q, 0, 5).has_value());
  ASSERT_TRUE(index.claim_code_fill("u"));
  EXPECT_FALSE(index.claim_code_fill("u")) << "one writer at a time";
  exec(store, "UPDATE message_vectors SET embedding = (SELECT embedding FROM message_vectors WHERE content = 'm1') "
              "WHERE content = 'm7'");
  EXPECT_FALSE(index.fill_codes(*pool, "u").value());
  EXPECT_EQ(uncoded(store, "u"), 500) << "nothing written from a copy out of step";

  ASSERT_TRUE(index.search(*raw(store), "u", q, 0, 5).has_value());
  ASSERT_TRUE(index.claim_code_fill("u"));
  for (int writes = 0; index.fill_codes(*pool, "u").value(); ++writes) ASSERT_LT(writes, 10);
  EXPECT_EQ(uncoded(store, "u"), 0);
  std::vector<float> m1(q);
  {
    auto c = raw(store);
    auto st = c->prepare("SELECT embedding FROM message_vectors WHERE content = 'm1'").value();
    ASSERT_TRUE(st.step().value());
    const auto bytes = st.column_blob(0);
    m1.resize(bytes.size() / sizeof(float));
    std::memcpy(m1.data(), bytes.data(), bytes.size());
  }
  VectorIndex fresh(std::size_t{1} << 30);
  for (const auto& query : {q, m1}) expect_index_same(fresh, *raw(store), store, "u", query, {1, 2});
  EXPECT_FALSE(fresh.claim_code_fill("u"));
}

// A search reading a user's rows again holds them for the whole read. A
// code fill's write that meets it gives its batch back instead of waiting,
// so the file's other writes do not queue behind that read; the codes are
// written by the claim that follows the read.
TEST_F(VectorIndexTest, ACodeFillThatMeetsASearchReadingTheRowsAgainLeavesTheFilesWritesFree) {
  auto store = open(bare());
  seed_user(store, "u", 5 * 1024 + 100, "m");  // read in parts: one beside the search's own connection
  exec(store, "CREATE TABLE other_writes(x INTEGER)");
  const auto q = random();
  auto pool = qm::db::Pool::for_path(path());
  auto held = std::make_shared<HeldCall>();
  std::atomic<bool> hold_next_read{false};
  VectorIndex index(std::size_t{1} << 30, [&, held]() -> qm::Result<qm::db::PooledConnection> {
    if (hold_next_read.exchange(false)) held->hold();
    return store.conn();
  });
  ASSERT_TRUE(index.search(*raw(store), "u", q, 0, 5).has_value());
  ASSERT_TRUE(index.claim_code_fill("u"));
  // A changed row: the next search reads every row again.
  exec(store, "UPDATE message_vectors SET embedding = (SELECT embedding FROM message_vectors WHERE content = 'm1') "
              "WHERE content = 'm7'");

  // When the fill's write reads the stamps on the writer's connection, a
  // search starts and takes the rows, and is held in its read.
  std::future<std::optional<std::vector<VectorHit>>> search;
  struct Hook {
    std::function<void()> run;
    std::atomic<bool> fired{false};
  } hook;
  hook.run = [&] {
    hold_next_read = true;
    search = std::async(std::launch::async, [&] { return index.search(*raw(store), "u", q, 0, 5); });
    EXPECT_TRUE(held->wait_arrived(std::chrono::seconds(60)));
  };
  const auto on_statement = [](unsigned, void* ctx, void* stmt, void*) -> int {
    auto& h = *static_cast<Hook*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::strstr(sql, "message_vector_stamps") && !h.fired.exchange(true)) h.run();
    return 0;
  };
  const auto trace = [&](bool on) {
    ASSERT_TRUE(pool->write([&](qm::db::Connection& c) -> qm::Result<void> {
                      sqlite3_trace_v2(c.handle(), on ? SQLITE_TRACE_STMT : 0, on ? +on_statement : nullptr,
                                       on ? &hook : nullptr);
                      return {};
                    }).ok());
  };
  trace(true);
  {
    ReleaseOnExit release{held};
    auto fill = std::async(std::launch::async, [&] { return index.fill_codes(*pool, "u"); });
    ASSERT_TRUE(held->wait_arrived(std::chrono::seconds(60)));
    // Another write to the file, while the search still holds the rows.
    auto other = std::async(std::launch::async, [&] {
      return pool->write([](qm::db::Connection& c) { return c.exec("INSERT INTO other_writes VALUES (1)"); });
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a write to the file waits for the search's read";
    EXPECT_EQ(uncoded(store, "u"), 5 * 1024 + 100) << "nothing written from the copy being read again";
    held->release();
    ASSERT_TRUE(other.get().ok());
    auto filled = fill.get();
    ASSERT_TRUE(filled.ok()) << filled.error().display();
    EXPECT_FALSE(*filled) << "the claim is given back";
    ASSERT_TRUE(search.get().has_value());
  }
  trace(false);
  ASSERT_TRUE(index.claim_code_fill("u")) << "the read's own claim";
  for (int writes = 0; index.fill_codes(*pool, "u").value(); ++writes) ASSERT_LT(writes, 100);
  EXPECT_EQ(uncoded(store, "u"), 0);
  VectorIndex fresh(std::size_t{1} << 30);
  expect_index_same(fresh, *raw(store), store, "u", q);
  EXPECT_FALSE(fresh.claim_code_fill("u"));
}

// The store writes a row's codes in the write of the row, and its deletes
// (retention, clearing, a new dimension) take them with the rows.
TEST_F(VectorIndexTest, TheStoresWritesAndDeletesKeepTheCodesWithTheRows) {
  auto store = open(bare());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string user = i % 2 ? "u" : "v", content = "r" + std::to_string(i);
    const std::int64_t ts = std::time(nullptr) - (i < 2 ? 3 * 86400 : 0);
    ids.push_back(seed_message(store, user, "user", content, ts));
    ASSERT_TRUE(store.store_vector_row(ids.back(), user, "user", content, ts, random()).ok());
  }
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes"), 4);
  EXPECT_EQ(uncoded(store, "u") + uncoded(store, "v"), 0);
  struct Case {
    const char* name;
    std::function<void()> act;
    std::int64_t left;
  };
  const std::vector<Case> cases = {
      {"retention", [&] { ASSERT_TRUE(store.apply_retention("u", 1).ok()); }, 3},
      {"clearing", [&] { ASSERT_TRUE(store.clear_history("v").ok()); }, 1},
      {"a new model's new dimension",
       [&] {
         exec(store, "UPDATE message_vector_meta SET value = 'an-older-model' WHERE key = 'embedding_model'");
         ASSERT_TRUE(store.store_vector_row(900000, "w", "user", "short", 5, {1, 0}).ok());
       },
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.act();
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes"), k.left);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_codes c WHERE NOT EXISTS "
                            "(SELECT 1 FROM message_vectors v WHERE v.message_id = c.message_id AND v.user_id = c.user_id)"),
              0);
  }
  EXPECT_EQ(scalar(store, "SELECT message_id FROM message_vector_codes"), 900000);
}

// A file written before codes were kept opens with their table empty and
// answers as the full search does; the store then writes the codes of the
// rows its first read took in full, and the next first read takes them.
TEST_F(VectorIndexTest, AnOlderFileWithoutCodesOpensAndAnswersTheSame) {
  const std::vector<std::vector<float>> queries = {random(), random()};
  {
    auto store = open(bare());
    seed_large(store, 6000);
    exec(store, "DROP TABLE message_vector_codes; DROP TRIGGER message_vectors_codes_ai; "
                "DROP TRIGGER message_vectors_codes_au; DROP TRIGGER message_vectors_codes_ad;");
  }
  qm::db::reset_path_state(path());
  {
    auto store = open(bare());
    EXPECT_EQ(uncoded(store, "u"), 4500);
    expect_same(store, "u", queries);
    store.wait_for_background_tasks();
    EXPECT_EQ(uncoded(store, "u"), 0) << "written behind the first search";
    EXPECT_EQ(uncoded(store, "other"), 1500) << "a user not searched yet";
  }
  qm::db::reset_path_state(path());
  auto store = open(bare());
  expect_same(store, "u", queries);
  store.wait_for_background_tasks();
  EXPECT_EQ(store.vector_index_users(), 1u) << "the index answered";
}

}  // namespace
