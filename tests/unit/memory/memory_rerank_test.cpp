// Model reranking of recalled lines.
#include "unit/memory/memory_test_support.h"

namespace {
using namespace qm::test;

// Checks how a model's reply is turned into a choice of candidate lines. The model is a stub whose
// structured callback gives the reply, and it and the budget are shared with the store, so a test
// can set them up beforehand and read back the recorded calls afterwards. Unusable replies and
// model failures fall back to the candidates' own order, while a budget refusal comes back as an
// error.
class MemoryRerankTest : public MemoryTest {
 protected:
  SqliteMemoryProvider reranking(std::optional<nlohmann::json> reply) {
    // Without a reply the stub is left as the fixture made it, which is how a test gets a failing
    // model.
    if (reply) {
      model->structured = [r = *reply](const std::string&) -> Result<StructuredGenerationResponse> {
        return StructuredGenerationResponse{nlohmann::json::parse(r.dump()), std::nullopt};
      };
    }
    auto cfg = bare();
    cfg.rerank_model = model;
    cfg.budget = budget;
    return open(cfg);
  }
};

TEST_F(MemoryRerankTest, ChoosesTheModelsOrderWithinTheLimit) {
  const std::vector<std::string> three = {"zero", "one", "two"};
  struct Case {
    const char* name;
    const char* reply;  // JSON text, so fractions and exponents stay as written
    std::vector<std::string> candidates;
    std::size_t limit;
    std::vector<std::string> want;
  };
  // In "nothing usable", 7 and -1 are out of range, 1.5 is no index and "1" is a string; 1.0 and
  // 1e0 parse as floating point, so they are passed over too, and the first two candidates stand
  // in. "equal texts" drops a repeat by its text, though indices 0 and 1 differ.
  const std::vector<Case> cases = {
      {"repeats skipped", R"({"order":[2,0,2]})", three, 5, {"two", "zero"}},
      {"nothing usable", R"({"order":[7,-1,1.5,"1",1.0,1e0]})", three, 2, {"zero", "one"}},
      {"no order", R"({"best":[1]})", three, 5, three},
      {"order not an array", R"({"order":1})", three, 5, three},
      {"limit 0 is one line", R"({"order":[1,2]})", three, 0, {"one"}},
      {"more than the limit", R"({"order":[2,1,0]})", three, 2, {"two", "one"}},
      {"equal texts", R"({"order":[0,1,2]})", {"same", "same", "other"}, 5, {"same", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = nlohmann::json::parse(c.reply);
    model->structured = [parsed](const std::string&) -> Result<StructuredGenerationResponse> {
      return StructuredGenerationResponse{parsed, std::nullopt};
    };
    auto cfg = bare();
    cfg.db_path = (root.path() / "data" / (std::string(c.name) + ".db")).string();
    cfg.rerank_model = model;
    auto store = open(cfg);
    EXPECT_EQ(store.rerank_with_model("u", "q", c.candidates, c.limit).value(), c.want);
  }
}

TEST_F(MemoryRerankTest, PromptAndBudget) {
  auto store = reranking(nlohmann::json{{"order", {1}}});
  auto chosen = store.rerank_with_model("u", "where?", {"[t] a", "[t] b"}, 3).value();
  EXPECT_EQ(chosen, std::vector<std::string>{"[t] b"});
  auto calls = model->structured_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system_prompt, "You are a reranking model. Return the best indices only.");
  EXPECT_EQ(calls[0].prompt,
            "Query: where?\n\nCandidates:\n0: [t] a\n1: [t] b\n\n"
            "Return JSON {order:[...]} with the best indices in descending relevance. Use at most the requested limit.");
  // The JSON library keeps object keys sorted, so the dumped text is stable and can be compared
  // whole.
  EXPECT_EQ(calls[0].schema.dump(),
            R"({"properties":{"order":{"items":{"type":"integer"},"type":"array"}},"required":["order"],"type":"object"})");
  auto requests = budget->chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_kind, "memory_rerank");
  EXPECT_EQ(requests[0].completion_tokens, 1024u);
  EXPECT_EQ(requests[0].metadata.dump(), R"({"candidate_count":2})");
  EXPECT_EQ(budget->events().back().what, "commit_chat");
}

TEST_F(MemoryRerankTest, EmptyFailingAndRefused) {
  auto store = reranking(std::nullopt);  // the model fails
  // With no candidates there is nothing to rank, so the call returns before the budget is asked.
  EXPECT_TRUE(store.rerank_with_model("u", "q", {}, 3).value().empty());
  EXPECT_TRUE(budget->chat_requests().empty());
  // A failed model costs the caller only the ranking: the first two lines come back in their given
  // order, and no spending is committed.
  EXPECT_EQ(store.rerank_with_model("u", "q", {"a", "b", "c"}, 2).value(), (std::vector<std::string>{"a", "b"}));
  for (const auto& e : budget->events()) EXPECT_NE(e.what, "commit_chat");
  // A refusal does not take that fallback: it reaches the caller as an error with the budget's own
  // message.
  budget->refuse = "LLM global daily budget exceeded";
  auto refused = store.rerank_with_model("u", "q", {"a"}, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "LLM global daily budget exceeded");
}

}  // namespace
