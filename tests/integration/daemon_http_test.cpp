// Starts the real daemon on a loopback port chosen by the system, with its
// own application root and the keyring off, and talks to it over HTTP/1.1
// and cleartext HTTP/2.
#include <gtest/gtest.h>

#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kToken = qm::test::kDaemonToken;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;
using qm::test::store_api_key;

// One daemon for the suite: start-up costs a keyed database open.
class DaemonHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    store_api_key(dir_->path());
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    daemon_ = new Daemon(dir_->path(), db_);
    port_ = daemon_->wait_for_port().value_or(0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << daemon_->log(); }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(DaemonHttp, HealthAnswersWithoutATokenOverBothProtocols) {
  for (bool h2 : {false, true}) {
    const Reply r = call(port_, "GET", "/health", {}, h2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(r.http_version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  }
}

TEST_F(DaemonHttp, ProtectedRoutesNeedTheTokenInEitherHeader) {
  for (bool h2 : {false, true}) {
    const Reply none = call(port_, "POST", "/doctor", {}, h2);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, R"({"error":"Unauthorized"})");
    for (const std::string& header : {std::string("authorization: Bearer ") + kToken, std::string("x-api-key: ") + kToken}) {
      const Reply ok = call(port_, "POST", "/doctor", {header}, h2);
      ASSERT_EQ(ok.status, 200) << header << ok.body;
      const auto doc = nlohmann::json::parse(ok.body);
      ASSERT_EQ(doc["checks"].size(), 5u);
      EXPECT_EQ(doc["checks"][4]["name"], "database_access");
      EXPECT_EQ(doc["checks"][4]["status"], "pass");
    }
  }
}

TEST_F(DaemonHttp, SecurityAuditAnswersItsRecord) {
  const Reply r = call(port_, "POST", "/security_audit", {std::string("x-api-key: ") + kToken});
  ASSERT_EQ(r.status, 200);
  const auto doc = nlohmann::json::parse(r.body);
  EXPECT_TRUE(doc["overall"].is_string());
  EXPECT_EQ(doc["findings"][0]["id"], "daemon_auth_token");
  EXPECT_EQ(doc["findings"][1]["id"], "config_load");
  EXPECT_EQ(doc["findings"][1]["status"], "pass");
}

TEST_F(DaemonHttp, FinancePathsAre403AndUnknownPaths404) {
  for (bool h2 : {false, true}) {
    const Reply finance = call(port_, "POST", "/crm/finance/statement_lines/import", {"content-type: text/plain"}, h2, "x");
    EXPECT_EQ(finance.status, 403);
    EXPECT_EQ(finance.body, R"({"error":"Finance settlement endpoints are disabled by product policy."})");
    EXPECT_EQ(call(port_, "GET", "/crm/finance/intents?limit=5", {}, h2).status, 403);
    const Reply unknown = call(port_, "GET", "/crm/finance/other", {}, h2);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_TRUE(unknown.body.empty());
  }
}

TEST_F(DaemonHttp, ReloadConfigSwapsTheAgent) {
  const Reply r = call(port_, "POST", "/reload_config", {std::string("x-api-key: ") + kToken});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","message":"Config reloaded"})");
}

TEST_F(DaemonHttp, ASecondDaemonOnTheSameDatabaseIsRefused) {
  Daemon second(dir_->path(), db_, "second.log");
  const auto status = second.exit_status();
  ASSERT_TRUE(status.has_value()) << second.log();
  EXPECT_EQ(*status, 1);
  const std::string log = second.log();
  EXPECT_NE(log.find("already in use by another quillmote-botd"), std::string::npos) << log;
  EXPECT_EQ(log.find("Daemon listener bound"), std::string::npos) << log;
  EXPECT_EQ(call(port_, "GET", "/health").status, 200);  // the first one keeps serving
}

TEST_F(DaemonHttp, OversizedBodyIsRefusedByTheReader) {
  const std::string big(2097153, 'x');
  const Reply r = call(port_, "POST", "/reload_config", {"content-type: application/json"}, false, big);
  EXPECT_EQ(r.status, 413);
}

TEST(DaemonStartup, WithoutAnApiKeyItExitsOneWithTheAssemblyMessage) {
  qm::test::TempDir dir;
  Daemon d(dir.path(), (dir.path() / "data" / "q.db").string());
  const auto status = d.exit_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string log = d.log();
  EXPECT_NE(log.find("Error: Config(\"Missing OpenAI API key. Open Quillmote Bot UI"), std::string::npos) << log;
}

}  // namespace
