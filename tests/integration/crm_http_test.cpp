// The CRM contact and deal routes of the real daemon over HTTP: every route
// once at least, with the answers a client sees, refusals of another user's
// records and the UI events the daemon logs. The CRM maintenance job is
// slowed to a day so that only the tick route reschedules follow-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "capacity/store.h"
#include "config/config.h"
#include "contacts/store.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;

constexpr const char* kToken = qm::test::kDaemonToken;

// Whole seconds on the wall clock. Tests subtract from it to make a follow-up that the daemon
// already sees as due.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One daemon, one database file and one event log serve the whole suite, so nothing is reset
// between tests. Each test therefore works under user ids of its own, which keeps its lists and
// row counts apart from the others'. The event log is not split by user in ui_events, so exact
// event counts depend on what has run before.
class CrmHttp : public ::testing::Test {
 protected:
  // The order matters: the config is stored first, the canary row goes in while no daemon runs,
  // then the daemon starts and its first maintenance run is awaited. A step that fails returns or
  // sets port_ back to 0, which makes SetUp fail each test instead of letting it call a daemon
  // that isn't there.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    // Only tools.crm.poll_seconds is changed; other tool settings already in the config are kept,
    // and an absent tools object starts out empty. 86400 seconds is one day, far longer than the
    // suite runs.
    auto slow_crm = [](qm::config::Config& config) {
      json tools = config.tools.value_or(json::object());
      tools["crm"]["poll_seconds"] = 86400;
      config.tools = tools;
    };
    if (!qm::test::store_model_config(dir_->path(), db_, server_->base_url(), slow_crm)) return;
    {
      // A follow-up due before the daemon starts: the maintenance job's run at
      // start-up reschedules it, and once that is logged the job stays quiet
      // for a day.
      qm::test::ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str());
      // The inner block destroys the store and both environment overrides before the Daemon is
      // built, so the canary is written and the store gone by the time the daemon opens the same
      // database.
      qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
      auto store = qm::contacts::ContactStore::open(db_);
      if (!store) return;
      qm::contacts::NewContact canary;
      canary.user_id = "startup";
      canary.full_name = "Canary";
      // One second after the epoch, so it is long overdue whatever the clock says. The user
      // "startup" appears in no test, so the canary stays out of their lists.
      canary.followup_due_at = 1;
      if (!store->create_contact(canary)) return;
    }
    daemon_ = new Daemon(dir_->path(), db_);
    // 0 stands for "not ready", since no server can be reached on port 0.
    port_ = daemon_->wait_for_port(30s).value_or(0);
    // Without this wait the start-up run could fall in the middle of a test and reschedule that
    // test's overdue follow-up before its own tick does. If the event isn't logged within 30
    // seconds, the suite counts as not started.
    if (port_ != 0 && ui_events("followup_scheduled", 1, 30s).empty()) port_ = 0;
  }
  // Reverse order of creation: the daemon goes first because its config points at the model server
  // and its data lies in the directory. After an early return in the set-up some pointers are
  // still null, and delete does nothing on those.
  static void TearDownTestSuite() {
    delete daemon_;
    delete server_;
    delete dir_;
  }
  // Runs before each test. With a daemon that never became ready the message is its log; a null
  // daemon_ means the set-up returned before starting one.
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored"); }

  // Sends the key as x-api-key while get sends it as a bearer token, so both header forms are
  // exercised. With token false no key is sent at all, which is how the 401 cases are made.
  static Reply post(const std::string& path, const json& body, bool token = true) {
    std::vector<std::string> headers{"content-type: application/json"};
    if (token) headers.push_back(std::string("x-api-key: ") + kToken);
    return call(port_, "POST", path, headers, false, body.dump());
  }
  static Reply get(const std::string& path) {
    return call(port_, "GET", path, {std::string("authorization: Bearer ") + kToken});
  }
  // A status other than 200 is recorded as a failure but doesn't stop the test, and the body is
  // still returned. Parsing doesn't throw: a body that isn't JSON gives a discarded value.
  static json ok(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Gives an empty string when the answer has no error member. The body has to be a JSON object,
  // as value() throws on anything else and so ends the test.
  static std::string error_of(const Reply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }

  // The logged UI events of one type, waiting a little for the log writer.
  static std::vector<json> ui_events(const std::string& type, std::size_t at_least = 1,
                                     std::chrono::seconds wait = 5s) {
    // The steady clock keeps the wait the same length if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Each round reads the whole log afresh and starts with an empty list, so an event found in
    // one round is not counted twice in the next.
    for (;;) {
      std::vector<json> out;
      std::istringstream lines(qm::test::read_file(dir_->path() / "data" / "ui_events.log"));
      for (std::string line; std::getline(lines, line);) {
        auto j = json::parse(line, nullptr, false);
        // A last line caught half written doesn't parse and is skipped; the next round reads it
        // again when it is complete.
        if (!j.is_discarded() && j.value("event_type", "") == type) out.push_back(std::move(j));
      }
      // On timeout the events found so far are returned, possibly none, so the caller has to check
      // the size before it indexes. It may also return more than at_least.
      if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Static because the suite hooks are static and the tests share them. Raw pointers let
  // TearDownTestSuite choose the order of destruction.
  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

// Here ann owns the contact under test and bob owns the one she must be refused. The routes are
// called under both /crm/contacts/ and /crm/contact/, so each spelling of create, update and
// delete is covered.
TEST_F(CrmHttp, ContactsTheirNotesAndTheFinancialSummary) {
  EXPECT_EQ(post("/crm/contacts/create", {{"user_id", "ann"}, {"full_name", "Ada"}}, false).status, 401);
  // The name comes back trimmed and the email in lower case. The follow-up lies 60 seconds back,
  // which is what puts this contact in the followups_due answer further down.
  const json ada = ok(post("/crm/contacts/create", {{"user_id", "ann"},
                                                    {"full_name", " Ada "},
                                                    {"email", "ADA@example.com"},
                                                    {"followup_due_at", now_s() - 60}}))["contact"];
  const int id = ada["id"];
  EXPECT_EQ(ada["full_name"], "Ada");
  EXPECT_EQ(ada["email"], "ada@example.com");
  // A second create with the same user and name answers with the existing contact's id and adds no
  // row. The list of exactly one contact below relies on that.
  EXPECT_EQ(ok(post("/crm/contact/create", {{"user_id", "ann"}, {"full_name", "Ada"}}))["contact"]["id"], id);
  // The phone lacks a plus sign and country code, so the whole create is refused and no contact
  // "B" turns up in ann's list.
  EXPECT_EQ(error_of(post("/crm/contacts/create", {{"user_id", "ann"}, {"full_name", "B"}, {"phone", "555"}})),
            "runtime error: Invalid contact phone. Include explicit country code in E.164, e.g. +15550102000");
  const int bob = ok(post("/crm/contacts/create", {{"user_id", "bob"}, {"full_name", "Bob's"}}))["contact"]["id"];

  const json updated = ok(post("/crm/contacts/update", {{"user_id", "ann"}, {"id", id}, {"company", " Engines "}}));
  EXPECT_EQ(updated["contact"]["company"], "Engines");
  // A blank email is taken as no change: the stored address survives an update that sends only
  // spaces.
  EXPECT_EQ(ok(post("/crm/contact/update", {{"user_id", "ann"}, {"id", id}, {"email", " "}}))["contact"]["email"],
            "ada@example.com");
  // No field to change is sent, and the answer is still 403: ownership is checked even for an
  // update that would do nothing.
  EXPECT_EQ(post("/crm/contacts/update", {{"user_id", "ann"}, {"id", bob}}).status, 403);

  // A limit of 0 still returns the contact, so it doesn't mean "no rows". The single entry also
  // shows that bob's contact isn't listed for ann.
  const json listed = ok(get("/crm/contacts?user_id=ann&limit=0"));
  ASSERT_EQ(listed["contacts"].size(), 1u);
  EXPECT_EQ(listed["contacts"][0]["id"], id);
  EXPECT_EQ(ok(get("/crm/followups_due?user_id=ann"))["contacts"].size(), 1u);

  const json note = ok(post("/crm/contacts/notes", {{"user_id", "ann"}, {"contact_id", id}, {"body", " called "}}))["note"];
  EXPECT_EQ(note["body"], "called");
  EXPECT_EQ(error_of(post("/crm/contacts/notes", {{"user_id", "ann"}, {"contact_id", bob}, {"body", "x"}})),
            "runtime error: Contact not found for user");
  EXPECT_EQ(ok(post("/crm/contacts/notes/update", {{"user_id", "ann"}, {"note_id", note["id"]}, {"body", "emailed"},
                                                   {"author", "me"}}))["note"]["author"],
            "me");
  EXPECT_EQ(ok(get("/crm/contacts/notes?user_id=ann&contact_id=" + std::to_string(id)))["notes"][0]["body"], "emailed");
  EXPECT_EQ(get("/crm/contacts/notes?user_id=ann&contact_id=" + std::to_string(bob)).status, 403);
  EXPECT_EQ(ok(post("/crm/contacts/notes/delete", {{"user_id", "ann"}, {"note_id", note["id"]}}))["deleted"], true);

  // The contact has no payment intents, and the summary still answers 200 with a count of 0
  // instead of an error.
  const json summary = ok(get("/crm/contacts/financial_summary?user_id=ann&contact_id=" + std::to_string(id)));
  EXPECT_EQ(summary["status"], "ok");
  EXPECT_EQ(summary["summary"]["contact_id"], id);
  EXPECT_EQ(summary["summary"]["intent_count"], 0);
  EXPECT_EQ(get("/crm/contacts/financial_summary?user_id=ann").status, 422);
  // The contact may be named by id as well as contact_id: this call gets as far as the ownership
  // check and its 403, where the call without either stops at 422.
  EXPECT_EQ(get("/crm/contacts/financial_summary?user_id=ann&id=" + std::to_string(bob)).status, 403);

  // The order tells three cases apart: someone else's contact gives 403 and stays, the owner's
  // delete succeeds, and the same delete again gives 404 because the row is gone.
  EXPECT_EQ(post("/crm/contacts/delete", {{"user_id", "ann"}, {"id", bob}}).status, 403);
  EXPECT_EQ(ok(post("/crm/contact/delete", {{"user_id", "bob"}, {"id", bob}}))["deleted"], true);
  EXPECT_EQ(post("/crm/contacts/delete", {{"user_id", "bob"}, {"id", bob}}).status, 404);

  // At least two, for Ada and bob's contact. The first entry is Ada's only as long as no earlier
  // test has created a contact through the daemon.
  const auto created = ui_events("contact_created", 2);
  ASSERT_GE(created.size(), 2u);
  EXPECT_EQ(created[0]["payload"]["origin_ref"], "contact:" + std::to_string(id));
  // Two updates were accepted, the company and the blank email; the one refused with 403 logs
  // nothing. The count is exact over the shared log, so a contact update in a test that runs
  // earlier would break it.
  EXPECT_EQ(ui_events("contact_updated", 2).size(), 2u);
  // One event for three delete calls: the 403 and the 404 log none. This count too covers the
  // whole log, not just this test's users.
  const auto deleted = ui_events("contact_deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["user_id"], "bob");
  EXPECT_EQ(deleted[0]["status"], "deleted");
}

// Here dee owns the deal and its clones, and eve owns the one deal dee must be refused. The deal
// is closed, cloned, given notes and a contact, and deleted last, because the list counts in
// between need it in place.
TEST_F(CrmHttp, DealsFromCreationToDeletion) {
  // A deal may be created straight into a later stage; it starts at contract, which makes the move
  // back to lead below an invalid one.
  const json created = ok(post("/crm/deals/create", {{"user_id", "dee"}, {"title", " Renewal "}, {"stage", "contract"},
                                                     {"value_cents", 120000}}));
  const json& deal = created["deal"];
  const int id = deal["id"];
  EXPECT_EQ(deal["title"], "Renewal");
  // A title of spaces counts as missing. The message comes without the "runtime error: " prefix
  // that the refused stage move carries, and the comparison is exact.
  EXPECT_EQ(error_of(post("/crm/deal/create", {{"user_id", "dee"}, {"title", " "}})), "Deal title is required");
  const int other = ok(post("/crm/deal/create", {{"user_id", "eve"}, {"title", "Theirs"}}))["deal"]["id"];

  const json updated = ok(post("/crm/deals/update", {{"user_id", "dee"}, {"id", id}, {"t_shirt_size", " L "}}));
  EXPECT_EQ(updated["deal"]["t_shirt_size"], "L");
  EXPECT_EQ(ok(post("/crm/deal/update", {{"user_id", "dee"}, {"id", id}, {"story_points", 8}}))["deal"]["story_points"], 8);

  EXPECT_EQ(error_of(post("/crm/deals/move_stage", {{"user_id", "dee"}, {"id", id}, {"stage", "lead"}})),
            "runtime error: Invalid deal stage transition: contract -> lead");
  // "Won" is accepted as another spelling and stored as closed_won, so a client sees the canonical
  // stage name and not the one it sent.
  EXPECT_EQ(ok(post("/crm/deal/move_stage", {{"user_id", "dee"}, {"id", id}, {"stage", "Won"}}))["deal"]["stage"],
            "closed_won");
  // Without a title the clone takes the source's with " (new cycle)" added; with one, as in the
  // second clone, the given title is used unchanged.
  const json clone = ok(post("/crm/deals/clone", {{"user_id", "dee"}, {"id", id}}))["deal"];
  EXPECT_EQ(clone["title"], "Renewal (new cycle)");
  const json clone2 = ok(post("/crm/deal/clone", {{"user_id", "dee"}, {"id", id}, {"title", "Next year"}}))["deal"];
  EXPECT_EQ(clone2["title"], "Next year");

  const json note = ok(post("/crm/deals/notes", {{"user_id", "dee"}, {"deal_id", id}, {"body", "signed"}}))["note"];
  EXPECT_EQ(ok(post("/crm/deals/notes/update", {{"user_id", "dee"}, {"note_id", note["id"]}, {"body", "countersigned"}}))
                ["note"]["body"],
            "countersigned");
  EXPECT_EQ(ok(get("/crm/deals/notes?user_id=dee&deal_id=" + std::to_string(id)))["notes"][0]["body"], "countersigned");
  EXPECT_EQ(ok(post("/crm/deals/notes/delete", {{"user_id", "dee"}, {"note_id", note["id"]}}))["deleted"], true);

  const int buyer = ok(post("/crm/contacts/create", {{"user_id", "dee"}, {"full_name", "Buyer"}}))["contact"]["id"];
  const json role = ok(post("/crm/deals/contacts", {{"user_id", "dee"}, {"deal_id", id}, {"contact_id", buyer},
                                                    {"role", " Primary "}}))["contact"];
  EXPECT_EQ(role["role"], "primary");
  const json roles = ok(get("/crm/deals/contacts?user_id=dee&deal_id=" + std::to_string(id)))["contacts"];
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["contact_id"], buyer);
  EXPECT_EQ(ok(get("/crm/deals?user_id=dee&contact_id=" + std::to_string(buyer)))["deals"].size(), 1u);
  // Only the original was moved to closed_won. The clones of that closed deal are not closed
  // themselves, so this gives one deal where the unfiltered list gives three: the original and two
  // clones.
  EXPECT_EQ(ok(get("/crm/deals?user_id=dee&lifecycle=closed"))["deals"].size(), 1u);
  EXPECT_EQ(ok(get("/crm/deals?user_id=dee"))["deals"].size(), 3u);
  EXPECT_EQ(ok(get("/crm/stale_deals?user_id=dee"))["deals"].size(), 0u);

  // Another user's deal is refused on every route that names it.
  const std::string theirs = std::to_string(other);
  EXPECT_EQ(post("/crm/deals/update", {{"user_id", "dee"}, {"id", other}}).status, 403);
  EXPECT_EQ(post("/crm/deals/move_stage", {{"user_id", "dee"}, {"id", other}, {"stage", "lost"}}).status, 403);
  EXPECT_EQ(post("/crm/deals/clone", {{"user_id", "dee"}, {"id", other}}).status, 403);
  EXPECT_EQ(post("/crm/deals/notes", {{"user_id", "dee"}, {"deal_id", other}, {"body", "x"}}).status, 403);
  EXPECT_EQ(get("/crm/deals/notes?user_id=dee&deal_id=" + theirs).status, 403);
  EXPECT_EQ(get("/crm/deals/contacts?user_id=dee&deal_id=" + theirs).status, 403);
  EXPECT_EQ(post("/crm/deals/contacts", {{"user_id", "dee"}, {"deal_id", other}, {"contact_id", buyer}}).status, 403);
  const Reply foreign = post("/crm/deal/delete", {{"user_id", "dee"}, {"id", other}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(error_of(foreign), "Deal does not belong to user");

  // Compared as raw text and not as parsed JSON, so the order of the members and the absence of
  // spaces are part of what is checked.
  EXPECT_EQ(post("/crm/deals/delete", {{"user_id", "dee"}, {"id", id}}).body,
            R"({"status":"ok","id":)" + std::to_string(id) + R"(,"deleted":true})");
  EXPECT_EQ(post("/crm/deal/delete", {{"user_id", "dee"}, {"id", id}}).status, 404);
  // The clone outlives the deal it was copied from: its contacts can still be listed after the
  // source is deleted.
  EXPECT_TRUE(ok(get("/crm/deals/contacts?user_id=dee&deal_id=" + std::to_string(clone["id"].get<int>())))["contacts"]
                  .is_array());

  // Each type is waited for separately, up to five seconds, and a missing one is named in the
  // failure.
  for (const char* type : {"deal_created", "deal_updated", "deal_stage_changed", "deal_cloned",
                           "deal_contact_attached", "deal_deleted"}) {
    EXPECT_FALSE(ui_events(type).empty()) << type;
  }
  // The move to closed_won was the only move_stage call this test had accepted, so the last such
  // event in the log is expected to be its own.
  const auto moved = ui_events("deal_stage_changed");
  EXPECT_EQ(moved.back()["payload"]["next_lifecycle"], "closed");
}

// A deal row some other writer stored beyond the 32-bit range would come back
// under the wrapped id, which names the user's genuine deal to the next update
// or delete: the routes refuse it instead, and the genuine deal is untouched.
TEST_F(CrmHttp, ADealIdBeyondThe32BitRangeIsRefusedNotWrapped) {
  const int genuine = ok(post("/crm/deals/create", {{"user_id", "wide"}, {"title", "Genuine"}}))["deal"]["id"];
  // With a genuine id of 7 this is 4294967296 + 7 = 4294967303, whose low 32 bits are 7 again. The
  // shift is done on a 64-bit value because an int can't be shifted by 32.
  const std::string wide = std::to_string((std::int64_t{1} << 32) + genuine);
  qm::test::ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str());
  qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  // Opens the same database file the running daemon uses, so rows planted here are seen by its
  // routes on the next request.
  auto store = qm::dealflow::DealflowStore::open(db_);
  ASSERT_TRUE(store.ok()) << store.error().display();
  // Returns nothing because ASSERT macros need a void function. A failed assertion leaves only
  // this lambda, and the test goes on. The connection is fetched anew for each statement and given
  // up at the end of the call.
  auto sql = [&](const std::string& text) {
    auto conn = store->conn();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->exec(text).ok()) << text;
  };
  // Inserting an explicit id also raises SQLite's AUTOINCREMENT counter for deals to that id. The
  // next deal created through the route would therefore get the one after it.
  sql("INSERT INTO deals (id, user_id, title, stage, created_at, updated_at) VALUES (" + wide +
      ", 'wide', 'Planted', 'lead', 1, 1)");
  const std::string refused = "runtime error: Stored id " + wide + " is beyond the 32-bit id range";

  const Reply listed = get("/crm/deals?user_id=wide");
  // One row out of range fails the whole listing; it is neither left out nor shown under a
  // shortened id.
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(error_of(listed), refused);
  // The next id handed out lies beyond as well: refused, and nothing is kept.
  const Reply next = post("/crm/deals/create", {{"user_id", "wide"}, {"title", "Next"}});
  EXPECT_EQ(next.status, 400);
  // With a genuine id of 7 the planted row holds 4294967303, so the id refused here is 4294967304.
  EXPECT_EQ(error_of(next), "runtime error: Next id " + std::to_string((std::int64_t{1} << 32) + genuine + 1) +
                                " is beyond the 32-bit id range");

  // Deleting the row isn't enough, as the counter keeps its high value. Unless it is set back to
  // the highest id left, deal creates in later tests on this shared database would be refused too.
  sql("DELETE FROM deals WHERE id = " + wide + "; UPDATE sqlite_sequence SET seq = (SELECT MAX(id) FROM deals) "
      "WHERE name = 'deals'");
  // A single deal left shows that the refused create of "Next" kept no row.
  const json deals = ok(get("/crm/deals?user_id=wide"))["deals"];
  ASSERT_EQ(deals.size(), 1u);
  EXPECT_EQ(deals[0]["id"], genuine);
  EXPECT_EQ(deals[0]["title"], "Genuine");
}

// The routes take their times as integers: a time written as text, an ISO
// 8601 one included, is refused with the body reader's 422 and nothing is
// stored, where a tool reads it or refuses it itself.
TEST_F(CrmHttp, ARouteTimeWrittenAsTextIsRefusedAndNothingIsStored) {
  const std::string user = "route-times";
  // One row for each route: the member that takes the time, the member that takes the required
  // name, the listing to which the user id is appended, and the array in its answer.
  const struct {
    const char* path;
    const char* key;
    const char* name_key;
    const char* list;  // the listing and its member
    const char* rows;
  } routes[] = {
      {"/crm/deals/create", "expected_close_at", "title", "/crm/deals?user_id=", "deals"},
      {"/crm/contacts/create", "followup_due_at", "full_name", "/crm/contacts?user_id=", "contacts"},
      {"/agent/jobs", "scheduled_at", "title", "/agent/jobs?user_id=", "jobs"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    // Both texts name the same moment: 2031-01-02 is day 22281 after the epoch, 22281 * 86400 +
    // 11045 = 1925089445. A number in quotes is still text, so it is refused just as the date is.
    for (const json& text : {json("2031-01-02T03:04:05Z"), json("1925089445")}) {
      const Reply refused = post(route.path, {{"user_id", user}, {route.name_key, "Timed by text"}, {route.key, text}});
      EXPECT_EQ(refused.status, 422) << refused.body;
      EXPECT_NE(refused.body.find(std::string(route.key) + ": invalid type: string"), std::string::npos) << refused.body;
    }
    // Read after both refusals and before the accepted create, which would fill the list.
    // Comparing with an empty array also rules out a missing member.
    EXPECT_EQ(ok(get(route.list + user))[route.rows], json::array());
    // The same member with the same moment as an integer is accepted, so the refusals above were
    // about the type and not the key or the value.
    const json created = ok(post(route.path, {{"user_id", user}, {route.name_key, "Timed"}, {route.key, 1925089445}}));
    // The whole answer is searched because the record sits under a different member for each
    // route.
    EXPECT_NE(created.dump().find("1925089445"), std::string::npos) << created.dump();
  }
}

// Rows of another user that name a user's deal or contact (older ones,
// written before the finance and capacity stores checked whose deal or
// contact they name) hold it as the owner's own payments do: the delete is
// refused with 409, and the answer names none of that user's records, where
// the foreign key used to fail with 500. The owner's own evaluations go with
// the deal.
TEST_F(CrmHttp, ADealOrContactAnotherUsersRowsNameIsKeptAndTheRefusalNamesNoneOfThem) {
  qm::test::ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str());
  qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  // The finance and capacity stores complete their tables when they open.
  auto store = qm::finance::FinanceStore::open(db_);
  ASSERT_TRUE(store.ok()) << store.error().display();
  ASSERT_TRUE(qm::capacity::CapacityStore::open(db_).ok());
  // This one connection is kept for the whole test, as insert reads row ids back from it.
  auto conn = store->conn();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  // Returns the new row's id as text, ready to be put into the next statement. SQLite keeps the
  // last id per connection, so it must be read on the connection that ran the insert and before
  // another one runs.
  const auto insert = [&](const std::string& text) -> std::string {
    const auto ran = (*conn)->exec(text);
    EXPECT_TRUE(ran.ok()) << text << ": " << ran.error().display();
    return std::to_string((*conn)->last_insert_rowid());
  };
  // The other user's own contact, to-do, deal, evidence and intent.
  const std::string contact =
      insert("INSERT INTO contacts (user_id, full_name, created_at, updated_at) VALUES ('payer', 'Payer Secret', 1, 1)");
  const std::string todo =
      insert("INSERT INTO todo_items (user_id, title, position, created_at, updated_at) VALUES ('payer', 'Bill', 1, 1, 1)");
  const std::string own_deal =
      std::to_string(ok(post("/crm/deals/create", {{"user_id", "payer"}, {"title", "Payer deal"}}))["deal"]["id"].get<int>());
  const std::string evidence =
      insert("INSERT INTO evidence_records (user_id, entity_type, entity_id, captured_at, created_at) "
             "VALUES ('payer', 'deal', " + own_deal + ", 1, 1)");
  // The user, contact and deal are free to vary, so an intent can name records of a different
  // owner. The ref goes into both origin_ref and the audit chain id, e.g.
  // 'intent:payer:payer-ref-5'; the cases build it from a prefix and the record's id, so no two
  // intents share one.
  const auto intent_naming = [&](const std::string& user, const std::string& of_contact, const std::string& deal,
                                 const std::string& ref) {
    return insert(
        "INSERT INTO payment_intents (user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, "
        "origin_ref, evidence_id, audit_chain_id, created_at, updated_at) VALUES ('" + user + "', " + of_contact +
        ", " + deal + ", " + todo + ", 'draft', 900, 'USD', '" + ref + "', " + evidence + ", 'intent:" + user + ":" +
        ref + "', 1, 1)");
  };
  // Whose evaluation it is decides the outcome: one by "payer" holds the deal, one by "held" goes
  // with it.
  const auto evaluation_by = [&](const std::string& user, const std::string& deal) {
    return insert(
        "INSERT INTO deal_capacity_evaluations (user_id, deal_id, execution_pass, cash_pass, risk_pass, "
        "sustainability_pass, recommended_action, evaluated_at) VALUES ('" + user + "', " + deal +
        ", 1, 1, 1, 1, 'admit', 1)");
  };

  // The two kinds of record, each planted on, refused and still listed.
  struct Kind {
    // What the loop needs to treat deals and contacts alike: the routes, the members to send and
    // read, and the refusal expected when a case gives none of its own.
    std::string create, name_key, member, remove, list, rows, refusal;
  };
  const Kind deal{"/crm/deals/create", "title", "deal", "/crm/deals/delete", "/crm/deals?user_id=held", "deals",
                  std::string(qm::dealflow::kDealHasPaymentIntents)};
  const Kind contact_kind{"/crm/contacts/create", "full_name", "contact", "/crm/contacts/delete",
                          "/crm/contacts?user_id=held", "contacts", std::string(qm::contacts::kContactHasFinanceRecords)};
  struct Case {
    // Called with the id of the freshly created record, and adds the row that has to block its
    // delete. The kind is held by reference, so both Kind objects must outlive the cases.
    std::string name;
    const Kind& kind;
    std::function<void(const std::string& id)> plant;
    std::string refusal = {};  // empty: the kind's
  };
  const std::vector<Case> cases = {
      {"an intent", deal, [&](const std::string& id) { intent_naming("payer", contact, id, "payer-ref-" + id); }},
      {"a settlement of an intent of the other user's own deal", deal,
       [&](const std::string& id) {
         // The intent names the payer's own deal, so the settlement alone names the deal under
         // test. Otherwise the intent could account for the refusal and the settlement message
         // would go untested.
         const std::string intent = intent_naming("payer", contact, own_deal, "payer-own-" + id);
         insert("INSERT INTO settlement_events (user_id, intent_id, contact_id, deal_id, todo_id, tx_signature, "
                "amount_minor, status, evidence_id, audit_chain_id, created_at) VALUES ('payer', " + intent + ", " +
                contact + ", " + id + ", " + todo + ", 'payer-tx-" + id + "', 900, 'submitted', " + evidence +
                ", 'intent:payer:" + intent + "', 1)");
       },
       std::string(qm::dealflow::kDealHasSettlements)},
      {"a capacity evaluation", deal, [&](const std::string& id) { evaluation_by("payer", id); },
       std::string(qm::dealflow::kDealHasOthersEvaluations)},
      // A contact the ledger names, the owner's own rows included: its
      // foreign key would refuse the delete.
      {"another user's intent", contact_kind,
       [&](const std::string& id) { intent_naming("payer", id, own_deal, "payer-c-" + id); }},
      {"the owner's own intent", contact_kind,
       [&](const std::string& id) {
         // The owner's intent needs a deal too. It gets a new one of the same user, so here no
         // other user's deal or contact is involved and the refusal comes from the owner's own
         // row.
         const json paid = ok(post("/crm/deals/create", {{"user_id", "held"}, {"title", "Paid by " + id}}));
         intent_naming("held", id, std::to_string(paid["deal"]["id"].get<int>()), "held-c-" + id);
       }},
      // Another user's note holds the contact by its foreign key, and a reset keeps it for that note.
      {"another user's note", contact_kind,
       [&](const std::string& id) {
         insert("INSERT INTO contact_notes (contact_id, user_id, body, created_at) VALUES (" + id +
                ", 'payer', 'their note', 1)");
       },
       std::string(qm::contacts::kContactHasOtherUsersNotes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.member + " named by " + c.name);
    // A new record for each case, so a row planted by an earlier case can't be the reason for this
    // refusal.
    const int id = ok(post(c.kind.create, {{"user_id", "held"}, {c.kind.name_key, "Named by " + c.name}}))[c.kind.member]["id"];
    c.plant(std::to_string(id));
    const Reply refused = post(c.kind.remove, {{"user_id", "held"}, {"id", id}});
    EXPECT_EQ(refused.status, 409);
    // The whole body is compared, which leaves no room for a name, reference or id of the other
    // user's in the answer.
    EXPECT_EQ(refused.body, R"({"error":"runtime error: )" + (c.refusal.empty() ? c.kind.refusal : c.refusal) + R"("})");
    // The list also holds the records earlier cases left behind, so the id is searched for instead
    // of counting the rows.
    const json kept = ok(get(c.kind.list))[c.kind.rows];
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const json& r) { return r["id"] == id; })) << kept.dump();
  }

  // The counterpart to the refused cases: with only the owner's own evaluation on it, the deal can
  // be deleted.
  const int evaluated = ok(post("/crm/deals/create", {{"user_id", "held"}, {"title", "Evaluated"}}))["deal"]["id"];
  const std::string own_evaluation = evaluation_by("held", std::to_string(evaluated));
  EXPECT_EQ(ok(post("/crm/deals/delete", {{"user_id", "held"}, {"id", evaluated}}))["deleted"], true);
  // Looks the evaluation up by its own id, so 0 means the row itself is gone and not merely
  // detached from the deal.
  auto left = (*conn)->prepare("SELECT count(*) FROM deal_capacity_evaluations WHERE id = " + own_evaluation);
  ASSERT_TRUE(left.ok() && left->step().value_or(false));
  EXPECT_EQ(left->column_int64(0), 0);
}

// A contact delete takes the owner's own touchpoints, notes, deal roles and
// to-do links with it, and nothing of another user's: their touchpoints,
// roles on their deals and to-dos naming the contact (older rows, written
// before the routes checked) stay as they were, as a reset leaves them.
TEST_F(CrmHttp, AContactDeleteTakesOnlyTheOwnersRowsWithIt) {
  qm::test::ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str());
  qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  auto store = qm::contacts::ContactStore::open(db_);
  ASSERT_TRUE(store.ok()) << store.error().display();
  auto conn = store->conn();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const auto exec = [&](const std::string& text) {
    const auto ran = (*conn)->exec(text);
    EXPECT_TRUE(ran.ok()) << text << ": " << ran.error().display();
  };
  // Gives -1 when the statement can't be prepared or returns no row, so a broken query can't pass
  // for an expected count of 0.
  const auto count = [&](const std::string& text) {
    auto st = (*conn)->prepare(text);
    EXPECT_TRUE(st.ok()) << text;
    return st.ok() && st->step().value_or(false) ? st->column_int64(0) : -1;
  };
  const std::string id =
      std::to_string(ok(post("/crm/contacts/create", {{"user_id", "owner"}, {"full_name", "Shared Name"}}))["contact"]["id"].get<int>());
  const std::string own_deal =
      std::to_string(ok(post("/crm/deals/create", {{"user_id", "owner"}, {"title", "Own deal"}}))["deal"]["id"].get<int>());
  const std::string their_deal =
      std::to_string(ok(post("/crm/deals/create", {{"user_id", "other"}, {"title", "Their deal"}}))["deal"]["id"].get<int>());
  // Plants the same three kinds of row for both users, all naming the owner's contact, so that
  // after the delete the user is the only difference between the rows that go and those that stay.
  for (const char* user : {"owner", "other"}) {
    const std::string u = user;
    exec("INSERT INTO touchpoints (user_id, contact_id, kind, summary, occurred_at, created_at) VALUES ('" + u + "', " +
         id + ", 'call', 'talked', 1, 1)");
    exec("INSERT INTO todo_items (user_id, title, position, contact_id, created_at, updated_at) VALUES ('" + u +
         "', 'Follow up', 1, " + id + ", 1, 1)");
    // This table is filled without a user column: whose role it is follows from the deal it hangs
    // on.
    exec("INSERT INTO deal_contact_roles (deal_id, contact_id, role, created_at) VALUES (" +
         (u == "owner" ? own_deal : their_deal) + ", " + id + ", 'champion', 1)");
  }
  // Only the owner gets a note. One by the other user would hold the contact and turn the delete
  // into a 409.
  ok(post("/crm/contacts/notes", {{"user_id", "owner"}, {"contact_id", std::stoi(id)}, {"body", "own note"}}));

  EXPECT_EQ(ok(post("/crm/contacts/delete", {{"user_id", "owner"}, {"id", std::stoi(id)}}))["deleted"], true);
  struct Left {
    const char* what;
    std::string sql;
    std::int64_t rows;
  };
  // The owner's to-do is counted twice on purpose: none may still name the contact, yet the to-do
  // itself must remain, so the link is cleared and the row kept. The other user's rows go on
  // naming the id of a contact that no longer exists.
  const Left left[] = {
      {"the contact", "SELECT count(*) FROM contacts WHERE id = " + id, 0},
      {"own touchpoint", "SELECT count(*) FROM touchpoints WHERE user_id = 'owner' AND contact_id = " + id, 0},
      {"own note", "SELECT count(*) FROM contact_notes WHERE contact_id = " + id, 0},
      {"own role", "SELECT count(*) FROM deal_contact_roles WHERE deal_id = " + own_deal, 0},
      {"own to-do link", "SELECT count(*) FROM todo_items WHERE user_id = 'owner' AND contact_id = " + id, 0},
      {"own to-do", "SELECT count(*) FROM todo_items WHERE user_id = 'owner' AND title = 'Follow up'", 1},
      {"their touchpoint", "SELECT count(*) FROM touchpoints WHERE user_id = 'other' AND contact_id = " + id, 1},
      {"their role", "SELECT count(*) FROM deal_contact_roles WHERE contact_id = " + id + " AND deal_id = " + their_deal, 1},
      {"their to-do link", "SELECT count(*) FROM todo_items WHERE user_id = 'other' AND contact_id = " + id, 1},
  };
  for (const auto& l : left) EXPECT_EQ(count(l.sql), l.rows) << l.what;
}

// Newest change first, the later id first within one second.
void expect_newest_first(const json& rows) {
  // Compares neighbours, starting at the second row, so an empty list or a single row passes. With
  // equal times of 100, id 8 before id 7 is right and the reverse fails.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const json& a = rows[i - 1];
    const json& b = rows[i];
    EXPECT_TRUE(a["updated_at"] > b["updated_at"] || (a["updated_at"] == b["updated_at"] && a["id"] > b["id"]))
        << a.dump() << " before " << b.dump();
  }
}

// Creates from many clients at once are all taken; the lists then page
// through them newest change first without repeating or skipping one, and a
// list read right after a write already sees it.
TEST_F(CrmHttp, ListsPageNewestFirstAndSeeEachAcknowledgedWrite) {
  // 16 clients with 4 rounds each make 64 contacts and 64 deals.
  constexpr int kClients = 16;
  constexpr int kEach = 4;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is copied because the loop variable moves on while the threads run. Only
    // the atomic counter is shared between them, and it is checked after the join.
    clients.emplace_back([&refused, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(c) + "-" + std::to_string(i);
        if (post("/crm/contacts/create", {{"user_id", "pager"}, {"full_name", "Person " + n}}).status != 200) ++refused;
        // Rounds 0 and 2 create leads, rounds 1 and 3 qualified deals: two of each per client.
        const json deal = {{"user_id", "pager"}, {"title", "Deal " + n}, {"stage", i % 2 ? "qualified" : "lead"}};
        if (post("/crm/deals/create", deal).status != 200) ++refused;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 0);

  constexpr std::size_t kAll = kClients * kEach;
  json contacts = json::array();
  // Offsets 0, 15, 30, 45 and 60 give four full pages and a last one of 4, 64 in all. A row
  // repeated or skipped between pages would change the total or the number of distinct ids.
  for (std::size_t offset = 0; offset <= kAll; offset += 15) {
    const json page = ok(get("/crm/contacts?user_id=pager&limit=15&offset=" + std::to_string(offset)))["contacts"];
    for (const auto& c : page) contacts.push_back(c);
  }
  ASSERT_EQ(contacts.size(), kAll);
  expect_newest_first(contacts);
  // The set drops repeats. 64 rows with 64 different ids mean that no contact came twice in
  // another's place.
  std::set<int> ids;
  for (const auto& c : contacts) ids.insert(c["id"].get<int>());
  EXPECT_EQ(ids.size(), kAll);

  // Updated in the same second as created: the change shows, the order holds.
  const int oldest = contacts.back()["id"];
  ok(post("/crm/contacts/update", {{"user_id", "pager"}, {"id", oldest}, {"company", "Moved"}}));
  const json after = ok(get("/crm/contacts?user_id=pager&limit=100"))["contacts"];
  ASSERT_EQ(after.size(), kAll);
  expect_newest_first(after);
  // The contact is searched for because its place isn't fixed: if the update falls in a later
  // second than the creates it moves to the front, otherwise its id still decides.
  const auto moved = std::find_if(after.begin(), after.end(), [&](const json& c) { return c["id"] == oldest; });
  ASSERT_NE(moved, after.end());
  EXPECT_EQ((*moved)["company"], "Moved");

  const json all = ok(get("/crm/deals?user_id=pager&limit=100"))["deals"];
  ASSERT_EQ(all.size(), kAll);
  expect_newest_first(all);
  const json leads = ok(get("/crm/deals?user_id=pager&stage=lead&limit=100"))["deals"];
  // Half the rounds, rounded up because round 0 is a lead: (4 + 1) / 2 = 2 per client, 32 in all.
  ASSERT_EQ(leads.size(), std::size_t{kClients * ((kEach + 1) / 2)});
  expect_newest_first(leads);
  for (const auto& d : leads) EXPECT_EQ(d["stage"], "lead");
  const int oldest_lead = leads.back()["id"];
  // The same check as for contacts, on a list filtered by stage: the update must show there at
  // once and leave the order valid.
  ok(post("/crm/deals/update", {{"user_id", "pager"}, {"id", oldest_lead}, {"story_points", 3}}));
  const json leads_after = ok(get("/crm/deals?user_id=pager&stage=lead&limit=100"))["deals"];
  expect_newest_first(leads_after);
  const auto pointed =
      std::find_if(leads_after.begin(), leads_after.end(), [&](const json& d) { return d["id"] == oldest_lead; });
  ASSERT_NE(pointed, leads_after.end());
  EXPECT_EQ((*pointed)["story_points"], 3);
}

// The lists are written while their rows are read: byte for byte the
// records their creates answered, texts that need escaping and a large one
// among them, newest first (within a second, newest id first).
TEST_F(CrmHttp, ListedRecordsAreTheTextsTheirCreatesAnswered) {
  using ordered = nlohmann::ordered_json;
  // Takes the record out of a create's answer and writes it again as compact text. The ordered
  // JSON type keeps the members as they arrived; the default one would sort them, and the
  // comparison byte for byte would fail.
  const auto record = [](const Reply& r, const char* key) {
    EXPECT_EQ(r.status, 200) << r.body;
    return ordered::parse(r.body, nullptr, false)[key].dump();
  };
  const std::string user = "escaper";
  // A quote and backslash, control characters, UTF-8 sequences of two, three and four bytes, and a
  // text of 200000 bytes.
  const std::vector<std::string> texts = {"Quote \" and back\\slash", "line\nfeed\ttab\x01ctl",
                                          "Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80", std::string(200000, 'w')};
  std::vector<std::string> contacts, deals;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Inserted at the front, so index 0 is the newest, as in the list. The prefix with i keeps the
    // names distinct. The notes take the next text, the last record wrapping round to the first,
    // so each text is tried in two fields besides the name.
    contacts.insert(contacts.begin(),
                    record(post("/crm/contacts/create", {{"user_id", user},
                                                         {"full_name", "C" + std::to_string(i) + " " + texts[i]},
                                                         {"company", texts[i]},
                                                         {"notes", texts[(i + 1) % texts.size()]}}),
                           "contact"));
    deals.insert(deals.begin(), record(post("/crm/deals/create", {{"user_id", user},
                                                                  {"title", "D" + std::to_string(i) + " " + texts[i]},
                                                                  {"account_name", texts[i]},
                                                                  {"notes", texts[(i + 1) % texts.size()]}}),
                                       "deal"));
  }
  // Builds the exact body expected, with no spaces and a comma before each record but the first.
  const auto list_of = [](const std::string& key, const std::vector<std::string>& records) {
    std::string text = "{\"" + key + "\":[";
    for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
    return text + "]}";
  };
  const Reply contact_list = get("/crm/contacts?user_id=" + user + "&limit=50");
  EXPECT_EQ(contact_list.status, 200);
  EXPECT_EQ(contact_list.body, list_of("contacts", contacts));
  // The deals were created without a stage, and the filter for lead still finds them all: lead is
  // the default.
  const Reply deal_list = get("/crm/deals?user_id=" + user + "&limit=50&stage=lead");
  EXPECT_EQ(deal_list.status, 200);
  EXPECT_EQ(deal_list.body, list_of("deals", deals));
  // Skipping one and taking one gives the second newest deal, which is index 1 here and was
  // created third.
  const Reply second = get("/crm/deals?user_id=" + user + "&limit=1&offset=1&lifecycle=open");
  EXPECT_EQ(second.body, list_of("deals", {deals[1]}));
  // An unknown lifecycle is refused, where an empty list could be mistaken for "no such deals".
  EXPECT_EQ(get("/crm/deals?user_id=" + user + "&lifecycle=someday").status, 400);
}

// The follow-up is past due when the tick comes, and with the background job quiet the tick is
// what reschedules it. The second tick then shows that the first one's work isn't repeated.
TEST_F(CrmHttp, SchedulerTickRunsTheMaintenanceForOneUser) {
  const int lead = ok(post("/crm/contacts/create", {{"user_id", "tia"}, {"full_name", "Due"},
                                                    {"followup_due_at", now_s() - 5}}))["contact"]["id"];
  EXPECT_EQ(post("/crm/scheduler_tick", {{"user_id", "tia"}}, false).status, 401);
  const json tick = ok(post("/crm/scheduler_tick", {{"user_id", "tia"}, {"sla_hours", 2}}));
  // This user has no deals, so nothing can be stale.
  EXPECT_EQ(tick["stale_count"], 0);
  EXPECT_EQ(tick["followups_scheduled"], 1);
  ASSERT_EQ(tick["events"].size(), 1u);
  EXPECT_EQ(tick["events"][0]["payload"]["contact_id"], lead);
  // The value sent with the tick reaches the event, so the SLA used is the request's own.
  EXPECT_EQ(tick["events"][0]["payload"]["sla_hours"], 2);
  // The tick gave the contact a new due time that hasn't come yet, so it has left the list of due
  // follow-ups.
  EXPECT_TRUE(ok(get("/crm/followups_due?user_id=tia"))["contacts"].empty());
  EXPECT_EQ(ok(post("/crm/scheduler_tick", {{"user_id", "tia"}}))["followups_scheduled"], 0);
  // Counted over all users. Ada's follow-up from the contacts test is overdue as well if that test
  // ran first, so a tick that reached beyond its one user would raise the count.
  EXPECT_EQ(ui_events("followup_scheduled", 2).size(), 2u);  // the start-up run's and the tick's
}

}  // namespace
