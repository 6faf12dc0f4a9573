// Summaries into memories with entities, facts, links and edges.
#include "unit/memory/memory_test_support.h"

namespace {
using namespace qm::test;

// Each test opens a store on the fixture's shared fake model and budget, seeds message rows with
// fixed times, and calls summarize_with_threshold. It then checks two sides: the rows written,
// read back by SQL, and the calls and budget events the fakes recorded. The tests inspect both
// right after the call returns, without waiting for background work.
class MemorySummaryTest : public MemoryTest {
 protected:
  // The reply is captured by value, so each structured call gets the same JSON. It is stored in
  // the shared model, so a later call to this helper also changes what earlier stores of the same
  // test receive. A distinct file name gives a store its own database under the same root.
  SqliteMemoryProvider summarising(nlohmann::json reply, const std::string& file = "memory.db") {
    model->structured = [reply](const std::string&) -> Result<StructuredGenerationResponse> {
      return StructuredGenerationResponse{reply, LlmUsageMetadata{100, 20, std::nullopt}};
    };
    auto cfg = bare();
    cfg.db_path = (root.path() / "data" / file).string();
    cfg.summary_model = model;
    cfg.budget = budget;
    return open(cfg);
  }
  // Three rows one minute apart, which the prompt shows as 14:05, 14:06 and 14:07. With a
  // threshold of 3 they are just enough, and only because the assistant's line counts as well as
  // the two from the user.
  void seed_three(const SqliteMemoryProvider& s) {
    seed_message(s, "u", "user", "I met Anna in Oslo", 1738159500);
    seed_message(s, "u", "assistant", "Nice!", 1738159560);
    seed_message(s, "u", "user", "She works at Acme", 1738159620);
  }
};

// The row at time 50 equals the reset and must not count, leaving two messages against a threshold
// of 3. If the comparison with the reset included equality, the count would be 3 and a run would
// start.
TEST_F(MemorySummaryTest, BelowTheThresholdNothingHappens) {
  auto store = summarising({{"summary", "s"}});
  seed_message(store, "u", "user", "one", 100);
  seed_message(store, "u", "user", "two", 200);
  seed_message(store, "u", "user", "at the reset", 50);
  exec(store, "INSERT INTO history_resets (user_id, reset_at) VALUES ('u', 50)");
  ASSERT_TRUE(store.summarize_with_threshold("u", 3).ok());
  // Neither fake was reached, so the count is checked before any budget is reserved or the model
  // is called. The budget fake records a chat request even when it refuses it, so an empty list
  // means none was attempted.
  EXPECT_TRUE(model->structured_calls().empty());
  EXPECT_TRUE(budget->chat_requests().empty());
}

TEST_F(MemorySummaryTest, WritesMemoryEntitiesFactsLinksAndEdges) {
  // The reply mixes good items with malformed ones: the tag 7, an entity named 42 and a fact
  // without an object. Each bad item is dropped by itself, and the rest of the reply is still
  // written. Missing optional fields are allowed: Oslo has no type and the second fact has no
  // confidence.
  auto store = summarising({
      {"summary", "Anna lives in Oslo and works at Acme."},
      {"tags", {"people", 7, "work"}},
      {"entities", {{{"name", "Anna"}, {"type", "person"}}, {{"name", "Oslo"}}, {{"name", 42}, {"type", "x"}}}},
      {"facts",
       {{{"subject", "Anna"}, {"predicate", "works_at"}, {"object", "Acme"}, {"confidence", 1}},
        {{"subject", "Anna"}, {"predicate", "lives_in"}, {"object", "Oslo"}},
        {{"subject", "Anna"}, {"predicate", "likes"}}}},
  });
  // The last seeded line and the scripted summary both contain "works at Acme", which is why the
  // search at the end of the test expects two lines, one from a message and one from the new
  // memory.
  seed_three(store);
  ASSERT_TRUE(store.summarize_with_threshold("u", 3).ok());

  auto calls = model->structured_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system_prompt, "You are a memory summarizer. Return JSON only.");
  EXPECT_EQ(calls[0].prompt,
            "Summarize the following conversation into a concise memory.\n\n"
            "[2025-01-29 14:05] user: I met Anna in Oslo\n"
            "[2025-01-29 14:06] assistant: Nice!\n"
            "[2025-01-29 14:07] user: She works at Acme");
  // The whole schema is compared as text. nlohmann::json keeps object keys sorted, so the expected
  // string is alphabetical within each object, whatever order the keys are built in; arrays such
  // as "required" keep their own order.
  EXPECT_EQ(calls[0].schema.dump(),
            R"({"properties":{"entities":{"items":{"properties":{"name":{"type":"string"},"type":{"type":"string"}},)"
            R"("required":["name","type"],"type":"object"},"type":"array"},"facts":{"items":{"properties":)"
            R"({"confidence":{"type":"number"},"object":{"type":"string"},"predicate":{"type":"string"},)"
            R"("subject":{"type":"string"}},"required":["subject","predicate","object"],"type":"object"},)"
            R"("type":"array"},"summary":{"type":"string"},"tags":{"items":{"type":"string"},"type":"array"}},)"
            R"("required":["summary"],"type":"object"})");
  auto requests = budget->chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_kind, "memory_summary");
  EXPECT_EQ(requests[0].completion_tokens, 1536u);
  // The budget request must carry exactly the schema text that goes to the model, so a change to
  // the schema has to reach both places.
  EXPECT_EQ(requests[0].extra_prompts, std::vector<std::string>{calls[0].schema.dump()});
  EXPECT_EQ(requests[0].metadata.dump(), R"({"threshold":3})");
  EXPECT_EQ(budget->events().back().what, "commit_chat");

  // Tags are joined by a comma without a space, and the number 7 leaves no gap: "people", 7,
  // "work" becomes "people,work".
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories WHERE tags = 'people,work' AND salience IS NULL"), 1);
  // Anna and Oslo only. Acme appears just as the object of a fact, and that alone creates no
  // entity.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM entities"), 2);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM entities WHERE name = 'Oslo' AND entity_type = 'unknown'"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM facts"), 2);
  // The reply gives confidence as the integer 1. SQLite treats 1 and 1.0 as equal, so typeof is
  // needed to show that a real number was stored.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM facts WHERE confidence = 1.0 AND typeof(confidence) = 'real'"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM facts WHERE confidence IS NULL"), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memory_links WHERE node_type = 'entity'"), 2);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memory_links WHERE node_type = 'fact'"), 2);
  // The edge runs from the memory to the entity, despite what its type name suggests. The subquery
  // also checks that each target id belongs to a stored entity.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM edges WHERE src_node_type = 'memory' AND edge_type = 'MENTIONED_IN' "
                          "AND dst_node_type = 'entity' AND dst_node_id IN (SELECT id FROM entities)"),
            2);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM edges WHERE edge_type = 'CONTAINS' AND dst_node_type = 'fact'"), 2);
  // Two entity edges and two fact edges share a single creation time, so one run must stamp them
  // all alike.
  EXPECT_EQ(scalar(store, "SELECT count(DISTINCT created_at) FROM edges"), 1);
  // The memory is found by keyword recall through its full-text trigger.
  EXPECT_EQ(store.search("u", "works at Acme", 5).value().size(), 2u);
}

TEST_F(MemorySummaryTest, ReplyShapesByCase) {
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::int64_t memories;
    const char* tags_sql;  // a count that must be 1 when a memory is written
  };
  // A summary that is blank after trimming, or is not a string, writes no memory. Tags keep a
  // distinction: a missing field is stored as NULL, an empty array as an empty string. The array
  // is spelled nlohmann::json::array() because plain braces would give null.
  const Case cases[] = {
      {"blank summary", {{"summary", "  \n"}}, 0, nullptr},
      {"summary not a string", {{"summary", 5}}, 0, nullptr},
      {"no tags", {{"summary", "s"}}, 1, "SELECT count(*) FROM memories WHERE tags IS NULL"},
      {"empty tags", {{"summary", "s"}, {"tags", nlohmann::json::array()}}, 1,
       "SELECT count(*) FROM memories WHERE tags = ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate database for each case lets the memory count start from zero. The case name
    // becomes the file name, so names must be unique and valid in a path.
    auto store = summarising(c.reply, std::string(c.name) + ".db");
    seed_three(store);
    ASSERT_TRUE(store.summarize_with_threshold("u", 3).ok());
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories"), c.memories);
    if (c.tags_sql) {
      EXPECT_EQ(scalar(store, c.tags_sql), 1);
    }
    EXPECT_EQ(budget->events().back().what, "commit_chat");  // committed even when nothing is written
  }
}

// A model error is not passed on: the call succeeds and the conversation lines themselves become
// the summary, without the prompt's instruction line and with NULL tags. The budget reservation is
// left uncommitted.
TEST_F(MemorySummaryTest, FailingModelStoresTheTranscriptWithoutCommit) {
  auto cfg = bare();
  cfg.summary_model = model;  // the fake's default reply is an error
  cfg.budget = budget;
  auto store = open(cfg);
  seed_three(store);
  ASSERT_TRUE(store.summarize_with_threshold("u", 3).ok());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories WHERE summary LIKE '[2025-01-29 14:05] user: I met Anna%' "
                          "AND tags IS NULL"),
            1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memory_links"), 0);
  for (const auto& e : budget->events()) EXPECT_NE(e.what, "commit_chat");
}

// Unlike a model error, a refused reservation ends the run with its message unchanged. The model
// is not called and no transcript is stored in place of a summary.
TEST_F(MemorySummaryTest, RefusedBudgetWritesNothing) {
  auto store = summarising({{"summary", "s"}});
  budget->refuse = "LLM user daily budget exceeded for u";
  seed_three(store);
  auto ran = store.summarize_with_threshold("u", 3);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), "LLM user daily budget exceeded for u");
  EXPECT_TRUE(model->structured_calls().empty());
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories"), 0);
}

// Only the user's own messages after the reset count, up to the threshold
// and not past it: the run starts exactly when they reach it.
TEST_F(MemorySummaryTest, ARunStartsExactlyWhenTheUsersMessagesSinceTheResetReachTheThreshold) {
  struct Case {
    int own_after_reset;
    std::size_t threshold;
    bool runs;
  };
  // Reaching the threshold means count >= threshold, so 0 messages with threshold 0 still run and
  // write a memory. The last case passes the largest size_t: if it were narrowed to a signed -1,
  // five messages would wrongly reach it.
  const Case cases[] = {
      {0, 0, true}, {1, 0, true},  {2, 3, false}, {3, 3, true},
      {4, 3, true}, {9, 10, false}, {40, 10, true}, {5, static_cast<std::size_t>(-1), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.own_after_reset << " messages, threshold " << c.threshold);
    // The model is shared by all cases and its call list keeps growing, so only the difference
    // belongs to this case.
    const std::size_t calls_before = model->structured_calls().size();
    auto store = summarising({{"summary", "s"}}, "count-" + std::to_string(++n) + ".db");
    exec(store, "INSERT INTO history_resets (user_id, reset_at) VALUES ('u', 1000)");
    // Beside the counted ones: the user's messages at or before the reset,
    // and another user's after it.
    for (int i = 0; i < 5; ++i) seed_message(store, "u", "user", "old " + std::to_string(i), 900 + i * 25);
    for (int i = 0; i < 5; ++i) seed_message(store, "v", "user", "other " + std::to_string(i), 2000 + i);
    // The user's old rows fall at 900, 925, 950, 975 and 1000, the last exactly at the reset,
    // while the counted ones start at 1001. In the case of 2 messages against 3, counting the row
    // at 1000 would start a run.
    for (int i = 0; i < c.own_after_reset; ++i) seed_message(store, "u", "user", "m" + std::to_string(i), 1001 + i);
    ASSERT_TRUE(store.summarize_with_threshold("u", c.threshold).ok());
    EXPECT_EQ(model->structured_calls().size() - calls_before, c.runs ? 1u : 0u);
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories"), c.runs ? 1 : 0);
  }
}

// Messages m1 to m5 have times 1060 to 1300. With threshold 2 the prompt holds m4 and m5, oldest
// first; the newline after m4 shows that another line follows it.
TEST_F(MemorySummaryTest, WindowIsTheLatestThresholdMessages) {
  auto store = summarising({{"summary", "s"}});
  for (int i = 1; i <= 5; ++i) seed_message(store, "u", "user", "m" + std::to_string(i), 1000 + i * 60);
  ASSERT_TRUE(store.summarize_with_threshold("u", 2).ok());
  // A run does not use up its messages. With nothing new added, the second call meets the
  // threshold again, calls the model again and writes a second memory.
  ASSERT_TRUE(store.summarize_with_threshold("u", 2).ok());
  auto calls = model->structured_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].prompt.find("user: m4\n"), std::string::npos);
  EXPECT_EQ(calls[0].prompt.find("m3"), std::string::npos);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM memories"), 2);
}

}  // namespace
