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
};

const std::string kPlanningExample =
    R"({"action":"create","user_id":"system","title":"Weekly Review","goal":"Close 3 deals by Q1 end","steps":["Audit todos","Review deals"]})";
const std::string kDealExample =
    R"({"action":"create","user_id":"system","title":"Acme Corp Platform License","account_name":"Acme Corp","stage":"qualified","value_cents":15000000})";

const Case kCases[] = {
    // todo
    {"todo", R"({"user_id":"u","action":"create","title":"milk"})", "kv.sqlite.todo.create"},
    {"todo", R"({"user_id":"u","action":"create","title":""})", "kv.sqlite.todo.create"},
    {"todo", R"({"user_id":"u","action":"create","title":"x","due":5,"tags":["a"]})", "kv.sqlite.todo.create"},
    {"todo", R"({"user_id":"u","action":"create"})", "!Missing title"},
    {"todo", R"({"user_id":"u","action":"create","title":7})", "!Missing title"},
    {"todo", R"({"user_id":"u","action":"create_many","items":[{"title":"a"}]})", "kv.sqlite.todo.create_many"},
    {"todo", R"({"user_id":"u","action":"create_many","items":["a","b"]})", "kv.sqlite.todo.create_many"},
    {"todo", R"({"user_id":"u","action":"create_many","items":[]})", "!Missing items"},
    {"todo", R"({"user_id":"u","action":"create_many","items":{"a":1}})", "!Missing items"},
    {"todo", R"({"user_id":"u","action":"list"})", "kv.sqlite.todo.list"},
    {"todo", R"({"user_id":"","action":"list"})", "kv.sqlite.todo.list"},
    {"todo", R"({"user_id":"u","action":"complete","id":-3})", "kv.sqlite.todo.complete"},
    {"todo", R"({"user_id":"u","action":"reopen","id":0})", "kv.sqlite.todo.reopen"},
    {"todo", R"({"user_id":"u","action":"delete","id":9223372036854775807})", "kv.sqlite.todo.delete"},
    {"todo", R"({"user_id":"u","action":"delete","id":-9223372036854775808})", "kv.sqlite.todo.delete"},
    {"todo", R"({"user_id":"u","action":"delete","id":9223372036854775808})", "!Missing id"},
    {"todo", R"({"user_id":"u","action":"complete","id":7.5})", "!Missing id"},
    {"todo", R"({"user_id":"u","action":"complete","id":7.0})", "!Missing id"},
    {"todo", R"({"user_id":"u","action":"complete","id":"7"})", "!Missing id"},
    {"todo", R"({"user_id":"u","action":"complete","id":1e3})", "!Missing id"},
    {"todo", R"({"user_id":"u","action":"clear"})", "kv.sqlite.todo.clear"},
    {"todo", R"({"user_id":"u","action":"clear"})", "kv.sqlite.todo.clear"},
    {"todo", R"({"user_id":"u","action":"reorder","ordered_ids":[3,1]})", "kv.sqlite.todo.reorder"},
    {"todo", R"({"user_id":"u","action":"reorder","ordered_ids":[]})", "!Missing ordered_ids"},
    {"todo", R"({"user_id":"u","action":"LIST"})", "!Unsupported action"},
    {"todo", R"({"user_id":"u","action":" list"})", "!Unsupported action"},
    {"todo", R"({"user_id":"u","action":3})", "!Unsupported action"},
    {"todo", R"({"user_id":"u"})", "!Unsupported action"},
    {"todo", R"({"user_id":3,"action":"list"})", "!Missing user_id"},
    {"todo", R"({"user_id":null,"action":"list"})", "!Missing user_id"},
    {"todo", R"({"action":"list"})", "!Missing user_id"},
    // reminders
    {"reminders", R"({"user_id":"u","action":"create","title":"call"})", "kv.sqlite.reminders.create"},
    {"reminders", R"({"user_id":"u","action":"create","title":"call"})", "kv.sqlite.reminders.create"},
    {"reminders", R"({"user_id":"u","action":"create"})", "!Missing title"},
    {"reminders", R"({"user_id":"u","action":"create","title":"call","due_at":1797695694})", "kv.sqlite.reminders.create"},
    {"reminders", R"({"user_id":"u","action":"create","title":"call","due_at":null})", "kv.sqlite.reminders.create"},
    {"reminders", R"({"user_id":"u","action":"create","title":"call","due_at":"x","in_seconds":5})", "kv.sqlite.reminders.create"},
    {"reminders", R"({"user_id":"u","action":"create","title":"call","due_at":"2026-12-19T15:54:54Z"})",
     "!due_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"reminders", R"({"user_id":"u","action":"create","title":"call","delay_seconds":"60","due_at":null})",
     "!delay_seconds must be a whole number of seconds"},
    {"reminders", R"({"user_id":"u","action":"create","title":"call","in_seconds":60.0})",
     "!in_seconds must be a whole number of seconds"},
    {"reminders", R"({"user_id":"u","action":"create","title":"call","in_seconds":1.5,"due_at":"x"})",
     "!due_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"reminders", R"({"user_id":"u","action":"list"})", "kv.sqlite.reminders.list"},
    {"reminders", R"({"user_id":"u","action":"complete","id":4})", "kv.sqlite.reminders.complete"},
    {"reminders", R"({"user_id":"u","action":"delete","id":4})", "kv.sqlite.reminders.delete"},
    {"reminders", R"({"user_id":"u","action":"snooze","id":4,"in_seconds":60})", "kv.sqlite.reminders.snooze"},
    {"reminders", R"({"user_id":"u","action":"snooze","id":4,"due_at":1700000000})", "kv.sqlite.reminders.snooze"},
    {"reminders", R"({"user_id":"u","action":"snooze","id":4,"due_at":1.5})",
     "!due_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"reminders", R"({"user_id":"u","action":"snooze","id":4,"in_seconds":"60"})",
     "!in_seconds must be a whole number of seconds"},
    {"reminders", R"({"user_id":"u","action":"snooze","id":4,"due_at":null})", "!Missing due_at or delay_seconds"},
    {"reminders", R"({"user_id":"u","action":"snooze","due_at":1})", "!Missing id"},
    {"reminders", R"({"user_id":"u","action":"clear"})", "kv.sqlite.reminders.clear"},
    {"reminders", R"({"user_id":"u","action":"Done","id":1})", "!Unsupported action"},
    // tasks
    {"tasks", R"({"user_id":"u","action":"schedule","name":"n","prompt":"p","run_at":10})", "kv.sqlite.tasks.schedule"},
    {"tasks", R"({"user_id":"u","action":"schedule","prompt":"p","run_at":10})", "!Missing name"},
    {"tasks", R"({"user_id":"u","action":"schedule","name":"n","run_at":10})", "!Missing prompt"},
    {"tasks", R"({"user_id":"u","action":"schedule","name":"n","prompt":"p","run_at":"10"})",
     "!run_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"tasks", R"({"user_id":"u","action":"schedule","name":"n","prompt":"p","run_at":null})", "!Missing run_at"},
    {"tasks", R"({"user_id":"u","action":"schedule","name":"n","prompt":"p"})", "!Missing run_at"},
    {"tasks", R"({"user_id":"u","action":"list"})", "kv.sqlite.tasks.list"},
    {"tasks", R"({"user_id":"u","action":"enable","id":1})", "kv.sqlite.tasks.enable"},
    {"tasks", R"({"user_id":"u","action":"disable","id":1})", "kv.sqlite.tasks.disable"},
    {"tasks", R"({"user_id":"u","action":"delete","id":1})", "kv.sqlite.tasks.delete"},
    {"tasks", R"({"user_id":"u","action":"clear"})", "kv.sqlite.tasks.clear"},
    // wakeup
    {"wakeup", R"({"user_id":"u","action":"create","name":"n","prompt":"p","interval_minutes":30})", "kv.sqlite.wakeup.create"},
    {"wakeup", R"({"user_id":"u","action":"create","name":"n","prompt":"p"})", "!Missing interval_minutes"},
    {"wakeup", R"({"user_id":"u","action":"list"})", "kv.sqlite.wakeup.list"},
    {"wakeup", R"({"user_id":"u","action":"enable","id":2})", "kv.sqlite.wakeup.enable"},
    {"wakeup", R"({"user_id":"u","action":"disable","id":2})", "kv.sqlite.wakeup.disable"},
    {"wakeup", R"({"user_id":"u","action":"delete","id":2})", "kv.sqlite.wakeup.delete"},
    {"wakeup", R"({"user_id":"u","action":"delete"})", "!Missing id"},
    {"wakeup", R"({"user_id":"u","action":"clear"})", "!Unsupported action"},
    // planning
    {"planning", R"({"user_id":"u","action":"create","title":"t","goal":"g"})", "kv.sqlite.planning.create"},
    {"planning", R"({"user_id":"u","action":"list"})", "kv.sqlite.planning.list"},
    {"planning", R"({"user_id":"u","action":"get","id":1})", "kv.sqlite.planning.get"},
    {"planning", R"({"user_id":"u","action":"update","id":1,"steps":[]})", "kv.sqlite.planning.update"},
    {"planning", R"({"user_id":"u","action":"delete","id":1})", "kv.sqlite.planning.delete"},
    {"planning", R"({"user_id":"u","action":"clear"})", "kv.sqlite.planning.clear"},
    // agent_jobs
    {"agent_jobs", R"({"user_id":"u","action":"create","title":"t","payload_text":"do it"})", "kv.sqlite.agent_jobs.create"},
    {"agent_jobs", R"({"user_id":"u","action":"create","title":"t","payload_text":" \t"})", "!Missing payload_text"},
    {"agent_jobs", R"({"user_id":"u","action":"create","title":"t","payload_text":"\u3000\u00a0"})", "!Missing payload_text"},
    {"agent_jobs", R"({"user_id":"u","action":"create","title":"t","payload_text":""})", "!Missing payload_text"},
    {"agent_jobs", R"({"user_id":"u","action":"create","payload_text":"x"})", "!Missing title"},
    {"agent_jobs", R"({"user_id":"u","action":"create","title":"t","payload_text":"x","scheduled_at":1797695694})",
     "kv.sqlite.agent_jobs.create"},
    {"agent_jobs", R"({"user_id":"u","action":"create","title":"t","payload_text":"x","scheduled_at":null})",
     "kv.sqlite.agent_jobs.create"},
    {"agent_jobs", R"({"user_id":"u","action":"create","title":"t","payload_text":"x","scheduled_at":"2026-12-19T15:54:54Z"})",
     "!scheduled_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"agent_jobs", R"({"user_id":"u","action":"create","title":"t","payload_text":"x","scheduled_at":1797695694.5})",
     "!scheduled_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"agent_jobs", R"({"user_id":"u","action":"list"})", "kv.sqlite.agent_jobs.list"},
    {"agent_jobs", R"({"user_id":"u","action":"cancel","job_id":5})", "kv.sqlite.agent_jobs.cancel"},
    {"agent_jobs", R"({"user_id":"u","action":"cancel","id":5})", "!Missing job_id"},
    // contacts
    {"contacts", R"({"user_id":"u","action":"create","full_name":"Ann"})", "kv.sqlite.contacts.create"},
    {"contacts", R"({"user_id":"u","action":"update","id":1})", "kv.sqlite.contacts.update"},
    {"contacts", R"({"user_id":"u","action":"create","full_name":"Ann","followup_due_at":1797695694})",
     "kv.sqlite.contacts.create"},
    {"contacts", R"({"user_id":"u","action":"create","full_name":"Ann","followup_due_at":"tomorrow"})",
     "!followup_due_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"contacts", R"({"user_id":"u","action":"update","id":1,"followup_due_at":"1797695694"})",
     "!followup_due_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"contacts", R"({"user_id":"u","action":"log_touchpoint","contact_id":1,"summary":"met","occurred_at":false})",
     "!occurred_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"contacts", R"({"user_id":"u","action":"list"})", "kv.sqlite.contacts.list"},
    {"contacts", R"({"user_id":"u","action":"get","id":1})", "kv.sqlite.contacts.get"},
    {"contacts", R"({"user_id":"u","action":"merge","primary_contact_id":1,"duplicate_contact_id":2})", "kv.sqlite.contacts.merge"},
    {"contacts", R"({"user_id":"u","action":"merge","primary_contact_id":1})", "!Missing duplicate_contact_id"},
    {"contacts", R"({"user_id":"u","action":"log_touchpoint","contact_id":1,"summary":"met"})", "kv.sqlite.contacts.log_touchpoint"},
    {"contacts", R"({"user_id":"u","action":"log_touchpoint","contact_id":1})", "!Missing summary"},
    {"contacts", R"({"user_id":"u","action":"list_timeline","contact_id":1})", "kv.sqlite.contacts.list_timeline"},
    {"contacts", R"({"user_id":"u","action":"link_todo_to_contact","todo_id":1,"contact_id":2})", "kv.sqlite.contacts.link_todo"},
    {"contacts", R"({"user_id":"u","action":"link_todo_to_contact","contact_id":2})", "!Missing todo_id"},
    {"contacts", R"({"user_id":"u","action":"list_followups_due"})", "kv.sqlite.contacts.list_followups_due"},
    {"contacts", R"({"user_id":"u","action":"schedule_followups"})", "kv.sqlite.contacts.schedule_followups"},
    {"contacts", R"({"user_id":"u","action":"link_todo","todo_id":1,"contact_id":2})", "!Unsupported action"},
    // dealflow
    {"dealflow", R"({"user_id":"u","action":"create","title":"D"})", "kv.sqlite.dealflow.create"},
    {"dealflow", R"({"user_id":"u","action":"update","id":1})", "kv.sqlite.dealflow.update"},
    {"dealflow", R"({"user_id":"u","action":"create","title":"D","expected_close_at":-86400})", "kv.sqlite.dealflow.create"},
    {"dealflow", R"({"user_id":"u","action":"create","title":"D","expected_close_at":"next quarter"})",
     "!expected_close_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"dealflow", R"({"user_id":"u","action":"update","id":1,"expected_close_at":{"at":5}})",
     "!expected_close_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
    {"dealflow", R"({"user_id":"u","action":"list"})", "kv.sqlite.dealflow.list"},
    {"dealflow", R"({"user_id":"u","action":"get","id":1})", "kv.sqlite.dealflow.get"},
    {"dealflow", R"({"user_id":"u","action":"move_stage","id":1,"stage":"won"})", "kv.sqlite.dealflow.move_stage"},
    {"dealflow", R"({"user_id":"u","action":"move_stage","id":1})", "!Missing stage"},
    {"dealflow", R"({"user_id":"u","action":"move_stage","id":1,"stage":7})", "!Missing stage"},
    {"dealflow", R"({"user_id":"u","action":"clone","id":1})", "kv.sqlite.dealflow.clone"},
    {"dealflow", R"({"user_id":"u","action":"attach_contact","deal_id":1,"contact_id":2})", "kv.sqlite.dealflow.attach_contact"},
    {"dealflow", R"({"user_id":"u","action":"attach_contact","deal_id":1})", "!Missing contact_id"},
    {"dealflow", R"({"user_id":"u","action":"add_note","deal_id":1,"body":"b"})", "kv.sqlite.dealflow.add_note"},
    {"dealflow", R"({"user_id":"u","action":"add_note","deal_id":1})", "!Missing body"},
    {"dealflow", R"({"user_id":"u","action":"list_notes","deal_id":1})", "kv.sqlite.dealflow.list_notes"},
    {"dealflow", R"({"user_id":"u","action":"get_deal_health","id":1})", "kv.sqlite.dealflow.get_health"},
    {"dealflow", R"({"user_id":"u","action":"link_todo_to_deal","todo_id":1,"deal_id":2})", "kv.sqlite.dealflow.link_todo"},
    {"dealflow", R"({"user_id":"u","action":"detect_stale"})", "kv.sqlite.dealflow.detect_stale"},
    {"dealflow", R"({"user_id":"u","action":"get_health","id":1})", "!Unsupported action"},
    // Every module reads its canonical words only, exactly: the host maps
    // aliases and letter case before the call is judged, so a module has no
    // reading of its own that could differ from the one the gate judged.
    {"todo", R"({"user_id":"u","action":"add","title":"milk"})", "!Unsupported action"},
    {"todo", R"({"user_id":"u","action":"wipe"})", "!Unsupported action"},
    {"reminders", R"({"user_id":"u","action":"erase","id":4})", "!Unsupported action"},
    {"tasks", R"({"user_id":"u","action":"cancel","id":1})", "!Unsupported action"},
    {"planning", R"({"user_id":"u","action":"delete_all"})", "!Unsupported action"},
    {"agent_jobs", R"({"user_id":"u","action":"enqueue","title":"t","payload_text":"do it"})", "!Unsupported action"},
    {"agent_jobs", R"({"user_id":"u","action":"CREATE","title":"t","payload_text":"do it"})", "!Unsupported action"},
    {"contacts", R"({"user_id":"u","action":"Create","full_name":"Ann"})", "!Unsupported action"},
    {"contacts", R"({"user_id":"u","action":"create_many","items":[{"full_name":"Ann"}]})", "!Unsupported action"},
    {"dealflow", R"({"user_id":"u","action":"update_deal","id":1})", "!Unsupported action"},
    {"dealflow", R"({"user_id":"u","action":"MOVE_STAGE","id":1})", "!Unsupported action"},
    {"dealflow", R"({"user_id":"u","action":"delete","id":1})", "!Unsupported action"},
    // connectors: no user_id, input unchanged
    {"mcp", R"({"action":"list_tools"})", "mcp.list_tools"},
    {"mcp", R"({"action":"call_tool","tool":"t","arguments":{"a":1},"server":"s"})", "mcp.call"},
    {"mcp", R"({"action":"call_tool"})", "!Missing tool"},
    {"mcp", R"({"action":"LIST_TOOLS"})", "!Unsupported action"},
    {"mcp", R"({"tool":"t"})", "!Unsupported action"},
    {"github", R"({"action":"list_tools"})", "github.list_tools"},
    {"github", R"({"action":"call_tool","tool":"search_repos"})", "github.call_tool"},
    {"github", R"({"action":"call_tool","tool":1})", "!Missing tool"},
    {"zapier", R"({"action":"list_tools"})", "zapier.list_tools"},
    {"zapier", R"({"action":"call_tool","tool":"z"})", "zapier.call_tool"},
    {"zapier", R"({"action":null})", "!Unsupported action"},
    {"http_call", R"({"method":"","url":"https://example.com","action":"anything"})", "http.request"},
    {"http_call", R"({"url":"https://example.com"})", "!Missing method"},
    {"search_internet", R"({"query":"weather"})", "search.internet"},
    {"search_internet", R"({"query":["weather"]})", "!Missing query"},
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
    // The request carries the input as it came.
    const json expected = {{"abi_version", 1},
                           {"capability_call", {{"args", input}, {"name", outcome}}},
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
  const json escaped = raw("contacts", "{\"\\u0061ction\":\"l\\u0069st\",\"user_id\":\"\\u00e9\"} ");
  EXPECT_EQ(escaped["capability_call"]["name"], "kv.sqlite.contacts.list");
  EXPECT_EQ(escaped["capability_call"]["args"], (json{{"action", "list"}, {"user_id", "\xc3\xa9"}}));
}

}  // namespace
}  // namespace qm::sandbox
