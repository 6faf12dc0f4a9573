// The thirteen built-in modules, run through the real runner from the
// provisioned directory: input -> the exact capability request or refusal.
#include <gtest/gtest.h>

#include <set>

#include "sandbox/sandbox_settings.h"
#include "sandbox/tool_modules.h"
#include "sandbox/wasm_engine.h"
#include "sandbox/wasm_runtime.h"
#include "sandbox_env.h"

namespace qm::sandbox {
namespace {

using nlohmann::json;

struct Case {
  const char* tool;
  const char* input;
  const char* outcome;  // a capability name, or "!" followed by the refusal message
  const char* action;   // the action word args carry; nullptr: args are the input unchanged
};

const std::string kPlanningExample =
    R"({"action":"create","user_id":"system","title":"Weekly Review","goal":"Close 3 deals by Q1 end","steps":["Audit todos","Review deals"]})";
const std::string kDealExample =
    R"({"action":"create","user_id":"system","title":"Acme Corp Platform License","account_name":"Acme Corp","stage":"qualified","value_cents":15000000})";

const Case kCases[] = {
    // todo: exact action words
    {"todo", R"({"user_id":"u","action":"add","title":"milk"})", "kv.sqlite.todo.create", "create"},
    {"todo", R"({"user_id":"u","action":"new","title":""})", "kv.sqlite.todo.create", "create"},
    {"todo", R"({"user_id":"u","action":"create","title":"x","due":5,"tags":["a"]})", "kv.sqlite.todo.create", "create"},
    {"todo", R"({"user_id":"u","action":"create"})", "!Missing title", nullptr},
    {"todo", R"({"user_id":"u","action":"create","title":7})", "!Missing title", nullptr},
    {"todo", R"({"user_id":"u","action":"bulk_create","items":[{"title":"a"}]})", "kv.sqlite.todo.create_many", "create_many"},
    {"todo", R"({"user_id":"u","action":"add_many","items":["a","b"]})", "kv.sqlite.todo.create_many", "create_many"},
    {"todo", R"({"user_id":"u","action":"create_items","items":[]})", "!Missing items", nullptr},
    {"todo", R"({"user_id":"u","action":"create_list","items":{"a":1}})", "!Missing items", nullptr},
    {"todo", R"({"user_id":"u","action":"list"})", "kv.sqlite.todo.list", "list"},
    {"todo", R"({"user_id":"","action":"list"})", "kv.sqlite.todo.list", "list"},
    {"todo", R"({"user_id":"u","action":"complete","id":-3})", "kv.sqlite.todo.complete", "complete"},
    {"todo", R"({"user_id":"u","action":"reopen","id":0})", "kv.sqlite.todo.reopen", "reopen"},
    {"todo", R"({"user_id":"u","action":"delete","id":9223372036854775807})", "kv.sqlite.todo.delete", "delete"},
    {"todo", R"({"user_id":"u","action":"delete","id":-9223372036854775808})", "kv.sqlite.todo.delete", "delete"},
    {"todo", R"({"user_id":"u","action":"delete","id":9223372036854775808})", "!Missing id", nullptr},
    {"todo", R"({"user_id":"u","action":"complete","id":7.5})", "!Missing id", nullptr},
    {"todo", R"({"user_id":"u","action":"complete","id":7.0})", "!Missing id", nullptr},
    {"todo", R"({"user_id":"u","action":"complete","id":"7"})", "!Missing id", nullptr},
    {"todo", R"({"user_id":"u","action":"complete","id":1e3})", "!Missing id", nullptr},
    {"todo", R"({"user_id":"u","action":"wipe"})", "kv.sqlite.todo.clear", "clear"},
    {"todo", R"({"user_id":"u","action":"remove_all"})", "kv.sqlite.todo.clear", "clear"},
    {"todo", R"({"user_id":"u","action":"reorder","ordered_ids":[3,1]})", "kv.sqlite.todo.reorder", "reorder"},
    {"todo", R"({"user_id":"u","action":"reorder","ordered_ids":[]})", "!Missing ordered_ids", nullptr},
    {"todo", R"({"user_id":"u","action":"LIST"})", "!Unsupported action", nullptr},
    {"todo", R"({"user_id":"u","action":" list"})", "!Unsupported action", nullptr},
    {"todo", R"({"user_id":"u","action":3})", "!Unsupported action", nullptr},
    {"todo", R"({"user_id":"u"})", "!Unsupported action", nullptr},
    {"todo", R"({"user_id":3,"action":"list"})", "!Missing user_id", nullptr},
    {"todo", R"({"user_id":null,"action":"list"})", "!Missing user_id", nullptr},
    {"todo", R"({"action":"list"})", "!Missing user_id", nullptr},
    // reminders
    {"reminders", R"({"user_id":"u","action":"remind","title":"call"})", "kv.sqlite.reminders.create", "create"},
    {"reminders", R"({"user_id":"u","action":"schedule","title":"call"})", "kv.sqlite.reminders.create", "create"},
    {"reminders", R"({"user_id":"u","action":"set"})", "!Missing title", nullptr},
    {"reminders", R"({"user_id":"u","action":"show"})", "kv.sqlite.reminders.list", "list"},
    {"reminders", R"({"user_id":"u","action":"done","id":4})", "kv.sqlite.reminders.complete", "complete"},
    {"reminders", R"({"user_id":"u","action":"erase","id":4})", "kv.sqlite.reminders.delete", "delete"},
    {"reminders", R"({"user_id":"u","action":"snooze","id":4,"in_seconds":60})", "kv.sqlite.reminders.snooze", "snooze"},
    {"reminders", R"({"user_id":"u","action":"snooze","id":4,"due_at":1700000000})", "kv.sqlite.reminders.snooze", "snooze"},
    {"reminders", R"({"user_id":"u","action":"snooze","id":4,"due_at":1.5})", "!Missing due_at or delay_seconds", nullptr},
    {"reminders", R"({"user_id":"u","action":"snooze","due_at":1})", "!Missing id", nullptr},
    {"reminders", R"({"user_id":"u","action":"clear_reminders"})", "kv.sqlite.reminders.clear", "clear"},
    {"reminders", R"({"user_id":"u","action":"Done","id":1})", "!Unsupported action", nullptr},
    // tasks
    {"tasks", R"({"user_id":"u","action":"schedule","name":"n","prompt":"p","run_at":10})", "kv.sqlite.tasks.schedule", "schedule"},
    {"tasks", R"({"user_id":"u","action":"schedule","prompt":"p","run_at":10})", "!Missing name", nullptr},
    {"tasks", R"({"user_id":"u","action":"schedule","name":"n","run_at":10})", "!Missing prompt", nullptr},
    {"tasks", R"({"user_id":"u","action":"schedule","name":"n","prompt":"p","run_at":"10"})", "!Missing run_at", nullptr},
    {"tasks", R"({"user_id":"u","action":"list"})", "kv.sqlite.tasks.list", "list"},
    {"tasks", R"({"user_id":"u","action":"enable","id":1})", "kv.sqlite.tasks.enable", "enable"},
    {"tasks", R"({"user_id":"u","action":"cancel","id":1})", "kv.sqlite.tasks.disable", "disable"},
    {"tasks", R"({"user_id":"u","action":"delete","id":1})", "kv.sqlite.tasks.delete", "delete"},
    {"tasks", R"({"user_id":"u","action":"clean"})", "kv.sqlite.tasks.clear", "clear"},
    // wakeup
    {"wakeup", R"({"user_id":"u","action":"create","name":"n","prompt":"p","interval_minutes":30})", "kv.sqlite.wakeup.create", "create"},
    {"wakeup", R"({"user_id":"u","action":"create","name":"n","prompt":"p"})", "!Missing interval_minutes", nullptr},
    {"wakeup", R"({"user_id":"u","action":"list"})", "kv.sqlite.wakeup.list", "list"},
    {"wakeup", R"({"user_id":"u","action":"enable","id":2})", "kv.sqlite.wakeup.enable", "enable"},
    {"wakeup", R"({"user_id":"u","action":"disable","id":2})", "kv.sqlite.wakeup.disable", "disable"},
    {"wakeup", R"({"user_id":"u","action":"delete","id":2})", "kv.sqlite.wakeup.delete", "delete"},
    {"wakeup", R"({"user_id":"u","action":"delete"})", "!Missing id", nullptr},
    {"wakeup", R"({"user_id":"u","action":"clear"})", "!Unsupported action", nullptr},
    // planning
    {"planning", R"({"user_id":"u","action":"create","title":"t","goal":"g"})", "kv.sqlite.planning.create", "create"},
    {"planning", R"({"user_id":"u","action":"list"})", "kv.sqlite.planning.list", "list"},
    {"planning", R"({"user_id":"u","action":"get","id":1})", "kv.sqlite.planning.get", "get"},
    {"planning", R"({"user_id":"u","action":"update","id":1,"steps":[]})", "kv.sqlite.planning.update", "update"},
    {"planning", R"({"user_id":"u","action":"delete","id":1})", "kv.sqlite.planning.delete", "delete"},
    {"planning", R"({"user_id":"u","action":"delete_all"})", "kv.sqlite.planning.clear", "clear"},
    // agent_jobs: ASCII case folded
    {"agent_jobs", R"({"user_id":"u","action":"ENQUEUE","title":"t","payload_text":"do it"})", "kv.sqlite.agent_jobs.create", "create"},
    {"agent_jobs", R"({"user_id":"u","action":"new","title":"t","payload_text":" \t"})", "!Missing payload_text", nullptr},
    {"agent_jobs", R"({"user_id":"u","action":"new","title":"t","payload_text":"\u3000\u00a0"})", "!Missing payload_text", nullptr},
    {"agent_jobs", R"({"user_id":"u","action":"new","title":"t","payload_text":""})", "!Missing payload_text", nullptr},
    {"agent_jobs", R"({"user_id":"u","action":"new","payload_text":"x"})", "!Missing title", nullptr},
    {"agent_jobs", R"({"user_id":"u","action":"List_Jobs"})", "kv.sqlite.agent_jobs.list", "list"},
    {"agent_jobs", R"({"user_id":"u","action":"stop","job_id":5})", "kv.sqlite.agent_jobs.cancel", "cancel"},
    {"agent_jobs", R"({"user_id":"u","action":"cancel_job","id":5})", "!Missing job_id", nullptr},
    // contacts: ASCII case folded
    {"contacts", R"({"user_id":"u","action":"CREATE","full_name":"Ann"})", "kv.sqlite.contacts.create", "create"},
    {"contacts", R"({"user_id":"u","action":"update_contact","id":1})", "kv.sqlite.contacts.update", "update"},
    {"contacts", R"({"user_id":"u","action":"list_contacts"})", "kv.sqlite.contacts.list", "list"},
    {"contacts", R"({"user_id":"u","action":"get","id":1})", "kv.sqlite.contacts.get", "get"},
    {"contacts", R"({"user_id":"u","action":"merge","primary_contact_id":1,"duplicate_contact_id":2})", "kv.sqlite.contacts.merge", "merge"},
    {"contacts", R"({"user_id":"u","action":"merge_contact","primary_contact_id":1})", "!Missing duplicate_contact_id", nullptr},
    {"contacts", R"({"user_id":"u","action":"log_touchpoint","contact_id":1,"summary":"met"})", "kv.sqlite.contacts.log_touchpoint", "log_touchpoint"},
    {"contacts", R"({"user_id":"u","action":"log_touchpoint","contact_id":1})", "!Missing summary", nullptr},
    {"contacts", R"({"user_id":"u","action":"list_contact_timeline","contact_id":1})", "kv.sqlite.contacts.list_timeline", "list_timeline"},
    {"contacts", R"({"user_id":"u","action":"link_todo_to_contact","todo_id":1,"contact_id":2})", "kv.sqlite.contacts.link_todo", "link_todo_to_contact"},
    {"contacts", R"({"user_id":"u","action":"link_todo_to_contact","contact_id":2})", "!Missing todo_id", nullptr},
    {"contacts", R"({"user_id":"u","action":"list_followups_due"})", "kv.sqlite.contacts.list_followups_due", "list_followups_due"},
    {"contacts", R"({"user_id":"u","action":"schedule_followups"})", "kv.sqlite.contacts.schedule_followups", "schedule_followups"},
    {"contacts", R"({"user_id":"u","action":"link_todo","todo_id":1,"contact_id":2})", "!Unsupported action", nullptr},
    // dealflow: ASCII case folded
    {"dealflow", R"({"user_id":"u","action":"create_deal","title":"D"})", "kv.sqlite.dealflow.create", "create"},
    {"dealflow", R"({"user_id":"u","action":"update","id":1})", "kv.sqlite.dealflow.update", "update"},
    {"dealflow", R"({"user_id":"u","action":"list_deals"})", "kv.sqlite.dealflow.list", "list"},
    {"dealflow", R"({"user_id":"u","action":"get_deal","id":1})", "kv.sqlite.dealflow.get", "get"},
    {"dealflow", R"({"user_id":"u","action":"Move_Deal_Stage","id":1,"stage":"won"})", "kv.sqlite.dealflow.move_stage", "move_stage"},
    {"dealflow", R"({"user_id":"u","action":"clone_deal","id":1})", "kv.sqlite.dealflow.clone", "clone"},
    {"dealflow", R"({"user_id":"u","action":"attach_contact_to_deal","deal_id":1,"contact_id":2})", "kv.sqlite.dealflow.attach_contact", "attach_contact"},
    {"dealflow", R"({"user_id":"u","action":"attach_contact","deal_id":1})", "!Missing contact_id", nullptr},
    {"dealflow", R"({"user_id":"u","action":"add_deal_note","deal_id":1,"body":"b"})", "kv.sqlite.dealflow.add_note", "add_note"},
    {"dealflow", R"({"user_id":"u","action":"add_note","deal_id":1})", "!Missing body", nullptr},
    {"dealflow", R"({"user_id":"u","action":"list_deal_notes","deal_id":1})", "kv.sqlite.dealflow.list_notes", "list_notes"},
    {"dealflow", R"({"user_id":"u","action":"get_deal_health","id":1})", "kv.sqlite.dealflow.get_health", "get_deal_health"},
    {"dealflow", R"({"user_id":"u","action":"link_todo_to_deal","todo_id":1,"deal_id":2})", "kv.sqlite.dealflow.link_todo", "link_todo_to_deal"},
    {"dealflow", R"({"user_id":"u","action":"detect_stale"})", "kv.sqlite.dealflow.detect_stale", "detect_stale"},
    {"dealflow", R"({"user_id":"u","action":"get_health","id":1})", "!Unsupported action", nullptr},
    // connectors: no user_id, input unchanged
    {"mcp", R"({"action":"list_tools"})", "mcp.list_tools", nullptr},
    {"mcp", R"({"action":"call_tool","tool":"t","arguments":{"a":1},"server":"s"})", "mcp.call", nullptr},
    {"mcp", R"({"action":"call_tool"})", "!Missing tool", nullptr},
    {"mcp", R"({"action":"LIST_TOOLS"})", "!Unsupported action", nullptr},
    {"mcp", R"({"tool":"t"})", "!Unsupported action", nullptr},
    {"github", R"({"action":"list_tools"})", "github.list_tools", nullptr},
    {"github", R"({"action":"call_tool","tool":"search_repos"})", "github.call_tool", nullptr},
    {"github", R"({"action":"call_tool","tool":1})", "!Missing tool", nullptr},
    {"zapier", R"({"action":"list_tools"})", "zapier.list_tools", nullptr},
    {"zapier", R"({"action":"call_tool","tool":"z"})", "zapier.call_tool", nullptr},
    {"zapier", R"({"action":null})", "!Unsupported action", nullptr},
    {"http_call", R"({"method":"","url":"https://example.com","action":"anything"})", "http.request", nullptr},
    {"http_call", R"({"url":"https://example.com"})", "!Missing method", nullptr},
    {"search_internet", R"({"query":"weather"})", "search.internet", nullptr},
    {"search_internet", R"({"query":["weather"]})", "!Missing query", nullptr},
};

class ToolModulesTest : public ::testing::Test {
 protected:
  Result<json> run(const std::string& tool, const json& input) {
    return WasmRuntime::execute_sync(tool, SandboxSettings{}.execution_plan(tool).sandbox_config, input);
  }
  test::SandboxEnv env_;
};

json refusal(const std::string& message) {
  return {{"code", "invalid_args"}, {"error", message}, {"status", "error"}};
}

TEST_F(ToolModulesTest, ActionTables) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    const json input = json::parse(c.input);
    const auto out = run(c.tool, input);
    ASSERT_TRUE(out.ok()) << out.error().display();
    const std::string outcome = c.outcome;
    if (outcome.front() == '!') {
      EXPECT_EQ(*out, refusal(outcome.substr(1)));
      continue;
    }
    json args = input;
    if (c.action) args["action"] = c.action;
    const json expected = {{"abi_version", 1},
                           {"capability_call", {{"args", args}, {"name", outcome}}},
                           {"status", "capability_call"}};
    EXPECT_EQ(*out, expected);
    // Every request a module makes is one its tool may make.
    EXPECT_TRUE(SandboxSettings{}.execution_plan(c.tool).sandbox_config.is_capability_allowed(outcome));
  }
}

TEST_F(ToolModulesTest, EveryRowOfEveryTableIsCovered) {
  std::map<std::string, std::set<std::string>> requested;
  for (const auto& c : kCases) {
    if (c.outcome[0] != '!') requested[c.tool].insert(c.outcome);
  }
  for (const auto& f : embedded::tool_modules()) {
    const std::string tool(f.name.substr(0, f.name.size() - std::string_view("_tool.wasm").size()));
    const auto& allowed = builtin_capability_allowlist(tool);
    EXPECT_EQ(requested[tool], std::set<std::string>(allowed.begin(), allowed.end())) << tool;
  }
}

TEST_F(ToolModulesTest, ExampleMessages) {
  EXPECT_EQ(*run("planning", {{"user_id", "u"}, {"action", "create"}, {"goal", "g"}}),
            refusal("Missing 'title'. Example: " + kPlanningExample));
  EXPECT_EQ(*run("planning", {{"user_id", "u"}, {"action", "create"}, {"title", "t"}}),
            refusal("Missing 'goal'. Example: " + kPlanningExample));
  EXPECT_EQ(*run("dealflow", {{"user_id", "u"}, {"action", "create"}}),
            refusal("Missing 'title'. Example: " + kDealExample));
  const auto contacts = run("contacts", {{"user_id", "u"}, {"action", "create"}});
  ASSERT_TRUE(contacts.ok());
  const std::string message = (*contacts)["error"];
  const std::string prefix = "Missing 'full_name'. Example: ";
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  // The example is one line of JSON with its keys in a fixed order.
  const auto example = nlohmann::ordered_json::parse(message.substr(prefix.size()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : example.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "user_id", "full_name", "email", "company", "job_title",
                                            "is_decision_maker"}));
  EXPECT_EQ(example["is_decision_maker"], true);
  EXPECT_EQ(message.find('\n'), std::string::npos);
}

TEST_F(ToolModulesTest, NonObjectInputIsRefusedByEveryModule) {
  for (const auto& f : embedded::tool_modules()) {
    const std::string tool(f.name.substr(0, f.name.size() - std::string_view("_tool.wasm").size()));
    json deep = json::object();
    for (int i = 0; i < 200; ++i) deep = json{{"d", deep}};
    deep["user_id"] = "u";
    deep["action"] = "list";
    for (const json& input : {json::array(), json("text"), json(3), json(nullptr), deep}) {
      const auto out = run(tool, input);
      ASSERT_TRUE(out.ok()) << out.error().display();
      EXPECT_EQ(*out, refusal("Input must be a JSON object")) << tool << " " << input.dump().substr(0, 40);
    }
  }
}

// The host only ever sends nlohmann's compact JSON; these inputs go to the
// module's execute directly, as any other host could send them.
class RawInputTest : public ::testing::Test {
 protected:
  json raw(std::string_view tool, std::string_view input) {
    std::span<const unsigned char> bytes;
    for (const auto& f : embedded::tool_modules()) {
      if (f.name == std::string(tool) + "_tool.wasm") bytes = f.bytes;
    }
    auto inst = WasmInstance::load(bytes.data(), bytes.size(), {});
    EXPECT_TRUE(inst.ok());
    if (!inst.ok()) return {};
    std::int64_t ptr = 0;
    if (!input.empty()) {
      ptr = (*(*inst)->call("alloc", {static_cast<std::int64_t>(input.size())}))[0];
      EXPECT_TRUE((*inst)->write_memory(ptr, reinterpret_cast<const std::uint8_t*>(input.data()), input.size()).ok());
    }
    const auto packed = (*(*inst)->call("execute", {ptr, static_cast<std::int64_t>(input.size())}))[0];
    const auto out = *(*inst)->read_memory(static_cast<std::uint64_t>(packed) >> 32, packed & 0xffffffff);
    return json::parse(out.begin(), out.end(), nullptr, false);
  }
};

TEST_F(RawInputTest, TextThatIsNotAJsonObject) {
  for (const char* input : {"", "not json", "{", "{\"a\":1,}", "{\"a\":01}", "{\"a\":\"\x01\"}", "{\"a\":\"\xff\"}",
                            "{\"a\":\"\\ud800\"}", "{} {}", "[1]"}) {
    EXPECT_EQ(raw("todo", input), refusal("Input must be a JSON object")) << input;
  }
}

TEST_F(RawInputTest, RepeatedKeysKeepTheLaterValue) {
  const json out = raw("todo", R"({"action":"list","user_id":"a","action":"create","title":"x","title":"y"})");
  EXPECT_EQ(out["capability_call"]["name"], "kv.sqlite.todo.create");
  EXPECT_EQ(out["capability_call"]["args"], (json{{"action", "create"}, {"title", "y"}, {"user_id", "a"}}));
  const json escaped = raw("contacts", "{\"\\u0061ction\":\"L\\u0049ST\",\"user_id\":\"\\u00e9\"} ");
  EXPECT_EQ(escaped["capability_call"]["name"], "kv.sqlite.contacts.list");
  EXPECT_EQ(escaped["capability_call"]["args"], (json{{"action", "list"}, {"user_id", "\xc3\xa9"}}));
}

}  // namespace
}  // namespace qm::sandbox
