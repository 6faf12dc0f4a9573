/*
 * Checks what a connector capability turns into: the dispatcher maps the module's args to the
 * input object of a target tool, runs that tool from the registry and wraps its answer in a reply.
 * Fake target tools record their inputs, which shows both the mapping and whether anything was
 * sent at all. HTTP requests must also pass the network policy taken from the registry's
 * configuration. The last test covers the argument readers on their own.
 */
#include "sandbox/host_services.h"

#include <gtest/gtest.h>

#include "sandbox/capability_dispatcher.h"
#include "unit/sandbox_dispatch/dispatch_fixture.h"

namespace qm::sandbox {
namespace {

using nlohmann::json;
using test::allowing;
using test::capability_call;

// Holds the fake behind each connector by tool name. The calling tool is a separate one, so an
// input recorded by a fake can only come from the dispatcher's forwarding.
class ConnectorTest : public ::testing::Test, public test::DispatchFixture {
 protected:
  ConnectorTest() { reset(json::object()); }

  // A new registry configured with the document, then the connector tools.
  void reset(const json& document) {
    // Replacing the registry drops the policy and tools of the previous document. The fakes are
    // made anew as well, so their input lists start empty, and the map must be refilled or it
    // would point at tools that no longer serve calls.
    registry = std::make_shared<plugins::ToolRegistry>();
    configure(document);
    for (const char* name : {"mcp", "github", "http_call", "search_internet"}) tools[name] = add_tool(name);
  }

  // The request's reply, the target tool's input checked by the caller.
  Result<json> call(const std::string& capability, const json& args) {
    // The allowlist holds just the capability under test, so a refusal in these tests comes from
    // the connector's own checks and not from the name.
    add_tool("caller");
    CapabilityDispatcher dispatcher(registry, services());
    return dispatcher.execute_capability_call("caller", registry->get_tool("caller"), allowing({capability}),
                                              capability_call(capability, args), "u1");
  }
  // Gives null when the tool never ran, which cannot equal an expected input object.
  json last_input(const std::string& tool) {
    const auto inputs = tools[tool]->inputs();
    return inputs.empty() ? json() : inputs.back();
  }

  std::map<std::string, std::shared_ptr<qm::test::FakeTool>> tools;
};

TEST_F(ConnectorTest, InputObjectsOfTheTargetTools) {
  // The http_call input has all nine keys even if the args name only the method; the other eight
  // are then null.
  const json nine_nulls = {{"method", "GET"}, {"server", nullptr}, {"url", nullptr}, {"endpoint", nullptr},
                           {"body", nullptr}, {"headers", nullptr}, {"query", nullptr}, {"json", nullptr},
                           {"timeout_seconds", nullptr}};
  // Lays the changed keys over that base, so a row lists only what differs.
  const auto http = [&](json changes) {
    json out = nine_nulls;
    out.update(changes);
    return out;
  };
  // Unknown keys are dropped and a server that is not text becomes null. For mcp.call a tool that
  // is not text falls back to method, and payload stands in for arguments only when that key is
  // absent: an explicit null wins over a payload. The github call has no such payload fallback.
  // For HTTP, a timeout of 2.5 or -1 and a body that is an object become null, while 30 and a text
  // body pass.
  const struct {
    const char* capability;
    json args;
    const char* target;
    json input;
  } cases[] = {
      {"mcp.list_tools", {{"server", "a"}, {"x", 1}}, "mcp", {{"action", "list_tools"}, {"server", "a"}}},
      {"mcp.list_tools", {{"server", 3}}, "mcp", {{"action", "list_tools"}, {"server", nullptr}}},
      {"mcp.call", {{"method", "x"}}, "mcp",
       {{"action", "call_tool"}, {"server", nullptr}, {"tool", "x"}, {"arguments", nullptr}}},
      {"mcp.call", {{"tool", 5}, {"method", "x"}, {"payload", {{"p", 1}}}}, "mcp",
       {{"action", "call_tool"}, {"server", nullptr}, {"tool", "x"}, {"arguments", {{"p", 1}}}}},
      {"mcp.call", {{"tool", "t"}, {"arguments", nullptr}, {"payload", {{"p", 1}}}}, "mcp",
       {{"action", "call_tool"}, {"server", nullptr}, {"tool", "t"}, {"arguments", nullptr}}},
      {"github.list_tools", json::object(), "github", {{"action", "list_tools"}}},
      {"github.call_tool", {{"tool", "t"}, {"payload", {{"p", 1}}}}, "github",
       {{"action", "call_tool"}, {"tool", "t"}, {"arguments", nullptr}}},
      {"github.call_tool", {{"tool", "t"}, {"arguments", {1, 2}}}, "github",
       {{"action", "call_tool"}, {"tool", "t"}, {"arguments", {1, 2}}}},
      {"http.request", {{"method", "GET"}}, "http_call", nine_nulls},
      {"http.request", {{"method", "GET"}, {"timeout_seconds", 2.5}, {"body", {{"a", 1}}}}, "http_call", nine_nulls},
      {"http.request", {{"method", "GET"}, {"timeout_seconds", -1}}, "http_call", nine_nulls},
      {"http.request",
       {{"method", "POST"}, {"timeout_seconds", 30}, {"body", "b"}, {"json", {{"a", 1}}}, {"url", "https://x.test/"}},
       "http_call",
       http({{"method", "POST"}, {"timeout_seconds", 30}, {"body", "b"}, {"json", {{"a", 1}}}, {"url", "https://x.test/"}})},
      {"search.internet", {{"query", "q"}, {"extra", true}}, "search_internet", {{"query", "q"}}},
  };
  for (const auto& c : cases) {
    // A fixed answer lets the whole reply be compared, whatever the input was.
    tools[c.target]->answer = [](const json&) -> Result<json> { return json{{"answer", 1}}; };
    auto reply = call(c.capability, c.args);
    ASSERT_TRUE(reply.ok()) << c.capability << " " << c.args << ": " << reply.error().display();
    EXPECT_EQ(*reply, (json{{"status", "ok"},
                            {"abi_version", 1},
                            {"capability_result", {{"name", c.capability}, {"result", {{"answer", 1}}}}}}))
        << c.capability;
    // The fakes are not reset between rows, so the newest input is the one of this row.
    EXPECT_EQ(last_input(c.target), c.input) << c.capability << " " << c.args;
  }
}

// Bad arguments and an unregistered target end the call with an error; they are not replies to the
// module. A value of the wrong type, such as tool 5 or null, is reported as missing.
TEST_F(ConnectorTest, MissingArgumentsAndToolsFailTheCall) {
  const struct {
    const char* capability;
    json args;
    std::string error;
  } cases[] = {
      {"mcp.call", {{"tool", 5}}, "capability args missing tool/method"},
      {"http.request", {{"url", "https://x.test/"}}, "capability args missing method"},
      {"search.internet", json::object(), "capability args missing query"},
      {"github.call_tool", {{"tool", nullptr}}, "capability args missing tool"},
      {"zapier.call_tool", {{"tool", "t"}}, "Capability 'zapier.call_tool' requires tool 'zapier' to be registered"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.capability, c.args);
    ASSERT_FALSE(reply.ok()) << c.capability;
    EXPECT_EQ(reply.error(), Error::runtime(c.error)) << c.capability;
  }
  // The errors must come before any target runs, and a failed call leaves no audit line.
  for (const auto& [name, tool] : tools) EXPECT_TRUE(tool->inputs().empty()) << name;
  EXPECT_TRUE(audit().empty());
}

// The error keeps its kind as well as its text: it stays an HTTP error and is not wrapped as a
// runtime one.
TEST_F(ConnectorTest, TargetToolErrorsPassThrough) {
  tools["search_internet"]->answer = [](const json&) -> Result<json> { return Error::http("timeout"); };
  auto reply = call("search.internet", {{"query", "q"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), Error::http("timeout"));
}

// A refusal here is an ok Result with an error reply: forbidden for a host or scheme, invalid_args
// for a line break in a header. The tool must not run in either case.
TEST_F(ConnectorTest, HttpRequestsFollowTheNetworkPolicy) {
  // The three policies differ in how an empty list reads. It refuses every host tried here unless
  // default_deny is false, whereas a document without permissions lets the request through.
  const json listed = {{"tools", {{"settings", {{"permissions", {{"network_allow", {"api.example.com", "*.corp.test"}}}}}}}}};
  const json empty_open = {{"tools", {{"settings", {{"permissions", {{"network_allow", json::array()}, {"default_deny", false}}}}}}}};
  const json empty_closed = {{"tools", {{"settings", {{"permissions", {{"network_allow", json::array()}}}}}}}};
  const struct {
    const char* name;
    json document;
    json args;
    std::string refusal;  // the reply's code; empty: sent
  } cases[] = {
      {"default allows any host", json::object(), {{"url", "http://anything.test/x"}}, ""},
      {"a named server needs no host", listed, {{"server", "prod"}, {"endpoint", "/v1/items?q=a:b"}}, ""},
      {"listed host", listed, {{"url", "https://API.example.com:8443/x"}}, ""},
      {"suffix itself", listed, {{"url", "https://corp.test"}}, ""},
      {"subdomain", listed, {{"url", "https://a.b.corp.test/"}}, ""},
      {"other host", listed, {{"url", "https://evil.test/"}}, "forbidden"},
      {"suffix without a dot", listed, {{"url", "https://evilcorp.test/"}}, "forbidden"},
      {"userinfo naming a listed host", listed, {{"url", "http://api.example.com@evil.test/"}}, "forbidden"},
      {"scheme-relative", listed, {{"url", "//evil.test/x"}}, "forbidden"},
      {"backslashes", listed, {{"url", "https:\\\\evil.test\\x"}}, "forbidden"},
      {"bare host", listed, {{"url", "evil.test/x"}}, "forbidden"},
      {"absolute endpoint", listed, {{"server", "prod"}, {"endpoint", "http://evil.test/"}}, "forbidden"},
      {"empty list, open", empty_open, {{"url", "http://anything.test/"}}, ""},
      {"empty list, closed", empty_closed, {{"url", "http://anything.test/"}}, "forbidden"},
      {"file scheme", json::object(), {{"url", "file:///etc/passwd"}}, "forbidden"},
      {"padded scheme", json::object(), {{"url", " \tFTP://x.test/"}}, "forbidden"},
      {"CR in a header value", json::object(),
       {{"url", "http://x.test/"}, {"headers", {{"X-A", "v\r\nHost: evil"}}}}, "invalid_args"},
      {"LF in a header name", json::object(), {{"url", "http://x.test/"}, {"headers", {{"X\nB", "v"}}}},
       "invalid_args"},
      {"headers as pairs", json::object(),
       {{"headers", json::array({json::array({"X-A", "ok"}), json::array({"X-B", "a\nb"})})}}, "invalid_args"},
      {"plain headers", json::object(), {{"url", "http://x.test/"}, {"headers", {{"X-A", "ok"}}}}, ""},
  };
  for (const auto& c : cases) {
    // Each row needs its own policy and fresh fakes; otherwise the count of sent requests would
    // include earlier rows.
    reset(c.document);
    json args = c.args;
    // Without a method the call would fail for that reason before the policy could answer.
    args["method"] = "GET";
    auto reply = call("http.request", args);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().display();
    // One input means the request went out once, none that it was stopped before the tool.
    const auto sent = tools["http_call"]->inputs().size();
    if (c.refusal.empty()) {
      EXPECT_EQ((*reply)["status"], "ok") << c.name << ": " << *reply;
      EXPECT_EQ(sent, 1u) << c.name;
    } else {
      EXPECT_EQ((*reply)["status"], "error") << c.name;
      EXPECT_EQ((*reply)["code"], c.refusal) << c.name << ": " << *reply;
      EXPECT_EQ(sent, 0u) << c.name;
    }
  }
}

// Neither reader converts: the number 5 is no text, and the text "5" and the float 5.0 are no
// integers. A wrong type and an absent key give the same message.
TEST(RequireArgs, TextAndIntegerMembers) {
  const json args = {{"s", "x"},        {"n", 5},   {"neg", -5}, {"max", 9223372036854775807LL},
                     {"over", 9223372036854775808ULL}, {"f", 5.0}, {"ns", "5"}};
  EXPECT_EQ(*require_str(args, "s"), "x");
  for (const char* key : {"n", "missing"}) {
    auto r = require_str(args, key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), Error::runtime(std::string("capability args missing ") + key));
  }
  // Args that are not an object give an error instead of throwing.
  EXPECT_FALSE(require_str(json::array(), "s").ok());
  EXPECT_EQ(*require_i64(args, "neg"), -5);
  EXPECT_EQ(*require_i64(args, "max"), 9223372036854775807LL);
  // The value under "over" is one above the largest signed 64-bit integer. It is refused, not
  // wrapped round to a negative number.
  for (const char* key : {"over", "f", "ns", "s", "missing"}) {
    auto r = require_i64(args, key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), Error::runtime(std::string("capability args missing ") + key));
  }
}

}  // namespace
}  // namespace qm::sandbox
