// The brain plugins inside the real daemon: a chat turn hands its start,
// message and reply events to every loaded plugin, the periodic tick reaches
// them too, and abstraction extraction's own model call is metered and
// sent no secret the daemon holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/pool.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;

struct BrainDaemon {
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  std::unique_ptr<Daemon> daemon;
  int port = 0;

  explicit BrainDaemon(nlohmann::json brains, const std::string& answer = "Hello. Nice to meet you.") {
    model.set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text(answer));
    if (!qm::test::store_model_config(dir.path(), db, model.base_url(),
                                      [&](qm::config::Config& c) { c.brains = brains; }))
      return;
    daemon = std::make_unique<Daemon>(dir.path(), db);
    port = daemon->wait_for_port().value_or(0);
  }

  Reply chat(const std::string& user, const std::string& text) const {
    return call(port, "POST", "/process_text",
                {std::string("authorization: Bearer ") + qm::test::kDaemonToken, "content-type: application/json"},
                false, nlohmann::json{{"user_id", user}, {"text", text}}.dump());
  }

  // The user texts of the chat requests abstraction extraction sent.
  std::vector<std::string> extraction_prompts() const {
    std::vector<std::string> out;
    for (const auto& request : model.requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
      const auto& messages = request.json["messages"];
      if (!messages.is_array() || messages.empty() || !messages.back()["content"].is_string()) continue;
      const std::string text = messages.back()["content"].get<std::string>();
      if (text.rfind("Analyze this successful task solution", 0) == 0) out.push_back(text);
    }
    return out;
  }

  // Waits for the log to hold `line`; the log so far either way.
  bool log_shows(const std::string& line, std::chrono::milliseconds limit = 15s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (daemon->log().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

class BrainDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST_F(BrainDaemonTest, AChatTurnAndThePeriodicTickReachEveryBuiltInPlugin) {
  // An object-valued `brains` loads every plugin and carries the tick interval.
  BrainDaemon d(nlohmann::json{{"settings", {{"tick_seconds", 1}}}});
  ASSERT_NE(d.port, 0) << (d.daemon ? d.daemon->log() : "config not stored");
  const Reply r = d.chat("brain-user", "I'm stuck and I want to plan my career");
  ASSERT_EQ(r.status, 200) << r.body << d.daemon->log();
  EXPECT_EQ(r.body, R"({"text":"Hello. Nice to meet you."})");
  for (const char* event : {"start", "user_message", "assistant_response", "tick"}) {
    const std::string line = std::string("brain event delivered event=") + event + " plugins=61 failed=0";
    EXPECT_TRUE(d.log_shows(line)) << line << "\n" << d.daemon->log();
  }
  // Extraction is off unless configured: no plugin asked the model anything.
  EXPECT_TRUE(d.extraction_prompts().empty());
}

TEST_F(BrainDaemonTest, ANamedListLoadsOnlyThoseAndExtractionIsMetered) {
  BrainDaemon d(nlohmann::json::array(
      {{{"name", "abstraction_extraction"}, {"config", {{"auto_extract", true}, {"task_type", "chat"}}}}, "purpose",
       "no_such_plugin"}));
  ASSERT_NE(d.port, 0) << (d.daemon ? d.daemon->log() : "config not stored");
  const Reply r = d.chat("brain-user", "Sort these numbers for me");
  ASSERT_EQ(r.status, 200) << r.body << d.daemon->log();
  EXPECT_TRUE(d.log_shows("brain event delivered event=assistant_response plugins=2 failed=0")) << d.daemon->log();

  // The start-up autonomy tick's turn may be extracted too; only this turn's counts.
  std::vector<std::string> prompts;
  for (auto& p : d.extraction_prompts()) {
    if (p.find("Task: Sort these numbers for me\n") != std::string::npos) prompts.push_back(std::move(p));
  }
  ASSERT_EQ(prompts.size(), 1u);
  const std::string& prompt = prompts.front();
  EXPECT_NE(prompt.find("Task: Sort these numbers for me\nSolution: Hello. Nice to meet you.\nTask Type: chat"),
            std::string::npos)
      << prompt;

  qm::test::ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", d.dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  auto conn = qm::db::Pool::for_path(d.db)->acquire();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  auto st = conn.value()->prepare(
      "SELECT count(*) FROM llm_usage_events WHERE request_kind = 'abstraction_extraction' AND user_id = 'brain-user'");
  ASSERT_TRUE(st.ok()) << st.error().display();
  ASSERT_TRUE(st.value().step().ok());
  EXPECT_EQ(st.value().column_int64(0), 1);
}

// Abstraction extraction's model is built with the agent's, behind the
// same mask: a turn whose message and reply carry the daemon token and the
// model key reaches that model with both masked, the rest of its words as
// they were, as the chat model's request does.
TEST_F(BrainDaemonTest, ExtractionSendsTheModelNoHeldSecret) {
  const std::string token = qm::test::kDaemonToken;
  const std::string key = "sk-integration";  // the model key in the vault
  BrainDaemon d(nlohmann::json::array(
                    {{{"name", "abstraction_extraction"}, {"config", {{"auto_extract", true}, {"task_type", "chat"}}}}}),
                "Kept " + token + " safe.");
  ASSERT_NE(d.port, 0) << (d.daemon ? d.daemon->log() : "config not stored");
  const Reply r = d.chat("brain-secret", "Keep " + token + " and " + key + " for later, then sort these numbers");
  ASSERT_EQ(r.status, 200) << r.body << d.daemon->log();
  EXPECT_TRUE(d.log_shows("brain event delivered event=assistant_response plugins=1 failed=0")) << d.daemon->log();

  std::vector<std::string> prompts;
  for (auto& p : d.extraction_prompts()) {
    if (p.find("then sort these numbers") != std::string::npos) prompts.push_back(std::move(p));
  }
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("Task: Keep [REDACTED] and [REDACTED] for later, then sort these numbers\n"
                            "Solution: Kept [REDACTED] safe.\n"),
            std::string::npos)
      << prompts[0];
  for (const auto& request : d.model.requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
    const std::string body = request.json.dump();
    EXPECT_EQ(body.find(token), std::string::npos) << body;
    EXPECT_EQ(body.find(key), std::string::npos) << body;
  }
}

}  // namespace
