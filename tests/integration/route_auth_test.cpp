// Every row of the route table, called on the real daemon over HTTP/1.1 and
// cleartext HTTP/2 without the token and with wrong ones: a closed route
// answers 401 {"error":"Unauthorized"} whatever the route, the finance paths
// get the policy layer's 403 first, and the open rows answer. A row added
// later is covered without touching this file. A request the reader would
// refuse never reaches the token check, so each route is called with the
// smallest request its own record accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "daemon/requests/records.h"
#include "daemon/route_table.h"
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

// The token variants that must all be refused.
struct Credential {
  const char* name;
  std::vector<std::string> headers;
  // HTTP/2 forbids white space at the end of a field value: such a request is
  // reset before any route sees it, so it is sent over HTTP/1.1 only.
  bool http1_only = false;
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
      {"empty bearer", {"authorization: Bearer "}, true},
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

// The row's path with the smallest query string or body its record accepts.
Request readable_request(const qm::daemon::RouteRow& row) {
  Request req{std::string(row.path), row.method == "POST" ? "{}" : ""};
  if (!row.record) return req;
  if (row.record->source == Source::query) {
    const std::string q = minimal_query(*row.record);
    if (!q.empty()) req.path += "?" + q;
  } else {
    req.body = minimal_body(*row.record).dump();
  }
  return req;
}

// What the policy layer answers for the row in place of its handler, if anything.
std::optional<int> policy_status(const qm::daemon::RouteRow& row) {
  qm::daemon::http::HttpRequest probe;
  probe.method = std::string(row.method);
  probe.path = std::string(row.path);
  const auto refused = qm::daemon::enforce_policy_restrictions(probe);
  if (!refused) return std::nullopt;
  return refused->status;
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

  static Reply send(std::string_view method, const Request& req, std::vector<std::string> headers, bool h2) {
    if (method == "POST") headers.push_back("content-type: application/json");
    return call(port_, std::string(method), req.path, headers, h2, req.body);
  }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* model_ = nullptr;
  static inline qm::test::Daemon* daemon_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(RouteAuth, EveryRowRefusesAMissingOrWrongTokenOverBothProtocols) {
  const auto rows = qm::daemon::route_table();
  ASSERT_FALSE(rows.empty());
  std::size_t closed = 0;
  for (const auto& row : rows) {
    const std::string name = std::string(row.method) + " " + std::string(row.path);
    SCOPED_TRACE(name);
    const Request req = readable_request(row);
    const std::optional<int> policy = policy_status(row);
    if (row.access == qm::daemon::Access::token && !policy) ++closed;
    for (const bool h2 : {false, true}) {
      SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
      for (const Credential& c : refused_credentials()) {
        if (h2 && c.http1_only) continue;
        SCOPED_TRACE(c.name);
        const Reply r = send(row.method, req, c.headers, h2);
        EXPECT_EQ(r.http_version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
        if (policy) {
          // The product policy answers before the record or the token is looked at.
          EXPECT_EQ(r.status, *policy) << r.body;
          EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"error", qm::daemon::kFinanceDisabledMessage}}));
        } else if (row.access == qm::daemon::Access::open) {
          EXPECT_NE(r.status, 401) << r.body;
          EXPECT_NE(r.status, 404) << r.body;
          EXPECT_NE(r.status, 405) << r.body;
        } else {
          EXPECT_EQ(r.status, 401) << r.body;
          EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"error", "Unauthorized"}})) << r.body;
          EXPECT_EQ(r.headers.find("text/event-stream"), std::string::npos);
        }
      }
    }
  }
  EXPECT_GT(closed, 0u);
}

}  // namespace
