// Every route the daemon registers, taken from the route table itself, called
// on the real daemon without the token and with wrong ones: a closed route
// answers 401 {"error":"Unauthorized"} whatever the route, so a route added
// later is covered without touching this file. A request the reader would
// refuse never reaches the token check, so each route is called with the
// smallest request one of the records accepts, found by trying them.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "daemon/app_state.h"
#include "daemon/requests/records.h"
#include "daemon/routes.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::daemon::Field;
using qm::daemon::Kind;
using qm::daemon::Schema;
using qm::daemon::Source;
using qm::test::call;
using qm::test::Reply;

// The routes that answer without the token.
const std::set<std::string> kOpenPaths = {"/health", "/search/health", "/search/stats"};

// The token variants that must all be refused.
struct Credential {
  const char* name;
  std::vector<std::string> headers;
};
const std::vector<Credential>& refused_credentials() {
  static const std::vector<Credential> list = {
      {"no token", {}},
      {"wrong bearer", {"authorization: Bearer wrong-token"}},
      {"wrong x-api-key", {"x-api-key: wrong-token"}},
      {"token with one byte more", {std::string("x-api-key: ") + qm::test::kDaemonToken + "x"}},
      {"token cut short", {"x-api-key: " + std::string(qm::test::kDaemonToken).substr(1)}},
      {"bearer in lower case", {std::string("authorization: bearer ") + qm::test::kDaemonToken}},
      {"token without the bearer prefix", {std::string("authorization: ") + qm::test::kDaemonToken}},
      {"empty bearer", {"authorization: Bearer "}},
  };
  return list;
}

json minimal_value(const Field& f);

// Every required field with a value of its kind.
json minimal_body(const Schema& schema) {
  json body = json::object();
  for (const Field& f : schema.fields) {
    if (!f.optional) body[std::string(f.key)] = minimal_value(f);
  }
  return body;
}

json minimal_value(const Field& f) {
  switch (f.kind) {
    case Kind::text: return "u1";
    case Kind::int64:
    case Kind::int32:
    case Kind::uint64: return 1;
    case Kind::float64: return 1.0;
    case Kind::flag: return true;
    case Kind::text_list: return json::array({"u1"});
    case Kind::record_list: return json::array();
    case Kind::record: return minimal_body(f.nested());
  }
  return nullptr;
}

std::string minimal_query(const Schema& schema) {
  std::string q;
  for (const Field& f : schema.fields) {
    if (f.optional) continue;
    const json v = minimal_value(f);
    if (!q.empty()) q += '&';
    q += std::string(f.key) + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
  }
  return q;
}

struct Request {
  std::string path;  // with its query string
  std::string body;
};

bool is_reader_refusal(const Reply& r) {
  return (r.status == 400 || r.status == 415 || r.status == 422) && r.headers.find("text/plain") != std::string::npos;
}

class RouteAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    model_ = new qm::test::FakeModelServer();
    const std::string db = (dir_->path() / "data" / "quillmote-bot.db").string();
    if (!qm::test::store_model_config(dir_->path(), db, model_->base_url())) return;
    daemon_ = new qm::test::Daemon(dir_->path(), db);
    port_ = daemon_->wait_for_port(30s).value_or(0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete model_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored"); }

  static Reply send(const std::string& method, const Request& req, std::vector<std::string> headers) {
    if (method == "POST") headers.push_back("content-type: application/json");
    return call(port_, method, req.path, headers, false, req.body);
  }

  // The first request the route's reader lets through to the token check: no
  // parameters, else the smallest request of each record of the route's kind.
  static std::optional<Request> readable_request(const std::string& method, const std::string& path) {
    const Request bare{path, method == "POST" ? "{}" : ""};
    if (!is_reader_refusal(send(method, bare, {}))) return bare;
    for (const Schema* schema : qm::daemon::all_records()) {
      Request req = schema->source == Source::query ? Request{path + "?" + minimal_query(*schema), ""}
                                                    : Request{path, minimal_body(*schema).dump()};
      if ((schema->source == Source::query) != (method == "GET")) continue;
      if (!is_reader_refusal(send(method, req, {}))) return req;
    }
    return std::nullopt;
  }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* model_ = nullptr;
  static inline qm::test::Daemon* daemon_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(RouteAuth, EveryClosedRouteRefusesAMissingOrWrongToken) {
  const auto router = qm::daemon::build_router(qm::daemon::AppState{});
  const auto& routes = router->registered();
  ASSERT_GT(routes.size(), 20u);

  std::size_t closed = 0;
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    const auto req = readable_request(method, path);
    ASSERT_TRUE(req) << "no record reads into a request the route accepts";
    for (const Credential& c : refused_credentials()) {
      SCOPED_TRACE(c.name);
      const Reply r = send(method, *req, c.headers);
      if (kOpenPaths.count(path)) {
        EXPECT_NE(r.status, 401);
      } else if (path.rfind(qm::daemon::kFinancePrefix, 0) == 0) {
        // The product policy answers the finance paths before anything else.
        EXPECT_EQ(r.status, 403) << r.body;
      } else {
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"error", "Unauthorized"}})) << r.body;
        EXPECT_EQ(r.headers.find("text/event-stream"), std::string::npos);
      }
    }
    if (!kOpenPaths.count(path)) ++closed;
  }
  EXPECT_GT(closed, 20u);
}

// The same over cleartext HTTP/2, for one route of each method.
TEST_F(RouteAuth, RefusedOverHttp2Too) {
  for (const auto& [method, path, body] : {std::tuple<std::string, std::string, std::string>{"GET", "/llm/budget/config", ""},
                                          {"POST", "/doctor", ""}}) {
    const Reply r = call(port_, method, path, {"x-api-key: wrong"}, true, body);
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_2_0);
  }
}

}  // namespace
