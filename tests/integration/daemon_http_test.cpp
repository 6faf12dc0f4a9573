// Starts the real daemon on a loopback port chosen by the system, with its
// own application root and the keyring off, and talks to it over HTTP/1.1
// and cleartext HTTP/2.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "integration-token-0123456789";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One daemon process; killed (by its own pid) when the object goes.
class Daemon {
 public:
  Daemon(const fs::path& root, const std::string& db, std::string log_name = "daemon.log")
      : log_(root / log_name) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QUILLMOTE_BOT_APP_ROOT", root.c_str(), 1);
      ::setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
      ::setenv("QUILLMOTE_BOT_TOKEN", kToken, 1);
      ::setenv("NO_COLOR", "1", 1);
      ::chdir(root.c_str());
      const std::string bin = std::string(QM_BINARY_DIR) + "/bin/quillmote-botd";
      std::freopen(log_.c_str(), "w", stdout);
      std::freopen(log_.c_str(), "a", stderr);
      ::execl(bin.c_str(), bin.c_str(), "--port", "0", "--db", db.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The bound port once the listener line shows, or nullopt when the process ended first.
  std::optional<int> wait_for_port(std::chrono::milliseconds limit = 20s) {
    static const std::regex bound(R"(Daemon listener bound .*port=(\d+))");
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string text = log();
      if (std::regex_search(text, m, bound)) return std::stoi(m[1]);
      if (exit_status(0ms)) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::optional<int> exit_status(std::chrono::milliseconds limit = 20s) {
    if (exited_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  std::string log() const { return read_file(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
  long http_version = 0;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply call(int port, const std::string& method, const std::string& path, std::vector<std::string> headers = {},
           bool h2 = false, const std::string& body = {}) {
  Reply r;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << method << " " << path;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &r.http_version);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

void store_api_key(const fs::path& root) {
  qm::test::ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", root.c_str());
  qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  qm::vault::write_secret_fallback_file(qm::vault::kOpenAiApiKey, "sk-integration");
}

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
