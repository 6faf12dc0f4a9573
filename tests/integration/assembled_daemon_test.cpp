// The daemon with its agent assembled from a stored configuration whose
// model endpoint is the fake model server: budget views, reload, boot
// preload and the model calls of the start-up heartbeat.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = qm::test::kDaemonToken;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;
using qm::test::read_file;

// The daemon on a configuration stored before start, whose model endpoint is
// the fake model server.
class AssembledDaemon : public ::testing::Test {
 protected:
  // Runs once for the suite, so all the tests here share one daemon and one model server. The
  // server has to exist before the configuration is stored, because its base URL goes into it, and
  // the configuration has to be stored before the daemon starts on it. If storing fails, the early
  // return leaves daemon_ null and port_ at 0.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    if (!qm::test::store_model_config(dir_->path(), db_, server_->base_url())) return;
    daemon_ = new Daemon(dir_->path(), db_);
    // Zero stands for "no port": a daemon that never reports one ends up in the same state as a
    // configuration that was not stored.
    port_ = daemon_->wait_for_port().value_or(0);
  }
  // The daemon goes first, while the model server and the directory it works with still exist.
  // After an early return from the set-up daemon_ is null, which delete accepts.
  static void TearDownTestSuite() {
    delete daemon_;
    delete server_;
    delete dir_;
  }
  // A fatal failure here keeps the test body from running, so no test calls port 0. The null check
  // on daemon_ tells the two causes apart in the message.
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored"); }

  static std::vector<std::string> auth() { return {std::string("authorization: Bearer ") + kToken}; }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(AssembledDaemon, BudgetViewsAnswerBehindTheToken) {
  for (const char* path : {"/llm/budget/config", "/llm/budget/health", "/llm/budget/summary"}) {
    const Reply refused = call(port_, "GET", path);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.body, R"({"error":"Unauthorized"})");
  }
  const Reply config = call(port_, "GET", "/llm/budget/config", auth());
  ASSERT_EQ(config.status, 200) << config.body;
  const auto view = nlohmann::json::parse(config.body);
  EXPECT_TRUE(view["provider_tier"].is_string());
  EXPECT_EQ(view["standard_lane"]["tier"], "standard");

  const Reply health = call(port_, "GET", "/llm/budget/health", auth());
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(nlohmann::json::parse(health.body)["usage_tracking_ready"], true);

  // The window is sent in upper case and expected back as "hour", so this also covers the
  // normalising of the filter.
  const Reply summary = call(port_, "GET", "/llm/budget/summary?window=HOUR&limit=0", auth());
  ASSERT_EQ(summary.status, 200) << summary.body;
  const auto s = nlohmann::json::parse(summary.body);
  EXPECT_EQ(s["filtered_window_label"], "This hour");
  EXPECT_EQ(s["filters"]["window"], "hour");
}

TEST_F(AssembledDaemon, ReloadRebuildsTheAgentFromTheStoredDocument) {
  const Reply r = call(port_, "POST", "/reload_config", auth());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","message":"Config reloaded"})");
}

TEST_F(AssembledDaemon, BootPreloadAnswersAtOnceAndReportsBootEvents) {
  const Reply r = call(port_, "POST", "/preload_boot", {auth()[0], "content-type: application/json"}, false,
                       R"({"user_id":"preload-user"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"context_status":"started","heartbeat_status":"started"})");

  const fs::path log = dir_->path() / "data" / "ui_events.log";
  std::vector<nlohmann::json> boot;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (boot.size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    // Each pass reads the whole log again, so the events of the previous pass are dropped to avoid
    // counting them twice.
    boot.clear();
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not valid JSON, such as one still being
      // written, comes back as discarded and is skipped; the next pass can pick it up complete.
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded() && event["event_type"] == "boot") boot.push_back(event);
    }
  }
  // Fatal, because the checks below index three entries. It fails on a timeout with fewer events
  // and also when the last pass found more than three.
  ASSERT_EQ(boot.size(), 3u) << read_file(log);
  EXPECT_EQ(boot[0]["tool"], "context");
  EXPECT_EQ(boot[0]["user_id"], "preload-user");
  EXPECT_EQ(boot[0]["payload"]["phase"], "quick");
  EXPECT_EQ(boot[1]["tool"], "heartbeat");
  EXPECT_EQ(boot[1]["user_id"], "system");
  EXPECT_EQ(boot[1]["status"], "ok");
  EXPECT_EQ(boot[2]["tool"], "prompt");
  // Compares the whole object, so an additional key in the payload would fail too.
  EXPECT_EQ(boot[2]["payload"], (nlohmann::json{{"status", "ok"}}));
}

TEST_F(AssembledDaemon, TheChatModelIsReachedAtTheConfiguredAddressOnly) {
  // The start-up heartbeat's job runs a turn through the assembled agent.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The count covers the server's whole life, so a heartbeat call made during an earlier test ends
  // the wait at once.
  while (server_->request_count(qm::test::ModelEndpoint::ChatCompletions) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  // Fatal, since the next check takes the first recorded request.
  ASSERT_GT(server_->request_count(qm::test::ModelEndpoint::ChatCompletions), 0u) << daemon_->log();
  EXPECT_EQ(server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)[0].header("authorization"),
            "Bearer sk-integration");
}

// A prompt source at a URL is fetched by the assembly, whose lines name the
// address and, for a refused fetch, the status with its reason phrase.
TEST(AssembledDaemonSources, APromptSourceFetchLogsUnderTheAssemblyWithTheStatusPhrase) {
  // Declared before the daemon and so destroyed after it, which keeps the source reachable for as
  // long as the daemon runs.
  qm::test::LoopbackHttpServer source([](const qm::test::HttpRequestRecord&) {
    qm::test::HttpReply r;
    r.status = 404;
    r.body = "gone";
    return r;
  });
  const std::string url = source.base_url() + "/prompt.md";
  qm::test::SuiteDaemon daemon([&](qm::config::Config& c) { c.prompt_source = qm::config::MarkdownSource::url(url); });
  const std::string target = "quillmote_bot::factories::agent_factory: ";
  EXPECT_TRUE(qm::test::eventually([&] {
    return daemon.log().find(target + "HTTP 404 Not Found from " + url) != std::string::npos;
  })) << daemon.log();
  // Needs no wait of its own: the fetch is announced before its outcome, so once the 404 line is
  // in the log this one is expected there already.
  EXPECT_NE(daemon.log().find(target + "Fetching markdown from URL: " + url), std::string::npos) << daemon.log();
}

}  // namespace
