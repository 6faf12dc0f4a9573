// What clients that hold back or leave can do to everyone else, driven over
// raw HTTP/1.1 sockets against the real daemon: bodies without the token,
// bodies that stall, clients that close before their answer, and a SIGTERM
// that finds connections open.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/h2_client.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace {

using qm::test::body_of;
using qm::test::call;
using qm::test::Daemon;
using qm::test::RawConnection;
using qm::test::Reply;
using namespace std::chrono_literals;

const std::string kAuth = std::string("x-api-key: ") + qm::test::kDaemonToken + "\r\n";

// The head of a contact create that announces `length` body bytes.
std::string create_head(const std::string& fields, std::size_t length) {
  return "POST /crm/contacts/create HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + fields +
         "content-length: " + std::to_string(length) + "\r\n\r\n";
}

class ConnectionSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new qm::test::SuiteDaemon(); }
  static void TearDownTestSuite() { delete suite_; }
  void SetUp() override {
    port_ = suite_->port();
    ASSERT_NE(port_, 0) << suite_->log();
  }

  static inline qm::test::SuiteDaemon* suite_ = nullptr;
  int port_ = 0;
};

// A protected route is refused from the head: the 401 comes while the body
// is still being trickled, nothing asks for the body (no 100 Continue), and
// the connection ends with the answer.
TEST_F(ConnectionSlots, ABodyWithoutTheTokenIsRefusedFromTheHead) {
  const std::string json_type = "content-type: application/json\r\n";
  const std::string bearer_lower = std::string("authorization: bearer ") + qm::test::kDaemonToken + "\r\n";
  struct Case {
    std::string head;
    std::string first_bytes;
  };
  for (const Case& c : std::vector<Case>{
           {create_head("", 2000000), std::string(1000, ' ')},
           {create_head("x-api-key: wrong\r\n", 2000000), "{"},
           {create_head(bearer_lower, 2000000), "{"},
           {create_head("expect: 100-continue\r\n", 2000000), ""},
           {"POST /crm/contacts/create HTTP/1.1\r\nhost: x\r\n" + json_type + "transfer-encoding: chunked\r\n\r\n",
            "3e8\r\n" + std::string(1000, ' ')},
           // A protected route that reads no body still takes none in.
           {"GET /crm/contacts?user_id=u HTTP/1.1\r\nhost: x\r\ncontent-length: 2000000\r\n\r\n", "x"},
       }) {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.send(c.head + c.first_bytes);  // and the rest never comes
    const std::string r = raw.read_all(5s);
    EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << c.head << r;
    EXPECT_EQ(body_of(r), R"({"error":"Unauthorized"})") << c.head;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    EXPECT_EQ(r.find("100 Continue"), std::string::npos) << r;
    EXPECT_TRUE(raw.closed_by_peer()) << c.head;
  }
  // Without a body the record is still read before the token, as before.
  RawConnection raw(port_);
  raw.send("GET /crm/contacts?user_id=u&limit=x HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(raw.read_all(5s).rfind("HTTP/1.1 400", 0), 0u);
  // With the token the same route takes its body.
  const Reply made = call(port_, "POST", "/crm/contacts/create", qm::test::json_token_headers(), false,
                          R"({"user_id":"slots","full_name":"Ada"})");
  EXPECT_EQ(made.status, 200) << made.body;
}

// Buffered HTTP/1.1 bodies take from the one budget of held bytes (32 MiB)
// that HTTP/2 streams take from too: sixteen announced bodies of 2,000,000
// bytes fit, the next are refused with 503 before they are read, an HTTP/2
// body finds no room either, and the room comes back when the holders leave.
TEST_F(ConnectionSlots, BufferedBodiesTakeFromTheHeldBudget) {
  const std::string head = create_head(kAuth, 2000000);
  std::vector<RawConnection> held;
  held.reserve(20);
  for (int i = 0; i < 20; ++i) {
    held.emplace_back(port_);
    ASSERT_TRUE(held.back().connected());
    held.back().send(head + "{\"user_id\":\"u\"");
  }
  std::vector<std::string> answers(held.size());
  ASSERT_TRUE(qm::test::eventually([&] {
    std::size_t refused = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      answers[i] += held[i].read_now();
      refused += answers[i].rfind("HTTP/1.1 503", 0) == 0 ? 1 : 0;
    }
    return refused == 4;
  }, 10s)) << suite_->log();
  std::this_thread::sleep_for(300ms);  // no further refusal comes late
  std::size_t unanswered = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    answers[i] += held[i].read_now();
    unanswered += answers[i].empty() ? 1 : 0;
  }
  EXPECT_EQ(unanswered, 16u);
  EXPECT_EQ(call(port_, "GET", "/health").status, 200) << suite_->log();
  // HTTP/2 streams draw on the same total: what the held bodies leave is
  // less than one more such body.
  {
    qm::test::H2Client h2(port_);
    ASSERT_TRUE(h2.connected());
    const auto id = h2.open("POST", "/crm/contacts/create",
                            {{"content-type", "application/json"}, {"x-api-key", qm::test::kDaemonToken}},
                            std::make_shared<const std::string>(2000000, ' '), false);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(h2.run_until([&] { return h2.stream(id).reset.has_value(); }, 20s));
    EXPECT_EQ(*h2.stream(id).reset, 0x7u);  // REFUSED_STREAM
  }

  held.clear();
  EXPECT_TRUE(qm::test::eventually([&] {
    std::vector<RawConnection> again;
    for (int i = 0; i < 16; ++i) {
      again.emplace_back(port_);
      again.back().send(head + "{");
    }
    std::this_thread::sleep_for(200ms);
    for (auto& c : again) {
      if (!c.read_now().empty()) return false;
    }
    return true;
  }, 10s)) << "the budget did not come back";
}

// Connections stalled in their bodies (with the token, under the budget)
// fill every slot; a new client still gets in, because a full server closes
// the one longest in its body or idle.
TEST_F(ConnectionSlots, StalledBodiesDoNotShutOutNewClients) {
  // Each asks to go on (100-continue), so the daemon has read its head, and
  // so holds it in its body, once it is told to.
  std::vector<RawConnection> stalled;
  stalled.reserve(520);
  for (int i = 0; i < 520; ++i) {
    stalled.emplace_back(port_);
    ASSERT_TRUE(stalled.back().connected()) << i;
    stalled.back().send(create_head(kAuth + "expect: 100-continue\r\n", 100));
  }
  std::vector<std::string> heard(stalled.size());
  ASSERT_TRUE(qm::test::eventually([&] {
    for (std::size_t i = 0; i < stalled.size(); ++i) {
      if (heard[i] == "closed" || heard[i].find("100 Continue") != std::string::npos) continue;
      heard[i] += stalled[i].read_now();
      if (heard[i].empty() && stalled[i].closed_by_peer()) heard[i] = "closed";
      if (heard[i].find("100 Continue") == std::string::npos && heard[i] != "closed") return false;
    }
    return true;
  }, 20s));
  for (auto& c : stalled) c.send("{\"user_id\":");
  const Reply health = call(port_, "GET", "/health", {}, false, {}, 10s);
  EXPECT_EQ(health.status, 200);
  const Reply listed = call(port_, "GET", "/crm/contacts?user_id=u", qm::test::token_headers(), false, {}, 10s);
  EXPECT_EQ(listed.status, 200) << listed.body;
  std::size_t closed = 0;
  for (auto& c : stalled) closed += c.closed_by_peer() ? 1 : 0;
  EXPECT_GE(closed, 2u) << "the new clients made no room";
}

// A thousand clients that send a request and close at once: each one's
// slot is given back as it goes, so the next client is served, and the
// work they asked for is given up before it starts; only what had already
// begun when the close came is done.
TEST_F(ConnectionSlots, ClientsThatLeaveHoldNoSlotAndGetNoWork) {
  const std::string body = R"({"user_id":"gone","full_name":"Left"})";
  const std::string request = create_head(kAuth, body.size()) + body;
  for (int i = 0; i < 1000; ++i) {
    RawConnection c(port_);
    ASSERT_TRUE(c.connected()) << i;
    c.send(request);
  }  // each closed here, unanswered
  const Reply health = call(port_, "GET", "/health", {}, false, {}, 10s);
  EXPECT_EQ(health.status, 200);
  const Reply doctor = call(port_, "POST", "/doctor", qm::test::token_headers(), false, {}, 20s);
  EXPECT_EQ(doctor.status, 200);
  // Wait until the pool has drained what it took, then count what was done.
  std::size_t made = 0;
  std::size_t last = SIZE_MAX;
  ASSERT_TRUE(qm::test::eventually([&] {
    const Reply r = call(port_, "GET", "/crm/contacts?user_id=gone&limit=0", qm::test::token_headers());
    made = nlohmann::json::parse(r.body, nullptr, false).value("contacts", nlohmann::json::array()).size();
    const bool settled = made == last;
    last = made;
    return settled;
  }, 20s));
  EXPECT_LT(made, 200u) << "work ran for clients that had gone";
  // A client that stays is served on the same route.
  EXPECT_EQ(call(port_, "POST", "/crm/contacts/create", qm::test::json_token_headers(), false, body).status, 200);
}

// A client that sends its whole request and half-closes at once still reads:
// its request runs and it gets its answer (after an interim 100 Continue),
// whatever way its body came.
TEST_F(ConnectionSlots, AClientThatHalfClosesAfterItsWholeRequestIsAnswered) {
  const auto create = [](const std::string& name) {
    return nlohmann::json({{"user_id", "half-closed"}, {"full_name", name}}).dump();
  };
  const std::string chunked = create("Chunked");
  struct Case {
    const char* what;
    std::string request;
    std::string expect_in_body;
  };
  const std::vector<Case> cases{
      {"content-length", create_head(kAuth, create("Sized").size()) + create("Sized"), "\"Sized\""},
      {"chunked",
       "POST /crm/contacts/create HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + kAuth +
           "transfer-encoding: chunked\r\n\r\n" + [&] {
             std::ostringstream size;
             size << std::hex << chunked.size();
             return size.str();
           }() + "\r\n" + chunked + "\r\n0\r\n\r\n",
       "\"Chunked\""},
      {"a list, after the creates",
       "GET /crm/contacts?user_id=half-closed HTTP/1.1\r\nhost: x\r\n" + kAuth + "\r\n", "\"Sized\""},
  };
  for (const Case& c : cases) {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    raw.end_input();
    const std::string r = raw.read_all(10s);
    const auto final_answer = r.find("HTTP/1.1 200");
    ASSERT_NE(final_answer, std::string::npos) << c.what << ": " << r;
    EXPECT_TRUE(r.substr(0, final_answer).empty() || r.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0)
        << c.what << ": " << r;
    EXPECT_NE(body_of(r.substr(final_answer)).find(c.expect_in_body), std::string::npos) << c.what << ": " << r;
  }
  const Reply listed = call(port_, "GET", "/crm/contacts?user_id=half-closed", qm::test::token_headers());
  EXPECT_NE(listed.body.find("\"Chunked\""), std::string::npos) << listed.body;
}

// Under an open-file limit below the connection cap that the daemon cannot
// raise, a client holding 600 idle connections and reconnecting those
// closed does not shut others out: /health is answered and a chat turn
// still reaches the model service.
TEST(ConnectionSlotsUnderAFileLimit, IdleConnectionsLeaveRoomForClientsAndTheDaemonsOwnRequests) {
  std::unique_ptr<qm::test::SuiteDaemon> suite;
  {
    const qm::test::ScopedEnv files("QM_DAEMON_OPEN_FILES", "256");
    suite = std::make_unique<qm::test::SuiteDaemon>(qm::test::roomy_rate_limits);
  }
  const int port = suite->port();
  ASSERT_NE(port, 0) << suite->log();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 600; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& c : idle) {
      if (c->closed_by_peer()) c = std::make_unique<RawConnection>(port);
    }
  }
  const Reply health = call(port, "GET", "/health", {}, false, {}, 10s);
  EXPECT_EQ(health.status, 200) << suite->log();
  const std::size_t asked = suite->model().requests_to(qm::test::ModelEndpoint::ChatCompletions).size();
  const Reply turn = call(port, "POST", "/process_text", qm::test::json_token_headers(), false,
                          nlohmann::json({{"user_id", "file-limit"}, {"text", "hello there"}}).dump(), 20s);
  EXPECT_EQ(turn.status, 200) << turn.body;
  EXPECT_GT(suite->model().requests_to(qm::test::ModelEndpoint::ChatCompletions).size(), asked) << turn.body;
}

// SIGTERM finds connections in every state: accepted and silent, part-way
// through a head, kept alive after an answer. Each gets an answer (503 with
// `connection: close`) before it is closed, and the daemon exits 0.
TEST(ConnectionSlotsAtStop, EveryAcceptedConnectionIsAnsweredBeforeItCloses) {
  qm::test::TempDir dir;
  qm::test::store_api_key(dir.path());
  Daemon daemon(dir.path(), (dir.path() / "data" / "quillmote-bot.db").string());
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();

  std::vector<RawConnection> silent;
  std::vector<RawConnection> partial;
  std::vector<RawConnection> kept;
  for (int i = 0; i < 40; ++i) {
    silent.emplace_back(port);
    partial.emplace_back(port);
    partial.back().send("GET /health HTTP/1.1\r\nhost:");
    kept.emplace_back(port);
    kept.back().send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  }
  for (auto& c : kept) {
    ASSERT_TRUE(qm::test::eventually([&] { return c.read_now().find(R"({"status":"ok"})") != std::string::npos; }, 10s));
  }
  daemon.signal(SIGTERM);
  for (auto* group : {&silent, &partial, &kept}) {
    for (auto& c : *group) {
      const std::string r = c.read_all(8s);
      EXPECT_EQ(r.rfind("HTTP/1.1 503", 0), 0u) << r;
      EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    }
  }
  EXPECT_EQ(daemon.exit_status(30s), std::optional<int>(0)) << daemon.log();
}

// SIGTERM while requests are half-sent (a body announced by its length and
// cut short, a chunked body cut short, a 100 Continue asked for and no body
// sent): nothing of them ran, each is refused with the stop's text, and the
// daemon exits 0 within its drop time instead of waiting out its grace.
TEST(ConnectionSlotsAtStop, HalfSentRequestsAreRefusedAndTheDaemonExitsInTime) {
  qm::test::TempDir dir;
  qm::test::store_api_key(dir.path());
  Daemon daemon(dir.path(), (dir.path() / "data" / "quillmote-bot.db").string());
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  const std::vector<std::pair<const char*, std::string>> cases{
      {"content-length", create_head(kAuth, 1000) + R"({"user_id":"half-sent","full_name":")"},
      {"chunked", "POST /crm/contacts/create HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + kAuth +
                      "transfer-encoding: chunked\r\n\r\n3e8\r\n{\"user_id\":"},
      {"100-continue", create_head(kAuth + "expect: 100-continue\r\n", 1000)},
  };
  std::vector<RawConnection> half;
  for (const auto& [what, bytes] : cases) {
    half.emplace_back(port);
    half.back().send(bytes);
  }
  ASSERT_TRUE(qm::test::eventually([&] { return half[2].read_now().find("100 Continue") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(200ms);  // the other heads are in too
  daemon.signal(SIGTERM);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string r = half[i].read_all(8s);
    EXPECT_EQ(r.rfind("HTTP/1.1 503", 0), 0u) << cases[i].first << ": " << r;
    EXPECT_NE(body_of(r).find("The daemon is shutting down"), std::string::npos) << cases[i].first << ": " << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << cases[i].first << ": " << r;
  }
  EXPECT_EQ(daemon.exit_status(8s), std::optional<int>(0)) << daemon.log();
}

}  // namespace
