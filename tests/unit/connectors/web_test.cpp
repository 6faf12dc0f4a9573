// The http_call and search_internet tools against loopback peers, and the
// shared transport's header checks and kept connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/loopback_http_server.h"
#include "tools/http_call_tool.h"
#include "tools/search_internet_tool.h"

namespace {

using namespace qm;
using namespace qm::tools;
using nlohmann::json;
using qm::test::HttpReply;
using qm::test::HttpRequestRecord;
using qm::test::LoopbackHttpServer;

// A success is turned into text starting with "ok: ", so a check for an expected error fails with
// the unexpected value in its message and never asks a successful result for its error.
std::string web_error_of(const Result<json>& r) { return r.ok() ? "ok: " + r->dump() : r.error().display(); }

// ---- transport helpers ----

TEST(Transport, HeaderChecksNameTheProblemNotTheValue) {
  EXPECT_FALSE(net::header_name_problem("X-Api-Key").has_value());
  EXPECT_TRUE(net::header_name_problem("X Key").has_value());
  EXPECT_TRUE(net::header_name_problem("").has_value());
  // Tab, space and bytes above ASCII are legal in a value, so the check has to refuse control
  // characters without refusing everything outside printable ASCII.
  EXPECT_FALSE(net::header_value_problem("a\tb \x80").has_value());
  // Line feed, carriage return and DEL are refused. The returned text must not contain the value,
  // because headers often carry credentials and the problem may be logged or shown.
  for (const char* bad : {"a\nb", "a\rb", "a\x7f"}) {
    const auto p = net::header_value_problem(bad);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->find(bad), std::string::npos);
  }
}

TEST(Transport, PinnedAddressIsTheOneConnectedTo) {
  // The peer answers with the Host header it received, so the body shows which name the client
  // used while connecting elsewhere.
  LoopbackHttpServer peer([](const HttpRequestRecord& r) { return HttpReply{200, "text/plain", r.headers.at("host"), {}, {}, false}; });
  const std::string port = std::to_string(peer.port());
  net::Request request;
  request.url = "http://pinned.invalid:" + port + "/x";
  // A pin reads host:port:address. Names under .invalid never resolve in DNS, so the request can
  // succeed only if the transport connects to the address given here.
  request.pinned = {"pinned.invalid:" + port + ":127.0.0.1"};
  // A proxy taken from the environment would become the connected peer, and the test would then
  // say nothing about the pin.
  request.use_env_proxy = false;
  auto outcome = net::perform(request);
  ASSERT_TRUE(std::holds_alternative<net::Response>(outcome)) << std::get<net::Failure>(outcome).message;
  EXPECT_EQ(std::get<net::Response>(outcome).body, "pinned.invalid:" + port);
}

// Sessions over one cache reuse a connection, from several threads too; a
// pinned request always connects afresh, so its vetted address is the peer.
TEST(Transport, ACachedConnectionServesTheNextSessionButNeverAPinnedRequest) {
  LoopbackHttpServer peer([](const HttpRequestRecord&) { return HttpReply{200, "text/plain", "ok", {}, {}, false}; });
  const auto cache = std::make_shared<net::ConnectionCache>();
  const std::string port = std::to_string(peer.port());
  // Every call builds its own request and session, so the cache is the only thing that can carry a
  // connection from one call to the next. It returns a bool, which lets worker threads report
  // through a counter and leaves the assertions to the main thread.
  const auto send = [&](bool pinned) {
    net::Request request;
    request.url = (pinned ? "http://pinned.invalid:" : "http://127.0.0.1:") + port + "/x";
    if (pinned) request.pinned = {"pinned.invalid:" + port + ":127.0.0.1"};
    request.use_env_proxy = false;
    net::Session session(cache);
    const auto outcome = session.perform(request);
    return std::holds_alternative<net::Response>(outcome) && std::get<net::Response>(outcome).body == "ok";
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(false));
  EXPECT_EQ(peer.connections(), 1u);
  // Two pinned requests must add one connection each, taking the count from 1 to 3. Had the second
  // reused the first one's connection, the count would stop at 2.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send(true));
  EXPECT_EQ(peer.connections(), 3u);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ok += send(false) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 25 sends each must give 200 successes; a smaller number means that sharing the
  // cache made some request fail.
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Each thread's session holds one kept connection at a time, and every
  // one is kept for the next.
  EXPECT_LE(peer.connections(), 3u + kThreads);
}

// A kept connection the peer ended while it was idle, as the next request
// arrived on it, or while a large body was still going out on it, costs a
// new connection and never the request; the body goes again whole.
TEST(Transport, AKeptConnectionThePeerClosedIsReplacedWithoutFailingTheRequest) {
  using qm::test::KeptClose;
  // The three modes end the kept connection at different moments, and each gets a fresh peer and
  // cache so the connection numbers below start over.
  for (const KeptClose how : {KeptClose::Now, KeptClose::AtNextRequest, KeptClose::AtNextHead}) {
    SCOPED_TRACE(how == KeptClose::Now             ? "closed while idle"
                 : how == KeptClose::AtNextRequest ? "closed as the request arrived"
                                                   : "closed as the body went out");
    // The peer echoes the body, so comparing the reply with what was sent shows that a repeated
    // upload arrived complete.
    LoopbackHttpServer peer([](const HttpRequestRecord& r) { return HttpReply{200, "text/plain", r.body, {}, {}, false}; });
    const auto cache = std::make_shared<net::ConnectionCache>();
    const auto send = [&](const std::string& body) {
      net::Request request;
      request.method = "POST";
      request.url = peer.base_url() + "/x";
      request.body = body;
      request.use_env_proxy = false;
      net::Session session(cache);
      const auto outcome = session.perform(request);
      // A failure becomes text that equals none of the bodies sent, so the comparisons below fail
      // and print the transport's message.
      if (const auto* f = std::get_if<net::Failure>(&outcome)) return "failed: " + f->message;
      return std::get<net::Response>(outcome).body;
    };
    // This opens connection 1 and leaves it in the cache. It has to finish before the next step,
    // which needs a kept connection to close.
    ASSERT_EQ(send("first"), "first");
    peer.close_kept_connections(how);
    // More than the connection's buffers hold, so the client is still
    // sending when a close at the request's head reaches it.
    const std::string large(16 << 20, 'b');
    EXPECT_EQ(send(large), large);
    EXPECT_EQ(send("third"), "third");
    // Connection 1 served "first" and its replacement served both later requests. A count of 3
    // would mean the replacement was not kept.
    EXPECT_EQ(peer.connections(), 2u);
    const auto requests = peer.requests();
    // The peer records three requests, so the try that was cut off does not appear as a fourth,
    // and the two later ones both carry connection number 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, 2u);
    EXPECT_EQ(requests[2].connection, 2u);
  }
}

// ---- http_call ----

json one_server(const std::string& url, json headers = json::object(), json extra = json::object()) {
  // The explicit array call keeps the single server an array of one object, since nested braces
  // alone can be read by the JSON library in more than one way.
  json section = {{"servers", json::array({{{"name", "api"}, {"url", url}, {"headers", std::move(headers)}}})}};
  // Keys in extra are merged into the http_call section beside the servers, and a key present in
  // both takes the value from extra.
  section.update(extra);
  return {{"tools", {{"http_call", std::move(section)}}}};
}

// Each test gets its own peer and tool, so request counts start at zero and no configuration
// carries over. The peer picks its reply by the start of the target; a base path such as /v1
// therefore always leads to the echoing branch.
class HttpCall : public ::testing::Test {
 protected:
  LoopbackHttpServer peer{[](const HttpRequestRecord& r) {
    HttpReply reply;
    if (r.target.starts_with("/missing")) {
      reply.status = 404;
      reply.content_type = "text/plain";
      reply.body = "nope";
    } else if (r.target.starts_with("/redirect")) {
      reply.status = 302;
      // Following this would produce a second request for /elsewhere, which the peer would record.
      reply.headers["location"] = "/elsewhere";
    } else if (r.target.starts_with("/big")) {
      reply.body = std::string(4096, 'x');
    } else if (r.target.starts_with("/slow")) {
      // The sleep is longer than the one second the timeout test allows, so a client that waited
      // for the reply would fail that test.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      reply.body = "{}";
    } else {
      reply.body = json{{"got", r.target}}.dump();
      reply.headers["x-twice"] = "last";
    }
    return reply;
  }};
  HttpCallTool tool;
};

TEST_F(HttpCall, ReachesTheConfiguredServerWithItsHeadersQueryAndBody) {
  // The base URL ends in a slash and the endpoint begins with one; the join must leave a single
  // slash, giving /v1/items.
  ASSERT_TRUE(tool.configure(one_server(peer.base_url() + "/v1/", {{"Authorization", "Bearer s"}, {"User-Agent", "qa"}})).ok());
  auto r = tool.execute({{"method", "post"},
                         {"endpoint", "/items"},
                         {"headers", {{"X-Call", "1"}, {"X-Num", 2}}},
                         {"query", {{"a", 1}, {"b", true}, {"c", nullptr}, {"d", {1, 2}}, {"e", "x y"}}},
                         {"body", "{\"k\": 1}"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["status"], "ok");
  EXPECT_EQ((*r)["server"], "api");
  EXPECT_EQ((*r)["http_status"], 200);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  // Query values that are not strings are sent as JSON text: true, null, and the array as [1,2],
  // which is then percent-encoded to %5B1%2C2%5D. The string "x y" goes out without quotes, its
  // space as a plus sign.
  EXPECT_EQ(sent.target, "/v1/items?a=1&b=true&c=null&d=%5B1%2C2%5D&e=x+y");
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer s");
  EXPECT_EQ(sent.headers.at("user-agent"), "qa");
  EXPECT_EQ(sent.headers.at("x-call"), "1");
  // A header whose value is not a string is dropped without an error, while its neighbour X-Call
  // is still sent.
  EXPECT_FALSE(sent.headers.contains("x-num"));
  // A JSON text body goes out byte for byte, labelled as JSON.
  EXPECT_EQ(sent.body, "{\"k\": 1}");
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  EXPECT_EQ((*r)["json"]["got"], sent.target);
  EXPECT_EQ((*r)["headers"]["x-twice"], "last");

  // With an explicit json member the text is not relabelled.
  ASSERT_TRUE(tool.execute({{"method", "PUT"}, {"endpoint", "plain"}, {"body", "{\"k\":1}"}, {"json", nullptr}}).ok());
  EXPECT_FALSE(peer.requests().back().headers.contains("content-type"));
  ASSERT_TRUE(tool.execute({{"method", "PATCH"}, {"endpoint", "j"}, {"json", {{"b", 2}, {"a", 1}}}}).ok());
  // Object keys are written in sorted order, so a comes before b although the call listed them the
  // other way round.
  EXPECT_EQ(peer.requests().back().body, "{\"a\":1,\"b\":2}");
  EXPECT_EQ(peer.requests().back().headers.at("content-type"), "application/json");
}

TEST_F(HttpCall, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  ASSERT_TRUE(tool.configure(one_server(peer.base_url())).ok());
  auto missing = tool.execute({{"method", "GET"}, {"endpoint", "missing"}});
  ASSERT_TRUE(missing.ok()) << missing.error().display();
  EXPECT_EQ((*missing)["http_status"], 404);
  EXPECT_EQ((*missing)["text"], "nope");
  // The body "nope" is not JSON, so the json member is null and the caller still has the raw text.
  EXPECT_TRUE((*missing)["json"].is_null());
  auto moved = tool.execute({{"method", "GET"}, {"endpoint", "redirect"}});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ((*moved)["http_status"], 302);
  // One request per call: the 302 was handed back and /elsewhere was never asked for.
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(HttpCall, RefusesInternalAddressesThatAreNoConfiguredServer) {
  ASSERT_TRUE(tool.configure(one_server(peer.base_url())).ok());
  const std::string port = std::to_string(peer.port());
  // The localhost entry uses the peer's real port, so it would reach the peer if only the port
  // were compared. A configured server is exempt for its own origin as written, not for other
  // names of the same machine.
  for (const std::string& url : std::vector<std::string>{"http://localhost:" + port + "/x", "http://169.254.169.254/latest/meta-data",
                                "http://127.0.0.1:7878/health", "http://[::1]:" + port + "/", "http://10.1.2.3/",
                                "http://100.64.0.1/", "http://0.0.0.0:" + port + "/", "http://224.0.0.1/"}) {
    const std::string e = web_error_of(tool.execute({{"method", "GET"}, {"url", url}}));
    // rfind from position 0 is a starts-with test; the rest of the message varies with the URL.
    EXPECT_EQ(e.rfind("security policy error: HTTP call to ", 0), 0u) << url << " -> " << e;
  }
  // No request arrived, so the refusals happen before anything is sent.
  EXPECT_EQ(peer.requests().size(), 0u);
  // The configured server's own origin is reachable by absolute URL too.
  EXPECT_TRUE(tool.execute({{"method", "GET"}, {"url", peer.base_url() + "/ok"}}).ok());
  EXPECT_EQ(web_error_of(tool.execute({{"method", "GET"}, {"url", "ftp://example.org/x"}})),
            "http error: Unsupported protocol 'ftp': only http and https are allowed");
}

TEST_F(HttpCall, LimitsHeadersAndInputErrors) {
  // The limit of 1024 bytes is below the 4096 that /big returns.
  ASSERT_TRUE(tool.configure(one_server(peer.base_url(), json::object(), {{"max_response_bytes", 1024}})).ok());
  EXPECT_EQ(web_error_of(tool.execute({{"method", "GET"}, {"endpoint", "big"}})),
            "http error: response body exceeds the limit of 1024 bytes");
  const auto start = std::chrono::steady_clock::now();
  // Zero is a real limit that expires at once. Many HTTP libraries read zero as no limit, so it
  // must not be passed on unchanged.
  EXPECT_EQ(web_error_of(tool.execute({{"method", "GET"}, {"endpoint", "slow"}, {"timeout_seconds", 0}})),
            "http error: Timeout was reached: the time limit is 0 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The line break in the value would start a second header on the wire. The error leaves the
  // value out, as it may be a secret.
  const std::string e = web_error_of(tool.execute({{"method", "GET"}, {"endpoint", "x"}, {"headers", {{"X-Key", "s3cret\r\nX: y"}}}}));
  EXPECT_EQ(e, "runtime error: failed to parse header value");
  EXPECT_EQ(web_error_of(tool.execute({{"method", "GET"}, {"endpoint", "x"}, {"headers", {{"Bad Name", "v"}}}})),
            "runtime error: invalid HTTP header name");
  EXPECT_EQ(web_error_of(tool.execute({{"endpoint", "x"}})), "runtime error: Missing method");
  // The method is not trimmed, so a leading space makes it invalid.
  EXPECT_EQ(web_error_of(tool.execute({{"method", " GET"}, {"endpoint", "x"}})), "runtime error: Invalid method");
  EXPECT_EQ(web_error_of(tool.execute({{"method", "GET"}})), "runtime error: Missing url or endpoint");
  // The server name is trimmed but its case is kept: " API " is looked up as API and does not
  // match api.
  EXPECT_EQ(web_error_of(tool.execute({{"method", "GET"}, {"server", " API "}, {"endpoint", "x"}})),
            "runtime error: Unknown HTTP call server 'API'");
}

TEST(HttpCallConfig, ServersBaseUrlsAndMetadata) {
  HttpCallTool tool;
  const auto with = [](json section) { return json{{"tools", {{"http_call", std::move(section)}}}}; };
  ASSERT_TRUE(tool.configure(with({{"base_urls", {"  ", "http://b"}},
                                   {"base_url", "http://c"},
                                   {"custom_headers", {{"X-A", " 1 "}}},
                                   {"default_headers", {{"X-A", "2"}, {"x-a", "3"}, {"X-B", "4"}}},
                                   {"timeout_seconds", 2.5}}))
                  .ok());
  auto c = tool.config();
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].name, "server_2");
  // Header names are compared with their case here, so X-A and x-a stay separate. For the same
  // spelling custom_headers wins over default_headers, and its value " 1 " is trimmed to 1.
  EXPECT_EQ(c.servers[0].headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-B", "4"}, {"x-a", "3"}}));
  // A fractional timeout is ignored, not rounded, which leaves the setting empty.
  EXPECT_FALSE(c.timeout_seconds.has_value());
  // An empty servers list still counts as given, so base_url does not step in for it.
  ASSERT_TRUE(tool.configure(with({{"servers", json::array()}, {"base_url", "http://c"}})).ok());
  EXPECT_TRUE(tool.config().servers.empty());
  EXPECT_EQ(web_error_of(tool.execute({{"method", "GET"}, {"endpoint", "x"}})),
            "runtime error: Missing server for endpoint; configure tools.http_call.servers");
  // Naming a server when none is configured is an error even though the call also has a full URL.
  EXPECT_EQ(web_error_of(tool.execute({{"method", "GET"}, {"server", "a"}, {"url", "http://x"}})),
            "runtime error: No HTTP call servers configured");
  const auto bad = tool.configure(with({{"servers", {{{"name", "x"}}}}}));
  EXPECT_EQ(bad.error().display(), "configuration error: HTTP call server entry requires name and url");

  EXPECT_EQ(tool.metadata({{"method", "get"}}).side_effect, interfaces::SideEffect::None);
  EXPECT_EQ(tool.metadata(json::object()).side_effect, interfaces::SideEffect::None);
  // With its leading space this is not recognised as GET, so it is judged as a write. Metadata
  // treats a method it does not know as the more dangerous case.
  const auto post = tool.metadata({{"method", " GET"}});
  EXPECT_TRUE(post.opaque_effect);
  EXPECT_EQ(post.side_effect, interfaces::SideEffect::External);
  EXPECT_EQ(post.required_authority, interfaces::AuthorityRequirement::TrustedAuthority);
  EXPECT_EQ(post.content_source, interfaces::ContentSource::Web);

  // Names come back in lower case and are matched without regard to case. The name stays visible
  // and only the value is replaced.
  EXPECT_EQ(http_call::redacted_headers({{"Proxy-Authorization", "a"}, {"X-API-KEY", "b"}, {"x-refresh-token", "c"},
                                         {"Accept", "text/html"}}),
            (json{{"proxy-authorization", "[REDACTED]"},
                  {"x-api-key", "[REDACTED]"},
                  {"x-refresh-token", "[REDACTED]"},
                  {"accept", "text/html"}}));
}

// A GET or HEAD is a read only when it carries no body and asks the server
// by no header or query parameter to take it as another method.
TEST(HttpCallMetadata, GetThatAsksForAWriteIsJudgedAsOne) {
  HttpCallTool tool;
  struct Case {
    json args;
    bool write;
  };
  // The near misses mark the limits of the rule. A parameter called method is not an override but
  // _method is, also when written %5Fmethod. Text after # is never sent, so it cannot ask for
  // anything. A header value of 5 is not a string and would be dropped. An empty body or null json
  // sends nothing, while an empty json object is a body. Header names match after trimming, in any
  // case, and with underscores for hyphens.
  const Case cases[] = {
      {{{"method", "GET"}, {"url", "https://a.example/x"}}, false},
      {{{"method", "head"}, {"endpoint", "/x?page=2&method=list"}}, false},
      {{{"method", "GET"}, {"body", ""}, {"json", nullptr}}, false},
      {{{"method", "GET"}, {"json", json::array({1})}}, false},  // not an object: no body is sent
      {{{"method", "GET"}, {"headers", {{"Accept", "*/*"}, {"X-HTTP-Method-Override", 5}}}}, false},
      {{{"method", "GET"}, {"url", "https://a.example/x#?_method=DELETE"}}, false},
      {{{"method", "GET"}, {"body", "{\"delete\":true}"}}, true},
      {{{"method", "HEAD"}, {"json", json::object()}}, true},
      {{{"method", "GET"}, {"headers", {{"X-HTTP-Method-Override", "DELETE"}}}}, true},
      {{{"method", "get"}, {"headers", {{"x-http-method", "PUT"}}}}, true},
      {{{"method", "GET"}, {"headers", {{" X-Method-Override ", "PATCH"}}}}, true},
      {{{"method", "GET"}, {"headers", {{"X_HTTP_METHOD_OVERRIDE", "DELETE"}}}}, true},
      {{{"method", "GET"}, {"query", {{"_method", "delete"}}}}, true},
      {{{"method", "GET"}, {"url", "https://a.example/items/7?x=1&_method=DELETE"}}, true},
      {{{"method", "GET"}, {"endpoint", "/items/7?%5Fmethod=DELETE#top"}}, true},
      {{{"method", "GET"}, {"url", "https://a.example/items?x-http-method-override=PUT"}}, true},
      {{{"method", "POST"}}, true},
  };
  for (const auto& c : cases) {
    const auto m = tool.metadata(c.args);
    // The one expected flag fixes all three fields, so a write can never be reported with the
    // authority needed for a read.
    EXPECT_EQ(m.opaque_effect, c.write) << c.args.dump();
    EXPECT_EQ(m.side_effect, c.write ? interfaces::SideEffect::External : interfaces::SideEffect::None)
        << c.args.dump();
    EXPECT_EQ(m.required_authority, c.write ? interfaces::AuthorityRequirement::TrustedAuthority
                                            : interfaces::AuthorityRequirement::None)
        << c.args.dump();
  }
}

TEST(HttpCallAddresses, PublicAndInternalRanges) {
  const auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return http_call::is_public_address(reinterpret_cast<sockaddr*>(&a));
  };
  const auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return http_call::is_public_address(reinterpret_cast<sockaddr*>(&a));
  };
  for (const char* ip : {"127.0.0.1", "10.0.0.1", "172.16.5.4", "192.168.1.1", "169.254.169.254", "100.64.1.1",
                         "0.0.0.0", "224.0.0.251", "255.255.255.255"}) {
    EXPECT_FALSE(v4(ip)) << ip;
  }
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "93.184.216.34"}) EXPECT_TRUE(v4(ip)) << ip;
  // The last two are IPv4 addresses mapped into IPv6. They must be judged by the embedded address,
  // or the mapped form would get around the IPv4 ranges.
  for (const char* ip : {"::1", "::", "fe80::1", "fd00::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:169.254.169.254"}) {
    EXPECT_FALSE(v6(ip)) << ip;
  }
  for (const char* ip : {"2606:4700::1111", "::ffff:8.8.8.8"}) EXPECT_TRUE(v6(ip)) << ip;
}

// ---- search_internet ----

json grok_reply(const std::string& text, const std::vector<std::string>& urls) {
  // Starting from an array keeps the annotations an empty list when there are no URLs. The reply
  // also has a reasoning item before the message and a second text part, so a reader has to find
  // the message and choose among its texts.
  json notes = json::array();
  for (const auto& u : urls) notes.push_back({{"type", "url_citation"}, {"url", u}});
  return {{"output",
           json::array({{{"type", "reasoning"}},
                        {{"type", "message"},
                         {"content", json::array({{{"type", "output_text"}, {"text", text}, {"annotations", notes}},
                                                  {{"type", "output_text"}, {"text", "second"}}})}}})}};
}

// The peer plays back the script one reply per request, front first, and answers 500 once it is
// empty. The key lookup returns the current value of key, so a test can change it between calls
// without configuring again.
class Search : public ::testing::Test {
 protected:
  std::vector<HttpReply> script;
  LoopbackHttpServer grok{[this](const HttpRequestRecord&) {
    // The peer runs this handler outside the test's own call, so taking a reply from the script is
    // done under the lock.
    std::lock_guard g(m);
    if (script.empty()) return HttpReply{500, "application/json", "{}", {}, {}, false};
    HttpReply r = script.front();
    script.erase(script.begin());
    return r;
  }};
  std::mutex m;
  std::optional<std::string> key = "xai-test";
  int reads = 0;
  SearchInternetTool tool{[this](std::string_view name) -> Result<std::optional<std::string>> {
    EXPECT_EQ(name, "search_internet_grok_api_key");
    ++reads;
    return key;
  }};

  // By default the permissions allow any host. The base URL is set last, so whatever a test passes
  // in, requests go to the loopback peer.
  json config(json own = json::object(), json permissions = json{{"default_deny", true}, {"network_allow", {"*"}}}) {
    own["grok_base_url"] = grok.base_url();
    return {{"tools", {{"settings", {{"permissions", permissions}}}, {"search_internet", own}}}};
  }
};

TEST_F(Search, AnswersWithNumberedSourcesFromTheFirstUsableAttempt) {
  ASSERT_TRUE(tool.configure(config({{"model", " Grok-3 "}, {"grok_x_search", false}})).ok());
  // The 400 uses up the first attempt and the 200 answers the second.
  script = {{400, "application/json", "bad", {}, {}, false},
            {200, "application/json", grok_reply("Answer.", {"https://a", "https://b", "https://a"}).dump(), {}, {}, false}};
  auto r = tool.execute({{"query", "  what is new  "}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, (json{{"status", "success"},
                      {"result", "Answer.\n\n**Sources:**\n[1] https://a\n[2] https://b"},
                      {"model_used", "Grok-3"}}));
  const auto requests = grok.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer xai-test");
  const json first = json::parse(requests[0].body);
  // The query is sent with its surrounding spaces, although a query of nothing but spaces is
  // refused.
  EXPECT_EQ(first["input"][0]["content"], "  what is new  ");
  EXPECT_EQ(first["tools"], (json::array({{{"type", "web_search"}}})));
  EXPECT_EQ(json::parse(requests[1].body)["tools"], (json::array({{{"type", "web_search"}}})));
}

TEST_F(Search, RefusalsAndFailuresAreAnswers) {
  ASSERT_TRUE(tool.configure(config()).ok());
  EXPECT_EQ(tool.state().model, "grok-4-1-fast-reasoning");
  // All three attempts fail, and the answer reports the last one, 422 with body c.
  script = {{400, "application/json", "a", {}, {}, false},
            {404, "application/json", "b", {}, {}, false},
            {422, "application/json", "c", {}, {}, false}};
  EXPECT_EQ(*tool.execute({{"query", "q"}}),
            (json{{"status", "error"}, {"message", "Failed to search: 422"}, {"details", "c"}}));
  // A 200 that is not JSON is reported with status 0 and is not tried again, which is why the
  // total below is 3 + 1 = 4.
  script = {{200, "text/plain", "not json", {}, {}, false}};
  EXPECT_EQ(*tool.execute({{"query", "q"}}),
            (json{{"status", "error"}, {"message", "Failed to search: 0"}, {"details", ""}}));
  EXPECT_EQ(grok.requests().size(), 4u);

  EXPECT_EQ(*tool.execute({{"query", "   "}}), (json{{"status", "error"}, {"message", "query is required"}}));
  // A query that is not a string is turned down before the key is looked up, so the read count
  // must not move.
  const int before = reads;
  (void)tool.execute({{"query", 3}});
  EXPECT_EQ(reads, before);

  // The leading space shows that the key is trimmed before its prefix is examined.
  key = " sk-openai";
  EXPECT_EQ((*tool.execute({{"query", "q"}}))["message"],
            "Invalid Grok API key format. It looks like an OpenAI key. Paste your xAI Grok key.");
  key = "  ";
  EXPECT_EQ((*tool.execute({{"query", "q"}}))["message"], "API key not configured");
  // A line feed cannot go into a header value, so the call fails before reaching the peer. The
  // details must not repeat the key.
  key = "xai-key\n";
  const json broken = *tool.execute({{"query", "q"}});
  EXPECT_EQ(broken["message"], "Grok API error");
  EXPECT_EQ(broken["details"].get<std::string>().find("xai-key"), std::string::npos);
  EXPECT_EQ(grok.requests().size(), 4u);

  key = "xai-test";
  ASSERT_TRUE(tool.configure(config({{"grok_timeout", 0}})).ok());
  EXPECT_EQ((*tool.execute({{"query", "q"}}))["message"], "Grok API error");
  EXPECT_EQ(grok.requests().size(), 4u);
}

TEST_F(Search, AllowlistDecidesWhetherTheApiHostIsReached) {
  const auto denied = json{{"status", "error"}, {"message", "Network access denied for 127.0.0.1"}};
  // A list that does not name the host denies it even with default_deny off.
  ASSERT_TRUE(tool.configure(config(json::object(), {{"default_deny", false}, {"network_allow", {"example.org"}}})).ok());
  EXPECT_EQ(*tool.execute({{"query", "q"}}), denied);
  ASSERT_TRUE(tool.configure(config(json::object(), {{"default_deny", true}, {"network_allow", json::array()}})).ok());
  EXPECT_EQ(*tool.execute({{"query", "q"}}), denied);
  // The tool's own empty list replaces the shared one, so the wildcard in the shared settings no
  // longer helps.
  ASSERT_TRUE(tool.configure(config({{"permissions", {{"network_allow", json::array()}}}},
                                    {{"default_deny", true}, {"network_allow", {"*"}}}))
                  .ok());
  EXPECT_EQ(*tool.execute({{"query", "q"}}), denied);
  // The pattern is compared with the host as text, so *.0.0.1 matches 127.0.0.1. Here the list
  // comes from the tool and default_deny from the shared settings, which shows the two are
  // combined.
  const json suffix = {{"permissions", {{"network_allow", {"*.0.0.1"}}}}};
  const json deny_only = {{"default_deny", true}};
  ASSERT_TRUE(tool.configure(config(suffix, deny_only)).ok());
  script = {{200, "application/json", grok_reply("ok", {}).dump(), {}, {}, false}};
  EXPECT_EQ((*tool.execute({{"query", "q"}}))["result"], "ok");
  // Only the allowed call arrived; the three denied ones stopped before connecting.
  EXPECT_EQ(grok.requests().size(), 1u);
  EXPECT_EQ(tool.required_secrets_for_config(json::object()).at(0).secret_name, "search_internet_grok_api_key");
}

TEST(SearchSources, Format) {
  // Without sources there is no heading either, so the result can be appended to an answer
  // unconditionally. Otherwise it brings its own blank line, and numbering starts at 1.
  EXPECT_EQ(search_internet::format_sources("**Sources:**", {}), "");
  EXPECT_EQ(search_internet::format_sources("H", {"u1", "u2"}), "\n\nH\n[1] u1\n[2] u2");
}

}  // namespace
