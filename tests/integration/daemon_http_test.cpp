// Starts the real daemon on a loopback port chosen by the system, with its
// own application root and the keyring off, and talks to it over HTTP/1.1
// and cleartext HTTP/2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "db/key.h"
#include "support/daemon_process.h"
#include "support/h2_client.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kToken = qm::test::kDaemonToken;
using qm::test::body_of;
using qm::test::call;
using qm::test::Daemon;
using qm::test::RawConnection;
using qm::test::Reply;
using qm::test::store_api_key;
using namespace std::chrono_literals;

// `count` contacts of `user` whose notes are 2 MB each: by default a list of 4 MB.
void store_large_contacts(int port, const std::string& user, int count = 2) {
  const std::string notes(2000000, 'n');
  for (int i = 0; i < count; ++i) {
    const Reply created = call(port, "POST", "/crm/contacts/create", qm::test::json_token_headers(), false,
                               nlohmann::json({{"user_id", user}, {"full_name", "Large " + std::to_string(i)},
                                               {"notes", notes}})
                                   .dump());
    ASSERT_EQ(created.status, 200) << created.body;
  }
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
      EXPECT_EQ(doc["checks"][4]["status"], "pass") << doc["checks"][4]["message"];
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

// The finance handlers are in the route table, yet a well-formed request
// with the token never reaches one: the policy layer answers first.
TEST_F(DaemonHttp, EveryFinanceRouteIsRefusedByPolicyEvenWithTheToken) {
  const std::string auth = std::string("x-api-key: ") + kToken;
  const std::string refusal = R"({"error":"Finance settlement endpoints are disabled by product policy."})";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/crm/finance/intents"}, {"GET", "/crm/finance/intents?user_id=u"},
      {"POST", "/crm/finance/intents/approve"}, {"POST", "/crm/finance/intents/approve_with_reason"},
      {"POST", "/crm/finance/intents/reject"}, {"GET", "/crm/finance/approval_chain?user_id=u&intent_id=1"},
      {"POST", "/crm/finance/intents/submit"}, {"POST", "/crm/finance/intents/request_to_pay"},
      {"GET", "/crm/finance/settlements/status?user_id=u&intent_id=1"},
      {"POST", "/crm/finance/settlements/watch_inbound"}, {"POST", "/crm/finance/settlements/reconcile_external"},
      {"GET", "/crm/finance/settlements?user_id=u"}, {"POST", "/crm/finance/statement_lines/import"},
      {"GET", "/crm/finance/statement_lines?user_id=u"}, {"POST", "/crm/finance/statement_lines/reconcile"},
      {"GET", "/crm/finance/settlements/exceptions?user_id=u"},
      {"POST", "/crm/finance/settlements/exceptions/update"}, {"POST", "/crm/finance/evidence/attach"},
      {"GET", "/crm/finance/audit_history?user_id=u"}, {"GET", "/crm/finance/audit_chain/verify?user_id=u&intent_id=1"},
  };
  const std::string body =
      R"({"user_id":"u","todo_id":1,"amount_minor":5,"intent_id":1,"transfers":[],"source_format":"manual","lines":[]})";
  for (const auto& [method, path] : routes) {
    const bool post = method == "POST";
    const Reply r = call(port_, method, path,
                         post ? std::vector<std::string>{auth, "content-type: application/json"}
                              : std::vector<std::string>{auth},
                         false, post ? body : "");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, refusal) << method << " " << path;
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

// The body limit and the content type belong to the routes that read a body;
// every other answer comes first and such a route reads nothing.
TEST_F(DaemonHttp, BodiesAreLimitedByTheRouteThatReadsThem) {
  const std::string auth = std::string("x-api-key: ") + kToken;
  const std::string three_mb(3 * 1000 * 1000, 'x');
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string text;  // whole body, when not empty
  };
  const std::string limit_body = R"({"user_id":"u","pad":")" + std::string(2097153, 'a') + "\"}";
  for (const Case& c : std::vector<Case>{
           {"/no/such/path", {"content-type: text/plain"}, three_mb, 404, ""},
           {"/clear_user_history", {"content-type: text/plain", auth}, three_mb, 415,
            "Expected request with `Content-Type: application/json`"},
           {"/clear_user_history", {"content-type: application/json", auth}, limit_body, 413,
            "Failed to buffer the request body: length limit exceeded"},
           {"/doctor", {"content-type: text/plain", auth}, three_mb, 200, ""},
           {"/doctor", {"content-type: application/json", auth}, "{not json", 200, ""},
           {"/crm/finance/statement_lines/import", {"content-type: application/json"}, three_mb, 403, ""},
       }) {
    for (bool h2 : {false, true}) {
      const Reply r = call(port_, "POST", c.path, c.headers, h2, c.body);
      EXPECT_EQ(r.status, c.status) << c.path << (h2 ? " h2c " : " ") << r.body;
      if (!c.text.empty()) EXPECT_EQ(r.body, c.text) << c.path;
    }
  }
  // The connection that carried an ignored body serves the next request.
  RawConnection raw(port_);
  raw.send(std::string("POST /doctor HTTP/1.1\r\nhost: x\r\n") + auth + "\r\ncontent-length: 5\r\n\r\nhello" +
           "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  const std::string both = raw.read_all();
  EXPECT_NE(both.find("HTTP/1.1 200"), std::string::npos) << both;
  EXPECT_NE(both.find(R"("checks")"), std::string::npos) << both;
  EXPECT_NE(both.find(R"({"status":"ok"})"), std::string::npos) << both;
}

TEST_F(DaemonHttp, ABodyThatFailsToArriveIsAnsweredWithTheTransportsText) {
  const std::string head = std::string("POST /clear_user_history HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n") +
                           "x-api-key: " + kToken + "\r\n";
  {
    RawConnection raw(port_);
    raw.send(head + "transfer-encoding: chunked\r\n\r\n5\r\n{\"use\r\nzz\r\n");
    const std::string r = raw.read_all();
    EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r;
    EXPECT_EQ(body_of(r), "Failed to buffer the request body: bad chunk") << r;
  }
  {
    RawConnection raw(port_);
    raw.send(head + "content-length: 40\r\n\r\n{\"user_id\":");
    raw.end_input();  // cut mid-body
    const std::string r = raw.read_all();
    EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r;
    EXPECT_EQ(body_of(r), "Failed to buffer the request body: partial message") << r;
  }
}

// A body that stops short is an error only for a route that reads its body;
// every other answer is decided by the head (no route, the finance policy,
// the token, a route that reads no body) and stands, and the connection ends.
TEST_F(DaemonHttp, ACutShortBodyIsAnsweredByWhatTheHeadDecided) {
  const std::string finance = R"({"error":"Finance settlement endpoints are disabled by product policy."})";
  const std::string auth = std::string("x-api-key: ") + kToken + "\r\n";
  struct Case {
    std::string head;  // request line and fields, without the body's framing
    std::string status_line;
    std::string body;  // whole body, when not empty
  };
  const std::string json_type = "content-type: application/json\r\n";
  for (const Case& c : std::vector<Case>{
           {"GET /health HTTP/1.1\r\n", "HTTP/1.1 200", R"({"status":"ok"})"},
           {"GET /crm/finance/intents?user_id=u HTTP/1.1\r\n", "HTTP/1.1 403", finance},
           {"POST /crm/finance/statement_lines/import HTTP/1.1\r\n" + json_type, "HTTP/1.1 403", finance},
           {"POST /crm/finance/intents HTTP/1.1\r\n" + json_type + auth, "HTTP/1.1 403", finance},
           {"GET /no/such/path HTTP/1.1\r\n", "HTTP/1.1 404", ""},
           {"PUT /health HTTP/1.1\r\n", "HTTP/1.1 405", ""},
           {"POST /doctor HTTP/1.1\r\n", "HTTP/1.1 401", R"({"error":"Unauthorized"})"},
           // With a body to take in, the token is checked first.
           {"GET /chat_history?user_id=a&limit=x HTTP/1.1\r\n", "HTTP/1.1 401", R"({"error":"Unauthorized"})"},
           {"GET /chat_history?user_id=a&limit=x HTTP/1.1\r\n" + auth, "HTTP/1.1 400",
            "Failed to deserialize query string: limit: invalid digit found in string"},
           {"POST /clear_user_history HTTP/1.1\r\n" + auth, "HTTP/1.1 415",
            "Expected request with `Content-Type: application/json`"},
           {"POST /clear_user_history HTTP/1.1\r\n" + json_type + auth, "HTTP/1.1 400",
            "Failed to buffer the request body: partial message"},
       }) {
    for (bool chunked : {false, true}) {
      RawConnection raw(port_);
      const std::string framing = chunked ? "transfer-encoding: chunked\r\n\r\n5\r\n{\"use\r\n"
                                          : "content-length: 40\r\n\r\n{\"user_id\":";
      raw.send(c.head + "host: x\r\n" + framing);
      raw.end_input();
      const std::string r = raw.read_all();
      EXPECT_EQ(r.rfind(c.status_line, 0), 0u) << c.head << (chunked ? " chunked\n" : "\n") << r;
      if (!c.body.empty()) EXPECT_EQ(body_of(r), c.body) << c.head;
      EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    }
  }
}

// HTTP/1.1 servers must take a target in absolute form: it is routed on its
// path and query, whatever the scheme's case and the authority say.
TEST_F(DaemonHttp, AnAbsoluteFormTargetIsRoutedOnItsPathAndQuery) {
  const std::string here = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string target;
    std::string status_line;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {here + "/health", "HTTP/1.1 200", R"({"status":"ok"})"},
           {"HTTPS://elsewhere.example/health?x=1", "HTTP/1.1 200", R"({"status":"ok"})"},
           {here + "/crm/finance/intents?limit=5", "HTTP/1.1 403",
            R"({"error":"Finance settlement endpoints are disabled by product policy."})"},
           {here + "/chat_history?user_id=a&limit=abc", "HTTP/1.1 400",
            "Failed to deserialize query string: limit: invalid digit found in string"},
           {here + "/llm/budget/config", "HTTP/1.1 401", R"({"error":"Unauthorized"})"},
           {here + "/no/such", "HTTP/1.1 404", ""},
           {here, "HTTP/1.1 404", ""},
           {"ftp://x/health", "HTTP/1.1 404", ""},
       }) {
    RawConnection raw(port_);
    raw.send("GET " + c.target + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    const std::string r = raw.read_all();
    EXPECT_EQ(r.rfind(c.status_line, 0), 0u) << c.target << "\n" << r;
    EXPECT_EQ(body_of(r), c.body) << c.target;
  }
  // HTTP/2 wants the origin form in :path: a stream with an absolute one is
  // reset as malformed, and h2c goes on serving.
  CURL* h2 = curl_easy_init();
  const std::string url = here + "/";
  curl_easy_setopt(h2, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h2, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(h2, CURLOPT_REQUEST_TARGET, (here + "/health").c_str());
  curl_easy_setopt(h2, CURLOPT_TIMEOUT, 10L);
  EXPECT_EQ(curl_easy_perform(h2), CURLE_HTTP2_STREAM);
  curl_easy_cleanup(h2);
  EXPECT_EQ(call(port_, "GET", "/health", {}, true).status, 200);

  // With the token the absolute form reaches the handler and its answer.
  RawConnection raw(port_);
  raw.send("GET " + here + "/chat_history?user_id=absolute&limit=1 HTTP/1.1\r\nhost: x\r\nx-api-key: " + kToken +
           "\r\nconnection: close\r\n\r\n");
  const std::string r = raw.read_all();
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_EQ(body_of(r), R"({"history":[]})");
}

TEST_F(DaemonHttp, ErrorsInsideSkippedValuesNameTheirPath) {
  const std::vector<std::string> headers = qm::test::json_token_headers();
  const Reply list = call(port_, "POST", "/clear_user_history", headers, false, R"({"user_id":"u","extra":[1,tru]})");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(list.body, "Failed to parse the request body as JSON: extra[1]: expected ident at line 1 column 30");
  const Reply key = call(port_, "POST", "/clear_user_history", headers, false, R"({"user_id":"u","extra":{5:1}})");
  EXPECT_EQ(key.status, 400);
  EXPECT_EQ(key.body, "Failed to parse the request body as JSON: extra.?: key must be a string at line 1 column 25");
}

// Connections that never send a request take no room from those that do:
// the oldest idle one is closed for a new one, and every one that has not
// sent its head is closed by the header limit.
TEST_F(DaemonHttp, IdleConnectionsDoNotLockOutHealth) {
  std::vector<RawConnection> idle;
  idle.reserve(600);
  for (int i = 0; i < 600; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  const Reply health = call(port_, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  std::size_t open = idle.size();
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    open = 0;
    for (auto& c : idle) open += c.closed_by_peer() ? 0 : 1;
    if (open > 0) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(open, 0u) << "connections still open without having sent a request";
}

// Connections whose clients read nothing of their answers (an HTTP/2 window
// of 0) take no room from those that do: a full daemon closes the one that
// has left its answer untaken the longest for each new client.
TEST_F(DaemonHttp, ConnectionsLeavingTheirAnswersUnreadDoNotLockOutHealth) {
  using qm::test::H2Client;
  std::vector<std::unique_ptr<H2Client>> unread;
  for (int i = 0; i < 512; ++i) {
    unread.push_back(std::make_unique<H2Client>(port_, H2Client::Options{.initial_window = 0}));
    unread.back()->open("GET", "/health", {}, nullptr, true);
    ASSERT_TRUE(unread.back()->flush()) << i;
  }
  for (auto& c : unread) ASSERT_TRUE(c->sync());  // each is in the daemon's count
  // Refused at once until one has left its answer untaken for a moment.
  const auto answered = [&] {
    RawConnection c(port_);
    c.send("GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    return c.read_all(2s).rfind("HTTP/1.1 200", 0) == 0;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!answered() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  const std::vector<std::string> token{std::string("x-api-key: ") + kToken};
  for (int i = 0; i < 5; ++i) {
    const Reply health = call(port_, "GET", "/health");
    EXPECT_EQ(health.status, 200) << i;
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(call(port_, "GET", "/agent/jobs/health", token).status, 200) << i;
  }
  // The room was made by closing one of them (the unit tests show which).
  const auto closed = std::find_if(unread.begin(), unread.end(),
                                   [](const auto& c) { return c->run_until([&] { return c->ended(); }, 5ms); });
  EXPECT_NE(closed, unread.end());
}

// Request text in the log never starts a line of its own and is cut when long.
TEST_F(DaemonHttp, RequestTextInTheLogIsEscapedAndCut) {
  const std::vector<std::string> headers{"content-type: application/json", std::string("x-api-key: ") + kToken};
  const std::string forged = "evil\r\n2026-01-01T00:00:00.000000Z info quillmote_bot::daemon: FORGED";
  call(port_, "POST", "/clear_user_history", headers, false, nlohmann::json{{"user_id", forged}}.dump());
  const std::string long_id(5000, 'L');
  call(port_, "POST", "/clear_user_history", headers, false, nlohmann::json{{"user_id", long_id}}.dump());
  const std::string log = daemon_->log();
  EXPECT_NE(log.find("user_id=evil\\r\\n2026-01-01T00:00:00.000000Z info"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("FORGED") != std::string::npos) EXPECT_NE(line.find("user_id=evil\\r\\n"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("2026-01-01T00:00:00", 0), std::string::npos) << line;
    EXPECT_LT(line.size(), 9000u);
  }
  EXPECT_NE(log.find(std::string(256, 'L') + "... (5000 bytes)"), std::string::npos);
}

// HTTP/2 streams that send a request (a large body, or a large head) and
// never end it: what one connection's streams hold stays within 4 MiB and
// what all connections' streams hold within 32 MiB. A stream whose bytes
// would pass either is refused with REFUSED_STREAM, a stream that was held
// is served once it ends, and the room comes back as connections go.
TEST_F(DaemonHttp, H2StreamsHeldOpenAreBoundedPerConnectionAndInAll) {
  using qm::test::H2Client;
  static constexpr std::uint32_t kRefusedStream = 0x7;
  constexpr std::size_t kConnection = 4u << 20, kAll = 32u << 20;
  const std::vector<std::pair<std::string, std::string>> json_auth = {{"content-type", "application/json"},
                                                                      {"x-api-key", kToken}};
  const auto contact = [](std::size_t bytes) {
    const std::string head = R"({"user_id":"h2-held","full_name":"Held","notes":")";
    return std::make_shared<const std::string>(head + std::string(bytes - head.size() - 2, 'n') + "\"}");
  };
  const auto large = contact(2000000), small = contact(200);
  // Every stream refused or its body all sent, and the daemon has read it
  // all (the second ping: resets written before the first one's answer are in).
  const auto settle = [](H2Client& c) {
    const bool sent = c.run_until(
        [&c] {
          for (const auto& [id, s] : c.streams()) {
            if (!s.reset && !s.closed && s.sent < s.body->size()) return false;
          }
          return true;
        },
        120s);
    return sent && c.sync() && c.sync();
  };
  // Streams still open, and the bytes they hold: body and padded head.
  const auto open_streams = [](const H2Client& c, std::size_t head) {
    std::pair<std::size_t, std::size_t> open{0, 0};
    for (const auto& [id, s] : c.streams()) {
      if (s.reset) {
        EXPECT_EQ(*s.reset, kRefusedStream) << id;
      }
      if (s.reset || s.closed) continue;
      ++open.first;
      open.second += s.sent + head;
    }
    return open;
  };

  struct Case {
    const char* what;
    std::size_t head;  // bytes of padding fields in each stream's head
    std::shared_ptr<const std::string> body;
  };
  for (const Case& c : {Case{"bodies", 0, large}, Case{"heads", 1000000, small}}) {
    auto headers = json_auth;
    for (std::size_t n = 0; n < c.head; n += 3000) headers.emplace_back("x-pad", std::string(2990, 'p'));
    H2Client client(port_);
    ASSERT_TRUE(client.connected()) << c.what;
    for (int i = 0; i < 100; ++i) ASSERT_GT(client.open("POST", "/crm/contacts/create", headers, c.body, false), 0);
    ASSERT_TRUE(settle(client)) << c.what;
    const auto [open, held] = open_streams(client, c.head);
    EXPECT_GE(open, 1u) << c.what;
    EXPECT_LT(open, 100u) << c.what;
    EXPECT_LE(held, kConnection) << c.what;
    // Another connection is served meanwhile, and the held streams once they end.
    EXPECT_EQ(call(port_, "GET", "/health", {}, true).status, 200) << c.what;
    std::vector<std::int32_t> held_ids;
    for (const auto& [id, s] : client.streams()) {
      if (!s.reset && !s.closed) held_ids.push_back(id);
    }
    for (const auto id : held_ids) client.finish(id);
    ASSERT_TRUE(client.run_until(
        [&] {
          for (const auto id : held_ids) {
            if (!client.stream(id).closed) return false;
          }
          return true;
        },
        60s))
        << c.what;
    for (const auto id : held_ids) EXPECT_EQ(client.stream(id).status, 200) << c.what << ": " << client.stream(id).answer;
  }

  // Connection after connection, each holding what its own budget lets it,
  // until the budget of all is spent: later ones are refused everything.
  std::vector<std::unique_ptr<H2Client>> many;
  std::size_t all = 0, held_nothing = 0;
  for (int i = 0; i < 24; ++i) {
    many.push_back(std::make_unique<H2Client>(port_));
    H2Client& client = *many.back();
    for (int s = 0; s < 3; ++s) ASSERT_GT(client.open("POST", "/crm/contacts/create", json_auth, large, false), 0);
    ASSERT_TRUE(settle(client)) << i;
    const auto [open, held] = open_streams(client, 0);
    EXPECT_LE(held, kConnection) << i;
    all += held;
    if (open == 0) ++held_nothing;
  }
  EXPECT_LE(all, kAll);
  EXPECT_GT(held_nothing, 0u);
  EXPECT_EQ(call(port_, "GET", "/health", {}, true).status, 200);

  // Their room comes back when they go.
  many.clear();
  EXPECT_TRUE(qm::test::eventually([&] {
    H2Client client(port_);
    const auto id = client.open("POST", "/crm/contacts/create", json_auth, small, true);
    return id > 0 && client.run_until([&] { return client.stream(id).closed; }, 10s) &&
           client.stream(id).status == 200;
  }));
  const Reply normal = call(port_, "POST", "/crm/contacts/create",
                            {"content-type: application/json", std::string("x-api-key: ") + kToken}, true, *small);
  EXPECT_EQ(normal.status, 200) << normal.body;
}

// A client that announces a window of 0 for its streams and never opens
// one: its requests are not started (no answer head comes back, nothing is
// read for them), while other connections are served; the stream whose
// window opens is answered whole. With windows of one byte the requests run
// and the connection's one answer is held; the other GETs past the answer
// budget are refused as not processed, and the others wait.
TEST_F(DaemonHttp, H2WorkWaitsForTheClientsWindowsAndUnreadAnswersAreBounded) {
  using qm::test::H2Client;
  static constexpr std::uint32_t kRefusedStream = 0x7;
  const std::size_t notes_size = 2000000;
  ASSERT_NO_FATAL_FAILURE(store_large_contacts(port_, "h2-unread"));
  const std::string list = "/crm/contacts?user_id=h2-unread";
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", kToken}};
  const Reply whole = call(port_, "GET", list, qm::test::token_headers());
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 2 * notes_size);

  H2Client shut(port_, {.initial_window = 0});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(shut.open("GET", list, auth, nullptr, true));
  ASSERT_TRUE(shut.sync());
  ASSERT_TRUE(shut.sync());
  for (const auto id : ids) ASSERT_EQ(shut.stream(id).status, 0) << id;
  EXPECT_EQ(call(port_, "GET", "/health", {}, true).status, 200);
  shut.open_window(0, 1 << 30);
  shut.open_window(ids[0], 1 << 30);
  ASSERT_TRUE(shut.run_until([&] { return shut.stream(ids[0]).closed; }, 30s));
  EXPECT_EQ(shut.stream(ids[0]).status, 200);
  EXPECT_EQ(shut.stream(ids[0]).answer, whole.body);
  ASSERT_TRUE(shut.sync());
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(shut.stream(ids[i]).status, 0) << ids[i];

  // The first answer's size is reserved before its work starts: one is held
  // and the rest wait, never started, for it to go.
  H2Client trickle(port_, {.initial_window = 1});
  trickle.open_window(0, 1 << 30);
  ids.clear();
  for (int i = 0; i < 100; ++i) ids.push_back(trickle.open("GET", list, auth, nullptr, true));
  const auto count = [&] {
    std::pair<std::size_t, std::size_t> held_refused{0, 0};
    for (const auto id : ids) {
      const auto& s = trickle.stream(id);
      if (s.reset) {
        EXPECT_EQ(*s.reset, kRefusedStream) << id;
        EXPECT_EQ(s.status, 0) << id;
        ++held_refused.second;
      } else if (s.status != 0) {
        EXPECT_EQ(s.status, 200) << id;
        EXPECT_LE(s.answer.size(), 1u) << id;
        ++held_refused.first;
      }
    }
    return held_refused;
  };
  ASSERT_TRUE(trickle.run_until([&] { return count().first >= 1; }, 30s));
  ASSERT_TRUE(trickle.sync());
  ASSERT_TRUE(trickle.sync());
  const auto [held, refused] = count();
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(call(port_, "GET", list, qm::test::token_headers(), true).body, whole.body);
}

// Clients that leave another user's 4 MB contact list unread fill the
// answer budget: a fresh user's first (small) list of the same route is
// answered at once, over both protocols, instead of waiting for room for
// an answer as large as the route's last.
TEST_F(DaemonHttp, AFreshUsersListIsAnsweredWhileTheRoutesLargeListsSitUnread) {
  using qm::test::H2Client;
  ASSERT_NO_FATAL_FAILURE(store_large_contacts(port_, "route-big"));
  const std::string big = "/crm/contacts?user_id=route-big";
  ASSERT_EQ(call(port_, "GET", big, qm::test::token_headers()).status, 200);
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", kToken}};
  // Eight such lists unread (as many as the budget of all holds).
  std::vector<std::unique_ptr<H2Client>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::make_unique<H2Client>(port_, H2Client::Options{.initial_window = 1}));
    holders.back()->open_window(0, 1 << 30);
    holders.back()->open("GET", big, auth, nullptr, true);
    ASSERT_TRUE(holders.back()->flush());
  }
  std::this_thread::sleep_for(1s);
  for (const bool h2 : {false, true}) {
    const std::string user = std::string("route-fresh-") + (h2 ? "h2" : "h1");
    const Reply created = call(port_, "POST", "/crm/contacts/create", qm::test::json_token_headers(), false,
                               nlohmann::json({{"user_id", user}, {"full_name", "Fresh"}}).dump());
    ASSERT_EQ(created.status, 200) << created.body;
    const auto before = std::chrono::steady_clock::now();
    const Reply fresh = call(port_, "GET", "/crm/contacts?user_id=" + user, qm::test::token_headers(), h2);
    EXPECT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_NE(fresh.body.find("\"Fresh\""), std::string::npos) << fresh.body;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << (h2 ? "over h2" : "over HTTP/1.1");
  }
}

// Streams of POST /doctor opened and reset by the client, round after
// round: the ones reset while their work runs keep counting against the
// connection's stream limit, work queued for them is skipped, and a fresh
// /doctor on another connection is answered meanwhile and after.
TEST_F(DaemonHttp, H2StreamsResetByTheClientDoNotPileUpWork) {
  using qm::test::H2Client;
  static constexpr std::uint32_t kCancel = 0x8, kRefusedStream = 0x7;
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", kToken}};
  H2Client storm(port_);
  std::size_t refused = 0;
  for (int round = 0; round < 8; ++round) {  // within the session's own allowance of resets
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 100; ++i) {
      ids.push_back(storm.open("POST", "/doctor", auth, nullptr, true));
      if (round % 2 == 0) continue;
      // Odd rounds: each reset goes out in the same write as its stream.
      storm.stage();
      storm.reset(ids.back(), kCancel);
      storm.stage();
    }
    ASSERT_TRUE(storm.flush());
    ASSERT_TRUE(storm.sync());
    for (const auto id : ids) {
      if (storm.stream(id).reset == std::optional<std::uint32_t>(kRefusedStream)) ++refused;
      if (!storm.stream(id).closed) storm.reset(id, kCancel);
    }
    ASSERT_TRUE(storm.flush());
  }
  const Reply fresh = call(port_, "POST", "/doctor", qm::test::token_headers(), false, {}, 20s);
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(call(port_, "GET", "/health", {}, true).status, 200);
  // Once the work of the reset streams has ended, the connection is served again.
  EXPECT_TRUE(qm::test::eventually(
      [&] {
        const auto id = storm.open("POST", "/doctor", auth, nullptr, true);
        return storm.run_until([&] { return storm.stream(id).closed; }, 20s) && storm.stream(id).status == 200;
      },
      60s))
      << refused << " streams refused";
}

// The suite's daemon started with short head, body and write timeouts (set
// through the environment it inherits).
class DaemonHttpTimeouts : public DaemonHttp {
 protected:
  static void SetUpTestSuite() {
    const std::pair<const char*, const char*> limits[] = {{"QUILLMOTE_BOT_HTTP_HEADER_TIMEOUT_MS", "600"},
                                                          {"QUILLMOTE_BOT_HTTP_BODY_TIMEOUT_MS", "600"},
                                                          {"QUILLMOTE_BOT_HTTP_WRITE_TIMEOUT_MS", "1500"}};
    for (const auto& [name, value] : limits) ::setenv(name, value, 1);
    DaemonHttp::SetUpTestSuite();
    for (const auto& [name, value] : limits) ::unsetenv(name);
  }
};

// Requests left unfinished over HTTP/2 (a HEADERS frame cut short, a head
// without its end of stream, a body cut short) are reset at the head or
// body timeout and their connections closed; token-less ones with large
// heads are answered 401 from the head. Fresh clients are answered all along.
TEST_F(DaemonHttpTimeouts, UnfinishedH2RequestsAreEndedAndTokenlessHeadsAnsweredAtOnce) {
  using qm::test::H2Client;
  constexpr std::uint32_t kCancel = 0x8;
  constexpr int kEach = 40;
  const std::vector<std::pair<std::string, std::string>> json_auth = {{"content-type", "application/json"},
                                                                      {"x-api-key", kToken}};
  std::vector<std::pair<std::string, std::string>> fat = {{"content-type", "application/json"}};
  for (int i = 0; i < 8; ++i) fat.emplace_back("x-pad-" + std::to_string(i), std::string(3000, 'a' + i));

  std::vector<std::unique_ptr<RawConnection>> cut;
  std::vector<std::unique_ptr<H2Client>> unended, tokenless;
  for (int i = 0; i < kEach; ++i) {
    cut.push_back(std::make_unique<RawConnection>(port_));
    cut.back()->send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                     std::string("\0\0\xc8\x01\x04\0\0\0\x01", 9) + std::string("\x82\x86\x84\x00\x0ax-pad", 10));
    for (const auto& body : {std::shared_ptr<const std::string>(), std::make_shared<const std::string>("{\"user_id\":")}) {
      unended.push_back(std::make_unique<H2Client>(port_));
      unended.back()->open("POST", "/crm/contacts/create", json_auth, body, false);
      ASSERT_TRUE(unended.back()->flush());
    }
    tokenless.push_back(std::make_unique<H2Client>(port_));
    for (int s = 0; s < 20; ++s) tokenless.back()->open("POST", "/crm/contacts/create", fat, nullptr, false);
    // Sent now: a client whose preface waited behind the others' answers
    // would be closed at the head timeout counted from its accept.
    ASSERT_TRUE(tokenless.back()->flush());
  }
  for (auto& c : tokenless) {
    ASSERT_TRUE(c->run_until(
        [&] { return std::all_of(c->streams().begin(), c->streams().end(), [](const auto& e) { return e.second.closed; }); },
        10s));
    for (const auto& [id, st] : c->streams()) {
      EXPECT_EQ(st.status, 401) << id;
      EXPECT_EQ(st.answer, R"({"error":"Unauthorized"})") << id;
    }
  }
  EXPECT_EQ(call(port_, "GET", "/health", {}).status, 200);
  EXPECT_EQ(call(port_, "GET", "/crm/contacts?user_id=intake", qm::test::token_headers(), true).status, 200);
  for (auto& c : unended) {
    ASSERT_TRUE(c->run_until([&] { return c->eof(); }, 20s));
    EXPECT_EQ(c->streams().begin()->second.reset, std::optional<std::uint32_t>(kCancel));
    EXPECT_TRUE(c->goaway().has_value());
  }
  for (auto& c : cut) {
    const std::string got = c->read_all(20s);  // the server's SETTINGS and GOAWAY, then its end
    EXPECT_NE(got.find(std::string("\0\0\x08\x07\0\0\0\0\0", 9)), std::string::npos);  // a GOAWAY frame's head
  }
  EXPECT_EQ(call(port_, "GET", "/health", {}, true).status, 200);
}

// A client that opens its windows a byte at a time, fast enough to look
// alive, reads far slower than the minimum rate: its stream is reset and
// the connection closed about a write timeout later.
TEST_F(DaemonHttpTimeouts, AClientReadingAnAnswerByTheByteIsCut) {
  using qm::test::H2Client;
  constexpr std::uint32_t kCancel = 0x8;
  const Reply created = call(port_, "POST", "/crm/contacts/create", qm::test::json_token_headers(), false,
                             nlohmann::json({{"user_id", "h2-trickle"}, {"full_name", "Trickle"},
                                             {"notes", std::string(2000000, 't')}})
                                 .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  H2Client client(port_, {.initial_window = 1});
  const auto id = client.open("GET", "/crm/contacts?user_id=h2-trickle", {{"x-api-key", kToken}}, nullptr, true);
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until && !client.eof();) {
    client.open_window(0, 1);
    if (!client.stream(id).closed) client.open_window(id, 1);
    client.run_until([] { return false; }, 100ms);
  }
  EXPECT_TRUE(client.eof());
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).reset, std::optional<std::uint32_t>(kCancel));
  EXPECT_TRUE(client.goaway().has_value());
  EXPECT_EQ(call(port_, "GET", "/crm/contacts?user_id=h2-trickle", qm::test::token_headers(), true).status, 200);
}

// A 4 MB contact list read from the socket at 1,000 bytes every 0.25 s, far
// below the minimum rate, by a client whose windows never shut: it is cut
// over either protocol, though the system's buffers took megabytes of it
// at once, while a client reading the same list as it comes gets it whole.
TEST_F(DaemonHttpTimeouts, AnAnswerReadFromTheSocketBelowTheMinimumRateIsCutOnBothProtocols) {
  using qm::test::H2Client;
  constexpr std::uint32_t kWholeWindow = 0x7fffffff;
  ASSERT_NO_FATAL_FAILURE(store_large_contacts(port_, "slow-socket"));
  const std::string list = "/crm/contacts?user_id=slow-socket";
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", kToken}};
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    std::optional<RawConnection> h1;
    std::unique_ptr<H2Client> slow;
    std::int32_t id = 0;
    if (h2) {
      slow = std::make_unique<H2Client>(port_, H2Client::Options{.initial_window = kWholeWindow,
                                                                 .receive_buffer = 4096, .read_size = 1000});
      slow->open_window(0, kWholeWindow - 65535);
      id = slow->open("GET", list, auth, nullptr, true);
      ASSERT_TRUE(slow->flush());
    } else {
      h1.emplace(port_, 4096);
      h1->send("GET " + list + " HTTP/1.1\r\nHost: x\r\nx-api-key: " + std::string(kToken) + "\r\n\r\n");
    }
    std::size_t taken = 0;
    bool cut = false;
    for (const auto until = std::chrono::steady_clock::now() + 20s; !cut && std::chrono::steady_clock::now() < until;) {
      if (h2) {
        slow->pump(0ms);
        cut = slow->eof();
      } else {
        char buf[1000];
        const ssize_t n = ::recv(h1->fd(), buf, sizeof buf, MSG_DONTWAIT);
        cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (n > 0) taken += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(cut) << "the slow reader still has its answer";
    if (h2) {
      EXPECT_EQ(slow->stream(id).status, 200);
      taken = slow->stream(id).answer.size();
    }
    EXPECT_LT(taken, 4000000u);
    const Reply whole = call(port_, "GET", list, qm::test::token_headers(), h2);
    EXPECT_EQ(whole.status, 200);
    EXPECT_GT(whole.body.size(), 4000000u);
  }
}

// A hundred jobs of 1.2 KB payloads for `user`, scheduled a day ahead: each
// snapshot of their event stream is over 120 KB, one a second.
void make_large_job_list(int port, const std::string& user) {
  const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                         .count();
  for (int i = 0; i < 100; ++i) {
    const Reply made = call(port, "POST", "/agent/jobs", qm::test::json_token_headers(), false,
                            nlohmann::json({{"user_id", user}, {"title", "job " + std::to_string(i)},
                                            {"payload_json", nlohmann::json({{"t", std::string(1200, 'p')}}).dump()},
                                            {"scheduled_at", later}})
                                .dump());
    ASSERT_EQ(made.status, 200) << made.body;
  }
}

// HTTP/1.1 readers of a job-list event stream whose snapshots are large
// (a hundred jobs of 1.2 KB payloads): one taking 1,000 bytes every 0.25 s,
// far below the minimum rate, is cut about a write timeout after it fell
// behind, though the system's buffers took its text at once; one that
// reads what comes keeps its stream.
TEST_F(DaemonHttpTimeouts, AnEventStreamReadBelowTheMinimumRateIsCut) {
  const std::string user = "slow-stream";
  ASSERT_NO_FATAL_FAILURE(make_large_job_list(port_, user));
  const std::string head = "GET /agent/jobs/stream?user_id=" + user + "&limit=500 HTTP/1.1\r\nHost: x\r\nx-api-key: " +
                           std::string(kToken) + "\r\n\r\n";
  RawConnection slow(port_, 4096), fast(port_, 4096);
  slow.send(head);
  fast.send(head);
  std::string fast_read;
  bool cut = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s; !cut && std::chrono::steady_clock::now() < until;) {
    char buf[1000];
    const ssize_t n = ::recv(slow.fd(), buf, sizeof buf, MSG_DONTWAIT);
    cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    fast_read += fast.read_now();
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(cut) << "the slow reader still has its stream";
  fast_read += fast.read_now();
  EXPECT_NE(fast_read.find("data: "), std::string::npos);
  EXPECT_FALSE(fast.closed_by_peer());
}

// The same over HTTP/2, from clients whose windows never shut: one reading
// 1,000 bytes of the socket every 0.25 s is cut (its connection reset, not
// left to trickle out what the system holds), one that reads what comes
// keeps its stream.
TEST_F(DaemonHttpTimeouts, AnH2EventStreamReadBelowTheMinimumRateIsCut) {
  using qm::test::H2Client;
  const std::string user = "slow-h2-stream";
  ASSERT_NO_FATAL_FAILURE(make_large_job_list(port_, user));
  constexpr std::uint32_t kWholeWindow = 0x7fffffff;
  H2Client slow(port_, {.initial_window = kWholeWindow, .receive_buffer = 4096, .read_size = 1000});
  H2Client fast(port_, {.initial_window = kWholeWindow});
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", kToken}};
  const std::string path = "/agent/jobs/stream?user_id=" + user + "&limit=500";
  std::int32_t ids[2];
  int at = 0;
  for (H2Client* c : {&slow, &fast}) {
    c->open_window(0, kWholeWindow - 65535);
    ids[at++] = c->open("GET", path, auth, nullptr, true);
    ASSERT_TRUE(c->flush());
  }
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !slow.eof() && std::chrono::steady_clock::now() < until;) {
    slow.pump(0ms);
    fast.run_until([] { return false; }, 250ms);
  }
  EXPECT_TRUE(slow.eof()) << "the slow reader still has its stream";
  EXPECT_EQ(slow.stream(ids[0]).status, 200);
  fast.run_until([] { return false; }, 100ms);
  EXPECT_NE(fast.stream(ids[1]).answer.find("data: "), std::string::npos);
  EXPECT_FALSE(fast.stream(ids[1]).closed);
  EXPECT_FALSE(fast.ended());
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

namespace {

// The last line of a log that is not empty.
std::string last_line(const std::string& log) {
  std::istringstream lines(log);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace

// Bursts of reloads and resets, each 200 at once: one runs at a time and the
// others are answered at once instead of holding a thread of the blocking
// pool while it restarts the scheduler; the daemon goes on serving its
// blocking routes and stops in order.
TEST(DaemonReload, BurstsOfReloadsAreAllAnsweredAndTheDaemonKeepsServing) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url()));
  Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();

  const std::string running = R"({"error":"configuration reload already running"})";
  struct Case {
    const char* path;
    bool h2;
    const char* done;  // the whole answer of a reload, or how a reset's begins
  };
  const Case cases[] = {
      {"/reload_config", false, R"({"status":"ok","message":"Config reloaded"})"},
      {"/reload_config", true, R"({"status":"ok","message":"Config reloaded"})"},
      {"/factory_reset_config", false, R"({"status":"ok","message":"Config reset to factory defaults","config":{)"},
      {"/factory_reset_config", true, R"({"status":"ok","message":"Config reset to factory defaults","config":{)"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.path) + (c.h2 ? " h2c" : " HTTP/1.1");
    const auto replies = qm::test::call_at_once(port, "POST", c.path, qm::test::token_headers(), 200, c.h2);
    std::size_t done = 0;
    for (const Reply& r : replies) {
      if (r.status == 200 && r.body.rfind(c.done, 0) == 0) {
        ++done;
        continue;
      }
      EXPECT_EQ(r.status, 500) << label << " " << r.body;
      EXPECT_EQ(r.body, running) << label;
    }
    EXPECT_GE(done, 1u) << label;
  }

  EXPECT_EQ(call(port, "POST", "/doctor", qm::test::token_headers()).status, 200);
  EXPECT_EQ(call(port, "GET", "/audit/events?limit=5", qm::test::token_headers()).status, 200);
  EXPECT_EQ(call(port, "POST", "/reload_config", qm::test::token_headers()).status, 200) << daemon.log();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.exit_status(30s), std::optional<int>(0)) << daemon.log();
}

// The port is taken, so start-up fails at its last step, after the scheduler,
// the workers and the start-up heartbeat have started: they are stopped
// before the error reaches the entry point, which prints it as its last line
// and exits 1, every time.
TEST(DaemonStartup, AFailedBindStopsWhatHadStartedAndExitsOneEveryTime) {
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url()));
  const auto [holder, port] = qm::test::bind_loopback(true);
  ASSERT_GE(holder, 0);

  for (int run = 0; run < 30; ++run) {
    Daemon d(dir.path(), db, "taken.log", port);
    const auto status = d.exit_status(60s);
    ASSERT_TRUE(status.has_value()) << "run " << run << ": still running\n" << d.log();
    const std::string log = d.log();
    ASSERT_EQ(*status, 1) << "run " << run << "\n" << log;
    ASSERT_EQ(last_line(log), R"(Error: Runtime("Address already in use"))") << "run " << run << "\n" << log;
  }
  ::close(holder);
}

// The doctor asked as soon as a fresh daemon listens finds its database
// sound, though the daemon's first connections are still changing the
// schema (a change committed while its check opened a full-text table read
// as damaged: "vtable constructor failed: memories_fts").
TEST(DaemonStartup, TheDoctorAskedAtOnceFindsTheDatabaseSound) {
  for (int run = 0; run < 20; ++run) {
    qm::test::TempDir dir;
    store_api_key(dir.path());
    Daemon d(dir.path(), (dir.path() / "data" / "quillmote-bot.db").string());
    const int port = d.wait_for_port().value_or(0);
    ASSERT_NE(port, 0) << d.log();
    const Reply r = call(port, "POST", "/doctor", qm::test::token_headers());
    ASSERT_EQ(r.status, 200) << r.body;
    const auto doc = nlohmann::json::parse(r.body);
    ASSERT_EQ(doc["checks"][4]["name"], "database_access");
    ASSERT_EQ(doc["checks"][4]["status"], "pass") << "run " << run << ": " << doc["checks"][4].dump();
  }
}

// A contact list larger than the whole answer budget (18 contacts of 2 MB
// notes: 36 MB, past the 32 MiB held for answers at once) on a daemon that
// holds no other answer is sent over HTTP/1.1 the first time its query is
// asked, after the route answered a small list, and again on a retry.
TEST(DaemonAnswers, AListLargerThanTheAnswerBudgetIsSentOnItsFirstAsk) {
  qm::test::TempDir dir;
  store_api_key(dir.path());
  Daemon daemon(dir.path(), (dir.path() / "data" / "quillmote-bot.db").string());
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  ASSERT_NO_FATAL_FAILURE(store_large_contacts(port, "over-budget", 18));
  const Reply small = call(port, "POST", "/crm/contacts/create", qm::test::json_token_headers(), false,
                           nlohmann::json({{"user_id", "under-budget"}, {"full_name", "Small"}}).dump());
  ASSERT_EQ(small.status, 200) << small.body;
  ASSERT_EQ(call(port, "GET", "/crm/contacts?user_id=under-budget", qm::test::token_headers()).status, 200);
  for (const std::string query : {"user_id=over-budget", "user_id=over-budget&limit=50"}) {
    for (const char* ask : {"first", "again"}) {
      const Reply listed = call(port, "GET", "/crm/contacts?" + query, qm::test::token_headers());
      EXPECT_EQ(listed.status, 200) << query << " " << ask << ": " << listed.body.substr(0, 200);
      EXPECT_GT(listed.body.size(), 36000000u) << query << " " << ask;
    }
  }
}

// SIGTERM while clients of both protocols leave large answers unread: the
// answers are dropped (their work is done) and the daemon exits 0 inside its
// grace instead of waiting out the write timeout. A client that goes on
// taking a little of its answer now and then does not hold the stop either,
// and an event stream that is read ends with its stream's end over either
// protocol (over HTTP/1.1 its last chunk).
TEST(DaemonShutdown, UnreadAnswersAreDroppedAtAStop) {
  using qm::test::H2Client;
  qm::test::TempDir dir;
  store_api_key(dir.path());
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  ASSERT_NO_FATAL_FAILURE(store_large_contacts(port, "stop-unread"));
  const std::string list = "/crm/contacts?user_id=stop-unread";
  std::vector<qm::test::RawConnection> h1;
  for (int i = 0; i < 4; ++i) {
    h1.emplace_back(port, 4096);
    h1.back().send("GET " + list + " HTTP/1.1\r\nHost: x\r\nx-api-key: " + std::string(kToken) + "\r\n\r\n");
  }
  std::vector<std::unique_ptr<H2Client>> h2;
  for (int i = 0; i < 2; ++i) {
    h2.push_back(std::make_unique<H2Client>(port, H2Client::Options{.initial_window = 1}));
    h2.back()->open_window(0, 1 << 30);
    h2.back()->open("GET", list, {{"x-api-key", kToken}}, nullptr, true);
    ASSERT_TRUE(h2.back()->flush());
  }
  // 80 KiB a second, well above the minimum write rate, of a 4 MB answer.
  constexpr std::int32_t kSip = 16384;
  H2Client sipper(port, H2Client::Options{.initial_window = kSip});
  sipper.open_window(0, 1 << 30);
  const std::int32_t sipped = sipper.open("GET", list, {{"x-api-key", kToken}}, nullptr, true);
  H2Client events(port);
  const std::int32_t stream_id = events.open("GET", "/agent/jobs/stream?user_id=stop-unread", {{"x-api-key", kToken}},
                                             nullptr, true);
  qm::test::RawConnection h1_events(port);
  h1_events.send("GET /agent/jobs/stream?user_id=stop-unread HTTP/1.1\r\nHost: x\r\nx-api-key: " +
                 std::string(kToken) + "\r\n\r\n");
  std::string h1_read;
  // An answer is under way on each protocol before the stop.
  ASSERT_TRUE(qm::test::eventually([&] { return h1[0].read_now().find("HTTP/1.1 200") != std::string::npos; }));
  ASSERT_TRUE(h2[0]->run_until([&] { return h2[0]->streams().begin()->second.status == 200; }, 20s));
  ASSERT_TRUE(sipper.run_until([&] { return sipper.stream(sipped).status == 200; }, 20s));
  ASSERT_TRUE(events.run_until([&] { return events.stream(stream_id).answer.find("data: ") != std::string::npos; }, 20s));
  ASSERT_TRUE(qm::test::eventually([&] { return (h1_read += h1_events.read_now()).find("data: ") != std::string::npos; }));
  daemon.signal(SIGTERM);
  std::optional<int> status;
  for (const auto until = std::chrono::steady_clock::now() + 8s; !status && std::chrono::steady_clock::now() < until;) {
    sipper.open_window(sipped, kSip);
    sipper.run_until([] { return false; }, 200ms);
    events.run_until([] { return false; }, 1ms);
    h1_read += h1_events.read_now();
    status = daemon.exit_status(1ms);
  }
  EXPECT_EQ(status, std::optional<int>(0)) << daemon.log();
  EXPECT_LT(sipper.stream(sipped).answer.size(), 4000000u);
  events.run_until([&] { return events.eof(); }, 2s);
  const auto& ended = events.stream(stream_id);
  EXPECT_TRUE(ended.closed);
  EXPECT_FALSE(ended.reset.has_value());
  EXPECT_EQ(ended.close_code, 0u);
  h1_read += h1_events.read_all(2s);
  EXPECT_TRUE(h1_read.ends_with("\r\n0\r\n\r\n")) << h1_read.substr(h1_read.size() - std::min<std::size_t>(h1_read.size(), 200));
}

// SIGTERM while 200 h2c connections keep sending job creates, one stream
// after another (the first once the daemon's SETTINGS were in): every
// connection gets a GOAWAY before it closes, and every stream is either
// answered, its job stored, or refused with REFUSED_STREAM, no job stored.
TEST(DaemonShutdown, H2ConnectionsEndWithAGoawayAndEveryStreamIsAnsweredOrRefused) {
  using qm::test::H2Client;
  static constexpr std::uint32_t kRefusedStream = 0x7;
  constexpr int kClients = 200, kStreamsEach = 5;
  qm::test::TempDir dir;
  store_api_key(dir.path());
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  auto daemon = std::make_unique<Daemon>(dir.path(), db);
  int port = daemon->wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon->log();

  const std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"},
                                                                    {"x-api-key", kToken}};
  const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                         .count();
  struct Client {
    std::unique_ptr<H2Client> h2;
    std::vector<std::int32_t> ids;
  };
  std::vector<Client> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients[i].h2 = std::make_unique<H2Client>(port);
    ASSERT_TRUE(clients[i].h2->sync()) << i;
  }
  const auto title = [](int i, std::size_t k) { return "job " + std::to_string(i) + "-" + std::to_string(k); };
  // One pass over the clients: each whose last stream has ended and which
  // has no GOAWAY yet sends its next create; every client reads on.
  const auto pass = [&] {
    bool all_ended = true;
    for (int i = 0; i < kClients; ++i) {
      Client& c = clients[i];
      const bool idle = c.ids.empty() || c.h2->stream(c.ids.back()).closed;
      if (idle && !c.h2->goaway() && !c.h2->eof() && c.ids.size() < kStreamsEach) {
        const auto body = std::make_shared<const std::string>(
            nlohmann::json({{"user_id", "h2-stop-" + std::to_string(i)}, {"title", title(i, c.ids.size())},
                            {"scheduled_at", later}})
                .dump());
        c.ids.push_back(c.h2->open("POST", "/agent/jobs", headers, body, true));
        c.h2->flush();
      }
      c.h2->run_until([&] { return c.h2->eof(); }, 1ms);
      all_ended = all_ended && c.h2->eof();
    }
    return all_ended;
  };
  pass();
  daemon->signal(SIGTERM);
  EXPECT_TRUE(qm::test::eventually(pass, 30s));
  EXPECT_EQ(daemon->exit_status(30s), std::optional<int>(0)) << daemon->log();

  std::vector<std::set<std::string>> answered(kClients);
  std::size_t refused = 0, streams = 0;
  for (int i = 0; i < kClients; ++i) {
    const Client& c = clients[i];
    EXPECT_TRUE(c.h2->goaway().has_value()) << i;
    for (std::size_t k = 0; k < c.ids.size(); ++k) {
      const auto& s = c.h2->stream(c.ids[k]);
      ++streams;
      EXPECT_TRUE(s.closed) << i << "-" << k;
      if (s.status == 200) {
        EXPECT_EQ(s.close_code, 0u) << i << "-" << k;
        answered[i].insert(title(i, k));
      } else {
        EXPECT_EQ(s.close_code, kRefusedStream) << i << "-" << k << ": status " << s.status << " " << s.answer;
        ++refused;
      }
    }
  }

  // What was answered is stored, and nothing else.
  daemon = std::make_unique<Daemon>(dir.path(), db, "again.log");
  port = daemon->wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon->log();
  for (int i = 0; i < kClients; ++i) {
    const Reply listed =
        call(port, "GET", "/agent/jobs?user_id=h2-stop-" + std::to_string(i), qm::test::token_headers());
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto jobs = nlohmann::json::parse(listed.body);
    std::set<std::string> stored;
    for (const auto& job : jobs["jobs"]) stored.insert(job["title"].get<std::string>());
    EXPECT_EQ(stored, answered[i]) << i;
  }
  EXPECT_GT(streams, static_cast<std::size_t>(kClients)) << refused << " refused";
}

// SIGTERM 50 ms (or no time at all) after h2c clients opened 200 job
// creates at once, spread over the connections in several ways: every
// stream is answered (its job stored), reset with REFUSED_STREAM, or left
// out by the GOAWAY's last stream id (neither of those two stored), and the
// daemon exits 0.
TEST(DaemonShutdown, H2JobCreatesOpenedJustBeforeAStopEachEndAnsweredRefusedOrLeftOutByTheGoaway) {
  using qm::test::H2Client;
  static constexpr std::uint32_t kRefusedStream = 0x7;
  struct Shape {
    int connections;
    int streams_each;
    std::chrono::milliseconds before_stop;
  } shapes[] = {{200, 1, 50ms}, {20, 10, 50ms}, {2, 100, 50ms}, {20, 10, 0ms}, {2, 100, 0ms}};
  qm::test::TempDir dir;
  store_api_key(dir.path());
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  const std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"},
                                                                    {"x-api-key", kToken}};
  const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                         .count();
  const auto user = [](int shape, int i) { return "h2-opened-" + std::to_string(shape) + "-" + std::to_string(i); };
  const auto title = [](int i, int k) { return "job " + std::to_string(i) + "-" + std::to_string(k); };
  std::map<std::string, std::set<std::string>> answered;  // by user
  for (int shape = 0; shape < static_cast<int>(std::size(shapes)); ++shape) {
    const Shape& sh = shapes[shape];
    const std::string label = std::to_string(sh.connections) + " x " + std::to_string(sh.streams_each) + ", " +
                              std::to_string(sh.before_stop.count()) + " ms";
    Daemon daemon(dir.path(), db, "stop-" + std::to_string(shape) + ".log");
    const int port = daemon.wait_for_port().value_or(0);
    ASSERT_NE(port, 0) << daemon.log();
    std::vector<std::unique_ptr<H2Client>> clients;
    for (int i = 0; i < sh.connections; ++i) {
      clients.push_back(std::make_unique<H2Client>(port));
      ASSERT_TRUE(clients.back()->sync()) << label << " " << i;
    }
    std::vector<std::vector<std::int32_t>> ids(sh.connections);
    for (int i = 0; i < sh.connections; ++i) {
      for (int k = 0; k < sh.streams_each; ++k) {
        const auto body = std::make_shared<const std::string>(
            nlohmann::json({{"user_id", user(shape, i)}, {"title", title(i, k)}, {"scheduled_at", later}}).dump());
        ids[i].push_back(clients[i]->open("POST", "/agent/jobs", headers, body, true));
      }
      ASSERT_TRUE(clients[i]->flush()) << label << " " << i;
    }
    std::this_thread::sleep_for(sh.before_stop);
    daemon.signal(SIGTERM);
    EXPECT_TRUE(qm::test::eventually(
        [&] {
          bool all_ended = true;
          for (auto& c : clients) {
            c->run_until([&] { return c->eof(); }, 1ms);
            all_ended = all_ended && c->eof();
          }
          return all_ended;
        },
        30s))
        << label;
    EXPECT_EQ(daemon.exit_status(30s), std::optional<int>(0)) << label << "\n" << daemon.log();

    std::size_t answers = 0, refusals = 0, left_out = 0;
    for (int i = 0; i < sh.connections; ++i) {
      const H2Client& c = *clients[i];
      const auto goaway = c.goaway();
      EXPECT_TRUE(goaway.has_value()) << label << " " << i;
      for (int k = 0; k < sh.streams_each; ++k) {
        const std::int32_t id = ids[i][k];
        const auto& s = c.stream(id);
        const std::string what = label + " stream " + std::to_string(i) + "-" + std::to_string(k) + " (id " +
                                 std::to_string(id) + ", GOAWAY " + (goaway ? std::to_string(*goaway) : "none") +
                                 "): status " + std::to_string(s.status) + ", closed " + std::to_string(s.closed) +
                                 " code " + std::to_string(s.close_code) + ", reset " +
                                 (s.reset ? std::to_string(*s.reset) : "none") + " " + s.answer.substr(0, 100);
        if (s.status == 200 && s.closed && s.close_code == 0 && !s.reset) {
          ++answers;
          answered[user(shape, i)].insert(title(i, k));
        } else if (s.status == 0 && s.reset == std::optional<std::uint32_t>(kRefusedStream)) {
          ++refusals;
        } else if (s.status == 0 && !s.reset && goaway && id > *goaway) {
          ++left_out;
        } else {
          ADD_FAILURE() << what;
        }
      }
    }
    std::printf("%s: %zu answered, %zu refused, %zu left out by the GOAWAY\n", label.c_str(), answers, refusals,
                left_out);
    std::fflush(stdout);
  }

  // What was answered is stored, and nothing else.
  Daemon again(dir.path(), db, "again.log");
  const int port = again.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << again.log();
  for (int shape = 0; shape < static_cast<int>(std::size(shapes)); ++shape) {
    for (int i = 0; i < shapes[shape].connections; ++i) {
      const Reply listed = call(port, "GET", "/agent/jobs?user_id=" + user(shape, i) + "&limit=500",
                                qm::test::token_headers());
      ASSERT_EQ(listed.status, 200) << listed.body;
      const auto jobs = nlohmann::json::parse(listed.body);
      std::set<std::string> stored;
      for (const auto& job : jobs["jobs"]) stored.insert(job["title"].get<std::string>());
      EXPECT_EQ(stored, answered[user(shape, i)]) << user(shape, i);
    }
  }
}
