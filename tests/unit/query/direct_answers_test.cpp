// The direct answers' tool calls and texts: list lines, missing tools, the
// bulk clear and its item-by-item fallback, the to-do clear's messages, and
// the search answer's success and failure texts.
#include "services/query/direct_answers.h"

#include <gtest/gtest.h>

#include "unit/plugins/fake_tool.h"

namespace {
using namespace qm;
using namespace qm::services::query;
using nlohmann::json;

// Each test gets a fresh fixture, so its registry starts empty and a tool counts as missing until
// the test adds it. Requests run the path from classification through the answer code to a fake
// tool, whose recorded inputs show what was sent.
class DirectAnswers : public ::testing::Test {
 protected:
  DirectAnswers() {
    // The member initializers have already run here, so the registry exists. It is shared with the
    // answer code, so tools added later in a test are seen by both.
    tools.registry = registry;
    // Looks the tool up by name at each call, so it must not be bound to a tool at construction,
    // when none is registered. The captured this is valid as long as the fixture, which also owns
    // tools.
    tools.run = [this](const std::string& name, json args, std::string_view) -> Result<json> {
      const auto tool = registry->get_tool(name);
      if (!tool) return Error::runtime("Tool not found: " + name);
      return tool->execute(std::move(args));
    };
  }

  // Hands the tool back so that a test can read its inputs or swap its answer later, as
  // SearchAnswers does.
  std::shared_ptr<test::FakeTool> add(const std::string& name, std::function<Result<json>(const json&)> answer) {
    auto tool = std::make_shared<test::FakeTool>(name);
    tool->answer = std::move(answer);
    registry->register_tool(tool);
    return tool;
  }

  std::string ask(StoreKind store, const std::string& text) {
    const DirectAnswer a =
        answer_store_request(tools, store, classify_store_request(store, text, TurnOrigin::Chat), "u1");
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After
    // a wrong kind the text is still returned and compared.
    EXPECT_EQ(a.kind, DirectAnswer::Kind::Answered) << text;
    return a.text;
  }

  std::shared_ptr<plugins::ToolRegistry> registry = std::make_shared<plugins::ToolRegistry>();
  ToolAccess tools;
};

TEST_F(DirectAnswers, ListLinesPerStore) {
  add("tasks", [](const json&) -> Result<json> {
    // Each row covers a rule for the line. Standup shows the interval and says nothing of a last
    // run that was "ok"; Follow-up has no interval but shows its refused run with the reason. The
    // string entry is not skipped: it is listed with defaults, unnamed, enabled and with an
    // unknown next run.
    return json{
        {"status", "ok"},
        {"tasks",
         json::array({json{{"name", "Standup"}, {"enabled", false}, {"next_run_at", 1000}, {"interval_minutes", 15},
                           {"last_run_status", "ok"}, {"last_run_reason", nullptr}},
                      json{{"name", "Follow-up"}, {"enabled", false}, {"next_run_at", 900},
                           {"last_run_status", "refused"},
                           {"last_run_reason", "mcp: EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN"}},
                      json("not an object")})}};
  });
  add("reminders", [](const json&) -> Result<json> {
    // Fields of the wrong type count as absent: title 5 gives "(untitled reminder)" and the
    // fractional 2.5 gives "unknown".
    return json{
        {"reminders", json::array({json{{"title", "Rent"}, {"due_at", 1000}}, json{{"title", 5}, {"due_at", 2.5}}})}};
  });
  auto todo = add("todo", [](const json&) -> Result<json> {
    // This reply is wrapped, so the list code has to unwrap it before it finds "items". Notes
    // follow the title after a colon, and an entry without them ends at the title.
    return json{
        {"capability_result",
         {{"name", "todo"},
          {"result", {{"items", json::array({json{{"title", "Buy milk"}, {"notes", "2 litres"}}, json::object()})}}}}}};
  });
  add("planning", [](const json&) -> Result<json> {
    return json{{"plans", json::array({json{{"title", "Launch"}, {"status", "draft"}}, json::object()})}};
  });

  EXPECT_EQ(ask(StoreKind::Tasks, "tasks"),
            "Here are your scheduled tasks:\n- Standup (disabled, next: 1000, every 15 min)\n"
            "- Follow-up (disabled, next: 900, last run refused: mcp: EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN)\n"
            "- (unnamed task) (enabled, next: unknown)");
  EXPECT_EQ(ask(StoreKind::Reminders, "reminders"),
            "Here are your open reminders:\n- Rent (due: 1000)\n- (untitled reminder) (due: unknown)");
  EXPECT_EQ(ask(StoreKind::Todos, "todos"), "Here are your open todos:\n- Buy milk: 2 litres\n- (untitled todo)");
  EXPECT_EQ(ask(StoreKind::Plans, "plans"),
            "Here are your saved plans:\n- Launch (draft)\n- (untitled plan) (unknown)");
  EXPECT_EQ(todo->inputs().at(0), (json{{"action", "list"}, {"user_id", "u1"}, {"status", "open"}, {"limit", 50}}));
}

TEST_F(DirectAnswers, EmptyListsFailuresAndMissingTools) {
  // No tool is registered yet. The wording follows the request, "list" here and "clear" below, and
  // names the planning tool for plans.
  EXPECT_EQ(ask(StoreKind::Todos, "todos"),
            "I can\u2019t list todos right now because the todo tool is not available.");
  EXPECT_EQ(ask(StoreKind::Plans, "wipe my plans"),
            "I can\u2019t clear plans right now because the planning tool is not available.");
  add("tasks", [](const json&) -> Result<json> {
    // The wrapper is opened even though it has no "name" here; the empty array inside then gives
    // the no-tasks sentence.
    return json{{"capability_result", {{"result", {{"tasks", json::array()}}}}}};
  });
  EXPECT_EQ(ask(StoreKind::Tasks, "tasks"), "You have no tasks scheduled right now.");
  add("reminders", [](const json&) -> Result<json> { return Error::runtime("db locked"); });
  // The text after the colon is the error's display form, which puts "runtime error: " before the
  // message.
  EXPECT_EQ(ask(StoreKind::Reminders, "reminders"),
            "I couldn\u2019t list reminders right now: runtime error: db locked");
}

TEST_F(DirectAnswers, BulkClearAcceptedOrFallsBackToSingleDeletes) {
  // A bulk clear with a count is the answer.
  auto tasks = add("tasks", [](const json&) -> Result<json> { return json{{"status", "ok"}, {"deleted", 3}}; });
  EXPECT_EQ(ask(StoreKind::Tasks, "delete disabled tasks"), "Cleared 3 task(s).");
  // Exactly one call proves that an accepted bulk clear is not followed by a listing or single
  // deletes.
  ASSERT_EQ(tasks->inputs().size(), 1u);
  EXPECT_EQ(tasks->inputs()[0], (json{{"action", "clear"}, {"user_id", "u1"}, {"status", "disabled"}}));

  // A float count: list with the scope, delete each integer id, count the true ones.
  auto reminders = add("reminders", [](const json& a) -> Result<json> {
    const std::string action = a["action"];
    // 2.0 is stored as a float, not an integer, so it is not taken as a count and the fallback
    // starts.
    if (action == "clear") return json{{"deleted", 2.0}};
    if (action == "list") {
      return json{{"reminders", json::array({json{{"id", 1}}, json{{"id", 2}}, json{{"id", 3}}, json{{"id", "x"}}})}};
    }
    const int id = a["id"];
    // Three outcomes for three ids: 1 fails, 2 reports false and 3 reports true, so the total is
    // 1. A failed delete does not stop the ones after it.
    if (id == 1) return Error::runtime("gone");
    return json{{"deleted", id == 3}};
  });
  EXPECT_EQ(ask(StoreKind::Reminders, "clear my open reminders"), "Cleared 1 reminder(s).");
  const auto in = reminders->inputs();
  // Five calls: the clear, the list and the deletes of 1, 2 and 3. The id "x" is not an integer
  // and causes none. The assertion is fatal because the lines below index into the vector.
  ASSERT_EQ(in.size(), 5u);
  // The fallback listing keeps the scope from the request, so it deletes just open reminders, and
  // takes up to 200 entries instead of the 50 of a plain list.
  EXPECT_EQ(in[1], (json{{"action", "list"}, {"user_id", "u1"}, {"status", "open"}, {"limit", 200}}));
  EXPECT_EQ(in[4], (json{{"action", "delete"}, {"user_id", "u1"}, {"id", 3}}));

  // Plans clear without a status; an "error" status falls back; a failed listing is reported.
  auto plans = add("planning", [](const json& a) -> Result<json> {
    // The count is a valid integer, so it is the "error" status that sends this clear to the
    // fallback.
    if (a["action"] == "clear") return json{{"status", "error"}, {"deleted", 0}};
    return Error::runtime("listing broke");
  });
  EXPECT_EQ(ask(StoreKind::Plans, "wipe my plans"),
            "I couldn\u2019t clear plans right now: runtime error: listing broke");
  EXPECT_EQ(plans->inputs()[0], (json{{"action", "clear"}, {"user_id", "u1"}}));
}

TEST_F(DirectAnswers, TodoClearMessages) {
  json reply;
  // Captures reply by reference, so each assignment below sets what the next call returns without
  // registering the tool again.
  add("todo", [&](const json&) -> Result<json> { return reply; });
  reply = {{"status", "error"}, {"message", "db locked"}};
  EXPECT_EQ(ask(StoreKind::Todos, "clear my todos"), "I couldn\u2019t clear todos right now: db locked");
  reply = {{"status", "error"}};
  // The failure text depends on a message being present; without one the answer states the count,
  // which is 0 when no "deleted" is found.
  EXPECT_EQ(ask(StoreKind::Todos, "clear my todos"), "Cleared 0 todo(s).");
  // The inner result has no "deleted", so the count comes from the outer reply beside the wrapper.
  reply = {{"capability_result", {{"result", {{"status", "ok"}}}}}, {"deleted", 4}};
  EXPECT_EQ(ask(StoreKind::Todos, "delete completed todos"), "Cleared 4 todo(s).");
}

TEST_F(DirectAnswers, SearchAnswers) {
  json reply;
  auto search = add("search_internet", [&](const json&) -> Result<json> { return reply; });
  // Returns an empty string when the call fails, so a failed Result is not dereferenced and the
  // test can go on.
  const auto answer = [&](const std::string& text) {
    auto a = answer_search(tools, "u1", text);
    EXPECT_TRUE(a.ok());
    return a.ok() ? a->text : std::string();
  };
  reply = {{"status", "success"}, {"result", "Results: A, B"}};
  EXPECT_EQ(answer("What's the latest on the election?"), "Results: A, B");
  // The whole question is sent as the query, together with the user id.
  EXPECT_EQ(search->inputs().back(), (json{{"query", "What's the latest on the election?"}, {"user_id", "u1"}}));
  reply = {{"status", "success"}, {"result", ""}};
  EXPECT_EQ(answer("news"), "Search completed, but no results were returned.");
  // The details go in brackets after the message; when they are empty, as in the next reply, the
  // brackets are left out too.
  reply = {{"status", "error"}, {"message", "quota exceeded"}, {"details", "retry later"}};
  EXPECT_EQ(answer("news"), "Search tool error: quota exceeded (retry later)");
  reply = {{"status", "error"}, {"message", "quota exceeded"}, {"details", ""}};
  EXPECT_EQ(answer("news"), "Search tool error: quota exceeded");
  reply = {{"status", "error"}, {"code", 7}};
  // With no message to show, the reply itself is printed as JSON. nlohmann::json sorts object
  // keys, so "code" comes before "status" whatever order they were written in.
  EXPECT_EQ(answer("news"), "Search tool error: {\"code\":7,\"status\":\"error\"}");
  // The error status sits inside the wrapper but its explanation outside, so the outer fields are
  // read as well. "error" and "reason" serve here as "message" and "details" did above.
  reply = {{"capability_result", {{"result", {{"status", "error"}}}}}, {"error", "outer"}, {"reason", "why"}};
  EXPECT_EQ(answer("news"), "Search tool error: outer (why)");

  EXPECT_EQ(answer_search(tools, "u1", "tell me a joke")->kind, DirectAnswer::Kind::Pass);
  search->answer = [](const json&) -> Result<json> { return Error::runtime("search down"); };
  auto failed = answer_search(tools, "u1", "news");
  // A tool call that fails outright comes back as a failed Result, unlike a reply with an error
  // status, which is turned into an answer text. The assertion is fatal because error() is read
  // next.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "runtime error: search down");
}

TEST_F(DirectAnswers, SearchWithoutToolPasses) {
  // The text is news-like, so the missing tool is the reason for passing.
  EXPECT_EQ(answer_search(tools, "u1", "latest news")->kind, DirectAnswer::Kind::Pass);
}

// A search tool whose key is not stored counts as missing: the text goes on
// to the model instead of being answered with the tool's complaint.
TEST_F(DirectAnswers, SearchWithoutItsKeyPasses) {
  // Differs from the plain fake just in naming a required secret, whatever the config. The tools
  // in the other tests use FakeTool as it is.
  struct KeyedTool : test::FakeTool {
    using FakeTool::FakeTool;
    std::vector<interfaces::ToolSecret> required_secrets_for_config(const json&) const override {
      return {interfaces::ToolSecret("grok_key", "Grok API key")};
    }
  };
  // Registered by hand because add builds plain FakeTool objects.
  auto search = std::make_shared<KeyedTool>("search_internet");
  search->answer = [](const json&) -> Result<json> { return json{{"status", "success"}, {"result", "found"}}; };
  ASSERT_TRUE(registry->register_tool(search));

  const struct {
    const char* what;
    // Holds a whole Result so that a row can tell three things apart: a lookup that finds nothing,
    // one that finds a value, and one that fails.
    Result<std::optional<std::string>> stored;
    bool searched;
  } cases[] = {
      {"not stored", std::optional<std::string>(), false},
      {"blank", std::optional<std::string>(" \t\n"), false},
      {"stored", std::optional<std::string>("xai-1"), true},
      // An unreadable keyring is the tool's to report, as before.
      {"unreadable", Error::runtime("keyring locked"), true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // Refers to asked and c, which last for one round. Each round installs a new function, and the
    // one set after the loop replaces the last, so none is called with dangling references.
    tools.secrets = [&](std::string_view name) -> Result<std::optional<std::string>> {
      asked.emplace_back(name);
      return c.stored;
    };
    // The same tool serves all rows and its inputs add up, so each row is measured against the
    // count before it.
    const std::size_t runs = search->inputs().size();
    auto a = answer_search(tools, "u1", "What's the latest on the election?");
    ASSERT_TRUE(a.ok()) << c.what;
    EXPECT_EQ(a->kind, c.searched ? DirectAnswer::Kind::Answered : DirectAnswer::Kind::Pass) << c.what;
    EXPECT_EQ(search->inputs().size(), runs + (c.searched ? 1 : 0)) << c.what;
    // The key is looked up exactly once in every row, including those that go on to search.
    EXPECT_EQ(asked, std::vector<std::string>{"grok_key"}) << c.what;
  }
  // Without a news word the key is not even looked up.
  tools.secrets = [](std::string_view) -> Result<std::optional<std::string>> {
    // Fails the test if the lookup happens at all, since the kind alone would be Pass for this
    // text either way.
    ADD_FAILURE() << "looked up";
    return std::optional<std::string>();
  };
  EXPECT_EQ(answer_search(tools, "u1", "tell me a joke")->kind, DirectAnswer::Kind::Pass);
}

}  // namespace
