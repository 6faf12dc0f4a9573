/*
 * Builds the daemon's router for each test and drives it in process with hand-made requests,
 * without opening a socket. Most tests call handle() and compare the status and body; one calls
 * match() to see what is settled from the head alone. Between them they fix the order of the
 * refusals: disabled finance paths come before the method, token and body checks, and an unknown
 * path is a 404 even without a token. One test walks the route table itself, so a new row has to
 * meet its rules.
 */
#include <gtest/gtest.h>

#include <set>

#include "daemon/route_table.h"
#include "daemon/routes.h"
#include "support/temp_dir.h"

namespace {

using qm::daemon::AppState;
using qm::daemon::http::HttpRequest;
using qm::daemon::http::HttpResponse;

// The query is passed apart from the path, without a question mark, since nothing here splits a
// target. Headers are added as given, and a request without them carries no token.
HttpRequest request(std::string method, std::string path, std::string query = {}, std::string body = {},
                    std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  for (const auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  // Member order matters: the variable below takes its value from this directory, and the router
  // is built last, with both variables set. Destruction runs in reverse, so the router goes before
  // the directory.
  qm::test::TempDir dir;
  qm::test::ScopedEnv root{"QUILLMOTE_BOT_APP_ROOT", dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  // The agent handle holds null, so these tests can reach no route that needs a live agent. The
  // fourth value is the token that passing requests send, either as a bearer or as x-api-key.
  std::shared_ptr<qm::daemon::http::Router> router = qm::daemon::build_router(
      AppState{std::make_shared<qm::client::AgentHandle>(nullptr), nullptr, {}, "secret-token", {},
               (dir.path() / "data" / "app.db").string(), nullptr});
};

// Each row once: no row replaces another, GET rows read query strings and
// POST rows bodies, and only the three health and statistics rows are open.
TEST_F(RouterTest, TheRouterHoldsEveryTableRowOnce) {
  const auto rows = qm::daemon::route_table();
  // Equal sizes alone would not show a replaced row, so the loop also checks that no method and
  // path pair repeats.
  EXPECT_EQ(router->registered().size(), rows.size());
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::set<std::string_view> open;
  for (const auto& row : rows) {
    EXPECT_TRUE(seen.emplace(row.method, row.path).second) << row.method << " " << row.path;
    EXPECT_TRUE(row.method == "GET" || row.method == "POST") << row.path;
    EXPECT_FALSE(row.summary.empty()) << row.path;
    // A null record marks a row that declares no input, so it has no source to check.
    if (row.record) {
      const auto wanted = row.method == "GET" ? qm::daemon::Source::query : qm::daemon::Source::body;
      EXPECT_EQ(row.record->source, wanted) << row.method << " " << row.path;
    }
    if (row.access == qm::daemon::Access::open) {
      EXPECT_EQ(row.record, nullptr) << row.path;
      open.insert(row.path);
    }
  }
  // The whole set is compared, so a route opened by mistake fails here just as a missing one does.
  EXPECT_EQ(open, (std::set<std::string_view>{"/health", "/search/health", "/search/stats"}));
}

TEST_F(RouterTest, HealthAnswersWithoutAToken) {
  const HttpResponse r = router->handle(request("GET", "/health"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
}

// The cases cover a bare request, a query, a body that is not JSON, a request with the right token
// and type, and PUT. No table row has PUT, so its 403 shows that the refusal also comes before the
// method check.
TEST_F(RouterTest, FinancePathsAreRefusedBeforeDecodingOrTokenCheck) {
  const std::string refusal = R"({"error":"Finance settlement endpoints are disabled by product policy."})";
  for (const HttpRequest& req : {
           request("GET", "/crm/finance/intents"),
           request("GET", "/crm/finance/intents", "limit=5"),
           request("POST", "/crm/finance/statement_lines/import", {}, "not json", {{"content-type", "text/plain"}}),
           request("POST", "/crm/finance/intents/approve", {}, "{}",
                   {{"authorization", "Bearer secret-token"}, {"content-type", "application/json"}}),
           request("PUT", "/crm/finance/settlements"),
       }) {
    const HttpResponse r = router->handle(req);
    EXPECT_EQ(r.status, 403) << req.method << " " << req.path;
    EXPECT_EQ(r.body, refusal) << req.path;
  }
}

TEST_F(RouterTest, PathsThatMatchNoRouteGetAnEmpty404) {
  // Paths match exactly: a trailing slash or other letter case is another path. The first two show
  // that the finance refusal covers particular paths and not the whole prefix.
  for (const char* path : {"/crm/finance", "/crm/finance/other", "/nope", "/health/", "/HEALTH"}) {
    const HttpResponse r = router->handle(request("GET", path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
}

TEST_F(RouterTest, AMethodThePathLacksIs405) {
  const HttpResponse r = router->handle(request("PUT", "/health"));
  EXPECT_EQ(r.status, 405);
  // Asserted, so that the next line does not read past an empty list. The one header's value names
  // the method the path does have.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "GET");
}

TEST_F(RouterTest, ProtectedRoutesRefuseWithoutTheToken) {
  for (const char* path : {"/doctor", "/security_audit", "/reload_config", "/factory_reset_config"}) {
    const HttpResponse r = router->handle(request("POST", path, {}, {}, {{"x-api-key", "wrong"}}));
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, R"({"error":"Unauthorized"})") << path;
  }
}

// The token is checked from the head, before any body is taken in, for a
// route that reads a body or a request that carries one; a bodiless request
// to a query route has its query read first, as the handler does.
TEST_F(RouterTest, TheTokenIsCheckedFromTheHeadBeforeABody) {
  struct Case {
    const char* method;
    const char* path;
    bool token;
    bool body_follows;
    bool refused_head;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/crm/contacts/create", false, true, true},
           {"POST", "/crm/contacts/create", false, false, true},  // a body route, its body empty
           {"GET", "/crm/contacts", false, true, true},
           {"GET", "/crm/contacts", false, false, false},
           {"POST", "/crm/contacts/create", true, true, false},
           {"GET", "/health", false, true, false},
       }) {
    // The head has no body; whether one follows is told to match() separately.
    HttpRequest head = request(c.method, c.path);
    if (c.token) head.headers.add("x-api-key", "secret-token");
    const auto m = router->match(head, c.body_follows);
    EXPECT_EQ(m.refused_head, c.refused_head) << c.method << " " << c.path << " " << c.body_follows;
    if (c.refused_head) {
      ASSERT_TRUE(m.answer);
      EXPECT_EQ(m.answer->status, 401);
      EXPECT_EQ(m.answer->body, R"({"error":"Unauthorized"})");
    } else {
      // In the fourth case the token is missing too, yet the route is found and the head is not
      // refused.
      EXPECT_NE(m.route, nullptr) << c.path;
    }
  }
}

TEST_F(RouterTest, ReloadWithTheTokenReachesTheHandler) {
  // Nothing stored yet: the rebuild fails with the store's error and nothing changes.
  const HttpResponse r = router->handle(request("POST", "/reload_config", {}, {}, {{"authorization", "Bearer secret-token"}}));
  // A 500 and not a 401 shows that the bearer form of the token was accepted and the handler ran.
  EXPECT_EQ(r.status, 500);
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body.size(), 1u);
  EXPECT_TRUE(body.contains("error"));
}

}  // namespace
