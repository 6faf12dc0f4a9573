// Keyword recall, then vector recall when keyword recall falls short.
#include "unit/memory/memory_test_support.h"

namespace {
using namespace qm::test;

class MemorySearchTest : public MemoryTest {
 protected:
  // Embeddings by topic: queries and messages about boats point one way,
  // everything else another.
  SqliteMemoryProvider with_vectors(bool metered = true) {
    model->embed_fn = [](const std::string& text) -> Result<EmbeddingResponse> {
      const bool boats = text.find("boat") != std::string::npos || text.find("sail") != std::string::npos;
      return EmbeddingResponse{{boats ? std::vector<float>{1, 0.1f, 0} : std::vector<float>{0, 1, 0}}, std::nullopt};
    };
    auto cfg = bare();
    cfg.embedding_model = model;
    cfg.embedding_model_name = "text-embedding-3-small";
    if (metered) cfg.budget = budget;
    return open(cfg);
  }
  std::size_t search_reservations() {
    std::size_t n = 0;
    for (const auto& e : budget->events()) n += e.request_kind == "memory_search_embedding" && e.what == "reserve_embedding";
    return n;
  }
};

TEST_F(MemorySearchTest, KeywordRecallMatchesThePhraseOfUserAndContextMessagesAndMemories) {
  auto store = open(bare());
  seed_message(store, "u", "user", "the blue door is locked", 100);
  seed_message(store, "u", "context", "a blue door in the hall", 200);
  seed_message(store, "u", "assistant", "the blue door, noted", 300);
  seed_message(store, "u", "user", "blue painted door", 400);  // words not side by side
  seed_message(store, "v", "user", "blue door of another user", 500);
  exec(store, "INSERT INTO memories (user_id, summary, created_at) VALUES ('u', 'Owns a blue door', 150)");

  auto lines = store.search("u", "\"blue\" door?*", 10).value();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[1970-01-01 00:03] a blue door in the hall");  // newest first
  EXPECT_EQ(lines[1], "[1970-01-01 00:02] Owns a blue door");
  EXPECT_EQ(lines[2], "[1970-01-01 00:01] the blue door is locked");
  EXPECT_EQ(store.search("u", "blue door", 0).value().size(), 1u);  // limit 0 acts as 1
  EXPECT_TRUE(store.search("u", "door blue", 10).value().empty());
  EXPECT_TRUE(store.search("u", "?!*", 10).value().empty());

  exec(store, "INSERT INTO history_resets (user_id, reset_at) VALUES ('u', 150)");
  lines = store.search("u", "blue door", 10).value();
  ASSERT_EQ(lines.size(), 1u);  // the memory at exactly the reset is left out too
  EXPECT_EQ(lines[0], "[1970-01-01 00:03] a blue door in the hall");
}

TEST_F(MemorySearchTest, VectorRecallFindsAnEarlierMessageWhenKeywordsFallShort) {
  auto store = with_vectors();
  ASSERT_TRUE(store.append_message("u", "user", "I keep my sailboat at the marina").ok());
  ASSERT_TRUE(store.append_message("u", "user", "dinner is at eight").ok());
  store.wait_for_background_tasks();
  ASSERT_EQ(scalar(store, "SELECT count(*) FROM message_vectors"), 2);

  const std::string question = "where is my boat kept these days";
  auto lines = store.search("u", question, 1).value();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("I keep my sailboat at the marina"), std::string::npos);
  EXPECT_EQ(search_reservations(), 1u);
  // The second identical question comes from the cache.
  ASSERT_TRUE(store.search("u", question, 1).ok());
  EXPECT_EQ(search_reservations(), 1u);
  EXPECT_EQ(model->embed_calls().size(), 3u);  // two messages, one query
  EXPECT_EQ(model->embed_calls().back().model, "text-embedding-3-small");
}

TEST_F(MemorySearchTest, VectorRecallOnlyForLongQueriesAndWhenKeywordsFallShort) {
  auto store = with_vectors();
  ASSERT_TRUE(store.append_message("u", "user", "sailing boat trip planned").ok());
  store.wait_for_background_tasks();
  const std::size_t embedded = model->embed_calls().size();
  EXPECT_TRUE(store.search("u", "aaaa bbbb cccc dd", 3).value().empty());  // 4 words, 17 bytes
  EXPECT_EQ(model->embed_calls().size(), embedded);
  EXPECT_EQ(store.search("u", "aaaa bbbb cccc ddd", 3).value().size(), 1u);  // 18 bytes
  EXPECT_EQ(model->embed_calls().size(), embedded + 1);
  // Keyword recall already fills the limit: no embedding at all.
  EXPECT_EQ(store.search("u", "sailing boat trip planned", 1).value().size(), 1u);
  EXPECT_EQ(model->embed_calls().size(), embedded + 1);
  // A line found by both sources appears once.
  auto both = store.search("u", "sailing boat trip planned", 5).value();
  EXPECT_EQ(both.size(), 1u);
}

TEST_F(MemorySearchTest, VectorRecallFailureStillReturnsKeywordLines) {
  LogCapture log;
  auto store = with_vectors();
  seed_message(store, "u", "user", "budget meeting notes for the boat club", 100);
  budget->refuse = "Embedding daily budget exceeded";
  auto lines = store.search("u", "budget meeting notes", 5);
  ASSERT_TRUE(lines.ok());
  lines = store.search("u", "budget meeting notes for the boat club", 5);
  ASSERT_TRUE(lines.ok()) << lines.error().display();
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_TRUE(log.has("Embedding daily budget exceeded"));

  budget->refuse.reset();
  model->embed_fn = [](const std::string&) -> Result<EmbeddingResponse> { return Error::runtime("embeddings down"); };
  lines = store.search("u", "notes for the boat club meeting", 5);
  ASSERT_TRUE(lines.ok());
  EXPECT_TRUE(log.has("embeddings down"));

  model->embed_fn = [](const std::string&) -> Result<EmbeddingResponse> {
    return EmbeddingResponse{{{1, 0, 0}}, std::nullopt};
  };
  // A usage record that cannot be written fails the vector recall, though its
  // rows were searched meanwhile, and the query's embedding is not kept.
  budget->fail_commit = "usage record refused";
  const std::string asked = "and the boat club budget, what of it";
  lines = store.search("u", asked, 5);
  ASSERT_TRUE(lines.ok());
  EXPECT_TRUE(log.has("usage record refused"));
  budget->fail_commit.reset();
  const std::size_t reserved = search_reservations();
  ASSERT_TRUE(store.search("u", asked, 5).ok());
  EXPECT_EQ(search_reservations(), reserved + 1) << "embedded again";

  // A missing vector table is simply no vector lines.
  exec(store, "DROP TABLE message_vectors");
  lines = store.search("u", "what about the boat club meeting", 5);
  ASSERT_TRUE(lines.ok()) << lines.error().display();
}

TEST_F(MemorySearchTest, StoreWithoutEmbeddingModelNeverReserves) {
  auto cfg = bare();
  cfg.budget = budget;
  auto store = open(cfg);
  seed_message(store, "u", "user", "plain keyword line", 100);
  EXPECT_EQ(store.search("u", "a long question about plain keyword line", 5).value().size(), 0u);
  EXPECT_EQ(store.search("u", "plain keyword line", 5).value().size(), 1u);
  EXPECT_TRUE(budget->events().empty());
}

}  // namespace
