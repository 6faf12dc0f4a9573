// abstraction_extraction against the fake model service through the real
// provider, metered by a real budget manager.
#include "brain/plugins/abstraction_extraction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brain_steps.h"
#include "llm_budgeting/llm_budget_manager.h"
#include "providers/openai/openai_provider.h"
#include "support/fake_model_server.h"
#include "unit/llm_budgeting/budget_test_support.h"

namespace {

using json = nlohmann::json;
using qm::brain::BrainEvent;
using qm::brain::plugins::AbstractionExtractionBrain;
using qm::brain::plugins::hash_id;
using qm::test::FakeModelServer;
using qm::test::FakeReply;
using qm::test::ModelEndpoint;
using namespace qm::brain::testing;

// The base class supplies the budget database used by metered tests, and the fake model server
// here answers the extraction calls. Tests queue replies before feeding events, and replies are
// used in the order they were pushed.
class AbstractionExtraction : public qm::test::BudgetTest {
 protected:
  FakeModelServer model;

  // Without a key the member is present but null. The brains value may be null too, which leaves
  // the plugin at its defaults, with extraction off.
  json document(json brains, bool with_key = true) const {
    json openai{{"model", nullptr}, {"base_url", model.base_url()}};
    openai["api_key"] = with_key ? json("sk-test") : json();
    return {{"openai", openai}, {"brains", std::move(brains)}};
  }
  // The update runs after auto_extract is set, so a key in extra is added or replaces the default
  // one.
  static json enabled(json extra = json::object()) {
    json cfg{{"auto_extract", true}};
    cfg.update(extra);
    return json::array({{{"name", "abstraction_extraction"}, {"config", cfg}}});
  }
  // The provider is the real one, built from whatever key, model and URL the plugin read from the
  // document. Only metered plugins get a budget manager, and it writes to the fixture's database
  // so that usage can be queried afterwards.
  std::shared_ptr<AbstractionExtractionBrain> plugin(const json& doc, bool metered = false) {
    qm::brain::BrainServices services;
    services.make_provider = [](qm::brain::BrainModel m) -> qm::interfaces::providers::LlmProviderHandle {
      return qm::providers::openai::OpenAiProvider::create(m.api_key, m.model, m.base_url);
    };
    if (metered) {
      auto budget = qm::llm_budgeting::LlmBudgetManager::create(default_config(), db_path());
      EXPECT_TRUE(budget.ok()) << budget.error().display();
      if (budget.ok()) services.budget = *budget;
    }
    return std::make_shared<AbstractionExtractionBrain>(doc, services);
  }
  // Text of the last message in the latest chat request, or an empty string if none was sent.
  std::string last_prompt() const {
    const auto sent = model.requests_to(ModelEndpoint::ChatCompletions);
    return sent.empty() ? "" : sent.back().json["messages"].back()["content"].get<std::string>();
  }
};

TEST_F(AbstractionExtraction, SettingsComeFromTheNamedEntryKeyByKey) {
  const json brains = json::array({
      {{"class", "abstraction_extraction"}, {"config", {{"auto_extract", true}, {"task_type", "math"}}}},
      {{"name", "abstraction_extraction"}, {"config", {{"task_type", "code"}, {"model", 5}, {"rank_model", "r"}}}},
      {{"name", 5}, {"class", "abstraction_extraction"}, {"config", {{"auto_extract", false}}}},
      {{"name", "other"}, {"config", {{"auto_extract", false}}}},
  });
  // The first two entries merge key by key: auto_extract comes from the first, and task_type
  // "math" is replaced by "code" from the second. The number given as model is ignored. The third
  // entry has a non-string name, so its class does not count and auto_extract stays true, and the
  // fourth belongs to another plugin.
  const auto p = plugin(document(brains));
  EXPECT_TRUE(p->config().auto_extract);
  EXPECT_EQ(p->config().task_type, "code");
  EXPECT_EQ(p->config().model, std::nullopt);
  EXPECT_EQ(p->config().rank_model, "r");
  EXPECT_TRUE(p->has_provider());
  EXPECT_FALSE(plugin(document(brains, false))->has_provider());
  // Only the assembly's maker builds its model (the one behind the mask).
  EXPECT_FALSE(std::make_shared<AbstractionExtractionBrain>(document(brains), qm::brain::BrainServices{})->has_provider());
  // The id is the first 16 hex digits of the SHA-256 of the text.
  EXPECT_EQ(hash_id("abc"), "ba7816bf8f01cfea");
}

TEST_F(AbstractionExtraction, SwitchedOffItOnlyRemembersEachUsersLatestMessage) {
  const auto p = plugin(document(nullptr));
  // "second" replaces "first" for u1, and u2 has a slot of its own. The reply leaves u1's message
  // pending, because with extraction off nothing consumes it.
  const json state = run(p, {user("first"), user("second"), user("other", "u2"), reply("answer")});
  EXPECT_EQ(state["pending_tasks"], (json{{"u1", "second"}, {"u2", "other"}}));
  EXPECT_EQ(model.request_count(ModelEndpoint::ChatCompletions), 0u);
}

TEST_F(AbstractionExtraction, AReplyExtractsFromTheLatestMessageMeteredAndMerged) {
  const json answer{{"name", "divide"},        {"type", "Geometric"},      {"domains", {5, "language", "cooking"}},
                    {"description", "split"}, {"pattern_code", "f(x)"}, {"applies_to", {"sorting", 3}}};
  model.push(ModelEndpoint::ChatCompletions, FakeReply::text(answer.dump()));
  model.push(ModelEndpoint::ChatCompletions, FakeReply::text(json{{"name", "divide"}, {"type", "logical"}}.dump()));
  const auto p = plugin(document(enabled({{"task_type", "algo"}})), true);

  // The first reply takes "sort a list", which had already replaced "old task". The second reply
  // finds nothing pending and makes no call, hence a single request.
  run(p, {user("old task"), user("sort a list"), reply("use merge sort"), reply("nothing pending")});
  EXPECT_EQ(model.request_count(ModelEndpoint::ChatCompletions), 1u);
  EXPECT_EQ(last_prompt(),
            "Analyze this successful task solution and extract the underlying abstract pattern:\n\nTask: sort a list\n"
            "Solution: use merge sort\nTask Type: algo\n\nExtract:\n1. The core abstract pattern\n2. The type of "
            "abstraction (algorithmic, logical, geometric, etc.)\n3. Which domains it applies to\n4. How it could be "
            "reused for similar problems\n5. A general description of the pattern\n\nReturn JSON with fields: name, "
            "type, domains, description, pattern_code, applies_to");
  EXPECT_EQ(model.requests_to(ModelEndpoint::ChatCompletions).back().json["messages"].size(), 1u);  // no system text

  json state = p->state();
  // The id is built from the answer's name and the task type, here "divide" and "algo". Another
  // answer with the same name and task type therefore lands on the same entry.
  const std::string id = hash_id("divide_algo");
  const json entry = state["library"]["abstractions"][id];
  // The answer said "Geometric", yet "Algorithmic" is stored. Among the domains the number 5 is
  // dropped, "language" is capitalised and "cooking" becomes "General".
  EXPECT_EQ(entry["abstraction_type"], "Algorithmic");
  EXPECT_EQ(entry["domains"], (json{"Language", "General"}));
  EXPECT_EQ(entry["applies_to"], (json{"sorting"}));
  // A source task is the user id, an underscore and the task text.
  EXPECT_EQ(entry["source_tasks"], (json{"u1_sort a list"}));
  EXPECT_EQ(entry["usage_count"], 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM llm_usage_events WHERE request_kind = 'abstraction_extraction' "
                      "AND user_id = 'u1'"),
            1);

  // The second queued answer has the same name but type "logical". It raises the counters and adds
  // u2's task to the entry, and creates no second one.
  run(p, {user("sort again", "u2"), reply("quick sort", "u2")});
  state = p->state();
  const json merged = state["library"]["abstractions"][id];
  EXPECT_EQ(state["library"]["extraction_count"], 2);
  EXPECT_EQ(merged["usage_count"], 2);
  EXPECT_EQ(merged["source_tasks"], (json{"u1_sort a list", "u2_sort again"}));
  EXPECT_EQ(merged["description"], "split");  // the first answer's fields stay
  EXPECT_EQ(merged["created_at"], entry["created_at"]);
  EXPECT_TRUE(state["pending_tasks"].empty());
}

TEST_F(AbstractionExtraction, AnAnswerThatIsNotJsonOrAFailedCallStoresTheDefaultAbstraction) {
  model.push(ModelEndpoint::ChatCompletions, FakeReply::text("```json\n{\"name\": \"x\"}\n```"));
  model.push(ModelEndpoint::ChatCompletions, FakeReply::error(400, "bad request"));
  const auto p = plugin(document(enabled()));
  // Neither answer is usable: the first wraps its JSON in a code fence, the second is an HTTP 400.
  // Both give the default name and task type, so they share one id and merge into one entry with
  // two source tasks. The empty user id explains their leading underscore.
  const json state = run(p, {user("task", ""), reply("done", ""), user("task two", ""), reply("done", "")});
  const json entry = state["library"]["abstractions"][hash_id("abstraction_unknown")];
  EXPECT_EQ(entry["name"], "abstraction");
  EXPECT_EQ(entry["domains"], (json{"General"}));
  EXPECT_EQ(entry["applies_to"], (json{"unknown"}));
  EXPECT_EQ(entry["source_tasks"], (json{"_task", "_task two"}));
  EXPECT_EQ(state["library"]["extraction_count"], 2);
}

TEST_F(AbstractionExtraction, WithoutAKeyAReplyConsumesThePendingTaskAndStoresNothing) {
  const auto p = plugin(document(enabled(), false));
  const json state = run(p, {user("task"), reply("done")});
  // Unlike the switched-off case, the pending task is gone although no model could be asked.
  EXPECT_TRUE(state["pending_tasks"].empty());
  EXPECT_TRUE(state["library"]["abstractions"].empty());
  EXPECT_EQ(model.request_count(ModelEndpoint::ChatCompletions), 0u);
}

TEST_F(AbstractionExtraction, NoLockIsHeldAcrossTheModelCall) {
  // The delay has to be long enough for the message and the state read below to finish while the
  // call is still open.
  model.push(ModelEndpoint::ChatCompletions, FakeReply::text("{}").after(std::chrono::seconds(3)));
  const auto p = plugin(document(enabled()));
  (void)p->on_event(BrainEvent::user_message("u1", "task"), {"quillmote", "u1"});
  std::atomic<bool> extracted{false};
  // The reply is handled on its own thread because on_event() does not return until the model has
  // answered.
  std::thread slow([&] {
    (void)p->on_event(BrainEvent::assistant_reply("u1", "done"), {"quillmote", "u1"});
    extracted = true;
  });
  while (model.request_count(ModelEndpoint::ChatCompletions) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Another turn's message and a state read go through while the model is still answering.
  (void)p->on_event(BrainEvent::user_message("u2", "meanwhile"), {"quillmote", "u2"});
  // u1's task is already missing: it is taken out before the model is called, not after the answer
  // arrives.
  EXPECT_EQ(p->state()["pending_tasks"], (json{{"u2", "meanwhile"}}));
  // Confirms that the state was really read during the call. Without it the test could pass after
  // the slow reply had finished.
  EXPECT_FALSE(extracted.load());
  slow.join();
  // Read after the join, so the extraction is complete. An empty JSON object still counts as one.
  EXPECT_EQ(p->state()["library"]["extraction_count"], 1);
}

}  // namespace
