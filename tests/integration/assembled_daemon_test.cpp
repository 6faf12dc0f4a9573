// The daemon with its agent assembled from a stored configuration whose
// model endpoint is the fake model server: budget views, reload, boot
// preload and the model calls of the start-up heartbeat.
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

#include "config/config.h"
#include "config/config_store.h"
#include "support/fake_model_server.h"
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


// The daemon on a configuration stored before start, whose model endpoint is
// the fake model server.
class AssembledDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    {
      qm::test::ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str());
      qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
      qm::vault::write_secret_fallback_file(qm::vault::kOpenAiApiKey, "sk-integration");
      auto config = qm::config::Config::convention_defaults(db_);
      config.openai->base_url = server_->base_url();
      if (!qm::config::config_store::save_config(db_, config).ok()) return;
    }
    daemon_ = new Daemon(dir_->path(), db_);
    port_ = daemon_->wait_for_port().value_or(0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete server_;
    delete dir_;
  }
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
    boot.clear();
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded() && event["event_type"] == "boot") boot.push_back(event);
    }
  }
  ASSERT_EQ(boot.size(), 3u) << read_file(log);
  EXPECT_EQ(boot[0]["tool"], "context");
  EXPECT_EQ(boot[0]["user_id"], "preload-user");
  EXPECT_EQ(boot[0]["payload"]["phase"], "quick");
  EXPECT_EQ(boot[1]["tool"], "heartbeat");
  EXPECT_EQ(boot[1]["user_id"], "system");
  EXPECT_EQ(boot[1]["status"], "ok");
  EXPECT_EQ(boot[2]["tool"], "prompt");
  EXPECT_EQ(boot[2]["payload"], (nlohmann::json{{"status", "ok"}}));
}

TEST_F(AssembledDaemon, TheChatModelIsReachedAtTheConfiguredAddressOnly) {
  // The start-up heartbeat's job runs a turn through the assembled agent.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server_->request_count(qm::test::ModelEndpoint::ChatCompletions) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(server_->request_count(qm::test::ModelEndpoint::ChatCompletions), 0u) << daemon_->log();
  EXPECT_EQ(server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)[0].header("authorization"),
            "Bearer sk-integration");
}

}  // namespace
