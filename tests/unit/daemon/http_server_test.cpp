// The server in-process on a loopback port with a small router of its own:
// event streams fed from a broadcast channel, blocking routes, and the
// connection cap, over HTTP/1.1 and h2c.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include "core/broadcast.h"
#include "core/no_wait.h"
#include "daemon/http/broadcast_stream.h"
#include "daemon/http/server.h"
#include "daemon/http/server_shared.h"
#include "daemon/runtime.h"
#include "support/h2_client.h"
#include "support/raw_connection.h"

namespace {

using namespace qm::daemon;
using namespace std::chrono_literals;

struct Got {
  std::string body;
  std::string headers;
  long status = 0;
  std::size_t stop_after = 0;  // bytes of body after which the transfer is aborted
};

size_t on_body(char* d, size_t s, size_t n, void* p) {
  auto* g = static_cast<Got*>(p);
  g->body.append(d, s * n);
  if (g->stop_after && g->body.size() >= g->stop_after) return 0;
  return s * n;
}
size_t on_header(char* d, size_t s, size_t n, void* p) {
  static_cast<Got*>(p)->headers.append(d, s * n);
  return s * n;
}

Got get(int port, const std::string& path, bool h2, std::size_t stop_after = 0) {
  Got g;
  g.stop_after = stop_after;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &g);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &g);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &g.status);
  curl_easy_cleanup(c);
  return g;
}

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    auto router = std::make_shared<http::Router>();
    router->add({"GET", "/events", http::Execution::inline_, [this](const http::HttpRequest&) {
                   auto stream = std::make_shared<http::BroadcastEventStream<int>>(
                       tx.subscribe(), [](const int& v) { return http::sse_event(std::to_string(v)); });
                   return http::HttpResponse::event_stream(stream);
                 }});
    // Refuses to wait when asked to: served again on the blocking pool.
    router->add({"GET", "/quick", http::Execution::quick, [this](const http::HttpRequest& r) {
                   const int attempt = ++quick_attempts;
                   if (r.query == "wait" && qm::no_wait::refuse()) return http::HttpResponse::json(500, "{}");
                   return http::HttpResponse::json(200, "{\"attempt\":" + std::to_string(attempt) + "}");
                 }});
    router->add({"GET", "/blocking", http::Execution::blocking, [](const http::HttpRequest& r) {
                   std::this_thread::sleep_for(50ms);
                   return http::HttpResponse::json(200, "{\"q\":\"" + r.query + "\"}");
                 }});
    server = std::make_unique<http::Server>(runtime, router);
    port = server->bind("127.0.0.1", 0).value().port;
    server->start();
    runtime.start();
  }
  ~HttpServerTest() override {
    server->shutdown([] {});
    runtime.join();  // before the server goes: a network thread may still be closing it
  }

  // Sends 0, 1, 2, ... until `done`, once a subscriber is there.
  void publish_until(std::atomic<bool>& done) {
    for (int i = 0; !done; ++i) {
      while (tx.receiver_count() == 0 && !done) std::this_thread::sleep_for(5ms);
      tx.send(i);
      std::this_thread::sleep_for(5ms);
    }
  }

  qm::Broadcast<int>::Sender tx = qm::Broadcast<int>::channel(16).first;
  std::atomic<int> quick_attempts{0};
  Runtime runtime{2, 2};
  std::unique_ptr<http::Server> server;
  int port = 0;
};

TEST_F(HttpServerTest, EventStreamsCarryBroadcastValuesOverBothProtocols) {
  for (bool h2 : {false, true}) {
    std::atomic<bool> done{false};
    std::thread publisher([&] { publish_until(done); });
    const Got g = get(port, "/events", h2, 24);
    done = true;
    publisher.join();
    EXPECT_EQ(g.status, 200);
    EXPECT_NE(g.headers.find("text/event-stream"), std::string::npos) << g.headers;
    EXPECT_NE(g.headers.find("no-cache"), std::string::npos) << g.headers;
    EXPECT_EQ(g.body.rfind("data: ", 0), 0u) << g.body;
    EXPECT_NE(g.body.find("\n\ndata: "), std::string::npos) << g.body;
  }
}

TEST_F(HttpServerTest, AStreamEndsSoonAfterItsClientLeavesThoughNothingIsSent) {
  for (bool h2 : {false, true}) {
    CURL* c = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/events";
    Got g;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &g);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 300L);  // the client gives up and closes
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    EXPECT_TRUE(g.body.empty()) << g.body;  // no keep-alive comments either
    // The subscription goes with the stream.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (tx.receiver_count() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tx.receiver_count(), 0u) << (h2 ? "h2c" : "HTTP/1.1");
  }
}

// A quick route runs once where it needs no wait; one that would wait is
// answered by its second run, on the blocking pool, over both protocols.
TEST_F(HttpServerTest, AQuickRouteThatWouldWaitIsAnsweredFromTheBlockingPool) {
  for (bool h2 : {false, true}) {
    quick_attempts = 0;
    const Got direct = get(port, "/quick", h2);
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.body, "{\"attempt\":1}");
    quick_attempts = 0;
    const Got waited = get(port, "/quick?wait", h2);
    EXPECT_EQ(waited.status, 200) << (h2 ? "h2c" : "HTTP/1.1");
    EXPECT_EQ(waited.body, "{\"attempt\":2}");
  }
}

TEST_F(HttpServerTest, BlockingRoutesAnswerConcurrentlyOverBothProtocols) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      const Got g = get(port, "/blocking?n=" + std::to_string(i), i % 2 == 0);
      if (g.status == 200 && g.body == "{\"q\":\"n=" + std::to_string(i) + "\"}") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 6);
}

TEST(HttpServerLimits, ConnectionsOverTheCapAreClosedAtOnce) {
  Runtime runtime{1, 1};
  auto router = std::make_shared<http::Router>();
  router->add({"GET", "/x", http::Execution::inline_, [](const http::HttpRequest&) { return http::HttpResponse::json(200, "{}"); }});
  http::ServerLimits limits;
  limits.max_connections = 0;
  http::Server server(runtime, router, limits);
  const int port = server.bind("127.0.0.1", 0).value().port;
  server.start();
  runtime.start();
  EXPECT_EQ(get(port, "/x", false).status, 0);
  runtime.join();
}

// A loopback TCP connection that sends nothing.
struct Silent {
  explicit Silent(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Silent() { ::close(fd); }
  // Waits up to `limit` for the server to close its side.
  bool closed_within(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  int fd;
};

TEST(HttpServerLimits, AFullServerClosesItsLongestIdleConnectionForANewOne) {
  Runtime runtime{1, 1};
  auto router = std::make_shared<http::Router>();
  router->add({"GET", "/x", http::Execution::inline_, [](const http::HttpRequest&) { return http::HttpResponse::json(200, "{}"); }});
  http::ServerLimits limits;
  limits.max_connections = 2;
  http::Server server(runtime, router, limits);
  const int port = server.bind("127.0.0.1", 0).value().port;
  server.start();
  runtime.start();
  Silent oldest(port);
  std::this_thread::sleep_for(50ms);
  Silent newer(port);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(get(port, "/x", false).status, 200);
  EXPECT_TRUE(oldest.closed_within(2s));
  EXPECT_FALSE(newer.closed_within(0ms));
  server.shutdown([] {});
  runtime.join();
}

// True once a connection to `port` is refused: nothing listens there.
bool refused_within(int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (refused) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The daemon's shape: the listener's loop on two threads. A server destroyed
// while its loops still run, shut down first or not, closes its listener on
// the loop without racing the accept loop.
TEST(HttpServerLifetime, AServerDestroyedWhileItsLoopsRunClosesItsListener) {
  Runtime runtime{1, 1};
  runtime.start();
  std::thread second_loop([&] { runtime.run_here(); });
  auto router = std::make_shared<http::Router>();
  router->add({"GET", "/x", http::Execution::inline_, [](const http::HttpRequest&) { return http::HttpResponse::json(200, "{}"); }});
  for (int i = 0; i < 20; ++i) {
    auto server = std::make_unique<http::Server>(runtime, router);
    const int port = server->bind("127.0.0.1", 0).value().port;
    server->start();
    EXPECT_EQ(get(port, "/x", i % 2 == 1).status, 200);
    if (i % 4 < 2) server->shutdown([] {});
    server.reset();
    EXPECT_TRUE(refused_within(port, 2s)) << "run " << i;
  }
  runtime.join();
  second_loop.join();
}

TEST(HttpServerLimits, ASilentConnectionIsClosedByTheHeaderLimitFromAccept) {
  Runtime runtime{1, 1};
  auto router = std::make_shared<http::Router>();
  http::ServerLimits limits;
  limits.header_timeout = 300ms;  // the idle limit (2 min) must not apply to a new connection
  http::Server server(runtime, router, limits);
  const int port = server.bind("127.0.0.1", 0).value().port;
  server.start();
  runtime.start();
  Silent silent(port);
  EXPECT_TRUE(silent.closed_within(5s));
  server.shutdown([] {});
  runtime.join();
}

TEST(HttpRequestTarget, OriginAndAbsoluteFormsGiveThePathAndQuery) {
  struct Case {
    std::string target, path, query;
  };
  for (const Case& c : std::vector<Case>{
           {"/health", "/health", ""},
           {"/chat_history?user_id=a&limit=1", "/chat_history", "user_id=a&limit=1"},
           {"/a?b?c", "/a", "b?c"},
           {"http://127.0.0.1:7878/health", "/health", ""},
           {"HTTPS://user@host.example:1/crm/finance/intents?limit=5", "/crm/finance/intents", "limit=5"},
           {"http://host", "/", ""},
           {"http://host?x=1", "/", "x=1"},
           {"http:///health", "/health", ""},
           // not the absolute form: taken as it stands, so no route matches
           {"ftp://host/health", "ftp://host/health", ""},
           {"http:/health", "http:/health", ""},
           {"*", "*", ""},
       }) {
    http::HttpRequest request;
    request.path = "stale";
    http::split_target(c.target, request);
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.query, c.query) << c.target;
  }
}

TEST(HttpServerBind, AnOccupiedPortIsTheSystemsError) {
  Runtime runtime{1, 1};
  auto router = std::make_shared<http::Router>();
  http::Server first(runtime, router);
  const int port = first.bind("127.0.0.1", 0).value().port;
  http::Server second(runtime, router);
  auto again = second.bind("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "runtime error: Address already in use");
  auto unresolved = second.bind("no-such-host.invalid", 1);
  EXPECT_FALSE(unresolved.ok());
}

}  // namespace

// HTTP/2 streams against a server with short limits: work starts as the
// client's windows let its answer move, answers count against their
// budgets, what the client leaves unread is reset and a connection that
// makes no progress is closed; streams reset by the client count until
// their work ends; a server that stops ends each connection with a GOAWAY.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; !ready();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class H2FlowTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRefused = 0x7, kCancel = 0x8;

  H2FlowTest() {
    auto router = std::make_shared<http::Router>();
    const auto big = [this](const http::HttpRequest&) {
      ++runs;
      return http::HttpResponse::json(200, "\"" + std::string(kBig, 'b') + "\"");
    };
    router->add({"GET", "/big", http::Execution::blocking, big});
    router->add({"POST", "/big", http::Execution::blocking, big});
    router->add({"GET", "/slow", http::Execution::blocking, [this](const http::HttpRequest&) {
                   ++runs;
                   std::this_thread::sleep_for(200ms);
                   return http::HttpResponse::json(200, "{}");
                 }});
    router->add({"GET", "/x", http::Execution::inline_, [](const http::HttpRequest&) {
                   return http::HttpResponse::json(200, "{}");
                 }});
    http::ServerLimits limits;
    limits.write_timeout = 400ms;
    limits.max_connection_held_bytes = 1u << 20;
    limits.max_held_bytes = 8u << 20;
    server = std::make_unique<http::Server>(runtime, router, limits);
    port = server->bind("127.0.0.1", 0).value().port;
    server->start();
    runtime.start();
  }
  ~H2FlowTest() override {
    server->shutdown([] {});
    runtime.join();
  }

  static constexpr std::size_t kBig = 2u << 20;  // past the connection's answer budget
  std::atomic<int> runs{0};
  Runtime runtime{1, 2};
  std::unique_ptr<http::Server> server;
  int port = 0;
};

TEST_F(H2FlowTest, ARequestStartsOnlyOnceItsAnswerCanMove) {
  qm::test::H2Client client(port, {.initial_window = 0});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client.open("GET", "/big", {}, nullptr, true));
  ASSERT_TRUE(client.sync());
  ASSERT_TRUE(client.sync());
  EXPECT_EQ(runs, 0);
  for (const auto id : ids) EXPECT_EQ(client.stream(id).status, 0);

  // One stream's window opens (and the connection's): that one runs and is
  // answered whole; the others wait on theirs until the write timeout
  // resets them, untouched, as REFUSED_STREAM.
  client.open_window(0, 64u << 20);
  client.open_window(ids[0], 64u << 20);
  ASSERT_TRUE(client.run_until([&] { return client.stream(ids[0]).closed; }, 10s));
  EXPECT_EQ(client.stream(ids[0]).status, 200);
  EXPECT_EQ(client.stream(ids[0]).answer.size(), kBig + 2);
  ASSERT_TRUE(client.run_until([&] { return client.stream(ids[1]).closed && client.stream(ids[2]).closed; }, 10s));
  for (const auto id : {ids[1], ids[2]}) {
    EXPECT_EQ(client.stream(id).reset, std::optional<std::uint32_t>(kRefused));
    EXPECT_EQ(client.stream(id).status, 0);
  }
  EXPECT_EQ(runs, 1);

  // A stream whose window never opens, on a connection that has moved
  // nothing: reset, and the connection ends with a GOAWAY.
  qm::test::H2Client shut(port, {.initial_window = 0});
  const auto stuck = shut.open("GET", "/big", {}, nullptr, true);
  ASSERT_TRUE(shut.run_until([&] { return shut.eof(); }, 10s));
  EXPECT_EQ(shut.stream(stuck).reset, std::optional<std::uint32_t>(kRefused));
  EXPECT_TRUE(shut.goaway().has_value());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(get(port, "/x", true).status, 200);
}

// The windows let a byte of each answer through and no more. The
// connection's one answer is held though it passes its budget, and, of any
// method, holds back the connection's further requests: they are not
// started while it is unread. What is left unread is reset at the write
// timeout and the connection, which moved nothing since, ends with a GOAWAY;
// what never started is refused (REFUSED_STREAM).
TEST_F(H2FlowTest, AnswersPastTheBudgetHoldBackTheConnectionAndUnreadOnesAreReset) {
  for (const char* method : {"GET", "POST"}) {
    runs = 0;
    qm::test::H2Client client(port, {.initial_window = 1});
    client.open_window(0, 64u << 20);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(client.open(method, "/big", {}, nullptr, true));
    ASSERT_TRUE(client.run_until([&] { return client.eof(); }, 20s)) << method;
    int held = 0;
    for (const auto id : ids) {
      const auto& s = client.stream(id);
      if (s.status == 200) {
        ++held;
        EXPECT_LE(s.answer.size(), 1u) << method;
      } else {
        EXPECT_EQ(s.reset, std::optional<std::uint32_t>(kRefused)) << method;
      }
    }
    EXPECT_EQ(client.stream(ids[0]).reset, std::optional<std::uint32_t>(kCancel)) << method;
    EXPECT_GE(held, 1) << method;
    // The first, and at most one more as the first's room came back with its reset.
    EXPECT_LE(runs, 2) << method;
    EXPECT_TRUE(client.goaway().has_value()) << method;
  }
  EXPECT_EQ(get(port, "/x", true).status, 200);
}

// Answers of every method over both protocols count against the answer
// budgets from the start of their work until they are written: work starts
// only while its work (twice the route's last answer, for what it holds
// while it builds) has room, so eight clients that never read 6 MiB answers
// get three made (the first alone, two more with 12 MiB reserved each), while
// an inline answer, and the first of a route not seen yet, still come. A GET answer larger than all the
// budget is answered over HTTP/2 with a status that says why; HTTP/1.1
// sends it when nothing else is held.
// A server of its own with the small answer budgets below, started on a
// loopback port and stopped when it goes.
struct BudgetServer {
  explicit BudgetServer(std::shared_ptr<http::Router> router) : server(runtime, std::move(router), limits()) {
    port = server.bind("127.0.0.1", 0).value().port;
    server.start();
    runtime.start();
  }
  ~BudgetServer() {
    server.shutdown([] {});
    runtime.join();
  }
  static http::ServerLimits limits() {
    http::ServerLimits l;
    l.write_timeout = 5s;
    l.max_connection_held_bytes = 1u << 20;
    // 24 MiB for answers and half a MiB for the connections' own state.
    l.max_held_bytes = (24u << 20) + (512u << 10);
    return l;
  }
  Runtime runtime{1, 4};
  http::Server server;
  int port = 0;
};

TEST(HttpAnswerBudget, WorkStartsOnlyWhileItsAnswerHasRoomOnEveryPathAndMethod) {
  // Larger than a socket's send buffer (4 MiB here), so that an unread
  // answer stays with the server.
  constexpr std::size_t kBig = 6u << 20, kHuge = 25u << 20;
  std::atomic<int> runs{0};
  const auto answer_of = [&runs](std::size_t size) {
    return [&runs, size](const http::HttpRequest&) {
      ++runs;
      return http::HttpResponse::json(200, "\"" + std::string(size - 2, 'b') + "\"");
    };
  };
  auto router = std::make_shared<http::Router>();
  router->add({"GET", "/big", http::Execution::blocking, answer_of(kBig)});
  router->add({"POST", "/big", http::Execution::blocking, answer_of(kBig)});
  router->add({"GET", "/huge", http::Execution::blocking, answer_of(kHuge)});
  router->add({"GET", "/x", http::Execution::inline_,
               [](const http::HttpRequest&) { return http::HttpResponse::json(200, "{}"); }});
  router->add({"GET", "/fresh", http::Execution::blocking,
               [](const http::HttpRequest&) { return http::HttpResponse::json(200, "{}"); }});
  struct Case {
    const char* method;
    bool h2;
  } cases[] = {{"GET", true}, {"POST", true}, {"GET", false}, {"POST", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.h2 ? " over h2" : " over HTTP/1.1"));
    runs = 0;
    BudgetServer s(router);
    std::vector<std::unique_ptr<qm::test::H2Client>> h2;
    std::vector<qm::test::RawConnection> h1;
    for (int i = 0; i < 8; ++i) {
      if (c.h2) {
        h2.push_back(std::make_unique<qm::test::H2Client>(s.port, qm::test::H2Client::Options{.initial_window = 1}));
        h2.back()->open_window(0, 64u << 20);
        h2.back()->open(c.method, "/big", {}, nullptr, true);
        ASSERT_TRUE(h2.back()->flush());
      } else {
        h1.emplace_back(s.port, 4096);  // a small window: the answer cannot all sit in the socket
        h1.back().send(std::string(c.method) + " /big HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
      }
    }
    ASSERT_TRUE(eventually([&] { return runs >= 3; }, 4s)) << runs;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(get(s.port, "/x", c.h2).status, 200);
    // A route not seen yet does not wait for the whole budget to be free,
    // which the clients that do not read keep full: its first answer is
    // made as a small one.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(get(s.port, "/fresh", c.h2).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, BudgetServer::limits().write_timeout);
    if (std::string(c.method) != "GET") continue;

    // Larger than all the budget, once the unread ones are gone: over HTTP/2
    // a status and the reason, over HTTP/1.1 the answer itself.
    h2.clear();
    h1.clear();
    Got huge;
    ASSERT_TRUE(eventually([&] { return (huge = get(s.port, "/huge", c.h2)).status != 503; }, 8s));
    if (c.h2) {
      EXPECT_EQ(huge.status, 507);
      EXPECT_NE(huge.body.find("too large"), std::string::npos) << huge.body;
    } else {
      EXPECT_EQ(huge.status, 200);
      EXPECT_EQ(huge.body.size(), kHuge);
    }
  }
}

// A request still waiting for room for its answer when the server stops is
// refused as the stop refuses what it has not started: nothing of it ran.
TEST(HttpAnswerBudget, ARequestWaitingForRoomAtAStopGetsTheStopsRefusal) {
  std::atomic<int> runs{0};
  auto router = std::make_shared<http::Router>();
  router->add({"GET", "/big", http::Execution::blocking, [&runs](const http::HttpRequest&) {
                 ++runs;
                 return http::HttpResponse::json(200, "\"" + std::string((6u << 20) - 2, 'b') + "\"");
               }});
  BudgetServer s(router);
  std::vector<qm::test::RawConnection> h1;
  for (int i = 0; i < 4; ++i) {
    h1.emplace_back(s.port, 4096);
    h1.back().send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return runs >= 3; }, 4s)) << runs;
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(runs, 3);
  s.server.shutdown([] {});
  std::vector<std::string> refusals;
  for (auto& c : h1) {
    const std::string got = c.read_all(10s);
    if (got.rfind("HTTP/1.1 503", 0) == 0) refusals.push_back(qm::test::body_of(got));
  }
  EXPECT_EQ(refusals, std::vector<std::string>{"The daemon is shutting down"});
  EXPECT_EQ(runs, 3);
}

// A request not seen yet, whose route's last answer has no room, is made
// as a trial: one at a time per route, in the order they asked; one given
// up, or no longer asking, is not waited for, and one whose own room is not
// there lets the next go.
TEST(HttpAnswerSizes, TrialsOfARouteGoOneAtATimeInTheOrderTheyAsked) {
  http::AnswerSizes sizes;
  const http::Route route, other;
  const auto yes = [] { return true; };
  const auto no = [] { return false; };
  auto a = std::make_shared<int>(), b = std::make_shared<int>(), c = std::make_shared<int>();
  EXPECT_TRUE(sizes.start_trial(&route, a, yes));
  EXPECT_FALSE(sizes.start_trial(&route, b, yes));
  EXPECT_FALSE(sizes.start_trial(&route, c, yes));
  EXPECT_TRUE(sizes.start_trial(&other, c, yes));  // each route its own
  sizes.note(&route, "q=x", 5, nullptr);           // another request's answer: the trial goes on
  EXPECT_FALSE(sizes.start_trial(&route, b, yes));
  sizes.note(&route, "q=a", 10, a);
  EXPECT_FALSE(sizes.start_trial(&route, c, yes));  // b asked first
  EXPECT_TRUE(sizes.start_trial(&route, b, yes));
  b.reset();  // given up with its request
  EXPECT_FALSE(sizes.start_trial(&route, c, no));  // without room: behind the next
  auto d = std::make_shared<int>();
  EXPECT_TRUE(sizes.start_trial(&route, d, yes));
  EXPECT_EQ(sizes.known(&route, "q=a"), std::optional<std::size_t>(10));
  EXPECT_EQ(sizes.known(&route, "q=new"), std::nullopt);
  EXPECT_EQ(sizes.route_size(&route), std::optional<std::size_t>(10));
  EXPECT_EQ(sizes.route_size(&other), std::nullopt);
  // A smaller answer lowers what is expected by half at most; a larger one at once.
  for (const auto& [size, expected] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1000, 1000}, {10, 500}, {10, 250}, {600, 600}, {601, 601}}) {
    sizes.note(&route, "q=a", size, nullptr);
    EXPECT_EQ(sizes.known(&route, "q=a"), std::optional<std::size_t>(expected)) << size;
  }
}

// A request that asked for a trial while its route's answers were not
// known, and then takes its room as a known size (its own last answer, or
// its route's), asks for no trial any more: the unseen request behind it
// starts its trial at once rather than after its patience ran out.
TEST(HttpAnswerBudget, ARequestThatTakesItsRoomAsAKnownSizeHoldsNoTrialBack) {
  struct Case {
    const char* name;
    const char* second_query;  // the same as the first trial's, or another of the route
  } cases[] = {{"its own size known", "q=a"}, {"its route's size known", "q=b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime{1, 1};
    http::Server::Shared shared(runtime, std::make_shared<http::Router>(), BudgetServer::limits());
    const http::Route route;
    const auto budget = [&] { return std::make_shared<http::ByteBudget>(shared.limits.max_connection_held_bytes); };
    auto a = std::make_shared<http::HeldBytes>(budget(), shared.answers);
    auto b = std::make_shared<http::HeldBytes>(budget(), shared.answers);
    auto d = std::make_shared<http::HeldBytes>(budget(), shared.answers);
    ASSERT_TRUE(http::reserve_answer(shared, *a, &route, "q=a", true, a));  // the route's first: a trial
    EXPECT_FALSE(http::reserve_answer(shared, *b, &route, c.second_query, true, b));
    EXPECT_FALSE(http::reserve_answer(shared, *d, &route, "q=d", true, d));  // behind b
    // 8 MiB held; b takes twice that, and what is left of the 24.5 MiB
    // is too little for d to take the same.
    ASSERT_TRUE(http::settle_answer(shared, *a, &route, "q=a", 8u << 20, true, false, a));
    EXPECT_TRUE(http::reserve_answer(shared, *b, &route, c.second_query, true, b));
    EXPECT_EQ(b->held(), 16u << 20);  // twice the size known, not a trial's
    EXPECT_TRUE(http::reserve_answer(shared, *d, &route, "q=d", true, d));  // its trial, as a small answer
    EXPECT_EQ(d->held(), http::kSmallAnswerBytes);
  }
}

// Clients that do not read a route's large answers fill the answer budget:
// a fresh client's request of the same route that was not seen yet is made
// at once as a small answer rather than waiting for room for the large
// one, and many different unseen queries of the route from clients that do
// not read build one answer at a time past the budgets, not one each.
TEST(HttpAnswerBudget, AnUnseenRequestDoesNotWaitBehindItsRoutesUnreadAnswers) {
  constexpr std::size_t kBig = 6u << 20;
  std::atomic<int> at_once{0}, most{0}, runs{0};
  auto router = std::make_shared<http::Router>();
  router->add({"GET", "/sized", http::Execution::blocking, [&](const http::HttpRequest& r) {
                 ++runs;
                 most = std::max(most.load(), ++at_once);
                 std::this_thread::sleep_for(50ms);
                 --at_once;
                 const std::size_t n = r.query.starts_with("big") ? kBig : 16;
                 return http::HttpResponse::json(200, "\"" + std::string(n - 2, 's') + "\"");
               }});
  for (const bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "over h2" : "over HTTP/1.1");
    runs = 0;
    BudgetServer s(router);
    // Three held (6 MiB each, each made with twice that reserved) leave 6 of 24.
    std::vector<std::unique_ptr<qm::test::H2Client>> holders;
    for (int i = 0; i < 4; ++i) {
      holders.push_back(std::make_unique<qm::test::H2Client>(s.port, qm::test::H2Client::Options{.initial_window = 1}));
      holders.back()->open_window(0, 64u << 20);
      holders.back()->open("GET", "/sized?big", {}, nullptr, true);
      ASSERT_TRUE(holders.back()->flush());
    }
    ASSERT_TRUE(eventually([&] { return runs >= 3; }, 4s)) << runs;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runs, 3);
    most = 0;
    std::vector<qm::test::RawConnection> askers;
    for (int i = 0; i < 6; ++i) {
      askers.emplace_back(s.port, 4096);
      askers.back().send("GET /sized?big" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // The fresh one asks once they are in line: its small answer, first,
    // would halve what the route expects, and an asker could then reserve
    // that within the budget beside another's trial.
    ASSERT_TRUE(eventually([&] { return runs >= 4; }, 4s)) << runs;
    std::this_thread::sleep_for(200ms);
    const auto before = std::chrono::steady_clock::now();
    const Got fresh = get(s.port, "/sized?small", h2);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body.size(), 16u);
    // Held behind the unread answers it would wait for their cut at the
    // write timeout; the trials before it take a moment each.
    EXPECT_LT(std::chrono::steady_clock::now() - before, BudgetServer::limits().write_timeout);
    ASSERT_TRUE(eventually([&] { return runs >= 3 + 1 + 6; }, 8s)) << runs;
    EXPECT_EQ(most, 1);
  }
}

// Streams the client resets count against its stream limit until their
// work ends (a connection has at most eight requests at work): work queued
// for a reset stream is skipped, and new streams past the limit meanwhile
// are refused.
TEST_F(H2FlowTest, StreamsResetByTheClientCountUntilTheirWorkEnds) {
  // Once its size is known (a route's first answer is made alone) eight start at once.
  ASSERT_EQ(get(port, "/slow", true).status, 200);
  runs = 0;
  qm::test::H2Client client(port);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(client.open("GET", "/slow", {}, nullptr, true));
  ASSERT_TRUE(client.sync());
  for (const auto id : ids) client.reset(id, kCancel);
  std::vector<std::int32_t> more;
  for (int i = 0; i < 100; ++i) more.push_back(client.open("GET", "/x", {}, nullptr, true));
  ASSERT_TRUE(client.run_until(
      [&] {
        return std::all_of(more.begin(), more.end(), [&](std::int32_t id) { return client.stream(id).closed; });
      },
      10s));
  // Eight were at work when reset: as many new streams are refused, and the
  // others answered.
  std::size_t refused = 0;
  for (const auto id : more) {
    if (client.stream(id).reset == std::optional<std::uint32_t>(kRefused)) {
      ++refused;
    } else {
      EXPECT_EQ(client.stream(id).status, 200) << id;
    }
  }
  EXPECT_EQ(refused, 8u);
  // Only the runs the pool had begun (two threads) were made; the queued never ran.
  EXPECT_LE(runs, 4);

  // Opened and reset in one write, again and again: nothing is started.
  runs = 0;
  for (int i = 0; i < 300; ++i) {
    const auto id = client.open("GET", "/slow", {}, nullptr, true);
    client.stage();
    client.reset(id, kCancel);
    client.stage();
  }
  ASSERT_TRUE(client.flush());
  ASSERT_TRUE(client.sync());
  EXPECT_EQ(get(port, "/x", true).status, 200);
  EXPECT_LE(runs, 2);
}

// Work that may go to the pool waits for the limits of work at once (eight
// per connection), past the write timeout if need be, since it waits on the
// server and not on the client; an inline answer on the same connection
// does not wait.
TEST_F(H2FlowTest, InlineAnswersDoNotWaitBehindTheLimitsOfWork) {
  qm::test::H2Client client(port);
  std::vector<std::int32_t> slow;
  for (int i = 0; i < 40; ++i) slow.push_back(client.open("GET", "/slow", {}, nullptr, true));
  ASSERT_TRUE(client.sync());
  const auto quick = client.open("GET", "/x", {}, nullptr, true);
  ASSERT_TRUE(client.run_until([&] { return client.stream(quick).closed; }, 10s));
  EXPECT_EQ(client.stream(quick).status, 200);
  EXPECT_LT(std::count_if(slow.begin(), slow.end(), [&](std::int32_t id) { return client.stream(id).closed; }), 40);
  ASSERT_TRUE(client.run_until(
      [&] { return std::all_of(slow.begin(), slow.end(), [&](std::int32_t id) { return client.stream(id).closed; }); },
      30s));
  for (const auto id : slow) EXPECT_EQ(client.stream(id).status, 200) << id;
  EXPECT_EQ(runs, 40);
}

// A server that stops: an idle connection gets a GOAWAY naming the last
// stream it served, a stream the client opened meanwhile is refused, a
// stream at work is answered before the GOAWAY closes its connection, and
// one whose request never ends is refused rather than waited for.
TEST_F(H2FlowTest, AStoppingServerEndsEachConnectionWithAGoaway) {
  qm::test::H2Client idle(port), busy(port);
  const auto served = idle.open("GET", "/x", {}, nullptr, true);
  ASSERT_TRUE(idle.run_until([&] { return idle.stream(served).closed; }, 10s));
  const auto working = busy.open("GET", "/slow", {}, nullptr, true);
  const auto unended = busy.open("POST", "/big", {}, std::make_shared<const std::string>("{}"), false);
  ASSERT_TRUE(busy.flush());
  ASSERT_TRUE(eventually([&] { return runs == 1; }, 5s));
  server->shutdown([] {});
  const auto late = idle.open("GET", "/x", {}, nullptr, true);
  ASSERT_TRUE(idle.flush());
  ASSERT_TRUE(idle.run_until([&] { return idle.eof(); }, 10s));
  EXPECT_EQ(idle.goaway(), std::optional<std::int32_t>(served));
  EXPECT_TRUE(idle.stream(late).closed);
  EXPECT_EQ(idle.stream(late).close_code, kRefused);
  EXPECT_EQ(idle.stream(late).status, 0);

  ASSERT_TRUE(busy.run_until([&] { return busy.eof(); }, 10s));
  EXPECT_EQ(busy.stream(working).status, 200);
  EXPECT_EQ(busy.goaway(), std::optional<std::int32_t>(unended));
  EXPECT_EQ(busy.stream(unended).reset, std::optional<std::uint32_t>(kRefused));
  EXPECT_EQ(runs, 1);
}

namespace {

// A server of its own limits for the intake and fairness tests: a route
// that reads its body and one that does not, both checking a token from
// the head; quick, slow and large answers.
struct LimitedServer {
  explicit LimitedServer(http::ServerLimits limits) {
    auto router = std::make_shared<http::Router>();
    const http::Policy token = [](const http::HttpRequest& r) -> std::optional<http::HttpResponse> {
      if (r.headers.get("x-api-key") == std::optional<std::string_view>("k")) return std::nullopt;
      return http::HttpResponse::json(401, R"({"error":"Unauthorized"})");
    };
    router->add({"POST", "/guarded", http::Execution::blocking,
                 http::Handler([](const http::HttpRequest&) { return http::HttpResponse::json(200, "{}"); }, true, token)});
    router->add({"GET", "/x", http::Execution::inline_,
                 [](const http::HttpRequest&) { return http::HttpResponse::json(200, "{}"); }});
    router->add({"GET", "/slow", http::Execution::blocking, [this](const http::HttpRequest& r) {
                   {
                     std::lock_guard lock(m);
                     started.push_back(r.query);
                   }
                   std::this_thread::sleep_for(150ms);
                   return http::HttpResponse::json(200, "{}");
                 }});
    router->add({"GET", "/huge", http::Execution::blocking, [](const http::HttpRequest&) {
                   return http::HttpResponse::json(200, "\"" + std::string(16u << 20, 'h') + "\"");
                 }});
    router->add({"GET", "/late", http::Execution::blocking, [this](const http::HttpRequest&) {
                   ++late_runs;
                   std::this_thread::sleep_for(300ms);
                   return http::HttpResponse::json(200, "\"" + std::string(16u << 20, 'l') + "\"");
                 }});
    router->add({"GET", "/half", http::Execution::blocking, [this](const http::HttpRequest&) {
                   ++half_runs;
                   return http::HttpResponse::json(200, "\"" + std::string(1536u << 10, 'f') + "\"");
                 }});
    server = std::make_unique<http::Server>(runtime, router, limits);
    port = server->bind("127.0.0.1", 0).value().port;
    server->start();
    runtime.start();
  }
  ~LimitedServer() {
    server->shutdown([] {});
    runtime.join();
  }
  std::vector<std::string> starts() {
    std::lock_guard lock(m);
    return started;
  }

  std::mutex m;
  std::vector<std::string> started;  // the queries of /slow, as their work began
  std::atomic<int> half_runs{0};
  std::atomic<int> late_runs{0};
  Runtime runtime{1, 4};
  std::unique_ptr<http::Server> server;
  int port = 0;
};

// A raw connection that sends the preface, SETTINGS and the first 10 bytes
// of a HEADERS frame announcing 200, then nothing more.
struct CutShortHead {
  explicit CutShortHead(int port) : raw(port) {
    const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
    const std::string headers("\0\0\xc8\x01\x04\0\0\0\x01", 9);
    // GET, http, "/", then a field whose 10-byte name stops after 5.
    const std::string block("\x82\x86\x84\x00\x0ax-pad", 10);
    const std::string bytes = std::string(http::kH2Preface) + settings + headers + block;
    (void)::send(raw.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Whether the server ends the connection within `limit` (what it sends
  // before is read and dropped).
  bool closed_within(std::chrono::milliseconds limit) const {
    char buf[4096];
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      pollfd p{raw.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(raw.fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  Silent raw;
};

const std::vector<std::pair<std::string, std::string>> kToken = {{"x-api-key", "k"}};

}  // namespace

// A request whose head or body does not complete within its limit is reset;
// a connection with nothing else open goes with it. A head cut short ends
// its connection, whose header compression it leaves mid-block.
TEST(H2Intake, UnfinishedRequestsAreResetAtTheirTimeouts) {
  http::ServerLimits limits;
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  LimitedServer s(limits);
  constexpr std::uint32_t kCancel = 0x8;

  CutShortHead cut(s.port);
  EXPECT_TRUE(cut.closed_within(5s));

  struct Case {
    const char* name;
    std::shared_ptr<const std::string> body;  // sent without END_STREAM
  };
  for (const Case& c : {Case{"head without end of stream", nullptr},
                        Case{"body cut short", std::make_shared<const std::string>("{\"a\":")}}) {
    qm::test::H2Client client(s.port);
    const auto id = client.open("POST", "/guarded", kToken, c.body, false);
    ASSERT_TRUE(client.run_until([&] { return client.eof(); }, 5s)) << c.name;
    EXPECT_EQ(client.stream(id).reset, std::optional<std::uint32_t>(kCancel)) << c.name;
    EXPECT_TRUE(client.goaway().has_value()) << c.name;
  }

  // Beside another request still in time the connection stays; it goes
  // with the last.
  qm::test::H2Client both(s.port);
  const auto first = both.open("POST", "/guarded", kToken, std::make_shared<const std::string>("{"), false);
  ASSERT_TRUE(both.flush());
  std::this_thread::sleep_for(150ms);
  const auto second = both.open("POST", "/guarded", kToken, std::make_shared<const std::string>("{"), false);
  ASSERT_TRUE(both.run_until([&] { return both.stream(first).closed; }, 5s));
  EXPECT_EQ(both.stream(first).reset, std::optional<std::uint32_t>(kCancel));
  if (!both.stream(second).closed) {
    EXPECT_FALSE(both.goaway().has_value());
  }
  ASSERT_TRUE(both.run_until([&] { return both.eof(); }, 5s));
  EXPECT_EQ(both.stream(second).reset, std::optional<std::uint32_t>(kCancel));
  EXPECT_TRUE(both.goaway().has_value());
}

// Connections whose requests are still coming in (a head cut short, a body
// not ended) are closed to make room at the cap, as idle ones are.
TEST(H2Intake, HalfSentConnectionsMakeRoomAtTheCap) {
  http::ServerLimits limits;
  limits.max_connections = 3;
  LimitedServer s(limits);
  std::vector<std::unique_ptr<CutShortHead>> cut;
  std::vector<std::unique_ptr<qm::test::H2Client>> unended;
  for (int i = 0; i < 2; ++i) cut.push_back(std::make_unique<CutShortHead>(s.port));
  unended.push_back(std::make_unique<qm::test::H2Client>(s.port));
  unended.back()->open("POST", "/guarded", kToken, std::make_shared<const std::string>("{"), false);
  ASSERT_TRUE(unended.back()->sync());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(get(s.port, "/x", true).status, 200) << round;
    EXPECT_EQ(get(s.port, "/x", false).status, 200) << round;
  }
  EXPECT_TRUE(cut[0]->closed_within(5s));
}

// With nothing idle left to close, a full server closes for a newcomer the
// connection whose client has left what it is owed untaken the longest,
// over either protocol: an HTTP/1.1 answer that does not fit in the socket,
// an HTTP/2 answer behind a window of 0, or one whose client takes a byte
// now and then, far below the minimum rate.
TEST(H2Intake, ConnectionsLeavingTheirAnswersUnreadMakeRoomAtTheCap) {
  struct Case {
    const char* name;
    bool h1_first;
    bool trickle;
  } cases[] = {{"HTTP/1.1 first", true, false},
               {"HTTP/2 first", false, false},
               {"HTTP/2 first, a byte now and then", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerLimits limits;
    limits.max_connections = 2;
    LimitedServer s(limits);
    std::optional<qm::test::RawConnection> h1;
    std::unique_ptr<qm::test::H2Client> h2;
    std::int32_t h2_id = 0;
    // Until its answer has begun the HTTP/1.1 connection is still reading
    // its request, which a full server closes before any other.
    const auto open_h1 = [&] {
      h1.emplace(s.port, 4096);
      h1->send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
      return eventually([&] {
        pollfd p{h1->fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
      });
    };
    const auto open_h2 = [&] {
      h2 = std::make_unique<qm::test::H2Client>(s.port,
                                                qm::test::H2Client::Options{.initial_window = c.trickle ? 1u : 0u});
      h2_id = h2->open("GET", c.trickle ? "/half" : "/x", {}, nullptr, true);
      return h2->sync();
    };
    const auto trickle = [&] {
      if (!c.trickle || h2->ended()) return;
      h2->open_window(0, 1);
      h2->open_window(h2_id, 1);
      h2->run_until([] { return false; }, 1ms);
    };
    if (c.h1_first) {
      ASSERT_TRUE(open_h1());
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(open_h2());
    } else {
      ASSERT_TRUE(open_h2());
      for (int i = 0; i < 20; ++i) {
        trickle();
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(open_h1());
    }
    ASSERT_TRUE(eventually(
        [&] {
          trickle();
          return get(s.port, "/x", false).status == 200;
        },
        5s));
    // Read now, the one still open gets its whole answer; the one closed
    // only what the sockets held.
    const bool h2_closed = h2->run_until([&] { return h2->ended(); }, 500ms);
    const auto h1_closed = [&] {
      std::size_t got = 0;
      char buf[65536];
      for (const auto until = std::chrono::steady_clock::now() + 10s;
           std::chrono::steady_clock::now() < until && got < (16u << 20);) {
        pollfd p{h1->fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(h1->fd(), buf, sizeof buf, 0);
        if (n <= 0) return true;
        got += static_cast<std::size_t>(n);
      }
      return false;
    };
    EXPECT_EQ(h1_closed(), c.h1_first);
    EXPECT_EQ(h2_closed, !c.h1_first);
  }
}

// A protected stream without the token is answered from its head: what its
// header fields took goes back at once, so heads too large to be held
// together do not crowd out a request with the token.
TEST(H2Intake, AProtectedStreamWithoutTheTokenIsAnsweredFromItsHead) {
  http::ServerLimits limits;
  limits.max_connection_held_bytes = 256u << 10;
  limits.max_held_bytes = 512u << 10;
  LimitedServer s(limits);
  std::vector<std::pair<std::string, std::string>> fat = {{"content-type", "application/json"}};
  for (int i = 0; i < 8; ++i) fat.emplace_back("x-pad-" + std::to_string(i), std::string(3000, 'a' + i));
  std::vector<std::unique_ptr<qm::test::H2Client>> clients;
  std::vector<std::int32_t> ids;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<qm::test::H2Client>(s.port));
    for (int i = 0; i < 30; ++i) ids.push_back(clients.back()->open("POST", "/guarded", fat, nullptr, false));
  }
  for (std::size_t c = 0; c < clients.size(); ++c) {
    auto& client = *clients[c];
    ASSERT_TRUE(client.run_until(
        [&] {
          return std::all_of(client.streams().begin(), client.streams().end(),
                             [](const auto& e) { return e.second.closed; });
        },
        5s))
        << c;
    for (const auto& [id, st] : client.streams()) {
      EXPECT_EQ(st.status, 401) << id;
      EXPECT_EQ(st.answer, R"({"error":"Unauthorized"})") << id;
    }
  }
  auto& client = *clients[0];
  const auto with = client.open("POST", "/guarded", {{"content-type", "application/json"}, {"x-api-key", "k"}},
                                std::make_shared<const std::string>("{}"), true);
  ASSERT_TRUE(client.run_until([&] { return client.stream(with).closed; }, 5s));
  EXPECT_EQ(client.stream(with).status, 200);
}

// A slot of work that frees goes to the connection that has waited
// longest, over both protocols: newcomers start before the busy
// connection's later requests.
TEST(H2Intake, AFreedSlotOfWorkGoesToTheConnectionWaitingLongest) {
  http::ServerLimits limits;
  limits.max_working = 2;
  LimitedServer s(limits);
  // A route's first answer is made alone (its size is not known yet): one
  // answer first, so that the slots are what holds the requests back.
  get(s.port, "/slow?warm", false);
  qm::test::H2Client busy(s.port);
  for (int i = 1; i <= 6; ++i) busy.open("GET", "/slow?a" + std::to_string(i), {}, nullptr, true);
  ASSERT_TRUE(busy.sync());
  ASSERT_TRUE(eventually([&] { return s.starts().size() == 3; }, 5s));
  std::thread h2_newcomer([&] {
    qm::test::H2Client c(s.port);
    const auto id = c.open("GET", "/slow?b", {}, nullptr, true);
    c.run_until([&] { return c.stream(id).closed; }, 10s);
  });
  std::this_thread::sleep_for(20ms);
  std::thread h1_newcomer([&] { get(s.port, "/slow?c", false); });
  ASSERT_TRUE(busy.run_until([&] { return busy.streams().rbegin()->second.closed; }, 20s));
  h2_newcomer.join();
  h1_newcomer.join();
  const auto order = s.starts();
  ASSERT_EQ(order.size(), 9u);
  const auto at = [&](const std::string& q) { return std::find(order.begin(), order.end(), q) - order.begin(); };
  EXPECT_LT(at("b"), at("a5"));
  EXPECT_LT(at("c"), at("a5"));
}

TEST(HttpStop, AnUnreadAnswerIsDroppedALingerAfterTheStopOrAfterItWasMade) {
  Runtime runtime{1, 1};
  http::Server::Shared shared(runtime, std::make_shared<http::Router>(), {});
  const auto stop = std::chrono::steady_clock::now();
  shared.stopped_at = stop.time_since_epoch().count();
  struct Case {
    const char* name;
    std::chrono::milliseconds ready, drop;  // from the stop
  };
  for (const Case c : {Case{"made before the stop", -5000ms, 2000ms}, Case{"made at the stop", 0ms, 2000ms},
                       Case{"made during the stop", 1500ms, 3500ms}}) {
    EXPECT_EQ(http::stop_drop_at(shared, stop + c.ready), stop + c.drop) << c.name;
  }
}

// At a stop an HTTP/1.1 answer whose work ends after it gets its own drop
// time, however its client sips it: it does not hold the stop.
TEST(HttpStop, AnAnswerMadeDuringTheStopIsDroppedAtItsDropTimeThoughItsClientSipsIt) {
  LimitedServer s(http::ServerLimits{});
  // A small receive buffer, so that what the client takes is what leaves.
  qm::test::RawConnection client(s.port, 4096);
  client.send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return s.late_runs == 1; }, 5s));
  std::atomic<bool> drained{false};
  s.server->shutdown([&drained] { drained = true; });
  // Far above the minimum write rate, yet 16 MiB would take over a minute.
  std::size_t got = 0;
  char sip[16384];
  for (const auto until = std::chrono::steady_clock::now() + 6s; !drained && std::chrono::steady_clock::now() < until;) {
    const ssize_t n = ::recv(client.fd(), sip, sizeof sip, MSG_DONTWAIT);
    if (n > 0) got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(drained);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 16u << 20);
}

TEST(HttpWorkSlots, AGivenSlotPassesToTheLongestWaiting) {
  http::WorkSlots slots(1);
  std::vector<int> offered;
  ASSERT_TRUE(slots.try_take());
  slots.wait([&] { offered.push_back(1); });
  slots.wait([&] { offered.push_back(2); });
  EXPECT_FALSE(slots.try_take());
  slots.give();
  EXPECT_EQ(offered, std::vector<int>({1}));
  EXPECT_EQ(slots.used(), 1u);
  slots.give();
  slots.give();
  EXPECT_EQ(offered, std::vector<int>({1, 2}));
  EXPECT_EQ(slots.used(), 0u);
  EXPECT_TRUE(slots.try_take());  // free, nobody waiting

  // One with nothing at work goes before those whose work already holds slots.
  offered.clear();
  slots.wait([&] { offered.push_back(3); }, true);
  slots.wait([&] { offered.push_back(4); });
  slots.wait([&] { offered.push_back(5); }, true);
  for (int i = 0; i < 3; ++i) slots.give();
  EXPECT_EQ(offered, std::vector<int>({4, 3, 5}));
}

// Room given back is offered to the request waiting longest, over both
// protocols: only the first waiter is woken (once until it has tried); one
// that finds too little keeps its place and passes the offer to the next,
// one that has its room leaves and the next is offered what is left, one
// behind that gives up passes nothing on, and a stop wakes them all.
TEST(HttpAnswerRoom, FreedRoomIsOfferedToTheWaitersInTheOrderTheyCame) {
  http::AnswerRoom room;
  std::vector<int> woken;
  room.freed();  // nobody waits
  EXPECT_FALSE(room.waiting());
  const auto a = room.enqueue([&] { woken.push_back(1); });
  const auto b = room.enqueue([&] { woken.push_back(2); });
  const auto c = room.enqueue([&] { woken.push_back(3); });
  const auto d = room.enqueue([&] { woken.push_back(4); });
  EXPECT_TRUE(room.waiting());
  EXPECT_FALSE(room.turn(b));  // not offered: the first goes first
  room.freed();
  room.freed();  // the first has not tried yet: woken once
  EXPECT_EQ(woken, std::vector<int>({1}));
  ASSERT_TRUE(room.turn(a));
  room.pass(a);  // too little for it: the next may try
  EXPECT_EQ(woken, std::vector<int>({1, 2}));
  room.freed();  // more comes back while the second tries
  EXPECT_EQ(woken, std::vector<int>({1, 2, 1}));
  ASSERT_TRUE(room.turn(b));
  room.leave(b);  // it has its room: the one after it is offered the rest
  EXPECT_EQ(woken, std::vector<int>({1, 2, 1, 3}));
  room.leave(d);  // behind, never offered: nobody is woken for it
  EXPECT_EQ(woken, std::vector<int>({1, 2, 1, 3}));
  EXPECT_TRUE(room.turn(a));
  EXPECT_TRUE(room.turn(c));
  const auto e = room.enqueue([&] { woken.push_back(5); });
  EXPECT_FALSE(room.turn(e));
  woken.clear();
  room.wake_all();
  EXPECT_EQ(woken, std::vector<int>({1, 3, 5}));
  for (const auto t : {c, a, e}) room.leave(t);
  EXPECT_FALSE(room.waiting());
}

// Answer bytes given back by any hold wake the waiters: a request waiting
// for room is woken as soon as another's answer goes, not at a poll.
TEST(HttpAnswerRoom, BytesGivenBackToTheAnswersBudgetWakeTheFirstWaiter) {
  auto room = std::make_shared<http::AnswerRoom>();
  auto all = std::make_shared<http::ByteBudget>(1000);
  all->wake_on_give(room);
  auto connection = std::make_shared<http::ByteBudget>(1000);
  http::HeldBytes held(connection, all);
  ASSERT_TRUE(held.take(1000));
  int woken = 0;
  const auto t = room->enqueue([&] { ++woken; });
  http::HeldBytes other(std::make_shared<http::ByteBudget>(1000), all);
  EXPECT_FALSE(other.take(10));
  held.give(400);
  EXPECT_EQ(woken, 1);
  ASSERT_TRUE(room->turn(t));
  EXPECT_TRUE(other.take(400));
  room->leave(t);
  held.give_all();
  EXPECT_EQ(woken, 1);  // nobody waits any more
}

// The connection cap leaves descriptors for the daemon's own files and
// requests under any open-file limit, and never passes the cap asked for.
TEST(HttpServerLimits, TheConnectionCapFitsTheOpenFileLimit) {
  const struct {
    std::size_t cap;
    std::uint64_t files;
    std::size_t expected;
  } cases[] = {
      {512, 1048576, 512}, {512, 1024, 512}, {512, 600, 472}, {512, 256, 128},
      {512, 200, 100},     {512, 1, 1},      {16, 256, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::connections_for_open_files(c.cap, c.files), c.expected) << c.cap << " " << c.files;
  }
}

// A whole answer is written as long as the client reads at the minimum
// rate, however long that takes; one read slower is cut (the server lets
// the connection go).
TEST(H2Intake, AnHttp11AnswerGoesOnAtTheMinimumRateAndIsCutBelowIt) {
  http::ServerLimits limits;
  limits.write_timeout = 300ms;
  limits.min_write_rate = 64u << 10;
  LimitedServer s(limits);
  struct Case {
    std::size_t chunk;
    std::chrono::milliseconds every;
    bool whole;
  };
  for (const Case c : {Case{128u << 10, 10ms, true}, Case{512, 50ms, false}}) {
    Silent client(s.port);
    // The server's side goes (what it wrote may still sit in the buffers).
    const auto peer_closed = [&] { return s.server->connection_count() == 0; };
    const std::string request = "GET /huge HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::size_t got = 0;
    std::vector<char> buf(c.chunk);
    bool cut = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && !(cut = !c.whole && got > 0 && peer_closed())) {
      pollfd p{client.fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(client.fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got >= (16u << 20) + 2) break;
      std::this_thread::sleep_for(c.every);
    }
    EXPECT_EQ(got >= (16u << 20) + 2, c.whole) << c.chunk << " bytes read: " << got;
    EXPECT_EQ(cut, !c.whole) << c.chunk;
  }
}

// A client that opens its windows a byte at a time keeps moving, but far
// slower than the minimum rate: its streams are reset and the connection
// closed within about a write timeout.
TEST_F(H2FlowTest, AClientReadingSlowerThanTheMinimumRateIsCut) {
  qm::test::H2Client client(port, {.initial_window = 1});
  const auto id = client.open("GET", "/big", {}, nullptr, true);
  for (const auto until = std::chrono::steady_clock::now() + 8s;
       std::chrono::steady_clock::now() < until && !client.eof();) {
    client.open_window(0, 1);
    if (!client.stream(id).closed) client.open_window(id, 1);
    client.run_until([] { return false; }, 50ms);
  }
  EXPECT_TRUE(client.eof());
  EXPECT_EQ(client.stream(id).reset, std::optional<std::uint32_t>(kCancel));
  EXPECT_LT(client.stream(id).answer.size(), kBig);
  EXPECT_TRUE(client.goaway().has_value());
}

// A GET whose answer (as large as its last) has no room among the answers
// held for all connections is not made, however often it is asked, until
// there is room for it: then it is made once and answered.
TEST(H2Intake, AGetWithoutRoomForItsAnswerWaitsUnmadeUntilThereIsRoom) {
  http::ServerLimits limits;
  limits.max_connection_held_bytes = 1u << 20;
  limits.max_held_bytes = 5u << 20;
  LimitedServer s(limits);
  std::vector<std::unique_ptr<qm::test::H2Client>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<qm::test::H2Client>(s.port, qm::test::H2Client::Options{.initial_window = 1}));
    holders.back()->open_window(0, 64 << 20);
    const auto id = holders.back()->open("GET", "/half", {}, nullptr, true);
    ASSERT_TRUE(holders.back()->run_until([&] { return holders.back()->stream(id).status == 200; }, 10s));
  }
  // Two answers of 1.5 MiB leave 2 MiB of the 5, short of the 3 a third's
  // work reserves (twice its answer): it waits, unmade.
  qm::test::H2Client asker(s.port);
  const auto first = asker.open("GET", "/half", {}, nullptr, true);
  const auto again = asker.open("GET", "/half", {}, nullptr, true);
  EXPECT_FALSE(asker.run_until([&] { return asker.stream(first).closed || asker.stream(again).closed; }, 1500ms));
  EXPECT_EQ(s.half_runs, 2);
  holders.front().reset();  // its held answer goes with its connection
  ASSERT_TRUE(asker.run_until([&] { return asker.stream(first).closed && asker.stream(again).closed; }, 10s));
  for (const auto id : {first, again}) {
    EXPECT_EQ(asker.stream(id).status, 200);
    EXPECT_EQ(asker.stream(id).answer.size(), (1536u << 10) + 2);
  }
  EXPECT_EQ(s.half_runs, 4);
}
