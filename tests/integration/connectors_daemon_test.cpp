// The connector tools inside the running daemon: a chat turn's `mcp` call
// that reads e-mail metadata reaches the SDK's MCP server and its answer is
// the model's next observation; one with an external side effect is refused
// by the authority gate before anything is sent, though the user asked for
// it; `http_call` refuses the daemon's own port (the turn ends with that
// error); and a news-like question is answered by the internet search first;
// an MCP reply or an HTTP call's body past its bound is refused before it
// reaches the model.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/loopback_http_server.h"
#include "support/mcp_peer.h"
#include "support/mcp_sdk_server.h"
#include "support/temp_dir.h"
#include "vault/vault.h"

namespace {

using nlohmann::json;
using qm::test::FakeReply;
using qm::test::ModelEndpoint;
using qm::test::ModelRequest;
using qm::test::Reply;

// The tool loop appends each call's result to the prompt as an observation block.
constexpr std::string_view kObservation = "OBSERVATION:";

// The scripted model: a tool call for the turn's marker, then a plain answer
// once an observation has come back.
FakeReply scripted_model(const int* daemon_port) {
  return FakeReply([daemon_port](const ModelRequest& r) {
    const bool observed = r.body.find(kObservation) != std::string::npos;
    const auto call = [&](std::string name, json args) {
      return FakeReply::tool_calls({{"", std::move(name), args.dump()}}).render(r);
    };
    if (!observed) {
      if (r.body.find("MARK-HTTP") != std::string::npos) {
        return call("http_call",
                    {{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(*daemon_port) + "/health"}});
      }
      if (r.body.find("MARK-WRITE") != std::string::npos) {
        return call("mcp", {{"action", "call_tool"}, {"tool", "create_issue"}, {"arguments", {{"title", "Broken"}}}});
      }
      if (r.body.find("MARK-LIST") != std::string::npos) return call("mcp", {{"action", "list_tools"}});
      if (r.body.find("MARK-READ") != std::string::npos) {
        return call("mcp", {{"action", "call_tool"}, {"tool", "count_emails"}, {"arguments", {{"folder", "work"}}}});
      }
    }
    return FakeReply::text("All done.").render(r);
  });
}

class ConnectorsDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qm::test::McpSdkServer::find_node()) return;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    mcp_ = new qm::test::McpSdkServer();
    grok_ = new qm::test::LoopbackHttpServer([](const qm::test::HttpRequestRecord&) {
      const json reply = {
          {"output",
           json::array({{{"type", "message"},
                         {"content", json::array({{{"type", "output_text"},
                                                   {"text", "The count is in."},
                                                   {"annotations", json::array({{{"type", "url_citation"},
                                                                                 {"url", "https://news.example/1"}}})}}})}}})}};
      return qm::test::HttpReply{200, "application/json", reply.dump(), {}, {}, false};
    });
    model_ = new qm::test::FakeModelServer();
    model_->set_default(ModelEndpoint::ChatCompletions, scripted_model(&port_));
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    {
      qm::test::ScopedEnv root("QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str());
      qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
      qm::vault::write_secret_fallback_file("search_internet_grok_api_key", "xai-integration");
    }
    const bool stored = qm::test::store_model_config(dir_->path(), db_, model_->base_url(), [](qm::config::Config& c) {
      json tools = c.tools.value_or(json::object());
      tools["mcp"]["servers"] = json::array({{{"name", "sdk"}, {"url", mcp_->url()}}});
      tools["search_internet"]["grok_base_url"] = grok_->base_url();
      tools["http_call"]["servers"] = json::array({{{"name", "grok"}, {"url", grok_->base_url()}}});
      c.tools = tools;
      // The turns here, their tool rounds and the start-up autonomy tick
      // together pass the default 20 requests a minute.
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
    });
    if (!stored || !mcp_->failure().empty()) return;
    daemon_ = new qm::test::Daemon(dir_->path(), db_);
    port_ = daemon_->wait_for_port().value_or(0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete model_;
    delete grok_;
    delete mcp_;
    delete dir_;
  }
  void SetUp() override {
    if (!qm::test::McpSdkServer::find_node()) GTEST_SKIP() << "node is not installed: no MCP SDK server to test against";
    ASSERT_EQ(mcp_->failure(), "");
    ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored");
  }

  static Reply chat(const std::string& text) {
    return qm::test::call(port_, "POST", "/process_text",
                          {std::string("authorization: Bearer ") + qm::test::kDaemonToken, "content-type: application/json"},
                          false, json{{"user_id", "connector-user"}, {"text", text}}.dump());
  }

  // From the observation on, the request that showed the model the turn's tool result.
  static std::string observation_after(const std::string& marker) {
    for (const auto& r : model_->requests_to(ModelEndpoint::ChatCompletions)) {
      if (r.body.find(marker) == std::string::npos) continue;
      if (const auto at = r.body.find(kObservation); at != std::string::npos) return r.body.substr(at);
    }
    return {};
  }

  static std::vector<std::string> tools_called_on_server() { return mcp_->called_tools(); }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::McpSdkServer* mcp_ = nullptr;
  static inline qm::test::LoopbackHttpServer* grok_ = nullptr;
  static inline qm::test::FakeModelServer* model_ = nullptr;
  static inline qm::test::Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(ConnectorsDaemon, ReadingMcpCallReachesTheServerAndComesBackAsTheObservation) {
  const Reply r = chat("Please count my work emails. MARK-READ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("All done."), std::string::npos) << r.body;
  EXPECT_EQ(tools_called_on_server(), std::vector<std::string>{"count_emails"});
  EXPECT_NE(observation_after("MARK-READ").find("3 emails in work"), std::string::npos)
      << observation_after("MARK-READ");
}

TEST_F(ConnectorsDaemon, ToolInventoryQuestionIsAnsweredFromALiveListing) {
  const Reply r = chat("Which MCP tools do I have? MARK-LIST");
  ASSERT_EQ(r.status, 200) << r.body;
  bool instructed = false;
  for (const auto& m : model_->requests_to(ModelEndpoint::ChatCompletions)) {
    instructed = instructed || (m.body.find("MARK-LIST") != std::string::npos &&
                                m.body.find("When the user asks what tools are available from MCP, you MUST call "
                                            "`mcp` with `{\\\"action\\\":\\\"list_tools\\\"}`") != std::string::npos);
  }
  EXPECT_TRUE(instructed);
  EXPECT_NE(observation_after("MARK-LIST").find("count_emails"), std::string::npos) << observation_after("MARK-LIST");
}

TEST_F(ConnectorsDaemon, ExternalSideEffectMcpCallIsRefusedBeforeItIsSent) {
  const auto before = tools_called_on_server();
  const Reply r = chat("File a ticket titled Broken for the build. MARK-WRITE");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tools_called_on_server(), before);
  EXPECT_NE(observation_after("MARK-WRITE").find("OPAQUE_EXTERNAL_SIDE_EFFECT_DENIED"), std::string::npos)
      << observation_after("MARK-WRITE");
}

TEST_F(ConnectorsDaemon, HttpCallRefusesTheDaemonsOwnPort) {
  // A failing tool call ends the turn with its error; nothing was sent.
  const Reply r = chat("Check the health endpoint for me. MARK-HTTP");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("security policy error: HTTP call to http://127.0.0.1:" + std::to_string(port_) +
                        "/health refused"),
            std::string::npos)
      << r.body;
}

TEST_F(ConnectorsDaemon, NewsLikeQuestionIsAnsweredByTheSearchFirst) {
  const Reply r = chat("What's the latest on the election?");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("The count is in.\\n\\n**Sources:**\\n[1] https://news.example/1"), std::string::npos)
      << r.body;
  for (const auto& m : model_->requests_to(ModelEndpoint::ChatCompletions)) {
    EXPECT_EQ(m.body.find("election"), std::string::npos) << "the model was asked";
  }
  const auto searches = grok_->requests();
  ASSERT_FALSE(searches.empty());
  EXPECT_EQ(searches.back().target, "/v1/responses");
  EXPECT_EQ(searches.back().headers.at("authorization"), "Bearer xai-integration");
  EXPECT_EQ(json::parse(searches.back().body)["input"][0]["content"], "What's the latest on the election?");
}

// An ask for an action that mentions today, the latest or the current state
// is the model's: neither its words nor its address reach the search service.
TEST_F(ConnectorsDaemon, ActionAsksWithNewsWordsGoToTheModel) {
  const char* asks[] = {
      "Please send a summary email to ann@plain.example of today's meeting MARK-A1",
      "Send a follow up email to ann@plain.example about the latest invoice MARK-A2",
      "PLEASE SEND A SUMMARY EMAIL TO ANN@PLAIN.EXAMPLE OF THE CURRENT STATUS MARK-A3",
      "Today:\n- send a follow up email to ann@plain.example\n- water the plants MARK-A4",
      "Remind me to read the latest report at 9 MARK-A5",
  };
  const std::size_t searches = grok_->requests().size();
  for (const char* ask : asks) {
    const Reply r = chat(ask);
    ASSERT_EQ(r.status, 200) << ask << r.body;
    const std::string mark = std::string(ask).substr(std::string(ask).rfind("MARK-"));
    bool asked = false;
    for (const auto& m : model_->requests_to(ModelEndpoint::ChatCompletions)) {
      asked = asked || m.body.find(mark) != std::string::npos;
    }
    EXPECT_TRUE(asked) << ask;
    EXPECT_EQ(grok_->requests().size(), searches) << ask;
  }
}

// The key is looked up for every news-word turn: removed while the daemon
// runs, the turn goes to the model; stored again, the search answers again.
TEST_F(ConnectorsDaemon, NewsLikeQuestionGoesToTheModelWhileTheSearchKeyIsGone) {
  qm::test::ScopedEnv root("QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str());
  qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  ASSERT_TRUE(qm::vault::delete_secret("search_internet_grok_api_key").ok());
  const std::size_t searches = grok_->requests().size();
  const Reply without = chat("Any breaking news about the harbour? MARK-NOKEY");
  qm::vault::write_secret_fallback_file("search_internet_grok_api_key", "xai-integration");
  ASSERT_EQ(without.status, 200) << without.body;
  EXPECT_NE(without.body.find("All done."), std::string::npos) << without.body;
  EXPECT_EQ(grok_->requests().size(), searches);
  bool asked = false;
  for (const auto& m : model_->requests_to(ModelEndpoint::ChatCompletions)) {
    asked = asked || m.body.find("MARK-NOKEY") != std::string::npos;
  }
  EXPECT_TRUE(asked);

  const Reply with = chat("Any breaking news about the harbour now?");
  ASSERT_EQ(with.status, 200) << with.body;
  EXPECT_NE(with.body.find("The count is in."), std::string::npos) << with.body;
  EXPECT_EQ(grok_->requests().size(), searches + 1);
}

// An MCP peer whose tool answers with 10 MiB: the call is refused once the
// reply passes tools.mcp.max_response_bytes (5 MiB by default), for the
// `mcp` tool and for the hosted `github` endpoint alike, and nothing of the
// reply reaches the model.
class McpReplyBoundDaemon : public ::testing::Test {
 protected:
  static constexpr std::string_view kSentinel = "OVERSIZE-SENTINEL";

  static void SetUpTestSuite() {
    peer_ = new qm::test::McpPeer(
        [](const json& id) { return qm::test::mcp_text_answer(id, kSentinel, 10 * 1024 * 1024); });
    suite_ = new qm::test::SuiteDaemon([](qm::config::Config& c) {
      json tools = c.tools.value_or(json::object());
      tools["mcp"]["servers"] = json::array({{{"name", "big"}, {"url", peer_->url()}}});
      tools["github"] = {{"url", peer_->url()}, {"pat", "pat-1"}};
      c.tools = tools;
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
    });
    suite_->model().set_default(ModelEndpoint::ChatCompletions, FakeReply([](const ModelRequest& r) {
      if (r.body.find(kObservation) == std::string::npos) {
        for (const char* tool : {"mcp", "github"}) {
          if (r.body.find("MARK-BIG-" + std::string(tool) + ".") == std::string::npos) continue;
          const json args = {{"action", "call_tool"}, {"tool", "count_emails"}, {"arguments", {{"folder", "work"}}}};
          return FakeReply::tool_calls({{"", tool, args.dump()}}).render(r);
        }
      }
      return FakeReply::text("All done.").render(r);
    }));
  }
  static void TearDownTestSuite() {
    delete suite_;
    delete peer_;
  }
  void SetUp() override { ASSERT_NE(suite_->port(), 0) << suite_->log(); }

  static inline qm::test::McpPeer* peer_ = nullptr;
  static inline qm::test::SuiteDaemon* suite_ = nullptr;
};

TEST_F(McpReplyBoundDaemon, AnOversizedReplyIsRefusedAndNeverReachesTheModel) {
  for (const char* tool : {"mcp", "github"}) {
    const std::size_t calls_before = [&] {
      std::size_t n = 0;
      for (const auto& r : peer_->requests()) n += r.body.find("tools/call") != std::string::npos;
      return n;
    }();
    const Reply r = qm::test::call(suite_->port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                                   json{{"user_id", "bound-user"}, {"text", "Count my work emails. MARK-BIG-" +
                                                                             std::string(tool) + "."}}
                                       .dump());
    EXPECT_EQ(r.status, 500) << tool;
    EXPECT_NE(r.body.find("MCP request tools/call failed: the reply exceeds the limit of 5242880 bytes "
                          "(tools.mcp.max_response_bytes)"),
              std::string::npos)
        << tool << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.body.find(kSentinel), std::string::npos) << tool;
    // The call went out and its answer was cut off.
    std::size_t calls = 0;
    for (const auto& req : peer_->requests()) calls += req.body.find("tools/call") != std::string::npos;
    EXPECT_EQ(calls, calls_before + 1) << tool;
  }
  for (const auto& m : suite_->model().requests_to(ModelEndpoint::ChatCompletions)) {
    EXPECT_EQ(m.body.find(kSentinel), std::string::npos) << "the reply reached the model";
  }
}

// A configured server whose answer is 12 MiB, with tools.http_call.max_response_bytes
// set to 0: zero lifts no bound, the default 5 MiB holds, the call is refused
// once the body passes it and nothing of the body reaches the model.
class HttpCallReplyBoundDaemon : public ::testing::Test {
 protected:
  static constexpr std::string_view kSentinel = "HTTP-OVERSIZE-SENTINEL";

  static void SetUpTestSuite() {
    peer_ = new qm::test::LoopbackHttpServer([](const qm::test::HttpRequestRecord&) {
      std::string body(kSentinel);
      body.resize(12 * 1024 * 1024, 'x');
      return qm::test::HttpReply{200, "text/plain", std::move(body), {}, {}, false};
    });
    suite_ = new qm::test::SuiteDaemon([](qm::config::Config& c) {
      json tools = c.tools.value_or(json::object());
      tools["http_call"] = {{"servers", json::array({{{"name", "big"}, {"url", peer_->base_url()}}})},
                            {"max_response_bytes", 0}};
      c.tools = tools;
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
    });
    suite_->model().set_default(ModelEndpoint::ChatCompletions, FakeReply([](const ModelRequest& r) {
      if (r.body.find(kObservation) == std::string::npos && r.body.find("MARK-HTTP-BIG.") != std::string::npos) {
        const json args = {{"method", "GET"}, {"server", "big"}, {"endpoint", "export"}};
        return FakeReply::tool_calls({{"", "http_call", args.dump()}}).render(r);
      }
      return FakeReply::text("All done.").render(r);
    }));
  }
  static void TearDownTestSuite() {
    delete suite_;
    delete peer_;
  }
  void SetUp() override { ASSERT_NE(suite_->port(), 0) << suite_->log(); }

  static inline qm::test::LoopbackHttpServer* peer_ = nullptr;
  static inline qm::test::SuiteDaemon* suite_ = nullptr;
};

TEST_F(HttpCallReplyBoundDaemon, ZeroKeepsTheDefaultBoundAndAnOversizedBodyIsRefused) {
  const Reply r = qm::test::call(suite_->port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                                 json{{"user_id", "bound-user"}, {"text", "Fetch the export. MARK-HTTP-BIG."}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("http error: response body exceeds the limit of 5242880 bytes"), std::string::npos)
      << r.body.substr(0, 300);
  EXPECT_EQ(r.body.find(kSentinel), std::string::npos);
  // The request went out and its answer was cut off.
  const auto sent = peer_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/export");
  for (const auto& m : suite_->model().requests_to(ModelEndpoint::ChatCompletions)) {
    EXPECT_EQ(m.body.find(kSentinel), std::string::npos) << "the body reached the model";
  }
}

}  // namespace
