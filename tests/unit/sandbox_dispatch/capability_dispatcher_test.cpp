/*
 * Sends hand-built module answers through a CapabilityDispatcher and checks three things for each:
 * the returned value, the audit lines and the events. Two kinds of failure are kept apart: a
 * Result that is not ok ends the tool call, while an ok Result holding a status of error is a
 * reply for the module. The fixture owns the registry, the audit file and the event list, so these
 * collect across the calls of one test, and record counts and indexes depend on the order of the
 * calls.
 */
#include "sandbox/capability_dispatcher.h"

#include <gtest/gtest.h>

#include "unit/sandbox_dispatch/dispatch_fixture.h"

namespace qm::sandbox {
namespace {

using nlohmann::json;
using test::allowing;
using test::capability_call;

class CapabilityDispatcherTest : public ::testing::Test, public test::DispatchFixture {
 protected:
  // Builds a dispatcher for one call only, so nothing kept inside it can pass from one request to
  // the next. The services come by value: a test can add a bridge to its own copy later, and only
  // calls made after that see it. The config is given explicitly and need not be the tool's own
  // plan.
  Result<json> dispatch(const std::string& tool_name, const ToolSandboxConfig& config, const json& output,
                        HostServices s, std::string_view user = "u1") {
    CapabilityDispatcher dispatcher(registry, std::move(s));
    return dispatcher.execute_capability_call(tool_name, registry->get_tool(tool_name), config, output, user);
  }
  // With the plain fixture services there is an event sink but no store bridge and no secret
  // reader set by the test.
  Result<json> dispatch(const std::string& tool_name, const ToolSandboxConfig& config, const json& output) {
    return dispatch(tool_name, config, output, services());
  }
};

// The order of the checks matters as much as their texts. The payload is looked for first, then
// the ABI version, then the name, then the allowlist. So version 2 with no payload reports the
// payload, and version 2 with an empty payload object reports the version, not the missing name.
TEST_F(CapabilityDispatcherTest, EnvelopeChecks) {
  add_tool("todo");
  const auto config = allowing({"log.emit", "clock.now_unix"});
  const json clock = {{"name", "clock.now_unix"}};
  // Only an integer version other than 1 is shown to be refused as unsupported when it is 2. An
  // absent version, the text "2", -1 and 1.5 are all served as if it were 1. Names are matched
  // exactly, so a leading blank or capitals make a different name, which is not on the list.
  const struct {
    const char* name;
    json output;
    std::string error;  // a failure of the call
    json reply;         // else the expected reply (null: an ok reply)
  } cases[] = {
      {"no payload, even with abi 2", {{"status", "capability_call"}, {"abi_version", 2}},
       "WASM capability_call missing `capability_call` payload", nullptr},
      {"abi 2 before the name", {{"abi_version", 2}, {"capability_call", json::object()}}, "",
       {{"status", "error"}, {"code", "invalid_args"}, {"error", "Unsupported capability ABI version 2 (supported: 1)"}}},
      {"abi absent", {{"capability_call", clock}}, "", nullptr},
      {"abi as text", {{"abi_version", "2"}, {"capability_call", clock}}, "", nullptr},
      {"abi negative", {{"abi_version", -1}, {"capability_call", clock}}, "", nullptr},
      {"abi fractional", {{"abi_version", 1.5}, {"capability_call", clock}}, "", nullptr},
      {"payload a string", {{"capability_call", "clock.now_unix"}}, "WASM capability_call missing `name`", nullptr},
      {"payload null", {{"capability_call", nullptr}}, "WASM capability_call missing `name`", nullptr},
      {"name a number", {{"capability_call", {{"name", 5}}}}, "WASM capability_call missing `name`", nullptr},
      {"not allowlisted", capability_call("secrets.get", json::object()), "",
       {{"status", "error"}, {"code", "forbidden"}, {"error", "Capability 'secrets.get' is not allowed for tool 'todo'"}}},
      {"leading blank", capability_call(" log.emit", json::object()), "",
       {{"status", "error"}, {"code", "forbidden"}, {"error", "Capability ' log.emit' is not allowed for tool 'todo'"}}},
      {"capitals", capability_call("LOG.EMIT", json::object()), "",
       {{"status", "error"}, {"code", "forbidden"}, {"error", "Capability 'LOG.EMIT' is not allowed for tool 'todo'"}}},
  };
  for (const auto& c : cases) {
    auto result = dispatch("todo", config, c.output);
    // A row with an error text expects a failed call. Otherwise a null reply means that only the
    // ok status is compared, since the clock's value changes from run to run, and any other reply
    // must match whole.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), Error::runtime(c.error)) << c.name;
    } else if (c.reply.is_null()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().display();
      EXPECT_EQ((*result)["status"], "ok") << c.name;
    } else {
      ASSERT_TRUE(result.ok()) << c.name;
      EXPECT_EQ(*result, c.reply) << c.name;
    }
  }
  // Only the four served clock requests are recorded.
  EXPECT_EQ(audit().size(), 4u);
}

// Being on the allowlist does not make a capability exist. The name passes the check, no service
// takes it, and the module gets an internal error reply. Unlike an allowlist refusal, this one
// leaves an audit line, because the request got past the envelope checks.
TEST_F(CapabilityDispatcherTest, AnAllowlistedNameNoServiceServesIsAnInternalErrorRecordedAsOne) {
  add_tool("todo");
  auto result = dispatch("todo", allowing({"weather.now"}), capability_call("weather.now", json::object()));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (json{{"status", "error"},
                           {"code", "internal"},
                           {"error",
                            "Capability 'weather.now' requested by wasm tool 'todo' but host bridge for this "
                            "capability is not implemented yet"}}));
  const auto records = audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["runtime"], "wasm_capability_call");
  EXPECT_EQ(records[0]["reason"], "weather.now");
  EXPECT_FALSE(records[0].contains("status"));  // the tool call's own record carries the outcome
  // The outcome left out of the audit line is found in the event, which carries status, code and
  // capability.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "error");
  EXPECT_EQ(events[0].code, "internal");
  EXPECT_EQ(events[0].capability, "weather.now");
}

TEST_F(CapabilityDispatcherTest, ClockAndLogServices) {
  add_tool("todo");
  const auto config = allowing({"log.emit", "clock.now_unix"});

  auto clock = dispatch("todo", config, capability_call("clock.now_unix", json::object()));
  ASSERT_TRUE(clock.ok());
  // The time itself is not fixed, so only its type is checked.
  EXPECT_TRUE((*clock)["capability_result"]["result"]["unix"].is_number_integer());
  EXPECT_EQ((*clock)["abi_version"], 1);

  // The reason in the log's own record is level, a colon, then event. A member that is absent or
  // not text takes its default, info or wasm_capability_log_emit: level 3 with event "started"
  // gives "info:started". An empty text is still text and is kept, so level "" gives a reason that
  // begins with the colon.
  const struct {
    json args;
    std::string reason;
  } logs[] = {
      {json::object(), "info:wasm_capability_log_emit"},
      {{{"level", 3}, {"event", "started"}}, "info:started"},
      {{{"level", ""}}, ":wasm_capability_log_emit"},
      {{{"level", "warn"}, {"event", 1}}, "warn:wasm_capability_log_emit"},
  };
  for (const auto& l : logs) {
    auto reply = dispatch("todo", config, capability_call("log.emit", l.args));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, (json{{"status", "ok"},
                            {"abi_version", 1},
                            {"capability_result", {{"name", "log.emit"}, {"result", {{"logged", true}}}}}}));
  }
  const auto records = audit();
  // The clock call leaves one line and each log call two, so four log calls make 1 + 2 * 4 = 9.
  ASSERT_EQ(records.size(), 1 + 2 * std::size(logs));
  // The log service writes its own line before the dispatcher's line for the served request. For i
  // = 0 these are records 1 and 2, for i = 3 records 7 and 8.
  for (std::size_t i = 0; i < std::size(logs); ++i) {
    const auto& own = records[1 + 2 * i];
    const auto& served = records[2 + 2 * i];
    EXPECT_EQ(own["runtime"], "wasm_capability_log");
    EXPECT_EQ(own["reason"], logs[i].reason);
    EXPECT_EQ(served["runtime"], "wasm_capability_call");
    EXPECT_EQ(served["reason"], "log.emit");
    EXPECT_FALSE(served.contains("status"));
  }
}

// A secret needs two entries on the allowlist: secrets.get for the capability and
// secrets.get.<name> for the secret itself. The module learns only whether the secret exists; the
// value stays on the host side.
TEST_F(CapabilityDispatcherTest, SecretsAreAllowlistedByNameAndNeverHandedBack) {
  add_tool("todo");
  int reads = 0;
  auto s = services();
  // Covers the three outcomes of a read: a value, an error of the store, and an empty optional for
  // a secret that is not there. The counter shows whether the store was asked at all.
  s.read_secret = [&](std::string_view name) -> Result<std::optional<std::string>> {
    ++reads;
    if (name == "present") return std::optional<std::string>("s3cr3t-value");
    if (name == "broken") return Error::security_storage("keyring locked");
    return std::optional<std::string>();
  };
  const auto config = allowing({"secrets.get", "secrets.get.present", "secrets.get.absent", "secrets.get.broken"});

  // A name that is not text counts as missing and fails the whole call, where a name that is
  // merely not allowed gets a reply.
  auto bad_name = dispatch("todo", config, capability_call("secrets.get", {{"name", 42}}), s);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), Error::runtime("capability args missing name"));

  auto denied = dispatch("todo", config, capability_call("secrets.get", {{"name", "other"}}), s);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(*denied, (json{{"status", "error"},
                           {"code", "forbidden"},
                           {"error", "Secret 'other' is not allowlisted for tool 'todo'"}}));
  // Neither the malformed nor the denied request reached the reader, so a refusal cannot reveal
  // whether the secret exists.
  EXPECT_EQ(reads, 0);

  auto absent = dispatch("todo", config, capability_call("secrets.get", {{"name", "absent"}}), s);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ((*absent)["capability_result"]["result"],
            (json{{"name", "absent"}, {"found", false}, {"value", nullptr}}));

  auto present = dispatch("todo", config, capability_call("secrets.get", {{"name", "present"}}), s);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ((*present)["capability_result"]["result"],
            (json{{"name", "present"}, {"found", true}, {"value", "[REDACTED]"}}));

  // A failing store must not look like an absent secret, so its error ends the call unchanged
  // instead of becoming found: false.
  auto broken = dispatch("todo", config, capability_call("secrets.get", {{"name", "broken"}}), s);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), Error::security_storage("keyring locked"));

  // The file is read as raw text so that the value would be noticed in any field of any record,
  // not just in the ones a test would compare.
  std::ifstream in(audit_path());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(audit().size(), 3u);  // denied, absent, present
}

// A store capability is served by the bridge registered under its full name, which receives the
// calling tool and the args. The user always comes from the turn: a missing user_id is filled in,
// and one that differs is refused before the bridge runs.
TEST_F(CapabilityDispatcherTest, StoreCapabilitiesRunTheCallingToolsBridgeForTheTurnsUser) {
  auto todo = add_tool("todo");
  add_tool("reminders");
  todo->answer = [](const json& input) -> Result<json> { return json{{"items", json::array()}, {"saw", input}}; };
  std::vector<json> bridged;
  auto s = services();
  // Keeps the args as the bridge got them, then runs the tool with them. The fake's answer returns
  // its input under "saw", so the test can follow the user id all the way to the tool.
  s.store_bridges["kv.sqlite.todo.list"] = [&](const interfaces::Tool& tool, const json& args) -> Result<json> {
    bridged.push_back(args);
    return tool.execute({{"action", "list"}, {"user_id", args["user_id"]}});
  };
  s.store_bridges["kv.sqlite.todo.create"] = [](const interfaces::Tool&, const json&) -> Result<json> {
    return Error::runtime("capability args missing title");
  };
  // The tool's own plan is used here in place of a hand-made allowlist, so the test also relies on
  // that plan allowing these store names.
  const auto todo_plan = registry->execution_plan("todo").sandbox_config;

  // Without user_id, and with the turn's own: the bridge acts for the turn's user.
  for (const json& args : {json{{"action", "list"}}, json{{"action", "list"}, {"user_id", "u1"}}}) {
    auto reply = dispatch("todo", todo_plan, capability_call("kv.sqlite.todo.list", args), s);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ((*reply)["status"], "ok");
    EXPECT_EQ((*reply)["capability_result"]["name"], "kv.sqlite.todo.list");
    EXPECT_EQ((*reply)["capability_result"]["result"]["saw"]["user_id"], "u1");
  }
  ASSERT_EQ(bridged.size(), 2u);
  // The request had no user_id; the dispatcher added it before the bridge saw the args.
  EXPECT_EQ(bridged[0], (json{{"action", "list"}, {"user_id", "u1"}}));

  // Another user, or a user_id that is not text, is refused before the store.
  for (const json& user : {json("u2"), json(7), json(nullptr)}) {
    auto reply = dispatch("todo", todo_plan, capability_call("kv.sqlite.todo.list", {{"user_id", user}}), s);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, (json{{"status", "error"},
                            {"code", "forbidden"},
                            {"error", "Capability 'kv.sqlite.todo.list' may act only for the user of this turn"}}));
  }
  // Still two: none of the three refused requests reached the bridge. A null user_id is refused
  // too, so it is not the same as leaving the key out.
  EXPECT_EQ(bridged.size(), 2u);

  // Another tool's store capability, even when allowlisted.
  auto foreign = dispatch("reminders", allowing({"kv.sqlite.todo.create"}),
                          capability_call("kv.sqlite.todo.create", {{"user_id", "u1"}}), s);
  // The tool part of the capability name must be the calling tool. An allowlist entry cannot widen
  // that, and the bridge registered for create is not used.
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ((*foreign)["error"], "Capability 'kv.sqlite.todo.create' is only valid for tool 'todo'");
  EXPECT_EQ((*foreign)["code"], "forbidden");

  const auto before = audit().size();
  auto failing = dispatch("todo", todo_plan, capability_call("kv.sqlite.todo.create", {{"title", 1}}), s);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), Error::runtime("capability args missing title"));
  EXPECT_EQ(audit().size(), before);  // no record after a failure

  // A store operation whose bridge is not there yet is no success.
  auto missing = dispatch("todo", todo_plan, capability_call("kv.sqlite.todo.clear", {{"user_id", "u1"}}), s);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)["code"], "internal");

  const auto records = audit();
  // Two served lists, three refused users, one foreign tool and one missing bridge. The failed
  // create adds nothing.
  ASSERT_EQ(records.size(), 2 + 3 + 1 + 1u);
  for (const auto& record : records) EXPECT_EQ(record["runtime"], "wasm_capability_call");
  EXPECT_EQ(records.back()["reason"], "kv.sqlite.todo.clear");
}

// The same request is sent before and after its bridge exists, then from another tool, so the
// three answers differ only by bridge and caller.
TEST_F(CapabilityDispatcherTest, DealflowCloneIsAllowedAndAnsweredByItsStore) {
  add_tool("dealflow");
  add_tool("todo");
  bool cloned = false;
  auto s = services();
  auto request = capability_call("kv.sqlite.dealflow.clone", {{"id", 3}, {"user_id", "u1"}});
  const auto plan = registry->execution_plan("dealflow").sandbox_config;
  ASSERT_TRUE(plan.is_capability_allowed("kv.sqlite.dealflow.clone"));

  // Allowed by the plan but without a bridge: an internal error, not a forbidden one.
  auto unbridged = dispatch("dealflow", plan, request, s);
  ASSERT_TRUE(unbridged.ok());
  EXPECT_EQ((*unbridged)["code"], "internal");

  s.store_bridges["kv.sqlite.dealflow.clone"] = [&](const interfaces::Tool&, const json&) -> Result<json> {
    cloned = true;
    return json{{"id", 4}};
  };
  auto served = dispatch("dealflow", plan, request, s);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ((*served)["capability_result"]["result"], (json{{"id", 4}}));
  EXPECT_TRUE(cloned);

  // The bridge is registered by now, so the refusal comes from the tool's name alone.
  auto foreign = dispatch("todo", allowing({"kv.sqlite.dealflow.clone"}), request, s);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ((*foreign)["error"], "Capability 'kv.sqlite.dealflow.clone' is only valid for tool 'dealflow'");
}

// The sink hears more than the audit file does: requests refused by the allowlist or the ABI check
// leave no audit line but still produce an event.
TEST_F(CapabilityDispatcherTest, EveryReplyReachesTheEventSinkWithItsOutcome) {
  add_tool("todo");
  const auto config = allowing({"clock.now_unix", "weather.now"});
  (void)dispatch("todo", config, capability_call("clock.now_unix", json::object()));
  (void)dispatch("todo", config, capability_call("log.emit", json::object()));
  (void)dispatch("todo", config, {{"abi_version", 3}, {"capability_call", json::object()}});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].status, "ok");
  EXPECT_EQ(events[0].code, "");
  EXPECT_EQ(events[1].status, "error");
  EXPECT_EQ(events[1].code, "forbidden");
  EXPECT_EQ(events[1].tool, "todo");
  EXPECT_EQ(events[2].code, "invalid_args");
  // Only an object whose status is error counts; an array is accepted as input and is simply not
  // an error reply.
  EXPECT_TRUE(is_error_reply(json{{"status", "error"}}));
  EXPECT_FALSE(is_error_reply(json{{"status", "ok"}}));
  EXPECT_FALSE(is_error_reply(json::array()));
}

}  // namespace
}  // namespace qm::sandbox
