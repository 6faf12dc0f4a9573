// The CRM contact and deal routes through the router, over real stores in a
// private application root: answers, statuses, the UI events they send and
// what they leave in the database. Each test works on its own database file.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "contacts/store.h"
#include "contacts/validation.h"
#include "daemon/routes/crm.h"
#include "daemon/route_table.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "support/store_sql.h"
#include "support/temp_dir.h"
#include "todo/store.h"
#include "tools/dealflow_tool.h"

namespace {

using namespace qm;
using namespace qm::daemon;
using namespace qm::daemon::routes;
using nlohmann::json;

// The fixture sets this as the state's auth_token and call() sends it as x-api-key. Both sides
// must use the same value, or requests made with a token would answer 401.
constexpr const char* kToken = "crm-token";

// Process-wide surroundings for the routes. Members are built in the order written and destroyed
// in reverse, so root has to stay first: app_root and db_key take its path while they are
// constructed, and the directory object outlives them.
struct Env {
  test::TempDir root;
  test::ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  test::RawDbKey db_key{root.path()};
  test::ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
};

// Built on the first call and kept until the process ends, so the fixtures share one root
// directory. What keeps tests apart is the numbered file name that the CrmRoutes constructor
// picks, not the directory.
Env& env() {
  static Env e;
  return e;
}

struct Answer {
  int status = 0;
  std::string body;
  // Parses with exceptions switched off: text that is not JSON gives a discarded value instead of
  // a throw, so a test can still report the status and body it got.
  json json_body() const { return json::parse(body, nullptr, false); }
};

// Whatever finance tables the shared migrations made, children first.
constexpr const char* kDropFinanceTables = R"sql(
DROP TABLE IF EXISTS statement_lines; DROP TABLE IF EXISTS external_settlement_exceptions;
DROP TABLE IF EXISTS ledger_projection_entries; DROP TABLE IF EXISTS settlement_events;
DROP TABLE IF EXISTS payment_intents; DROP TABLE IF EXISTS evidence_records; DROP TABLE IF EXISTS audit_events;
DROP TABLE IF EXISTS treasury_wallets;
)sql";

// The two finance tables the routes read, with the finance ledger's columns
// (triggers and references left out).
constexpr const char* kFinanceTables = R"sql(
CREATE TABLE payment_intents (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, contact_id INTEGER NOT NULL,
  deal_id INTEGER NOT NULL, todo_id INTEGER NOT NULL, status TEXT NOT NULL, amount_minor BIGINT NOT NULL,
  currency TEXT NOT NULL, due_at BIGINT, origin_ref TEXT NOT NULL, policy_ref TEXT, evidence_id INTEGER,
  audit_chain_id TEXT, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE TABLE settlement_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, intent_id INTEGER NOT NULL,
  contact_id INTEGER NOT NULL, deal_id INTEGER NOT NULL, todo_id INTEGER NOT NULL, tx_signature TEXT, slot BIGINT,
  confirmed_at BIGINT, amount_minor BIGINT NOT NULL, fee_amount_minor BIGINT, status TEXT NOT NULL,
  raw_payload TEXT, evidence_id INTEGER, audit_chain_id TEXT, created_at BIGINT NOT NULL);
)sql";

// Sends requests straight into the router, with no socket between. A test can look at the result
// from three sides: the answer from call(), the UI events drained by events(), and the database
// file read through freshly opened stores.
class CrmRoutes : public ::testing::Test {
 protected:
  CrmRoutes() {
    // The framework makes a new fixture object for each test, so the counter has to be static to
    // go on counting: the first test gets crm0.db, the next crm1.db.
    static std::atomic<int> n{0};
    auto [tx, rx] = UiEventChannel::channel(4096);
    events_rx = std::move(rx);
    state.auth_token = kToken;
    state.ui_event_sender = std::move(tx);
    state.db_path = (env().root.path() / "data" / ("crm" + std::to_string(n++) + ".db")).string();
    // Has to come last in the constructor. Token, event sender and database path must already be
    // in the state, because the routes work from the copy taken here.
    rebuild_routes();
  }
  // The routes copy the state when they are added.
  void rebuild_routes(CrmServices services = {}) {
    // Starts from an empty router, so a second call replaces the earlier routes instead of adding
    // the same paths again. With the default services nothing is overridden; the intake test
    // passes its own capacity opener.
    router = std::make_unique<http::Router>();
    add_table_routes(*router, state, services);
  }
  // The finance tables live in the same database file as the contacts, so a contact store's
  // connection can drop them. IF EXISTS lets this run whether or not they were made.
  void without_finance_tables() { test::exec_sql(contact_store(), kDropFinanceTables); }
  // `evidence`: with the evidence column a later finance migration adds.
  // The finance store makes its own tables once per file and process: after
  // that first opening the bare ones below stay as they are.
  void with_finance_tables(bool evidence = true) {
    ASSERT_TRUE(finance::FinanceStore::open(state.db_path).ok());
    // Clears what the opening above made, and on a later call also the bare tables with their
    // rows. The CREATE statements have no IF NOT EXISTS, so a table left standing would make them
    // fail.
    without_finance_tables();
    std::string tables = kFinanceTables;
    if (!evidence) {
      // Matches by exact text, trailing space included, and so takes the column out of
      // settlement_events, the table behind the evidence_id values in the summary. A change in the
      // spacing of kFinanceTables changes what is erased here. The search restarts from the front
      // until nothing matches.
      for (auto at = tables.find("evidence_id INTEGER, "); at != std::string::npos; at = tables.find("evidence_id INTEGER, ")) {
        tables.erase(at, std::string_view("evidence_id INTEGER, ").size());
      }
    }
    test::exec_sql(contact_store(), tables);
  }

  // Builds the request by hand and returns status and body without judging them, so it serves for
  // refusals too. The ok_ and raw_ helpers add the check for 200.
  Answer call(const std::string& method, const std::string& path, const json& body = json::object(),
              bool token = true) {
    http::HttpRequest req;
    req.method = method;
    // Splits at the first question mark: "/crm/contacts?user_id=u&limit=0" becomes the path
    // "/crm/contacts" and the query "user_id=u&limit=0". Without one, q is npos, substr keeps the
    // whole path and the query stays unset. Escapes such as %20 are passed on undecoded.
    const auto q = path.find('?');
    req.path = path.substr(0, q);
    if (q != std::string::npos) req.query = path.substr(q + 1);
    // Content type and body go with a POST only; a body given with another method is dropped,
    // which is why the GET cases can pass an empty one.
    if (method == "POST") {
      req.headers.add("content-type", "application/json");
      req.body = body.dump();
    }
    if (token) req.headers.add("x-api-key", kToken);
    const http::HttpResponse res = router->handle(req);
    return {res.status, res.body};
  }
  // A wrong status is recorded with EXPECT, so the test goes on and the caller still gets the
  // body. The failure message carries the path and the answer's text.
  json ok_post(const std::string& path, const json& body) {
    const Answer a = call("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.json_body();
  }
  // The answer's text as sent, for checks of key order.
  std::string raw_post(const std::string& path, const json& body) {
    const Answer a = call("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.body;
  }
  std::string raw_get(const std::string& path) {
    const Answer a = call("GET", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.body;
  }
  json ok_get(const std::string& path) {
    const Answer a = call("GET", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return a.json_body();
  }

  // Takes out everything sent since the last drain. Tests also call it without using the result,
  // to throw away the events of their setup before the step they want to check.
  std::vector<UiEvent> events() {
    std::vector<UiEvent> out;
    for (;;) {
      auto got = events_rx.try_recv();
      if (auto* e = std::get_if<UiEvent>(&got)) {
        out.push_back(std::move(*e));
        continue;
      }
      // A lag notice is skipped, not reported, so events lost to a full channel would show up as a
      // wrong count in the test. Any other result that is not an event ends the drain.
      if (std::holds_alternative<BroadcastLagged>(got)) continue;
      return out;
    }
  }
  // Drains the channel as events() does, so one step can be checked with either of them, not with
  // both: the second call would find nothing.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.event_type);
    return out;
  }

  // Each call opens the store again on the test's file, so what a test reads comes from the
  // database and not from an object the routes hold.
  contacts::ContactStore contact_store() const { return contacts::ContactStore::open(state.db_path).value(); }
  dealflow::DealflowStore deal_store() const { return dealflow::DealflowStore::open(state.db_path).value(); }
  todo::TodoStore todo_store() const { return todo::TodoStore::open(state.db_path).value(); }
  std::int64_t count(const std::string& sql) const { return test::query_int(deal_store(), sql); }

  // Creates the contact through the route, so it leaves a contact_created event behind. A name the
  // user already has gives back the existing contact's id.
  std::int32_t contact(const std::string& user, const std::string& name, json extra = json::object()) {
    extra["user_id"] = user;
    extra["full_name"] = name;
    return ok_post("/crm/contacts/create", extra)["contact"]["id"].get<std::int32_t>();
  }
  // Goes through the route like contact(), with the same side effect of a deal_created event, but
  // returns the whole deal so that a test can look at its stage and title.
  json deal(const std::string& user, const std::string& title, json extra = json::object()) {
    extra["user_id"] = user;
    extra["title"] = title;
    return ok_post("/crm/deals/create", extra)["deal"];
  }

  AppState state;
  UiEventReceiver events_rx;
  std::unique_ptr<http::Router> router;
};

// ---- contacts ---------------------------------------------------------------

TEST_F(CrmRoutes, ContactCreateTrimsValidatesAndReturnsTheExistingName) {
  // Each field has its own cleaning: the name is trimmed, the email trimmed and lowercased, and
  // the phone loses spaces, brackets and dashes, so "+1 (555) 010-2000" becomes "+15550102000". An
  // empty job_title stays an empty string and is not turned into null.
  const json first = ok_post("/crm/contacts/create", {{"user_id", "u"},
                                                      {"full_name", "  Ada Lovelace "},
                                                      {"email", " ADA@Example.COM "},
                                                      {"phone", "+1 (555) 010-2000"},
                                                      {"company", " Engines "},
                                                      {"job_title", ""}});
  EXPECT_EQ(first["status"], "ok");
  const json& c = first["contact"];
  EXPECT_EQ(c["full_name"], "Ada Lovelace");
  EXPECT_EQ(c["email"], "ada@example.com");
  EXPECT_EQ(c["phone"], "+15550102000");
  EXPECT_EQ(c["company"], " Engines ");  // stored as sent
  EXPECT_EQ(c["job_title"], "");
  EXPECT_TRUE(c["is_decision_maker"].is_null());
  const auto created = events();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].event_type, "contact_created");
  // Compares the whole text, so an added or missing key fails too. Keys come in alphabetical
  // order, and the email and phone sent above are not part of the event.
  EXPECT_EQ(created[0].payload.dump(),
            R"({"company":" Engines ","contact_id":)" + std::to_string(c["id"].get<int>()) +
                R"(,"full_name":"Ada Lovelace","origin_ref":"contact:)" + std::to_string(c["id"].get<int>()) + R"("})");

  // The same trimmed name for the same user is the same contact, unchanged.
  const json again = ok_post("/crm/contact/create", {{"user_id", "u"}, {"full_name", "Ada Lovelace"}, {"company", "X"}});
  // The company "X" sent with the repeated name is ignored: the answer equals the first contact
  // field by field. The event goes out again all the same, as the next line checks.
  EXPECT_EQ(again["contact"], c);
  EXPECT_EQ(event_types(), std::vector<std::string>{"contact_created"});
  // Another user, or another letter case, is another contact.
  EXPECT_NE(contact("v", "Ada Lovelace"), c["id"].get<int>());
  EXPECT_NE(contact("u", "ada lovelace"), c["id"].get<int>());
  EXPECT_EQ(events().size(), 2u);

  // The second case reuses the name of an existing contact with a bad email and is still refused,
  // so validation comes before the lookup by name. The first message has no "runtime error: "
  // prefix while the others do; clients see that difference, so it is pinned.
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"full_name", "  "}}, 400, "Contact full_name is required"},
      {{{"full_name", "Ada Lovelace"}, {"email", "ada@example"}},
       400, "runtime error: Invalid contact email. Use format user@example.com"},
      {{{"full_name", "B"}, {"phone", "5550102000"}},
       400, "runtime error: Invalid contact phone. Include explicit country code in E.164, e.g. +15550102000"},
      {{{"full_name", "B"}, {"phone", "+0555010200"}},
       400, "runtime error: Invalid contact phone. Use E.164 with country code, e.g. +15550102000"},
  };
  for (auto& k : cases) {
    k.body["user_id"] = "u";
    const Answer a = call("POST", "/crm/contacts/create", k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(a.json_body()["error"], k.error) << k.body;
  }
  // A refused create must not announce anything.
  EXPECT_TRUE(events().empty());
}

TEST_F(CrmRoutes, ReadersRefuseBeforeTheToken) {
  // A query that does not read is the reader's answer, token or not; a body
  // is read only once the head has the token.
  http::HttpRequest req;
  // Built by hand because call() serialises a json value and so cannot send a body that fails to
  // parse. The same request is sent twice, first without and then with the token.
  req.method = "POST";
  req.path = "/crm/deals/create";
  req.headers.add("content-type", "application/json");
  req.body = "{not json";
  EXPECT_EQ(router->handle(req).status, 401);
  req.headers.add("x-api-key", kToken);
  EXPECT_EQ(router->handle(req).status, 400);
  EXPECT_EQ(call("GET", "/crm/contacts", {}, false).status, 400);  // no user_id
  const Answer no_token = call("GET", "/crm/contacts?user_id=u", {}, false);
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, R"({"error":"Unauthorized"})");
  // The body is complete here, so the missing token is the only reason for the refusal.
  EXPECT_EQ(call("POST", "/crm/scheduler_tick", {{"user_id", "u"}}, false).status, 401);
}

TEST_F(CrmRoutes, ContactUpdateKeepsBlanksAndRefusesStrangers) {
  const std::int32_t id = contact("u", "Grace", {{"email", "g@navy.mil"}, {"company", "Navy"}});
  // Drops the contact_created event, so that the count further down covers just the two updates.
  events();
  // Blank strings mean "leave as it is" on an update: neither the spaces in email nor the empty
  // full_name replaces the stored value. This also means that an update cannot clear these fields
  // by sending a blank.
  const json kept = ok_post("/crm/contacts/update", {{"user_id", "u"}, {"id", id}, {"email", "  "}, {"full_name", ""}});
  EXPECT_EQ(kept["contact"]["email"], "g@navy.mil");
  EXPECT_EQ(kept["contact"]["full_name"], "Grace");
  EXPECT_TRUE(kept["contact"]["is_decision_maker"].is_null());

  // Company is trimmed here, unlike on create, where " Engines " was stored with its spaces. The
  // false for is_decision_maker must survive as false and not fall back to the null it had before.
  const json changed = ok_post("/crm/contact/update", {{"user_id", "u"},
                                                       {"id", id},
                                                       {"full_name", " Grace Hopper "},
                                                       {"company", " Yale "},
                                                       {"email", " GRACE@Yale.edu"},
                                                       {"is_decision_maker", false}});
  EXPECT_EQ(changed["contact"]["full_name"], "Grace Hopper");
  EXPECT_EQ(changed["contact"]["company"], "Yale");
  EXPECT_EQ(changed["contact"]["is_decision_maker"], false);
  const auto sent = events();
  // The first update kept both values it was sent and still counts as one event; the second is the
  // one looked at in detail.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].event_type, "contact_updated");
  EXPECT_EQ(sent[1].status, "updated");
  EXPECT_EQ(sent[1].payload["email"], "grace@yale.edu");
  EXPECT_EQ(sent[1].payload["origin_ref"], "contact:" + std::to_string(id));
  EXPECT_EQ(sent[1].payload.begin().key(), "company");

  // Email and phone are both wrong and the email is the one reported, so it is checked first. The
  // status is 500, while a create with a bad email answers 400.
  const Answer bad = call("POST", "/crm/contacts/update", {{"user_id", "u"}, {"id", id}, {"email", "x@"}, {"phone", "1"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json_body()["error"], "runtime error: Invalid contact email. Use format user@example.com");
  // User ids are compared by letter case: "U" is a stranger to a contact owned by "u".
  const Answer foreign = call("POST", "/crm/contacts/update", {{"user_id", "U"}, {"id", id}, {"full_name", "Mallory"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json_body()["error"], "Contact does not belong to user");
  const Answer missing = call("POST", "/crm/contacts/update", {{"user_id", "u"}, {"id", 999999}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body()["error"], "runtime error: Record not found");
  // Reads the name back from the database to show that the refused "Mallory" update wrote nothing.
  EXPECT_EQ(contact_store().get_contact(id)->full_name, "Grace Hopper");
  EXPECT_TRUE(events().empty());
}

TEST_F(CrmRoutes, ContactDeleteTakesWhatHangsOnItAndReleasesMergedOnes) {
  const std::int32_t id = contact("u", "Linus");
  const std::int32_t merged = contact("u", "Linus T.");
  const std::int32_t deal_id = deal("u", "Kernel")["id"];
  ok_post("/crm/contacts/notes", {{"user_id", "u"}, {"contact_id", id}, {"body", "met at conf"}});
  ok_post("/crm/deals/contacts", {{"user_id", "u"}, {"deal_id", deal_id}, {"contact_id", id}});
  // One item with both links, so the checks after the delete can tell a cleared contact link from
  // a deal link that was left alone.
  const auto item = todo_store().create_item_with_links("u", "call Linus", std::nullopt, std::nullopt, id, deal_id, std::nullopt);
  ASSERT_TRUE(item.ok()) << item.error().display();
  // The merge is written straight into the table. It hides the second contact from the list, so
  // one of the two is left until the contact it was merged into is deleted.
  test::exec_sql(contact_store(), "UPDATE contacts SET merged_into_id = " + std::to_string(id) +
                                      " WHERE id = " + std::to_string(merged));
  EXPECT_EQ(ok_get("/crm/contacts?user_id=u")["contacts"].size(), 1u);
  events();

  EXPECT_EQ(call("POST", "/crm/contacts/delete", {{"user_id", "v"}, {"id", id}}).status, 403);
  // The answer's keys are checked in the order status, id, deleted, whereas the event payload
  // below is alphabetical. The refused attempt by "v" just before must not have sent an event, or
  // the count of one would fail.
  EXPECT_EQ(raw_post("/crm/contact/delete", {{"user_id", "u"}, {"id", id}}), R"({"status":"ok","id":)" + std::to_string(id) + R"(,"deleted":true})");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, "deleted");
  EXPECT_EQ(sent[0].payload.dump(),
            R"({"contact_id":)" + std::to_string(id) + R"(,"deleted":true,"origin_ref":"contact:)" + std::to_string(id) +
                R"("})");

  // The item itself outlives the contact: only its contact link is cleared. Notes and deal roles
  // of the contact are removed, while the deal stays.
  const auto left = todo_store().get_item(item->id).value();
  EXPECT_FALSE(left.contact_id.has_value());
  EXPECT_EQ(left.deal_id, deal_id);
  EXPECT_EQ(count("SELECT count(*) FROM contact_notes WHERE contact_id = " + std::to_string(id)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM deal_contact_roles WHERE contact_id = " + std::to_string(id)), 0);
  EXPECT_TRUE(deal_store().get_deal(deal_id).ok());
  // The merged contact is back in the list with merged_into_id null. Had it kept the id of the
  // deleted contact, it would stay hidden with nothing left to reach it through.
  const json listed = ok_get("/crm/contacts?user_id=u")["contacts"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], merged);
  EXPECT_TRUE(listed[0]["merged_into_id"].is_null());
  // A second delete finds no record, and so does a request for the notes; neither is answered as
  // an empty success.
  EXPECT_EQ(call("POST", "/crm/contacts/delete", {{"user_id", "u"}, {"id", id}}).status, 404);
  EXPECT_EQ(call("GET", "/crm/contacts/notes?user_id=u&contact_id=" + std::to_string(id)).status, 404);
}

TEST_F(CrmRoutes, ContactListsPageAndFollowupsComeDue) {
  for (int i = 0; i < 3; ++i) contact("u", "c" + std::to_string(i));
  // One reading of the clock serves the three contacts: c0 falls due at this very second, c1 was
  // due 100 seconds before it, and c2 comes an hour later.
  const std::int64_t now = contacts::now_ts();
  test::exec_sql(contact_store(), "UPDATE contacts SET followup_due_at = " + std::to_string(now) +
                                      " WHERE full_name = 'c0'");
  test::exec_sql(contact_store(), "UPDATE contacts SET followup_due_at = " + std::to_string(now - 100) +
                                      " WHERE full_name = 'c1'");
  test::exec_sql(contact_store(), "UPDATE contacts SET followup_due_at = " + std::to_string(now + 3600) +
                                      " WHERE full_name = 'c2'");
  // A limit of 0 is raised to 1, and an offset past the end gives an empty list, not an error. The
  // last case sends parameters this list has no use for, and they neither filter nor fail.
  struct Case {
    std::string query;
    std::size_t size;
  } cases[] = {{"", 3}, {"&limit=0", 1}, {"&limit=10000", 3}, {"&offset=2", 1}, {"&offset=99", 0},
               {"&stage=won&lifecycle=x&contact_id=4&stale_after_days=-1", 3}};
  for (const auto& k : cases) {
    EXPECT_EQ(ok_get("/crm/contacts?user_id=u" + k.query)["contacts"].size(), k.size) << k.query;
  }
  // A negative limit is refused outright, where 0 is merely raised.
  EXPECT_EQ(call("GET", "/crm/contacts?user_id=u&limit=-1").status, 400);
  // The offset has no effect on this route: with 5 skipped the list would be empty, yet both
  // contacts come back. The longest overdue is first, and c0 shows that a follow-up due right now
  // counts as due.
  const json due = ok_get("/crm/followups_due?user_id=u&offset=5")["contacts"];
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0]["full_name"], "c1");
  EXPECT_EQ(due[1]["full_name"], "c0");
}

TEST_F(CrmRoutes, ContactNotesJudgeTheOwnerWhereTheRouteSays) {
  const std::int32_t id = contact("u", "Noted");
  const std::int32_t other = contact("v", "Theirs");
  // Trimming covers newlines and tabs as well as spaces, and applies to the author too.
  const json note = ok_post("/crm/contacts/notes",
                            {{"user_id", "u"}, {"contact_id", id}, {"body", "\n  first call \t"}, {"author", " me "}})["note"];
  EXPECT_EQ(note["body"], "first call");
  EXPECT_EQ(note["author"], "me");
  const std::string note_id = std::to_string(note["id"].get<int>());

  // Reading notes tells a foreign contact (403) from a missing one (404), while the writing routes
  // answer 400 for both. Where a foreign contact or note comes with a blank body, the error names
  // the ownership, so that is judged before the body.
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/crm/contacts/notes?user_id=u&contact_id=" + std::to_string(other), {}, 403, "Contact does not belong to user"},
      {"GET", "/crm/contacts/notes?user_id=u&contact_id=999999", {}, 404, "runtime error: Record not found"},
      {"POST", "/crm/contacts/notes", {{"user_id", "u"}, {"contact_id", other}, {"body", " "}}, 400,
       "runtime error: Contact not found for user"},
      {"POST", "/crm/contacts/notes", {{"user_id", "u"}, {"contact_id", 999999}, {"body", "x"}}, 400,
       "runtime error: Record not found"},
      {"POST", "/crm/contacts/notes", {{"user_id", "u"}, {"contact_id", id}, {"body", " "}}, 400,
       "runtime error: Contact note body cannot be empty"},
      {"POST", "/crm/contacts/notes/update", {{"user_id", "v"}, {"note_id", note["id"]}, {"body", " "}}, 400,
       "runtime error: Contact note does not belong to user"},
      {"POST", "/crm/contacts/notes/delete", {{"user_id", "v"}, {"note_id", note["id"]}}, 400,
       "runtime error: Contact note does not belong to user"},
  };
  for (const auto& k : cases) {
    const Answer a = call(k.method, k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.path << " " << k.body;
    EXPECT_EQ(a.json_body()["error"], k.error) << k.path << " " << k.body;
  }

  const json edited = ok_post("/crm/contacts/notes/update", {{"user_id", "u"}, {"note_id", note["id"]}, {"body", "second"}});
  EXPECT_EQ(edited["note"]["body"], "second");
  EXPECT_TRUE(edited["note"]["author"].is_null());  // an update without an author clears it
  // Three more notes join the edited one, which makes the four expected next. As in the contact
  // list, a limit of 0 still gives one.
  for (int i = 0; i < 3; ++i) ok_post("/crm/contacts/notes", {{"user_id", "u"}, {"contact_id", id}, {"body", "n"}});
  EXPECT_EQ(ok_get("/crm/contacts/notes?user_id=u&contact_id=" + std::to_string(id))["notes"].size(), 4u);
  EXPECT_EQ(ok_get("/crm/contacts/notes?user_id=u&limit=0&contact_id=" + std::to_string(id))["notes"].size(), 1u);
  EXPECT_EQ(raw_post("/crm/contacts/notes/delete", {{"user_id", "u"}, {"note_id", note["id"]}}),
            R"({"status":"ok","note_id":)" + note_id + R"(,"deleted":true})");
  EXPECT_EQ(call("POST", "/crm/contacts/notes/delete", {{"user_id", "u"}, {"note_id", note["id"]}}).json_body()["error"],
            "runtime error: Record not found");
  // Adding, editing and deleting notes must not move the contact's own updated_at.
  EXPECT_EQ(contact_store().get_contact(id)->updated_at, contact_store().get_contact(id)->created_at);
  EXPECT_TRUE(events().size() == 2u);  // the two contact_created events only
}

// ---- financial summary --------------------------------------------------------

TEST_F(CrmRoutes, FinancialSummaryWithoutFinanceTablesIsEmpty) {
  const std::int32_t id = contact("u", "Payer");
  // The shared migrations may have made the finance tables already, so they are dropped to get the
  // case where there is nothing to read.
  without_finance_tables();
  // Absent tables count as no payments: the figures are 0, not null, and just the last settlement
  // time is null. The text is compared whole, so key order is pinned too.
  EXPECT_EQ(raw_get("/crm/contacts/financial_summary?user_id=u&id=" + std::to_string(id)),
            R"({"status":"ok","summary":{"contact_id":)" + std::to_string(id) +
                          R"(,"open_intents":0,"intent_count":0,"settlement_count":0,"intent_total_minor":0,)"
                          R"("collected_minor":0,"outstanding_minor":0,"last_settlement_at":null,)"
                          R"("recent_settlements":[],"totals_by_currency":[]}})");
  // In the second case contact_id is 0 next to a valid id, and the answer is still 422: once
  // contact_id is given, id is not used in its place. A positive id that matches no contact is a
  // 404 instead.
  struct Case {
    std::string query;
    int status;
  } cases[] = {{"", 422}, {"&contact_id=0&id=" + std::to_string(id), 422}, {"&id=-3", 422}, {"&id=999999", 404}};
  for (const auto& k : cases) {
    EXPECT_EQ(call("GET", "/crm/contacts/financial_summary?user_id=u" + k.query).status, k.status) << k.query;
  }
  // The contact exists, so the refusal is about its owner. The contact is named by contact_id here
  // and by id above; the route takes either.
  EXPECT_EQ(call("GET", "/crm/contacts/financial_summary?user_id=x&contact_id=" + std::to_string(id)).status, 403);
}

TEST_F(CrmRoutes, FinancialSummaryTotalsPerCurrency) {
  const std::int32_t id = contact("u", "Payer");
  const std::int32_t other = contact("u", "Someone else");
  with_finance_tables();
  const std::string c = std::to_string(id);
  // Intents 1..4 of the contact, 5 of another contact.
  test::exec_sql(contact_store(),
                 "INSERT INTO payment_intents (id, user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, "
                 "origin_ref, created_at, updated_at) VALUES "
                 "(1, 'u', " + c + ", 1, 1, 'submitted', 400, 'USD', 'a', 1, 10),"
                 "(2, 'u', " + c + ", 1, 1, 'submitted', 100, 'USD', 'b', 1, 9),"
                 "(3, 'u', " + c + ", 1, 1, 'cancelled', 50, 'USD', 'c', 1, 8),"
                 "(4, 'u', " + c + ", 1, 1, 'approved', 7000, 'EUR', 'd', 1, 7),"
                 "(5, 'u', " + std::to_string(other) + ", 1, 1, 'approved', 1, 'USD', 'e', 1, 6)");
  // Only confirmed rows count as collected: 300 + 200 = 500 in USD and 2500 in EUR. The submitted
  // 100 is left out. Outstanding is then 550 - 500 = 50 and 7000 - 2500 = 4500.
  test::exec_sql(contact_store(),
                 "INSERT INTO settlement_events (id, user_id, intent_id, contact_id, deal_id, todo_id, tx_signature, "
                 "confirmed_at, amount_minor, status, evidence_id, created_at) VALUES "
                 "(1, 'u', 1, " + c + ", 1, 1, 'sig1', 500, 300, 'confirmed', 9, 100),"
                 "(2, 'u', 1, " + c + ", 1, 1, NULL, NULL, 200, 'confirmed', NULL, 200),"
                 "(3, 'u', 2, " + c + ", 1, 1, NULL, NULL, 100, 'submitted', NULL, 300),"
                 "(4, 'u', 4, " + c + ", 1, 1, NULL, 50, 2500, 'confirmed', NULL, 40)");
  // The id=999 must lose against contact_id; if it were used, no contact would be found.
  const std::string text = raw_get("/crm/contacts/financial_summary?user_id=u&contact_id=" + c + "&id=999");
  const json s = json::parse(text)["summary"];
  EXPECT_EQ(s["intent_count"], 4);
  // One confirmed settlement is enough to take an intent off the open list, even when it covers
  // part of the amount, as with intent 4: 2500 of 7000. Intent 2 has just a submitted one and
  // stays open.
  EXPECT_EQ(s["open_intents"], 1);  // 2 only: 1 is settled, 3 cancelled, 4 settled
  // Counts settlements of any status, so the submitted row is included here though not in the
  // collected sum.
  EXPECT_EQ(s["settlement_count"], 4);
  EXPECT_TRUE(s["intent_total_minor"].is_null());  // two currencies never add up into one figure
  EXPECT_TRUE(s["collected_minor"].is_null());
  // EUR stands before USD although the USD intents have the lower ids. Each currency carries its
  // own three figures, which is where a client must look once the top-level totals are null.
  EXPECT_NE(text.find(
                R"("totals_by_currency":[{"currency":"EUR","intent_total_minor":7000,"collected_minor":2500,"outstanding_minor":4500},)"
            R"({"currency":"USD","intent_total_minor":550,"collected_minor":500,"outstanding_minor":50}])"),
            std::string::npos) << text;
  EXPECT_EQ(s["last_settlement_at"], 500);
  std::vector<int> order;
  for (const auto& r : s["recent_settlements"]) order.push_back(r["settlement_id"]);
  // The sort values are 500 for row 1, 300 for row 3, 200 for row 2 and 50 for row 4. Row 4 uses
  // its confirmation time of 50, not its creation time of 40.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 4}));  // by confirmation time, else creation time
  EXPECT_NE(text.find(R"("recent_settlements":[{"settlement_id":1,"intent_id":1,"tx_signature":"sig1","amount_minor":300,"status":"confirmed",)"
            R"("confirmed_at":500,"created_at":100,"evidence_id":9})"), std::string::npos);

  // Tables from before the evidence column read the same, without evidence.
  {
    // Also wipes the rows of the first part, since the tables are dropped and made anew; that is
    // why id 1 can be used again.
    with_finance_tables(false);
    test::exec_sql(contact_store(),
                   "INSERT INTO payment_intents (id, user_id, contact_id, deal_id, todo_id, status, amount_minor, "
                   "currency, origin_ref, created_at, updated_at) VALUES (1, 'u', " + c + ", 1, 1, 'submitted', 400, "
                   "'USD', 'a', 1, 10)");
    test::exec_sql(contact_store(),
                   "INSERT INTO settlement_events (id, user_id, intent_id, contact_id, deal_id, todo_id, amount_minor, "
                   "status, created_at) VALUES (1, 'u', 1, " + c + ", 1, 1, 400, 'confirmed', 100)");
    // 400 paid on an intent of 400 leaves nothing open. The missing column has to read as null,
    // not fail the query.
    const json old = ok_get("/crm/contacts/financial_summary?user_id=u&contact_id=" + c)["summary"];
    EXPECT_EQ(old["collected_minor"], 400);
    EXPECT_EQ(old["open_intents"], 0);
    EXPECT_TRUE(old["recent_settlements"][0]["evidence_id"].is_null());
  }

  // One currency: the top-level totals are its own; a sum past 64 bits is refused.
  with_finance_tables();
  // Intents of 400 and 150 give 550; the single settlement of 500 leaves 50 outstanding. It
  // exceeds intent 1 by 100, which shows that the balance is worked out over the currency and not
  // intent by intent.
  test::exec_sql(contact_store(),
                 "INSERT INTO payment_intents (id, user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, "
                 "origin_ref, created_at, updated_at) VALUES "
                 "(1, 'u', " + c + ", 1, 1, 'submitted', 400, 'USD', 'a', 1, 10),"
                 "(2, 'u', " + c + ", 1, 1, 'submitted', 150, 'USD', 'b', 1, 9)");
  test::exec_sql(contact_store(),
                 "INSERT INTO settlement_events (id, user_id, intent_id, contact_id, deal_id, todo_id, confirmed_at, "
                 "amount_minor, status, created_at) VALUES (1, 'u', 1, " + c + ", 1, 1, 500, 500, 'confirmed', 100)");
  const json usd = ok_get("/crm/contacts/financial_summary?user_id=u&contact_id=" + c)["summary"];
  EXPECT_EQ(usd["intent_total_minor"], 550);
  EXPECT_EQ(usd["collected_minor"], 500);
  EXPECT_EQ(usd["outstanding_minor"], 50);
  // This is the largest signed 64-bit value, so adding the 400 of intent 1 cannot be represented.
  // The request must fail with an error instead of answering a wrapped, negative total.
  test::exec_sql(contact_store(), "UPDATE payment_intents SET amount_minor = 9223372036854775807 WHERE id = 2");
  const Answer overflow = call("GET", "/crm/contacts/financial_summary?user_id=u&contact_id=" + c);
  EXPECT_EQ(overflow.status, 500);
  EXPECT_EQ(overflow.json_body()["error"], "runtime error: Financial summary total exceeds the 64-bit range");
}

// ---- deals ------------------------------------------------------------------

TEST_F(CrmRoutes, DealCreateAnnouncesAndKeepsTheSameTitle) {
  EXPECT_EQ(call("POST", "/crm/deals/create", {{"user_id", "u"}, {"title", "  "}}).json_body()["error"],
            "Deal title is required");
  // An unknown stage is refused on create as well, and the check is for part of the message
  // because the rest may list the allowed stages. Neither refusal may send an event.
  const Answer bad_stage = call("POST", "/crm/deal/create", {{"user_id", "u"}, {"title", "x"}, {"stage", "foo"}});
  EXPECT_EQ(bad_stage.status, 400);
  EXPECT_NE(bad_stage.json_body()["error"].get<std::string>().find("Invalid deal stage"), std::string::npos);
  EXPECT_TRUE(events().empty());

  const json d = deal("u", "  Big one ", {{"value_cents", 500}, {"stage", "proposal"}});
  EXPECT_EQ(d["title"], "Big one");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_type, "deal_created");
  // The event's status is the stage the deal was created in, while the payload carries the
  // lifecycle derived from it.
  EXPECT_EQ(sent[0].status, "proposal");
  EXPECT_EQ(sent[0].tool, "dealflow");
  const std::string id = std::to_string(d["id"].get<int>());
  EXPECT_EQ(sent[0].payload.dump(),
            R"({"deal_id":)" + id + R"(,"lifecycle":"open","origin_ref":"deal:)" + id + R"(","title":"Big one"})");
  // The title matches after trimming, so the stored deal comes back unchanged and the new
  // value_cents of 9 is ignored. As with contacts, the repeat is announced again.
  const json again = deal("u", "Big one", {{"value_cents", 9}});
  EXPECT_EQ(again, d);
  EXPECT_EQ(event_types(), std::vector<std::string>{"deal_created"});
}

// A capacity store that answers with a scripted evaluation.
struct FakeCapacity final : tools::DealCapacity {
  Evaluation evaluation;
  bool fail = false;
  // Filled before the failure switch is looked at, so a request that ends in an error is recorded
  // as well.
  std::vector<Request> asked;
  Result<Evaluation> evaluate_deal_capacity(const Request& r) override {
    asked.push_back(r);
    if (fail) return Error::runtime("capacity down");
    return evaluation;
  }
};

// Walks a deal through intake with scripted capacity answers. Whatever the outcome, the deal is
// created and announced last; the outcome decides which events come before that and whether a lead
// is moved up to qualified.
TEST_F(CrmRoutes, DealIntakeFollowsTheCapacityOutcome) {
  // The cases sit on both sides of each limit: utilization 8999 admits and 9000 defers, burnout
  // 6499 admits and 6500 defers. Urgency, trimmed and in any letter case, lifts the deferral, so
  // 9500 is admitted. A block stays a block even when urgent, and it adds a deferral only if
  // sustainability is among the blockers and the intake is not urgent. Admission moves a lead to
  // qualified but leaves a proposal where it is.
  struct Case {
    std::string name;
    std::optional<std::string> blockers;
    std::string action;
    std::int64_t utilization;
    std::optional<std::int64_t> burnout;
    std::optional<std::string> urgency;
    std::string stage;  // as created
    std::vector<std::string> events;
    std::string final_stage;
  } cases[] = {
      {"admit", std::nullopt, "admit", 8999, std::nullopt, std::nullopt, "lead",
       {"deal_intake_requested", "deal_capacity_admitted", "deal_created"}, "qualified"},
      {"busy", std::nullopt, "admit", 9000, std::nullopt, std::nullopt, "lead",
       {"deal_intake_requested", "deal_intake_deferred", "deal_created"}, "lead"},
      {"tired", std::nullopt, "admit", 10, 6500, std::nullopt, "lead",
       {"deal_intake_requested", "deal_intake_deferred", "deal_created"}, "lead"},
      {"nearly tired", std::nullopt, "admit", 10, 6499, std::nullopt, "lead",
       {"deal_intake_requested", "deal_capacity_admitted", "deal_created"}, "qualified"},
      {"conditions", std::nullopt, "Admit_With_Conditions", 10, std::nullopt, std::nullopt, "lead",
       {"deal_intake_requested", "deal_intake_deferred", "deal_created"}, "lead"},
      {"urgent", std::nullopt, "admit", 9500, std::nullopt, " URGENT ", "lead",
       {"deal_intake_requested", "deal_capacity_admitted", "deal_created"}, "qualified"},
      {"proposal", std::nullopt, "admit", 0, std::nullopt, std::nullopt, "proposal",
       {"deal_intake_requested", "deal_capacity_admitted", "deal_created"}, "proposal"},
      {"blocked", ",,cash, sustainability", "block", 0, std::nullopt, std::nullopt, "lead",
       {"deal_intake_requested", "deal_intake_deferred", "deal_capacity_blocked", "deal_created"}, "lead"},
      {"blocked urgent", "cash, sustainability", "block", 0, std::nullopt, "urgent", "lead",
       {"deal_intake_requested", "deal_capacity_blocked", "deal_created"}, "lead"},
      {"cash only", ",,cash,,", "block", 0, std::nullopt, std::nullopt, "lead",
       {"deal_intake_requested", "deal_capacity_blocked", "deal_created"}, "lead"},
  };
  // Shared between the test and the routes: the test keeps its own pointer so that it can change
  // the scripted answer between requests.
  auto capacity = std::make_shared<FakeCapacity>();
  std::vector<std::string> opened_at;
  CrmServices services;
  // Captures the test's local variables by reference, while the router that keeps this function
  // belongs to the fixture and outlives them. Requests may therefore be made only while the test
  // body runs.
  services.deal_capacity = [&](const db::StoreFiles& files) -> Result<std::shared_ptr<tools::DealCapacity>> {
    opened_at.push_back(files.capacity);
    return std::shared_ptr<tools::DealCapacity>(capacity);
  };
  rebuild_routes(std::move(services));

  for (const auto& k : cases) {
    // Starts each case from an empty evaluation, so that a burnout score or blocker list from the
    // case before does not carry over.
    capacity->evaluation = {};
    capacity->evaluation.blocker_codes = k.blockers;
    capacity->evaluation.recommended_action = k.action;
    capacity->evaluation.result = {{"snapshot", {{"utilization_bps", k.utilization}}}};
    // The key is left out when the case has no score: a missing burnout value is itself something
    // the route must accept.
    if (k.burnout) capacity->evaluation.result["snapshot"]["burnout_risk_score_bps"] = *k.burnout;
    json body = {{"deal_intake_requested", true}, {"stage", k.stage}, {"owner", "  "}, {"current_cash_minor", 70}};
    if (k.urgency) body["intake_urgency"] = *k.urgency;
    const json d = deal("u", k.name, body);
    EXPECT_EQ(d["stage"], k.final_stage) << k.name;
    const auto sent = events();
    std::vector<std::string> types;
    for (const auto& e : sent) types.push_back(e.event_type);
    EXPECT_EQ(types, k.events) << k.name;
    // The last event is deal_created, and its status is already the final stage. Announcing before
    // the move to qualified would show "lead" here.
    EXPECT_EQ(sent.back().status, k.final_stage) << k.name;
    for (const auto& e : sent) {
      if (e.event_type == "deal_capacity_blocked") {
        // Blockers arrive as comma-separated text and leave as a list: empty pieces are dropped
        // and the rest trimmed, so ",,cash, sustainability" becomes ["cash","sustainability"].
        EXPECT_EQ(e.payload["blocker_codes"].dump(), k.blockers == ",,cash,," ? R"(["cash"])" : R"(["cash","sustainability"])");
      }
      // Limited to deferrals without blockers; the case that is both deferred and blocked is not
      // held to this policy name and its three suggestions.
      if (e.event_type == "deal_intake_deferred" && !k.blockers) {
        EXPECT_EQ(e.payload["policy"], "prefer_sustainable_schedule") << k.name;
        EXPECT_EQ(e.payload["mitigation_suggestions"].size(), 3u);
      }
      if (e.tool == "capacity") EXPECT_EQ(e.payload["owner_id"], "u") << k.name;  // a blank owner falls back to the user
    }
  }
  ASSERT_FALSE(capacity->asked.empty());
  // The last request still carries the cash figure from the body. Its window is 1209600 long,
  // which is 14 times 86400, and the capacity store was opened on the same file as the deals.
  EXPECT_EQ(capacity->asked.back().current_cash_minor, 70);
  EXPECT_EQ(capacity->asked.back().window_end - capacity->asked.back().window_start, 1209600);
  EXPECT_EQ(opened_at.back(), state.db_path);

  // A failing evaluation still creates and announces the deal; no intake asked, no capacity.
  capacity->fail = true;
  EXPECT_EQ(deal("u", "failing", {{"deal_intake_requested", true}})["stage"], "lead");
  EXPECT_EQ(event_types(), (std::vector<std::string>{"deal_intake_requested", "deal_created"}));
  // The opener counts its calls through opened_at, so an unchanged size proves that a deal without
  // intake does not even open the capacity store.
  const std::size_t opens = opened_at.size();
  deal("u", "no intake", {{"deal_intake_requested", false}});
  EXPECT_EQ(opened_at.size(), opens);
  EXPECT_EQ(event_types(), std::vector<std::string>{"deal_created"});
}

TEST_F(CrmRoutes, DealUpdateMoveAndCloneFollowTheStageRules) {
  const json d = deal("u", "Pipeline", {{"stage", "contract"}, {"account_name", "Acme"}, {"t_shirt_size", "S"}});
  const int id = d["id"];
  events();
  // Blank title and account_name keep their values, as with contacts, while " M " is trimmed and
  // stored. A negative value_cents is accepted as sent.
  const json updated = ok_post("/crm/deal/update", {{"user_id", "u"},
                                                    {"id", id},
                                                    {"title", "   "},
                                                    {"account_name", " "},
                                                    {"t_shirt_size", " M "},
                                                    {"value_cents", -5}})["deal"];
  EXPECT_EQ(updated["title"], "Pipeline");
  EXPECT_EQ(updated["account_name"], "Acme");
  EXPECT_EQ(updated["t_shirt_size"], "M");
  EXPECT_EQ(updated["value_cents"], -5);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_type, "deal_updated");
  EXPECT_EQ(sent[0].payload["value_cents"], -5);

  // The moves run in order on one deal, each starting from the stage the last accepted one left. "
  // Won " is trimmed, lowercased and read as closed_won; asking for it again succeeds, but from
  // there the other closed stage is out of reach. Going back from contract to lead is refused too.
  struct Case {
    std::string stage;
    int status;
    std::string result;  // the stage, or the error
  } moves[] = {
      {"foo", 400, "runtime error: Invalid deal stage 'foo'. Allowed: lead, qualified, proposal, negotiation, contract, "
                   "closed_won, closed_lost"},
      {"lead", 400, "runtime error: Invalid deal stage transition: contract -> lead"},
      {" Won ", 200, "closed_won"},
      {"won", 200, "closed_won"},
      {"lost", 400, "runtime error: Invalid deal stage transition: closed_won -> closed_lost"},
  };
  for (const auto& k : moves) {
    const Answer a = call("POST", "/crm/deals/move_stage", {{"user_id", "u"}, {"id", id}, {"stage", k.stage}});
    EXPECT_EQ(a.status, k.status) << k.stage;
    // The result column holds the new stage for accepted moves and the error text for refused
    // ones, so the status picks the field to compare.
    EXPECT_EQ(k.status == 200 ? a.json_body()["deal"]["stage"] : a.json_body()["error"], k.result) << k.stage;
  }
  sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event_type, "deal_stage_changed");
  // The move from contract to closed_won also changes the lifecycle, and the event names both the
  // old and the new one.
  EXPECT_EQ(sent[0].payload.dump(), R"({"deal_id":)" + std::to_string(id) +
                                        R"(,"from_stage":"contract","next_lifecycle":"closed","origin_ref":"deal:)" +
                                        std::to_string(id) +
                                        R"(","previous_lifecycle":"open","to_stage":"closed_won"})");

  // A blank title counts as none given, so the clone takes the source's title with " (new cycle)"
  // added. It must not inherit the closed stage, since a new cycle starts open.
  const json clone = ok_post("/crm/deals/clone", {{"user_id", "u"}, {"id", id}, {"title", "  "}})["deal"];
  EXPECT_EQ(clone["title"], "Pipeline (new cycle)");
  EXPECT_NE(clone["stage"], "closed_won");
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_type, "deal_cloned");
  EXPECT_EQ(sent[0].status, "created");
  EXPECT_EQ(sent[0].payload["source_deal_id"], id);
  EXPECT_EQ(sent[0].payload["lifecycle"], "open");

  // One body serves the four routes; the ones that need no stage still get as far as the owner
  // check with it. The user "u " with a trailing space is a stranger, so user ids are not trimmed.
  // An id of 0 is simply not found.
  for (const char* path : {"/crm/deals/update", "/crm/deals/move_stage", "/crm/deal/clone", "/crm/deals/delete"}) {
    const Answer foreign = call("POST", path, {{"user_id", "u "}, {"id", id}, {"stage", "lost"}});
    EXPECT_EQ(foreign.status, 403) << path;
    EXPECT_EQ(foreign.json_body()["error"], "Deal does not belong to user") << path;
    const Answer missing = call("POST", path, {{"user_id", "u"}, {"id", 0}, {"stage", "lost"}});
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.json_body()["error"], "runtime error: Record not found") << path;
  }
  EXPECT_TRUE(events().empty());
  // The refused requests asked for "lost" and for deletion, so the stored stage shows that none of
  // them got through.
  EXPECT_EQ(deal_store().get_deal(id)->stage, "closed_won");
}

TEST_F(CrmRoutes, DealListsFilterByLifecycleStageContactAndStaleness) {
  const int a = deal("u", "a", {{"stage", "proposal"}})["id"];
  const int b = deal("u", "b", {{"stage", "contract"}})["id"];
  ok_post("/crm/deals/move_stage", {{"user_id", "u"}, {"id", b}, {"stage", "won"}});
  const int theirs = deal("v", "c")["id"];
  const std::int32_t person = contact("u", "Linked");
  ok_post("/crm/deals/contacts", {{"user_id", "u"}, {"deal_id", a}, {"contact_id", person}});
  // Links the other user's deal to this contact directly in the table, as the route refuses a
  // contact that belongs to someone else. The filter by contact below must then leave that deal
  // out.
  test::exec_sql(deal_store(), "INSERT INTO deal_contact_roles (deal_id, contact_id, role, created_at) VALUES (" +
                                   std::to_string(theirs) + ", " + std::to_string(person) + ", 'x', 1)");
  // Sorts the ids, so these checks say which deals are listed and nothing about their order.
  auto ids = [&](const std::string& query) {
    std::vector<int> out;
    const json listed = ok_get("/crm/deals?user_id=u" + query);
    for (const auto& d : listed["deals"]) out.push_back(d["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<int>{a, b}));
  // The escaped spaces are decoded, then trimmed, and the letter case is ignored. The stage filter
  // further down also takes the short form "won".
  EXPECT_EQ(ids("&lifecycle=%20OPEN%20"), std::vector<int>{a});
  EXPECT_EQ(ids("&lifecycle=closed"), std::vector<int>{b});
  EXPECT_EQ(ids("&stage=won"), std::vector<int>{b});
  // Deal a is in proposal, yet it is listed under stage=won: once a contact is given, the stage
  // does not filter.
  EXPECT_EQ(ids("&contact_id=" + std::to_string(person) + "&stage=won"), std::vector<int>{a});
  EXPECT_EQ(ids("&limit=0").size(), 1u);
  EXPECT_EQ(ids("&offset=5").size(), 0u);
  // The second query also names an unknown contact, and the complaint is still about the
  // lifecycle, so that is checked whichever way the deals are then looked up.
  for (const std::string q : {"&lifecycle=active", "&lifecycle=active&contact_id=424242"}) {
    const Answer bad = call("GET", "/crm/deals?user_id=u" + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.json_body()["error"], "runtime error: Invalid lifecycle 'active'. Allowed: open, closed, all");
  }

  const std::int64_t day = 86400;
  const std::int64_t now = dealflow::now_ts();
  // Sets both deals back by exactly 14 days. With no number given, deal a already counts as stale
  // at that age, so the limit is inclusive; with 15 days it is not there yet. The seconds that
  // pass during the test only make it older.
  test::exec_sql(deal_store(), "UPDATE deals SET updated_at = " + std::to_string(now - 14 * day) + " WHERE id IN (" +
                                   std::to_string(a) + ", " + std::to_string(b) + ")");
  auto stale = [&](const std::string& query) { return ok_get("/crm/stale_deals?user_id=u" + query)["deals"].size(); };
  EXPECT_EQ(stale(""), 1u);  // the won deal never is
  EXPECT_EQ(stale("&stale_after_days=15"), 0u);
  // A negative number of days is not refused and still finds the deal.
  EXPECT_EQ(stale("&stale_after_days=-3"), 1u);
}

TEST_F(CrmRoutes, DealNotesAndContactRoles) {
  const int id = deal("u", "Noted")["id"];
  const int theirs = deal("v", "Theirs")["id"];
  // A blank author is stored as null, not as an empty string.
  const json note = ok_post("/crm/deals/notes", {{"user_id", "u"}, {"deal_id", id}, {"body", " hi "}, {"author", " "}})["note"];
  EXPECT_EQ(note["body"], "hi");
  EXPECT_TRUE(note["author"].is_null());
  // The body is blank as well, but the deal's owner is judged first. The answer is 403, where the
  // contact note route gives 400 for a foreign contact.
  EXPECT_EQ(call("POST", "/crm/deals/notes", {{"user_id", "u"}, {"deal_id", theirs}, {"body", " "}}).status, 403);
  EXPECT_EQ(call("POST", "/crm/deals/notes", {{"user_id", "u"}, {"deal_id", id}, {"body", " "}}).json_body()["error"],
            "runtime error: Deal note body cannot be empty");
  EXPECT_EQ(call("GET", "/crm/deals/notes?user_id=u&deal_id=" + std::to_string(theirs)).status, 403);
  EXPECT_EQ(call("GET", "/crm/deals/notes?user_id=u&deal_id=999999").status, 404);
  const std::size_t with_first = ok_get("/crm/deals/notes?user_id=u&deal_id=" + std::to_string(id))["notes"].size();
  EXPECT_GE(with_first, 1u);
  // Unlike the create route, changing a note refuses strangers with a "runtime error" message.
  // Here too the ownership comes before the blank body.
  EXPECT_EQ(call("POST", "/crm/deals/notes/update", {{"user_id", "v"}, {"note_id", note["id"]}, {"body", " "}}).json_body()["error"],
            "runtime error: Deal note does not belong to user");
  EXPECT_EQ(ok_post("/crm/deals/notes/update", {{"user_id", "u"}, {"note_id", note["id"]}, {"body", "edited"}})["note"]["body"],
            "edited");
  EXPECT_TRUE(ok_post("/crm/deals/notes/delete", {{"user_id", "u"}, {"note_id", note["id"]}})["deleted"]);
  // A note that is gone gives 400 on delete, while a missing deal gives 404 when its notes are
  // listed.
  EXPECT_EQ(call("POST", "/crm/deals/notes/delete", {{"user_id", "u"}, {"note_id", note["id"]}}).status, 400);
  events();

  const std::int32_t first = contact("u", "First"), second = contact("u", "Second"), foreign = contact("v", "Foreign");
  // Leaves the role out of the body when it is null, so that the default role is tested and not an
  // explicit null.
  auto attach = [&](std::int32_t c, const json& role) {
    json body = {{"user_id", "u"}, {"deal_id", id}, {"contact_id", c}};
    if (!role.is_null()) body["role"] = role;
    return call("POST", "/crm/deals/contacts", body);
  };
  // The order of these four calls matters. The first contact is attached with the default role,
  // then becomes primary; the second takes primary over, which removes the first one's row; the
  // last call attaches the first again as champion. Roles are trimmed and lowercased.
  EXPECT_EQ(attach(first, nullptr).json_body()["contact"]["role"], "participant");
  EXPECT_EQ(attach(first, " Primary ").json_body()["contact"]["role"], "primary");
  EXPECT_EQ(attach(second, "PRIMARY").json_body()["contact"]["role"], "primary");
  EXPECT_EQ(attach(first, " Champion").json_body()["contact"]["role"], "champion");
  const Answer refused = attach(foreign, nullptr);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body()["error"], "Contact does not belong to user");
  // Both the deal and the contact are wrong here, and 404 shows that the deal is looked up before
  // the contact's owner is judged.
  EXPECT_EQ(call("POST", "/crm/deals/contacts", {{"user_id", "u"}, {"deal_id", 999999}, {"contact_id", foreign}}).status, 404);
  std::vector<UiEvent> attached;
  for (auto& e : events()) {
    // The three contacts created above sent events too, so only the attachments are kept. Four
    // successful calls give four of them; the refused ones add none.
    if (e.event_type == "deal_contact_attached") attached.push_back(std::move(e));
  }
  ASSERT_EQ(attached.size(), 4u);
  // Index 2 is the call that made the second contact primary. Its payload carries the cleaned
  // role, not the "PRIMARY" that was sent.
  EXPECT_EQ(attached[2].payload.dump(), R"({"contact_id":)" + std::to_string(second) + R"(,"deal_id":)" +
                                            std::to_string(id) + R"(,"origin_ref":"deal:)" + std::to_string(id) +
                                            R"(","role":"primary"})");
  EXPECT_EQ(attached[2].status, "updated");

  // The earlier primary lost its row; the re-attached contact comes last.
  const std::string list = "/crm/deals/contacts?user_id=u&deal_id=" + std::to_string(id);
  const json roles = ok_get(list)["contacts"];
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0]["contact_id"], second);
  EXPECT_EQ(roles[0]["role"], "primary");
  EXPECT_EQ(roles[1]["contact_id"], first);
  EXPECT_EQ(roles[1]["role"], "champion");
  EXPECT_EQ(ok_get(list + "&limit=0")["contacts"].size(), 1u);
  // A deal without contacts gives its owner an empty list, while a stranger asking about someone
  // else's deal gets 403.
  EXPECT_EQ(ok_get("/crm/deals/contacts?user_id=v&deal_id=" + std::to_string(theirs))["contacts"].size(), 0u);
  EXPECT_EQ(call("GET", "/crm/deals/contacts?user_id=v&deal_id=" + std::to_string(id)).status, 403);
}

TEST_F(CrmRoutes, DealDeleteUnlinksEveryTodoAndRefusesDealsWithPayments) {
  const int id = deal("u", "Doomed")["id"];
  without_finance_tables();
  const std::int32_t person = contact("u", "Keeps");
  ok_post("/crm/deals/notes", {{"user_id", "u"}, {"deal_id", id}, {"body", "n"}});
  ok_post("/crm/deals/contacts", {{"user_id", "u"}, {"deal_id", id}, {"contact_id", person}});
  // This store stays open for the whole test while the routes change the same file, so each
  // get_item below must see what they have written.
  auto todos = todo_store();
  const auto both = todos.create_item_with_links("u", "both", std::nullopt, std::nullopt, person, id, std::nullopt).value();
  std::vector<std::int32_t> deal_only;
  // Enough items to show up an unlink that stops after a first batch; the count after the delete
  // would then find the ones left behind.
  for (int i = 0; i < 502; ++i) deal_only.push_back(todos.create_item_with_links("u", "t", std::nullopt, std::nullopt, std::nullopt, id, std::nullopt)->id);
  const auto strangers = todos.create_item_with_links("v", "theirs", std::nullopt, std::nullopt, std::nullopt, id, std::nullopt).value();
  events();

  EXPECT_EQ(call("POST", "/crm/deals/delete", {{"user_id", "v"}, {"id", id}}).status, 403);
  EXPECT_EQ(todos.get_item(both.id)->deal_id, id);

  EXPECT_EQ(raw_post("/crm/deal/delete", {{"user_id", "u"}, {"id", id}}), R"({"status":"ok","id":)" + std::to_string(id) + R"(,"deleted":true})");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_type, "deal_deleted");
  EXPECT_EQ(sent[0].status, "deleted");
  EXPECT_EQ(sent[0].payload.dump(), R"({"deal_id":)" + std::to_string(id) + R"(,"deleted":true,"origin_ref":"deal:)" +
                                        std::to_string(id) + R"("})");
  // This item loses the deal but keeps its contact, and with a link left it still has
  // requires_result set.
  const auto kept = todos.get_item(both.id).value();
  EXPECT_FALSE(kept.deal_id.has_value());
  EXPECT_EQ(kept.contact_id, person);
  EXPECT_TRUE(kept.requires_result);
  EXPECT_EQ(count("SELECT count(*) FROM todo_items WHERE deal_id = " + std::to_string(id)), 1);  // the stranger's
  EXPECT_EQ(todos.get_item(strangers.id)->deal_id, id);
  // An item whose only link was the deal ends up with none, and requires_result is switched off
  // with it.
  EXPECT_FALSE(todos.get_item(deal_only.back())->requires_result);
  EXPECT_EQ(count("SELECT count(*) FROM deal_notes WHERE deal_id = " + std::to_string(id)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM deal_contact_roles WHERE deal_id = " + std::to_string(id)), 0);
  EXPECT_TRUE(contact_store().get_contact(person).ok());
  EXPECT_EQ(call("POST", "/crm/deals/delete", {{"user_id", "u"}, {"id", id}}).status, 404);

  // With the finance tables: a deal that payments name stays, whole.
  with_finance_tables();
  const int paid = deal("u", "Paid")["id"];
  const int unpaid = deal("u", "Unpaid")["id"];
  const auto linked = todos.create_item_with_links("u", "paid work", std::nullopt, std::nullopt, std::nullopt, paid, std::nullopt).value();
  // The intent is a mere draft over 5, so any payment intent is enough to hold the deal; it need
  // not be settled or even submitted. The row is written directly because the bare tables carry no
  // references to satisfy.
  test::exec_sql(deal_store(), "INSERT INTO payment_intents (user_id, contact_id, deal_id, todo_id, status, amount_minor, "
                               "currency, origin_ref, created_at, updated_at) VALUES ('u', 1, " +
                                   std::to_string(paid) + ", 1, 'draft', 5, 'USD', 'p', 1, 1)");
  events();
  const Answer refused = call("POST", "/crm/deals/delete", {{"user_id", "u"}, {"id", paid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json_body()["error"], "runtime error: Deal has payment intents and cannot be deleted");
  EXPECT_TRUE(deal_store().get_deal(paid).ok());
  EXPECT_EQ(todos.get_item(linked.id)->deal_id, paid);
  EXPECT_TRUE(events().empty());
  // Another user's older rows naming the deal (which the finance store no
  // longer writes) hold it as well; the refusal names their kind only.
  test::exec_sql(deal_store(), "INSERT INTO payment_intents (user_id, contact_id, deal_id, todo_id, status, amount_minor, "
                               "currency, origin_ref, created_at, updated_at) VALUES ('v', 1, " +
                                   std::to_string(unpaid) + ", 1, 'draft', 5, 'USD', 'q', 1, 1)");
  const Answer theirs = call("POST", "/crm/deals/delete", {{"user_id", "u"}, {"id", unpaid}});
  EXPECT_EQ(theirs.status, 409);
  // Compares the complete body, so that an extra field about the other user's payment would fail
  // the test.
  EXPECT_EQ(theirs.json_body(), json({{"error", "runtime error: Deal has payment intents and cannot be deleted"}}));
  EXPECT_TRUE(deal_store().get_deal(unpaid).ok());
}

// ---- the maintenance tick -------------------------------------------------------

TEST_F(CrmRoutes, SchedulerTickReportsStaleDealsAndReschedulesDueFollowups) {
  const std::int64_t now = dealflow::now_ts();
  std::vector<int> stale;
  for (int i = 0; i < 3; ++i) stale.push_back(deal("u", "old" + std::to_string(i))["id"]);
  for (int i = 0; i < 3; ++i) {
    // The update times lie one second apart, with stale[0] the oldest. That fixes the order in
    // which the tick has to report the deals.
    test::exec_sql(deal_store(), "UPDATE deals SET updated_at = " + std::to_string(now - 30 * 86400 + i) +
                                     " WHERE id = " + std::to_string(stale[i]));
  }
  const std::int32_t due1 = contact("u", "due1"), due2 = contact("u", "due2"), merged = contact("u", "merged");
  test::exec_sql(contact_store(), "UPDATE contacts SET followup_due_at = 5 WHERE full_name IN ('due1', 'due2', 'merged')");
  // Three contacts are overdue, but the merged one must not be rescheduled, which leaves two of
  // them.
  test::exec_sql(contact_store(), "UPDATE contacts SET merged_into_id = " + std::to_string(due1) +
                                      " WHERE id = " + std::to_string(merged));
  events();

  // An sla_hours of 0 is raised to 1, so the new follow-up time is the event's timestamp plus
  // 3600.
  const json tick = ok_post("/crm/scheduler_tick", {{"user_id", "u"}, {"sla_hours", 0}});
  EXPECT_EQ(tick["status"], "ok");
  EXPECT_EQ(tick["stale_count"], 3);
  EXPECT_EQ(tick["followups_scheduled"], 2);
  // Three stale deals and two follow-ups, with the deals first. The loop reads the first three
  // entries and index 3 is the first follow-up.
  ASSERT_EQ(tick["events"].size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tick["events"][i]["event_type"], "deal_stale_detected");
    EXPECT_EQ(tick["events"][i]["payload"]["deal_id"], stale[i]);
    // No number of days was sent, so the default of 14 is the one reported.
    EXPECT_EQ(tick["events"][i]["payload"]["stale_after_days"], 14);
  }
  const json& followup = tick["events"][3];
  EXPECT_EQ(followup["event_type"], "followup_scheduled");
  EXPECT_EQ(followup["payload"]["sla_hours"], 1);
  const std::int64_t at = followup["payload"]["scheduled_for"];
  EXPECT_EQ(at, followup["timestamp"].get<std::int64_t>() + 3600);
  // The time announced in the event must be the one stored. The merged contact keeps its old value
  // of 5.
  EXPECT_EQ(contact_store().get_contact(due2)->followup_due_at, at);
  EXPECT_EQ(contact_store().get_contact(merged)->followup_due_at, 5);
  // The same five events listed in the answer are also sent on the UI channel.
  EXPECT_EQ(events().size(), 5u);
  // The follow-ups now lie an hour ahead, so nothing is due any more. This is what keeps the next
  // tick from scheduling them again.
  EXPECT_TRUE(ok_get("/crm/followups_due?user_id=u")["contacts"].empty());

  // A limit of 0 is raised to 1, so one stale deal is reported. Reporting does not make a deal
  // fresh: the same deals are found again on each tick until something updates them.
  const json second = ok_post("/crm/scheduler_tick", {{"user_id", "u"}, {"limit", 0}});
  EXPECT_EQ(second["stale_count"], 1);
  EXPECT_EQ(second["followups_scheduled"], 0);
  // A user without any records gets zeros and an empty list, not an error.
  EXPECT_EQ(raw_post("/crm/scheduler_tick", {{"user_id", "nobody"}}), R"({"status":"ok","stale_count":0,"followups_scheduled":0,"events":[]})");
}

TEST(DealLifecycle, ClosedOnlyForTheTwoClosedStages) {
  // The stage is trimmed and lowercased, then has to be one of the two full names. Short forms are
  // not resolved here: "won" counts as open, although the move route takes it for closed_won.
  // Callers must pass the stored stage name, and blank text counts as open.
  struct Case {
    const char* stage;
    const char* word;
  } cases[] = {{" Closed_Won ", "closed"}, {"CLOSED_LOST", "closed"}, {"", "open"},           {"  ", "open"},
               {"won", "open"},            {"closed won", "open"},   {"negotiation", "open"}};
  for (const auto& k : cases) EXPECT_EQ(deal_lifecycle_state(k.stage), k.word) << k.stage;
}

}  // namespace
