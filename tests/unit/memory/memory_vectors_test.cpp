// Vector rows and the guard on the embedding dimension.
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
  EXPECT_EQ(meta(store, "schema_version"), "1");
  ASSERT_TRUE(store.store_vector_row(2, "v", "user", "two", 11, {0, 1, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(2, "v", "user", "two again", 12, {0, 1, 0}).ok());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 2);
  EXPECT_EQ(scalar(store, "SELECT timestamp FROM message_vectors WHERE message_id = 2"), 12);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vector_meta"), 2);
  EXPECT_EQ(scalar(store, "SELECT length(embedding) FROM message_vectors WHERE message_id = 1"), 12);
}

TEST_F(MemoryVectorsTest, ANewDimensionEmptiesEveryUsersRows) {
  LogCapture log;
  auto store = open(bare());
  ASSERT_TRUE(store.store_vector_row(1, "u", "user", "one", 10, {1, 0, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(2, "v", "user", "two", 10, {1, 0, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(3, "u", "user", "three", 10, {1, 0}).ok());
  EXPECT_TRUE(log.has("Resetting sqlite-vec store due to embedding dimension change (3 -> 2)"));
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 1);
  EXPECT_EQ(scalar(store, "SELECT message_id FROM message_vectors"), 3);
  EXPECT_EQ(meta(store, "embedding_dim"), "2");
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

TEST_F(MemoryVectorsTest, DeleteVectorRowsTouchesOneUser) {
  auto store = open(bare());
  ASSERT_TRUE(store.store_vector_row(1, "u", "user", "a", 10, {1, 0}).ok());
  ASSERT_TRUE(store.store_vector_row(2, "v", "user", "b", 10, {1, 0}).ok());
  ASSERT_TRUE(store.delete_vector_rows("u").ok());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 1);
}

}  // namespace
