// Keyword recall, then vector recall when keyword recall falls short.
#include <random>

#include "providers/memory/fts_phrase.h"
#include "providers/memory/memory_text.h"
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
  // Keyword recall as the full-text engine alone gives it: the whole phrase
  // matched by the index, joined through the index's own columns.
  std::vector<std::string> engine_recall(SqliteMemoryProvider& store, const std::string& user,
                                         const std::string& query, std::int64_t reset, std::int64_t limit) {
    auto c = raw(store);
    auto st = c->prepare(
                   "SELECT mem.summary, mem.created_at FROM memories_fts f JOIN memories mem ON mem.id = f.memory_id"
                   " WHERE f.user_id = ?1 AND f.summary MATCH ?2 AND mem.created_at > ?3 UNION ALL"
                   " SELECT m.content, m.timestamp FROM messages_fts f JOIN messages m ON m.id = f.message_id"
                   " WHERE f.user_id = ?1 AND f.content MATCH ?2 AND m.role IN ('user','context')"
                   " AND m.timestamp > ?3 ORDER BY 2 DESC LIMIT ?4")
                  .value();
    st.bind_all(user, *sanitize_fts_query(query), reset, limit);
    std::vector<std::string> lines;
    while (st.step().value()) lines.push_back(recall_line(st.column_int64(1), st.column_text(0)));
    return lines;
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

// Keyword recall over a long history equals the join that reads each
// match's user and id from the full-text index itself: two users, every
// role, memories, many lines in the same second, and a reset.
TEST_F(MemorySearchTest, KeywordRecallOverAManyMessageHistoryEqualsTheIndexColumnsJoin) {
  auto store = open(bare());
  {
    auto c = raw(store);
    ASSERT_TRUE(c->exec("BEGIN").ok());
    std::mt19937 rng(77);
    const char* words[] = {"blue", "door", "red", "boat", "the", "hall", "key"};
    const char* roles[] = {"user", "context", "assistant"};
    auto text = [&] {
      std::string t;
      for (int w = 0; w < 6; ++w) t += std::string(t.empty() ? "" : " ") + words[rng() % 7];
      return t;
    };
    auto msg = c->prepare("INSERT INTO messages (user_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)").value();
    for (int i = 0; i < 1500; ++i) {
      msg.bind_all(std::string(i % 4 == 3 ? "v" : "u"), std::string(roles[rng() % 3]), text(),
                   std::int64_t{100 + i / 4});
      ASSERT_TRUE(msg.run().ok());
      msg.reset();
    }
    auto mem = c->prepare("INSERT INTO memories (user_id, summary, created_at) VALUES (?1, ?2, ?3)").value();
    for (int i = 0; i < 120; ++i) {
      mem.bind_all(std::string(i % 3 == 2 ? "v" : "u"), text(), std::int64_t{100 + i * 3});
      ASSERT_TRUE(mem.run().ok());
      mem.reset();
    }
    ASSERT_TRUE(c->exec("COMMIT").ok());
  }
  const auto reference = [&](const std::string& user, const std::string& query, std::int64_t reset,
                             std::int64_t limit) { return engine_recall(store, user, query, reset, limit); };
  for (const std::int64_t reset : {std::int64_t{0}, std::int64_t{300}}) {
    if (reset) exec(store, "INSERT INTO history_resets (user_id, reset_at) VALUES ('u', 300)");
    for (const char* query : {"blue", "door key", "the red boat", "hall hall", "missing"}) {
      for (const std::size_t limit : {1u, 7u, 60u, 2000u}) {
        SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit) + " reset " + std::to_string(reset));
        const auto expected = reference("u", query, reset, static_cast<std::int64_t>(limit));
        EXPECT_EQ(store.search("u", query, limit).value(), expected);
        if (limit == 2000u && std::string(query) != "missing") EXPECT_GT(expected.size(), 2u);
      }
    }
  }
}

// A phrase of more tokens than the engine is given whole is found where the
// engine's own match of the whole phrase finds it: repeated words against
// rows one word short, exact and one word over; case, accents, punctuation
// and scripts the tokenizer splits; a changed word; windows across two rows;
// a word longer than the engine keeps of a token; memories beside messages;
// limits and a reset.
TEST_F(MemorySearchTest, KeywordRecallOfALongPhraseIsTheEnginesMatchOfTheWholePhrase) {
  auto store = open(bare());
  const auto repeat = [](std::string_view word, int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += std::string(i ? " " : "") + std::string(word);
    return t;
  };
  std::mt19937 rng(5);
  const char* words[] = {"blue", "door", "Blue", "bl\u00fce", "DOOR,",
                         "the",  "hall", "key",  "ab\u0301c", "\u6771\u4eac"};
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) {
    std::string t;
    for (int w = 0; w < 20 + static_cast<int>(rng() % 40); ++w) {
      t += std::string(t.empty() ? "" : " ") + words[rng() % 10];
    }
    texts.push_back(t);
  }
  std::int64_t ts = 100;
  for (const auto& t : texts) {
    seed_message(store, ts % 3 == 0 ? "v" : "u", ts % 5 == 0 ? "assistant" : "user", t, ts);
    ++ts;
  }
  for (int n : {39, 40, 41, 80}) seed_message(store, "u", "user", repeat("x", n), ts++);
  seed_message(store, "u", "user", repeat("x", 20) + " y " + repeat("x", 20), ts++);
  seed_message(store, "v", "user", repeat("x", 40), ts++);
  const std::string long_word(40000, 'q');  // longer than the engine keeps of a token
  seed_message(store, "u", "user", long_word + " " + repeat("x", 20), ts++);
  for (int i = 0; i < 20; ++i) {
    exec(store, "INSERT INTO memories (user_id, summary, created_at) VALUES ('u', '" + texts[i * 3] + "', " +
                    std::to_string(ts++) + ")");
  }

  std::vector<std::string> queries = {repeat("x", 40),
                                      repeat("X", 41) + "!",
                                      repeat("x", 20) + " y " + repeat("x", 19),
                                      repeat("x", 17),
                                      repeat("x", 81),
                                      long_word.substr(0, 32768) + "zz " + repeat("x", 20)};
  for (std::size_t i = 0; i + 1 < texts.size(); i += 7) {
    const std::string& t = texts[i];
    queries.push_back(t);
    queries.push_back(t.substr(t.find(' ') + 1));                                 // starts one word later
    queries.push_back(t + " " + texts[i + 1].substr(0, texts[i + 1].find(' ')));  // runs into the next row
    std::string changed = t;
    changed.replace(changed.rfind(' ') + 1, std::string::npos, "zebra");          // last word changed
    queries.push_back(changed);
  }
  for (const std::int64_t reset : {std::int64_t{0}, std::int64_t{130}}) {
    if (reset) exec(store, "INSERT INTO history_resets (user_id, reset_at) VALUES ('u', 130)");
    for (const auto& query : queries) {
      for (const std::size_t limit : {1u, 3u, 500u}) {
        SCOPED_TRACE(query.substr(0, 60) + " limit " + std::to_string(limit) + " reset " + std::to_string(reset));
        EXPECT_EQ(store.search("u", query, limit).value(),
                  engine_recall(store, "u", query, reset, static_cast<std::int64_t>(limit)));
      }
    }
  }
  EXPECT_EQ(store.search("u", repeat("x", 40), 500).value().size(), 3u) << "the rows of 40, 41 and 80";
  EXPECT_EQ(store.search("u", queries[5], 5).value().size(), 1u) << "the long word's row";
}

// The phrase stands on its own once made and moved, whatever the length of
// its tokens: short ones (held inside a string, not beside it) included.
TEST_F(MemorySearchTest, APhraseMovedAfterItWasMadeStillFindsItsTokens) {
  auto store = open(bare());
  auto c = raw(store);
  struct Case {
    const char* phrase;
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {"a b a", "x a b a y", true},
      {"a b a", "a b b a", false},
      {"Door, key!", "the door key", true},
      {"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", "", false},  // one token past the inline size
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.phrase);
    std::optional<FtsPhrase> held;
    {
      FtsPhrase made = FtsPhrase::tokenize(c->handle(), k.phrase).value();
      held.emplace(std::move(made));
    }
    std::optional<FtsPhrase> moved_again = std::move(held);
    EXPECT_EQ(moved_again->found_in(k.text).value(), k.found);
    EXPECT_TRUE(moved_again->found_in(k.phrase).value());
  }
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

// Keyword recall reads beside the query's embedding only where a look at the
// indexes first shows it cannot fill the lines. Whatever that look shows,
// the query is embedded exactly when keyword recall falls short, and the
// lines are the keyword lines, newest first, then the vector lines: for a
// rare word, words common in another user's rows, a phrase in messages and
// a memory, and words the look cannot count (one of them no token at all).
TEST_F(MemorySearchTest, TheQueryIsEmbeddedExactlyWhenKeywordRecallFallsShort) {
  auto store = with_vectors();
  exec(store,
       "INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) VALUES "
       "(900001, 'u', 'user', 'anchor of the sailboat', 50, vec_f32('[1, 0.1, 0]')), "
       "(900002, 'u', 'user', 'a rowing boat for two', 60, vec_f32('[1, 0.6, 0]'))");
  const std::vector<std::string> vector_lines = {"[1970-01-01 00:00] anchor of the sailboat",
                                                 "[1970-01-01 00:01] a rowing boat for two"};
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> rows;  // user (a "memory:" prefix: a memory), content
    std::vector<std::string> keyword_lines;
  };
  const std::string no_token = "\u0345\u0345\u0345\u0345\u0345\u0345";  // a letter the index keeps no token of
  std::vector<Case> cases = {
      {"a rare word", "boat club dues 2027 paid",
       {{"u", "the boat club dues 2027 paid early"}, {"u", "boat club dues 2027 paid twice"}}, {}},
      {"words common in another user's rows", "boat shed keys hang", {}, {}},
      {"a phrase in messages and a memory", "blue kayak paddle stored",
       {{"u", "blue kayak paddle stored 1"}, {"u", "blue kayak paddle stored 2"}, {"u", "blue kayak paddle stored 3"},
        {"memory:u", "blue kayak paddle stored in the shed"}, {"u", "blue kayak paddle stored 4"}},
       {}},
      {"words the look cannot count", "red canoe oar rack " + no_token,
       {{"u", "red canoe oar rack"}, {"u", "red canoe oar rack"}, {"u", "red canoe oar rack"},
        {"u", "red canoe oar rack"}, {"u", "red canoe oar rack"}},
       {}},
  };
  for (int i = 0; i < 5; ++i) cases[1].rows.push_back({"v", "the boat shed keys hang by the door"});
  cases[1].rows.push_back({"u", "boat shed keys hang here"});
  cases[1].rows.push_back({"u", "the boat shed keys hang low"});

  std::int64_t ts = 100;
  for (Case& k : cases) {
    for (const auto& [user, content] : k.rows) {
      ts += 60;
      if (user.rfind("memory:", 0) == 0) {
        exec(store, "INSERT INTO memories (user_id, summary, created_at) VALUES ('" + user.substr(7) + "', '" +
                        content + "', " + std::to_string(ts) + ")");
      } else {
        seed_message(store, user, "user", content, ts);
      }
      if (user == "u" || user == "memory:u") {
        k.keyword_lines.insert(k.keyword_lines.begin(), recall_line(ts, content));
      }
    }
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t embedded = model->embed_calls().size();
    const auto lines = store.search("u", k.query, 5);
    ASSERT_TRUE(lines.ok()) << lines.error().display();
    const bool short_of_lines = k.keyword_lines.size() < 5;
    std::vector<std::string> expected = k.keyword_lines;
    if (short_of_lines) expected.insert(expected.end(), vector_lines.begin(), vector_lines.end());
    expected.resize(std::min<std::size_t>(expected.size(), 5));
    EXPECT_EQ(*lines, expected);
    EXPECT_EQ(model->embed_calls().size(), embedded + (short_of_lines ? 1 : 0));
  }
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
