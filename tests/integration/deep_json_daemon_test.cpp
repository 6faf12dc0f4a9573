// JSON nested 100,000 deep from every outside side of the running daemon: a
// model's tool-call arguments, the model's reply itself, an MCP server's
// reply (plain JSON and an event stream), web replies to `http_call` and the
// internet search, and a chat request's body. Each is refused with a clear
// error, or read as text where a reply that is not JSON is read so, or (the
// arguments) skipped like any other arguments the model wrote that are not a
// JSON object; nothing of it runs, the daemon keeps serving, and a sibling
// call in the same reply still runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/loopback_http_server.h"
#include "support/mcp_peer.h"
#include "todo/store.h"
#include "vault/vault.h"

namespace {

using nlohmann::json;
using qm::test::FakeReply;
using qm::test::ModelEndpoint;
using qm::test::ModelRequest;
using qm::test::Reply;

constexpr std::size_t kDeep = 100000;
constexpr std::string_view kObservation = "OBSERVATION:\n";
constexpr std::string_view kSentinel = "DEEP-SENTINEL";
constexpr std::string_view kTooDeep = "JSON nested deeper than 128 levels";

std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Arguments that would create a to-do item, with a deep member inside.
std::string deep_arguments() {
  return R"({"action":"create","title":"Deep item","notes":)" + nested(kDeep) + "}";
}

// A completion whose tool call carries its arguments as a JSON value (not a
// text), with a deep member inside.
std::string deep_completion() {
  return R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"finish_reason":"tool_calls",)"
         R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
         R"("function":{"name":"todo","arguments":{"action":"create","title":")" +
         std::string(kSentinel) + R"(","notes":)" + nested(kDeep) +
         R"(}}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";
}

// A search reply (and any web page) that would answer, with a deep member.
std::string deep_web_reply() {
  return R"({"output":[{"type":"message","content":[{"type":"output_text","text":")" + std::string(kSentinel) +
         R"("}]}],"pad":)" + nested(kDeep) + "}";
}

// An MCP call answer whose structured content nests deep.
std::string deep_mcp_answer(const json& id) {
  return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"content":[{"type":"text","text":")" +
         std::string(kSentinel) + R"("}],"structuredContent":{"x":)" + nested(kDeep) + "}}}";
}

class DeepJsonDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new qm::test::McpPeer();
    web_ = new qm::test::LoopbackHttpServer([](const qm::test::HttpRequestRecord&) {
      return qm::test::HttpReply{200, "application/json", deep_web_reply(), {}, {}, false};
    });
    suite_ = new qm::test::SuiteDaemon([](qm::config::Config& c) {
      // The suite's root is exported by now; the search key waits in its vault.
      qm::vault::write_secret_fallback_file("search_internet_grok_api_key", "xai-integration");
      json tools = c.tools.value_or(json::object());
      tools["mcp"]["servers"] = json::array({{{"name", "deep"}, {"url", peer_->url()}}});
      tools["http_call"]["servers"] = json::array({{{"name", "web"}, {"url", web_->base_url()}}});
      tools["search_internet"]["grok_base_url"] = web_->base_url();
      c.tools = tools;
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
    });
    suite_->model().set_default(ModelEndpoint::ChatCompletions, FakeReply([](const ModelRequest& r) {
      if (r.body.find("OBSERVATION:") == std::string::npos) {
        if (r.body.find("MARK-ARGS") != std::string::npos) {
          return FakeReply::tool_calls({{"", "todo", deep_arguments()},
                                        {"", "todo", R"({"action":"create","title":"Shallow item"})"}})
              .render(r);
        }
        if (r.body.find("MARK-REPLY") != std::string::npos) return FakeReply::raw(200, deep_completion()).render(r);
        if (r.body.find("MARK-HTTP") != std::string::npos) {
          const json args = {{"method", "GET"}, {"url", web_->base_url() + "/page"}};
          return FakeReply::tool_calls({{"", "http_call", args.dump()}}).render(r);
        }
        if (r.body.find("MARK-MCP") != std::string::npos) {
          const json args = {{"action", "call_tool"}, {"tool", "count_emails"}, {"arguments", {{"folder", "work"}}}};
          return FakeReply::tool_calls({{"", "mcp", args.dump()}}).render(r);
        }
      }
      return FakeReply::text("All done.").render(r);
    }));
  }
  static void TearDownTestSuite() {
    delete suite_;
    delete web_;
    delete peer_;
  }
  void SetUp() override { ASSERT_NE(suite_->port(), 0) << suite_->log(); }

  static Reply chat(const std::string& user, const std::string& text) {
    return qm::test::call(suite_->port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                          json{{"user_id", user}, {"text", text}}.dump());
  }
  static void expect_serving() {
    EXPECT_EQ(qm::test::call(suite_->port(), "GET", "/health").status, 200) << suite_->log();
  }
  static void expect_sentinel_never_reached_the_model() {
    for (const auto& m : suite_->model().requests_to(ModelEndpoint::ChatCompletions)) {
      EXPECT_EQ(m.body.find(kSentinel), std::string::npos) << "the deep reply reached the model";
    }
  }
  // The prompt that showed the model the results of the turn marked `mark`.
  static std::string observed_prompt(const std::string& mark) {
    for (const auto& request : suite_->model().requests_to(ModelEndpoint::ChatCompletions)) {
      const auto& messages = request.json["messages"];
      if (messages.empty() || !messages.back().value("content", json("")).is_string()) continue;
      const std::string text = messages.back().value("content", "");
      if (text.find(mark) != std::string::npos && text.find(kObservation) != std::string::npos) return text;
    }
    return {};
  }
  // Those results, in call order.
  static std::vector<json> observations(const std::string& mark) {
    const std::string text = observed_prompt(mark);
    std::vector<json> results;
    for (auto at = text.find(kObservation); at != std::string::npos; at = text.find(kObservation, at)) {
      at += kObservation.size();
      results.push_back(json::parse(text.substr(at, text.find("\n\n", at) - at), nullptr, false));
    }
    return results;
  }

  static inline qm::test::McpPeer* peer_ = nullptr;
  static inline qm::test::LoopbackHttpServer* web_ = nullptr;
  static inline qm::test::SuiteDaemon* suite_ = nullptr;
};

TEST_F(DeepJsonDaemon, DeepToolArgumentsAreSkippedAndTheSiblingCallStillRuns) {
  const std::string user = "deep-args-user";
  const Reply r = chat(user, "Please add these to my to-do list. MARK-ARGS");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300) << suite_->log();
  EXPECT_NE(r.body.find("All done."), std::string::npos) << r.body.substr(0, 300);

  const auto results = observations("MARK-ARGS");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].value("tool", ""), "todo") << results[0].dump().substr(0, 300);
  EXPECT_EQ(results[0].value("status", ""), "skipped") << results[0].dump().substr(0, 300);
  EXPECT_EQ(results[0].value("error", ""), "Input must be a JSON object");
  EXPECT_EQ(results[1].value("status", ""), "success") << results[1].dump().substr(0, 300);

  auto store = qm::todo::TodoStore::open(suite_->db());
  ASSERT_TRUE(store.ok()) << store.error().display();
  const auto items = store->list_items(user, qm::todo::TodoStatus::All, 10);
  ASSERT_TRUE(items.ok()) << items.error().display();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().title, "Shallow item");
  expect_serving();
}

TEST_F(DeepJsonDaemon, ADeepModelReplyFailsTheTurnWithAClearError) {
  const std::string user = "deep-reply-user";
  const Reply r = chat(user, "Please add this to my to-do list. MARK-REPLY");
  EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find(kTooDeep), std::string::npos) << r.body.substr(0, 300);
  EXPECT_EQ(r.body.find(kSentinel), std::string::npos);
  auto store = qm::todo::TodoStore::open(suite_->db());
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_TRUE(store->list_items(user, qm::todo::TodoStatus::All, 10).value().empty());
  expect_serving();
}

TEST_F(DeepJsonDaemon, ADeepMcpReplyFailsTheCallWithAClearError) {
  struct Case {
    const char* what;
    bool stream;
  };
  for (const Case c : {Case{"plain JSON", false}, Case{"event stream", true}}) {
    peer_->answer([stream = c.stream](const json& id) {
      qm::test::HttpReply reply;
      reply.body = deep_mcp_answer(id);
      if (stream) {
        reply.content_type = "text/event-stream";
        reply.body = "event: message\ndata: " + reply.body + "\n\n";
      }
      return reply;
    });
    const std::size_t calls_before = [] {
      std::size_t n = 0;
      for (const auto& q : peer_->requests()) n += q.body.find("tools/call") != std::string::npos;
      return n;
    }();
    const Reply r = chat("deep-mcp-user", std::string("Please count my work emails. MARK-MCP ") + c.what);
    EXPECT_EQ(r.status, 500) << c.what << ": " << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("MCP request tools/call failed: the reply is " + std::string(kTooDeep)), std::string::npos)
        << c.what << ": " << r.body.substr(0, 300);
    std::size_t calls = 0;
    for (const auto& q : peer_->requests()) calls += q.body.find("tools/call") != std::string::npos;
    EXPECT_EQ(calls, calls_before + 1) << c.what;
    expect_serving();
  }
  expect_sentinel_never_reached_the_model();
}

// A page that is not JSON comes back as its text with `json` null; a search
// reply that is not JSON fails the search; a deep one is read the same way.
TEST_F(DeepJsonDaemon, DeepWebRepliesAreReadLikeRepliesThatAreNotJson) {
  const Reply fetched = chat("deep-web-user", "Please fetch the page for me. MARK-HTTP");
  ASSERT_EQ(fetched.status, 200) << fetched.body.substr(0, 300);
  EXPECT_NE(fetched.body.find("All done."), std::string::npos) << fetched.body.substr(0, 300);
  const auto results = observations("MARK-HTTP");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "success");
  const json page = results[0]["result"]["capability_result"]["result"];
  EXPECT_EQ(page.value("http_status", 0), 200) << page.dump().substr(0, 300);
  EXPECT_TRUE(page.contains("json") && page["json"].is_null()) << page.dump().substr(0, 300);
  EXPECT_EQ(page.value("text", ""), deep_web_reply());
  expect_serving();

  const Reply searched = chat("deep-web-user", "What is the latest on the harbour?");
  ASSERT_EQ(searched.status, 200) << searched.body.substr(0, 300);
  EXPECT_NE(searched.body.find("Search tool error: Failed to search: 0"), std::string::npos)
      << searched.body.substr(0, 300);
  EXPECT_EQ(searched.body.find(kSentinel), std::string::npos);
  expect_serving();
}

TEST_F(DeepJsonDaemon, ADeepRequestBodyIsRefusedOnTheChatRoutes) {
  const std::string body = R"({"user_id":"deep-body-user","text":"hi MARK-BODY","x":)" + nested(kDeep) + "}";
  for (const char* route : {"/process_text", "/process_text_stream"}) {
    const Reply r = qm::test::call(suite_->port(), "POST", route, qm::test::json_token_headers(), false, body);
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: x[0]")) << route << ": "
                                                                                      << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("recursion limit exceeded at line 1 column"), std::string::npos) << route;
    expect_serving();
  }
  for (const auto& m : suite_->model().requests_to(ModelEndpoint::ChatCompletions)) {
    EXPECT_EQ(m.body.find("MARK-BODY"), std::string::npos) << "a refused request reached the model";
  }
}

}  // namespace
