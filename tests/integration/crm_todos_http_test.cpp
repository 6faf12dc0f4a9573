// The CRM view's linked to-do, result and reminder routes of the real
// daemon, over HTTP. Contacts, deals and ledger rows are seeded straight into
// the daemon's database (same application root, same key). The reminder
// dispatch job is slowed to a day so that only the routes could touch a due
// reminder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "contacts/statements.h"
#include "contacts/store.h"
#include "dealflow/store.h"
#include "reminders/reminder_store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/store_sql.h"
#include "support/temp_dir.h"
#include "finance/store.h"
#include "todo/store.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::call;
using qm::test::Reply;


// Whole seconds since the Unix epoch. Tests compare this number with due_at, fired_at and
// completed_at as the routes return them, so it has to stay in seconds.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}


// Unwraps a store result inside an expression. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value; a failed result is recorded with its error text and value() is
// still called afterwards. The move hands out the value without a copy, so stores and connections
// can pass through it too.
template <class T>
T ok(qm::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}

// Parses with exceptions turned off: a body that is not JSON gives a discarded value here, not a
// parse error. Looking up a key in such a value is what would throw, so most tests assert the
// status, with the raw body as the message, before they read fields.
json body_of(const Reply& r) { return json::parse(r.body, nullptr, false); }

// One daemon and one database serve the whole suite, and rows stay behind from test to test. The
// tests keep apart by using their own user ids, so a new test that counts or lists rows needs a
// user name no other test has taken.
class CrmTodosHttp : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The hook edits the configuration handed to the
  // daemon, and the database path and port are copied out so that the static helpers can use them.
  static void SetUpTestSuite() {
    auto slow_dispatch = [](qm::config::Config& config) {
      // Starts from the tool settings already in the configuration, if there are any, so that only
      // the poll interval changes and the other tool settings survive.
      json tools = config.tools.value_or(json::object());
      tools["reminders"]["poll_seconds"] = 86400;
      config.tools = tools;
    };
    suite_ = new qm::test::SuiteDaemon(slow_dispatch);
    db_ = suite_->db();
    port_ = suite_->port();
  }
  static void TearDownTestSuite() { delete suite_; }
  // A port of 0 means the daemon is not listening. A fatal failure in SetUp keeps the test body
  // from running, so the daemon's log is reported once instead of a string of failed requests.
  void SetUp() override { ASSERT_NE(port_, 0) << suite_->log(); }

  static Reply post(const std::string& path, const json& body) {
    return call(port_, "POST", path, qm::test::json_token_headers(), false, body.dump());
  }
  // The path goes out as given, query included, with no escaping. User ids in these tests
  // therefore stick to characters that are plain in a URL, and a blank has to be written as %20 by
  // the caller.
  static Reply get(const std::string& path) { return call(port_, "GET", path, qm::test::token_headers()); }

  // Inserts a contact through the contacts store on the daemon's own database file, without going
  // through a route, and returns the new row's id. Both stamps get the same time, as for a row
  // never edited.
  static std::int32_t contact_of(const std::string& user, const std::string& name) {
    auto store = ok(qm::contacts::ContactStore::open(db_));
    auto c = ok(store.conn());
    qm::contacts::NewContact contact;
    contact.user_id = user;
    contact.full_name = name;
    contact.created_at = contact.updated_at = now_s();
    return ok(qm::contacts::sql::insert_contact(*c, contact));
  }
  static std::int32_t deal_of(const std::string& user, const std::string& title) {
    auto store = ok(qm::dealflow::DealflowStore::open(db_));
    return ok(store.create_deal(user, title, {})).id;
  }
  // Creates a to-do through the route and returns its id, or 0 if the reply has none. Because the
  // route hands back an open item with the same title, calling this again with the same user and
  // title also works as a lookup; the 32-bit range test relies on that.
  static std::int32_t linked_todo(const std::string& user, const std::string& title, const json& links = {}) {
    json body = {{"user_id", user}, {"title", title}};
    // The default argument is a JSON null, and update() throws when given anything but an object,
    // so the links are merged only when the caller passed some.
    if (links.is_object()) body.update(links);
    const Reply r = post("/crm/todos", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r).value("todo_id", 0);
  }
  // Reads the item from the database rather than from a reply, then turns it into JSON so that
  // tests can check stored fields by key.
  static json stored_todo(std::int32_t id) {
    auto store = ok(qm::todo::TodoStore::open(db_));
    nlohmann::json j;
    qm::todo::to_json(j, ok(store.get_item(id)));
    return j;
  }

  // The UI events of one type, as the daemon's event log holds them; waits
  // until at least `at_least` are there.
  static std::vector<json> ui_events(const std::string& type, const std::string& user, std::size_t at_least) {
    std::vector<json> out;
    // The log is polled for at most ten seconds, because an event may reach the file after the
    // reply that caused it has come back.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      // Each round reads the whole log again, so what the round before collected must be dropped
      // or events would be counted twice.
      out.clear();
      std::istringstream lines(qm::test::read_file(suite_->root() / "data" / "ui_events.log"));
      for (std::string line; std::getline(lines, line);) {
        auto j = json::parse(line, nullptr, false);
        // A line that does not parse is skipped. That covers a last line caught half written,
        // which the next round can read whole.
        if (!j.is_discarded() && j.value("event_type", "") == type && j.value("user_id", "") == user) {
          out.push_back(std::move(j));
        }
      }
      // With at_least 0 this leaves after the first read, so a check that no event exists does not
      // sit out the ten seconds.
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // On a timeout the events found so far are returned without a failure, so callers have to
    // check the size before they index.
    return out;
  }

  // Shared by the whole suite and set only in SetUpTestSuite. The client threads of the last test
  // read port_ at the same time, which works because nothing writes it after setup.
  static inline qm::test::SuiteDaemon* suite_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

// Sends a wrong key to each route and expects the same refusal from all of them. A route added to
// this group needs a row here, and any new required POST field needs a place in the shared body.
TEST_F(CrmTodosHttp, EveryRouteIsBehindTheToken) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/crm/todos"},
      {"GET", "/crm/todos/detail?user_id=u&todo_id=1"},
      {"POST", "/crm/todos/update"},
      {"POST", "/crm/todos/delete"},
      {"POST", "/crm/todos/unlink_contact"},
      {"POST", "/crm/todos/unlink_deal"},
      {"GET", "/crm/todo_results?user_id=u&todo_id=1"},
      {"POST", "/crm/todo_results"},
      {"POST", "/crm/todo_results/update"},
      {"POST", "/crm/todo_results/delete"},
      {"GET", "/crm/reminders?user_id=u"},
      {"POST", "/crm/reminders"},
      {"POST", "/crm/reminders/update"},
      {"POST", "/crm/reminders/delete"},
  };
  // A body that fits every POST record, so the token is what refuses.
  const json body = {{"user_id", "u"}, {"title", "t"},    {"todo_id", 1},     {"result_id", 1},
                     {"id", 1},        {"modality", "call"}, {"summary", "s"}, {"due_at", 1}};
  for (const auto& [method, path] : routes) {
    const Reply r = call(port_, method, path, {"x-api-key: wrong", "content-type: application/json"}, false,
                         method == "POST" ? body.dump() : "");
    EXPECT_EQ(r.status, 401) << method << " " << path << ": " << r.body;
    // The whole body is compared, so a refusal that carried anything besides the error text would
    // fail.
    EXPECT_EQ(body_of(r), json({{"error", "Unauthorized"}})) << path;
  }
  // A record that does not read is refused before the token is looked at.
  const Reply unread = call(port_, "GET", "/crm/todos/detail?user_id=u", {});
  EXPECT_EQ(unread.status, 400) << unread.body;
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the rest of the message is left open.
  EXPECT_EQ(unread.body.rfind("Failed to deserialize query string", 0), 0u) << unread.body;
}

// Follows one item through its life: creation with both links, a repeated creation, an update, the
// two unlinks and the deletion. The steps build on each other, since later checks compare with the
// links and estimates the earlier ones left.
TEST_F(CrmTodosHttp, LinkedTodoIsCreatedUpdatedUnlinkedAndDeleted) {
  const std::string user = "linker";
  const std::int32_t contact = contact_of(user, "Ann Lee");
  const std::int32_t deal = deal_of(user, "Renewal");

  // The padding is deliberate: the title and dod must come back trimmed, and notes made only of
  // blanks must be stored as null, not as an empty string.
  const Reply created = post("/crm/todos", {{"user_id", user}, {"title", "  Call Ann  "}, {"notes", "  "},
                                            {"dod", " signed order "}, {"contact_id", contact}, {"deal_id", deal}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int32_t id = body_of(created)["todo_id"];
  EXPECT_EQ(created.body, R"({"status":"ok","todo_id":)" + std::to_string(id) + R"(,"origin_ref":"todo:)" +
                              std::to_string(id) + R"("})");
  json item = stored_todo(id);
  EXPECT_EQ(item["title"], "Call Ann");
  EXPECT_TRUE(item["notes"].is_null());
  EXPECT_EQ(item["dod"], "signed order");
  // The request never mentions a result, a size or an estimate. The mark comes from the links, as
  // the same flag turns false below once both are gone, and the size and estimate are filled in on
  // creation.
  EXPECT_EQ(item["requires_result"], true);
  EXPECT_FALSE(item["t_shirt_size"].is_null());
  EXPECT_FALSE(item["estimate_likely_minutes"].is_null());

  // The same open title hands the item back, with its own links.
  const Reply again = post("/crm/todos", {{"user_id", user}, {"title", "Call Ann"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_of(again)["todo_id"], id);
  // Two events are expected for one item, because the repeated creation is announced as well. The
  // second request named no links, so its payload shows that they were read from the stored item.
  const auto linked = ui_events("todo_linked", user, 2);
  ASSERT_EQ(linked.size(), 2u);
  for (const auto& e : linked) {
    EXPECT_EQ(e["tool"], "todo");
    EXPECT_EQ(e["status"], "created");
    // Both sides are dumped from objects that keep their keys sorted, so field order cannot
    // matter. The text comparison is stricter than JSON equality, which treats 1 and 1.0 as the
    // same number.
    EXPECT_EQ(e["payload"].dump(), json({{"contact_id", contact},
                                         {"deal_id", deal},
                                         {"origin_ref", "todo:" + std::to_string(id)},
                                         {"todo_id", id}})
                                       .dump());
  }

  const Reply detail = get("/crm/todos/detail?user_id=" + user + "&todo_id=" + std::to_string(id));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(body_of(detail)["todo"]["id"], id);
  // An item with no settlements answers with an empty array, not with null or a missing key.
  EXPECT_EQ(body_of(detail)["recent_settlements"], json::array());

  const std::int64_t due = now_s() + 86400;
  // One request covers several rules. A blank title keeps the old one, notes are trimmed, the size
  // and the negative points are stored just as sent, and clear_dod wins over the dod sent beside
  // it.
  const Reply updated = post("/crm/todos/update", {{"user_id", user}, {"todo_id", id}, {"title", " "},
                                                   {"notes", " bring contract "}, {"t_shirt_size", "HUGE"},
                                                   {"story_points", -2}, {"due_at", due}, {"dod", "x"},
                                                   {"clear_dod", true}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  const json after = body_of(updated);
  EXPECT_EQ(after["status"], "ok");
  EXPECT_EQ(after["todo"]["title"], "Call Ann");
  EXPECT_EQ(after["todo"]["notes"], "bring contract");
  EXPECT_EQ(after["todo"]["t_shirt_size"], "HUGE");
  EXPECT_EQ(after["todo"]["story_points"], -2);
  EXPECT_EQ(after["todo"]["due_at"], due);
  EXPECT_TRUE(after["todo"]["dod"].is_null());
  // Changing the size does not work out the estimate again; the value set on creation stays.
  EXPECT_EQ(after["todo"]["estimate_likely_minutes"], item["estimate_likely_minutes"]);
  EXPECT_EQ(after["todo"]["contact_id"], contact);

  // Unlinking the contact keeps the deal and the mark; then the deal goes too.
  const Reply no_contact = post("/crm/todos/unlink_contact", {{"user_id", user}, {"todo_id", id}});
  ASSERT_EQ(no_contact.status, 200) << no_contact.body;
  EXPECT_TRUE(body_of(no_contact)["todo"]["contact_id"].is_null());
  EXPECT_EQ(body_of(no_contact)["todo"]["deal_id"], deal);
  EXPECT_EQ(body_of(no_contact)["todo"]["requires_result"], true);
  const Reply no_deal = post("/crm/todos/unlink_deal", {{"user_id", user}, {"todo_id", id}});
  ASSERT_EQ(no_deal.status, 200) << no_deal.body;
  EXPECT_TRUE(body_of(no_deal)["todo"]["deal_id"].is_null());
  // The mark needs at least one link: it was still true with only the deal left and falls once
  // neither remains.
  EXPECT_EQ(body_of(no_deal)["todo"]["requires_result"], false);

  // Deleting takes the item's results with it.
  ASSERT_EQ(post("/crm/todo_results", {{"user_id", user}, {"todo_id", id}, {"modality", "call"}, {"summary", "Left a message"}})
                .status,
            200);
  const Reply deleted = post("/crm/todos/delete", {{"user_id", user}, {"todo_id", id}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"ok","todo_id":)" + std::to_string(id) + R"(,"deleted":true})");
  // The results are read through the store, because the item is gone and the listing route answers
  // 404 for a missing item.
  auto store = ok(qm::todo::TodoStore::open(db_));
  EXPECT_TRUE(ok(store.list_results(id, user, 10)).empty());
  const auto gone = ui_events("todo_deleted", user, 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["payload"].dump(), json({{"origin_ref", "todo:" + std::to_string(id)}, {"todo_id", id}}).dump());
  const Reply twice = post("/crm/todos/delete", {{"user_id", user}, {"todo_id", id}});
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(body_of(twice)["error"], "todo not found for user");
}

// Each refused creation must leave nothing behind, and the second half then checks how titles are
// matched and how positions are given out.
TEST_F(CrmTodosHttp, CreationChecksTheLinkedContactAndDeal) {
  const std::string user = "checker";
  const std::int32_t own_contact = contact_of(user, "Own Contact");
  const std::int32_t foreign_contact = contact_of("someone-else", "Their Contact");
  const std::int32_t foreign_deal = deal_of("someone-else", "Their deal");
  struct Case {
    json links;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"contact_id", 999999}}, 404, "runtime error: Record not found"},
      {{{"deal_id", 999999}}, 404, "runtime error: Record not found"},
      {{{"contact_id", foreign_contact}}, 403, "Contact does not belong to user"},
      {{{"contact_id", own_contact}, {"deal_id", foreign_deal}}, 403, "Deal does not belong to user"},
      {json::object(), 400, "title cannot be empty"},
  };
  for (const auto& c : cases) {
    // Only the 400 case sends a blank title. The others send a usable one, so the link check is
    // what refuses them.
    json body = {{"user_id", user}, {"title", c.status == 400 ? "   " : "Refused item"}};
    body.update(c.links);
    const Reply r = post("/crm/todos", body);
    EXPECT_EQ(r.status, c.status) << body.dump() << " " << r.body;
    EXPECT_EQ(body_of(r)["error"], c.error) << body.dump();
  }
  // This has to run before the user's first successful creation below, as it expects the list to
  // be empty with completed items included.
  auto store = ok(qm::todo::TodoStore::open(db_));
  EXPECT_TRUE(ok(store.list_items(user, qm::todo::TodoStatus::All, 10)).empty());

  // Neither link: no result needed; a completed title is free again; case matters.
  const std::int32_t plain = linked_todo(user, "Plain");
  EXPECT_EQ(stored_todo(plain)["requires_result"], false);
  // Completing the item is what frees its title. Without this step the next creation would return
  // the same id and the check that the ids differ would fail.
  ok(store.set_completed(plain, true));
  const std::int32_t fresh = linked_todo(user, "Plain");
  const std::int32_t upper = linked_todo(user, "PLAIN");
  EXPECT_NE(fresh, plain);
  EXPECT_NE(upper, fresh);
  // The two open items were created one after the other, and the later one takes the position
  // right after the earlier.
  EXPECT_EQ(stored_todo(upper)["position"].get<int>(), stored_todo(fresh)["position"].get<int>() + 1);
}

// Gathers the refusals of the routes that change an item. They do not share one status for the
// same cause: another user's item gives 400 on update, 404 on delete and 403 on unlink, so the
// table spells out each pair of route and status.
TEST_F(CrmTodosHttp, UpdateUnlinkAndDeleteRefusals) {
  const std::string user = "refuser";
  const std::int32_t mine = linked_todo(user, "Mine");
  const std::int32_t theirs = linked_todo("other-owner", "Theirs");
  const std::int64_t past = now_s() - 3600;
  struct Case {
    std::string path;
    json body;
    long status;
    std::string error;
  };
  // The case that sends a past date together with clear_due_at is still refused, which shows that
  // the date is checked before the clear is applied.
  const std::vector<Case> cases = {
      {"/crm/todos/update", {{"todo_id", 0}}, 400, "todo_id must be greater than 0"},
      {"/crm/todos/delete", {{"todo_id", -1}}, 400, "todo_id must be greater than 0"},
      {"/crm/todos/unlink_contact", {{"todo_id", 0}}, 400, "todo_id must be greater than 0"},
      {"/crm/todos/unlink_deal", {{"todo_id", 0}}, 400, "todo_id must be greater than 0"},
      {"/crm/todos/update", {{"todo_id", theirs}}, 400, "runtime error: Todo does not belong to user"},
      {"/crm/todos/update", {{"todo_id", 999999}}, 400, "runtime error: Record not found"},
      {"/crm/todos/update", {{"todo_id", mine}, {"due_at", past}}, 400,
       "runtime error: Due date must be now or in the future"},
      {"/crm/todos/update", {{"todo_id", mine}, {"due_at", past}, {"clear_due_at", true}}, 400,
       "runtime error: Due date must be now or in the future"},
      {"/crm/todos/delete", {{"todo_id", theirs}}, 404, "todo not found for user"},
      {"/crm/todos/delete", {{"todo_id", 999999}}, 404, "todo not found for user"},
      {"/crm/todos/unlink_contact", {{"todo_id", theirs}}, 403, "Todo does not belong to user"},
      {"/crm/todos/unlink_deal", {{"todo_id", 999999}}, 404, "runtime error: Record not found"},
  };
  for (const auto& c : cases) {
    json body = c.body;
    // The user is added here, so no row of the table can leave it out; the refusals then depend
    // only on the id and the other fields.
    body["user_id"] = user;
    const Reply r = post(c.path, body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << body.dump() << " " << r.body;
    EXPECT_EQ(body_of(r)["error"], c.error) << c.path << " " << body.dump();
  }
  // The refused requests named this item, and its title must still be there afterwards.
  EXPECT_EQ(stored_todo(theirs)["title"], "Theirs");

  // The stored due date may be sent again once it has passed; clearing wins over a future date.
  auto store = ok(qm::todo::TodoStore::open(db_));
  auto c = ok(store.conn());
  // The past date is written with SQL because the route would refuse it. This stands in for a date
  // that was in the future when stored and has since gone by.
  ok(c->exec("UPDATE todo_items SET due_at = " + std::to_string(past) + " WHERE id = " + std::to_string(mine)));
  const Reply same = post("/crm/todos/update", {{"user_id", user}, {"todo_id", mine}, {"due_at", past}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(body_of(same)["todo"]["due_at"], past);
  // The date is a minute ahead and so valid on its own, which leaves clear_due_at as the only
  // reason for the null.
  const Reply cleared = post("/crm/todos/update", {{"user_id", user}, {"todo_id", mine}, {"due_at", now_s() + 60},
                                                   {"clear_due_at", true}});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(body_of(cleared)["todo"]["due_at"].is_null());
}

// Seeds payment rows with SQL and checks which of them the detail route shows, in what order and
// how many. Of fourteen settlements twelve belong to the item, its deal and its user, and eight of
// those are shown.
TEST_F(CrmTodosHttp, DetailShowsTheItemsLatestSettlements) {
  const std::string user = "payer";
  const std::int32_t contact = contact_of(user, "Pay Er");
  const std::int32_t deal = deal_of(user, "Paid deal");
  const std::int32_t other_deal = deal_of(user, "Other deal");
  const std::int32_t with_deal = linked_todo(user, "Invoice", {{"deal_id", deal}});
  const std::int32_t without_deal = linked_todo(user, "Chase payment");

  // The ledger's own store completes its tables first: every row carries its evidence and audit chain.
  auto finance = ok(qm::finance::FinanceStore::open(db_));
  const std::int32_t evidence = ok(finance.create_evidence_record(user, "deal", deal, "ref", "att", "test")).id;
  auto store = ok(qm::todo::TodoStore::open(db_));
  auto c = ok(store.conn());
  auto intent = ok(c->prepare(
      "INSERT INTO payment_intents (user_id, contact_id, deal_id, todo_id, status, amount_minor, currency, origin_ref, "
      "evidence_id, audit_chain_id, created_at, updated_at) VALUES (?, ?, ?, ?, 'approved', 100, 'USD', ?, ?, 'chain', "
      "1, 1)"));
  intent.bind_all(user, contact, deal, with_deal, "todo:" + std::to_string(with_deal), evidence);
  ok(intent.run());
  // The row id is the connection's latest insert, so it has to be read before the statement runs
  // again for the second intent.
  const auto intent_id = static_cast<std::int32_t>(c->last_insert_rowid());
  // A confirmed settlement ends its intent's machine, so it pays an intent of its own.
  intent.reset();
  intent.bind_all(user, contact, deal, with_deal, "deal:" + std::to_string(deal), evidence);
  ok(intent.run());
  const auto confirmed_intent = static_cast<std::int32_t>(c->last_insert_rowid());
  // Inserts one settlement and returns its id. Whether a confirmation time is given decides both
  // the status and the intent it pays. The created number is bound twice, as the amount and as the
  // recording time, so the row recorded at 100 also has an amount of 100, which the exact
  // comparison below expects.
  auto settle = [&](const std::string& owner, std::int32_t on_deal, std::int32_t todo, std::int64_t created,
                    std::optional<std::int64_t> confirmed) {
    auto st = ok(c->prepare(
        "INSERT INTO settlement_events (user_id, intent_id, contact_id, deal_id, todo_id, confirmed_at, amount_minor, "
        "status, evidence_id, audit_chain_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'chain', ?)"));
    st.bind_all(owner, confirmed ? confirmed_intent : intent_id, contact, on_deal, todo, confirmed, created,
                confirmed ? "confirmed" : "submitted", evidence, created);
    ok(st.run());
    return static_cast<std::int32_t>(c->last_insert_rowid());
  };
  // Recorded at 100..110; the one recorded at 100 was confirmed at 1000 and leads.
  std::vector<std::int32_t> ids;
  for (int i = 0; i <= 10; ++i) {
    ids.push_back(settle(user, deal, with_deal, 100 + i, i == 0 ? std::optional<std::int64_t>(1000) : std::nullopt));
  }
  // Recorded at 110 like the last row of the loop, so two rows share the newest time among the
  // unconfirmed ones.
  const std::int32_t tie = settle(user, deal, with_deal, 110, std::nullopt);
  // This row and the next carry later times than the others recorded for the item. If the deal or
  // the user were not matched, they would come ahead of the rows recorded at 110.
  const std::int32_t wrong_deal = settle(user, other_deal, with_deal, 5000, std::nullopt);
  settle("someone-else", deal, with_deal, 6000, std::nullopt);

  const Reply r = get("/crm/todos/detail?user_id=" + user + "&todo_id=" + std::to_string(with_deal));
  ASSERT_EQ(r.status, 200) << r.body;
  const json timeline = body_of(r)["recent_settlements"];
  std::vector<std::int32_t> shown;
  for (const auto& e : timeline) shown.push_back(e["settlement_id"]);
  // Confirmed first, then newest recorded; the tie keeps newest-recorded (higher id) order.
  const std::vector<std::int32_t> expected = {ids[0], ids[10], tie, ids[9], ids[8], ids[7], ids[6], ids[5]};
  std::vector<std::int32_t> tie_order = {ids[0], tie, ids[10], ids[9], ids[8], ids[7], ids[6], ids[5]};
  // The two rows recorded at 110 may come in either order; the place of the other six is fixed.
  EXPECT_TRUE(shown == expected || shown == tie_order) << timeline.dump();
  // The expected text is parsed and dumped again, which puts its keys in the same sorted order as
  // the reply's. A missing or extra field in an entry would still show.
  EXPECT_EQ(timeline[0].dump(), json::parse(R"({"settlement_id":)" + std::to_string(ids[0]) + R"(,"intent_id":)" +
                                            std::to_string(confirmed_intent) +
                                            R"(,"tx_signature":null,"amount_minor":100,"status":"confirmed",)"
                                            R"("confirmed_at":1000,"created_at":100,"evidence_id":)" +
                                            std::to_string(evidence) + "}")
                                    .dump());

  // Without a deal link every settlement naming the item counts, whatever its deal.
  auto move = ok(c->prepare("UPDATE settlement_events SET todo_id = ? WHERE id = ?"));
  move.bind_all(without_deal, wrong_deal);
  ok(move.run());
  const Reply loose = get("/crm/todos/detail?user_id=" + user + "&todo_id=" + std::to_string(without_deal));
  ASSERT_EQ(loose.status, 200) << loose.body;
  ASSERT_EQ(body_of(loose)["recent_settlements"].size(), 1u);
  EXPECT_EQ(body_of(loose)["recent_settlements"][0]["settlement_id"], wrong_deal);

  const Reply foreign = get("/crm/todos/detail?user_id=intruder&todo_id=" + std::to_string(with_deal));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(body_of(foreign)["error"], "Todo does not belong to user");
  const Reply missing = get("/crm/todos/detail?user_id=" + user + "&todo_id=999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["error"], "runtime error: Record not found");
}

// Logs results, checks the refusals, then lists, edits and deletes. The listing expects exactly
// six rows, so it also proves that the refused requests stored nothing.
TEST_F(CrmTodosHttp, ResultsAreLoggedEditedListedLatestFirstAndDeleted) {
  const std::string user = "logger";
  const std::int32_t id = linked_todo(user, "Follow up", {{"contact_id", contact_of(user, "Log Ger")}});
  const std::int32_t theirs = linked_todo("not-logger", "Their follow up");

  struct Modality {
    std::string sent;
    std::string stored;
  };
  // Pairs what a client may send with what is stored. Blanks and case are dropped before the
  // match, and other words map to the stored ones, so "  Phone " becomes call and "In-Person"
  // becomes meeting.
  const std::vector<Modality> modalities = {
      {"  Phone ", "call"}, {"SMS", "text"}, {"In-Person", "meeting"}, {"Mail", "email"}, {"other", "other"}};
  // Runs 1000, 900, 800, 700, 600 over the five requests. The rows are inserted in the opposite
  // order to their times, so a listing sorted by insertion would not pass for one sorted by
  // occurred_at.
  std::int64_t occurred = 1000;
  for (const auto& m : modalities) {
    const Reply r = post("/crm/todo_results", {{"user_id", user}, {"todo_id", id}, {"modality", m.sent},
                                               {"summary", " Spoke "}, {"details", "  "}, {"occurred_at", occurred}});
    ASSERT_EQ(r.status, 200) << m.sent << " " << r.body;
    EXPECT_EQ(body_of(r)["result"]["modality"], m.stored) << m.sent;
    EXPECT_EQ(body_of(r)["result"]["summary"], "Spoke");
    EXPECT_TRUE(body_of(r)["result"]["details"].is_null());
    occurred -= 100;  // logged newest first, occurred oldest first
  }
  const Reply now_result =
      post("/crm/todo_results", {{"user_id", user}, {"todo_id", id}, {"modality", "call"}, {"summary", "Later"}});
  ASSERT_EQ(now_result.status, 200) << now_result.body;
  const json latest = body_of(now_result)["result"];
  // Without occurred_at the result gets its creation time, to the same second.
  EXPECT_EQ(latest["occurred_at"], latest["created_at"]);

  struct Refusal {
    json body;
    std::string error;
  };
  // The first entry has both a bad modality and a blank summary, and its error names the modality,
  // so that is checked first. Another user's item and a missing one are refused with 400 here,
  // while the listing route answers 403 and 404 for them.
  const std::vector<Refusal> refusals = {
      {{{"todo_id", id}, {"modality", "visit"}, {"summary", "   "}},
       "runtime error: Unsupported modality. Allowed: call, email, text, meeting, other"},
      {{{"todo_id", id}, {"modality", ""}, {"summary", "x"}},
       "runtime error: Unsupported modality. Allowed: call, email, text, meeting, other"},
      {{{"todo_id", id}, {"modality", "call"}, {"summary", "   "}}, "runtime error: Todo result summary cannot be empty"},
      {{{"todo_id", theirs}, {"modality", "call"}, {"summary", "x"}}, "runtime error: Todo does not belong to user"},
      {{{"todo_id", 999999}, {"modality", "call"}, {"summary", "x"}}, "runtime error: Record not found"},
  };
  for (const auto& f : refusals) {
    json body = f.body;
    body["user_id"] = user;
    const Reply r = post("/crm/todo_results", body);
    EXPECT_EQ(r.status, 400) << body.dump() << " " << r.body;
    EXPECT_EQ(body_of(r)["error"], f.error) << body.dump();
  }

  const std::string list = "/crm/todo_results?user_id=" + user + "&todo_id=" + std::to_string(id);
  const Reply all = get(list);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(body_of(all)["todo_id"], id);
  const json results = body_of(all)["results"];
  // Five results from the table of modalities and one logged without a time.
  ASSERT_EQ(results.size(), 6u);
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_GE(results[i - 1]["occurred_at"].get<std::int64_t>(), results[i]["occurred_at"].get<std::int64_t>());
  }
  EXPECT_EQ(results[0]["summary"], "Later");
  // A limit of 0 is raised to 1 instead of returning nothing, and a very large limit is accepted.
  EXPECT_EQ(body_of(get(list + "&limit=0"))["results"].size(), 1u);
  EXPECT_EQ(body_of(get(list + "&limit=100000"))["results"].size(), 6u);
  const Reply foreign = get("/crm/todo_results?user_id=" + user + "&todo_id=" + std::to_string(theirs));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(body_of(foreign)["error"], "Todo does not belong to user");
  const Reply missing = get("/crm/todo_results?user_id=" + user + "&todo_id=999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["error"], "runtime error: Record not found");

  // A blank summary or details keeps the stored ones; only occurred_at moves.
  const std::int32_t rid = latest["id"];
  // Moving the time to 5 must leave created_at alone. The padded summary counts as blank just as
  // the empty details do.
  const Reply edited = post("/crm/todo_results/update",
                            {{"user_id", user}, {"result_id", rid}, {"summary", "   "}, {"details", ""}, {"occurred_at", 5}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(body_of(edited)["result"]["summary"], "Later");
  EXPECT_EQ(body_of(edited)["result"]["occurred_at"], 5);
  EXPECT_EQ(body_of(edited)["result"]["created_at"], latest["created_at"]);
  const Reply stolen = post("/crm/todo_results/update", {{"user_id", "not-logger"}, {"result_id", rid}, {"summary", "x"}});
  EXPECT_EQ(stolen.status, 400);
  EXPECT_EQ(body_of(stolen)["error"], "runtime error: Todo result does not belong to user");
  const Reply bad = post("/crm/todo_results/update", {{"user_id", user}, {"result_id", rid}, {"modality", "fax"}});
  EXPECT_EQ(bad.status, 400);

  const Reply removed = post("/crm/todo_results/delete", {{"user_id", user}, {"result_id", rid}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"status":"ok","result_id":)" + std::to_string(rid) + R"(,"deleted":true})");
  // A result that is already gone gives 400 here, unlike a second delete of a to-do, which gives
  // 404.
  const Reply again = post("/crm/todo_results/delete", {{"user_id", user}, {"result_id", rid}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(body_of(again)["error"], "runtime error: Record not found");
}

// A row some other writer stored beyond the 32-bit id range: narrowed, a
// contact stored as 2^32 + n was listed as contact n, and the next insert's id
// read back as row n, so a new to-do result answered an older one. The routes
// refuse both, the refused insert keeps nothing, and once the wide row is gone
// the user's genuine rows read as before.
TEST_F(CrmTodosHttp, RowsBeyondThe32BitRangeAreRefusedNotReadAsOtherRows) {
  // One table under test, with the steps as functions because they must run in order: make the
  // genuine row, plant the wide one, list, then create. The same list and create steps run again
  // after the cleanup.
  struct Case {
    std::string table;
    // Makes the user's genuine row through the routes; its id.
    std::function<std::int32_t(const std::string& user)> genuine;
    // The planted row's columns after its id, for the user.
    std::function<std::string(const std::string& user, std::int32_t genuine)> planted;
    std::function<Reply(const std::string& user, std::int32_t genuine)> list;
    std::function<Reply(const std::string& user, std::int32_t genuine)> create;
    // The routes report the same refusal with different statuses, so each case states its own
    // pair.
    int list_status, create_status;
  };
  const std::vector<Case> cases = {
      {"contacts", [](const std::string& user) { return contact_of(user, "Genuine"); },
       [](const std::string& user, std::int32_t) { return "'" + user + "', 'Wide', 1, 1"; },
       [](const std::string& user, std::int32_t) { return get("/crm/contacts?user_id=" + user); },
       [](const std::string& user, std::int32_t) {
         return post("/crm/contacts/create", {{"user_id", user}, {"full_name", "Next"}});
       },
       500, 400},
      {"todo_items", [](const std::string& user) { return linked_todo(user, "Genuine"); },
       [](const std::string& user, std::int32_t) { return "'" + user + "', 'Wide', 2, 1, 1"; },
       [](const std::string& user, std::int32_t) { return get("/inbox?user_id=" + user); },
       [](const std::string& user, std::int32_t) { return post("/crm/todos", {{"user_id", user}, {"title", "Next"}}); },
       500, 500},
      {"todo_results",
       [](const std::string& user) {
         // The list and create steps below ask for the same title again and get this item back,
         // which is how they find its id without storing it.
         const std::int32_t todo = linked_todo(user, "With results");
         const Reply first =
             post("/crm/todo_results", {{"user_id", user}, {"todo_id", todo}, {"modality", "call"}, {"summary", "first"}});
         EXPECT_EQ(first.status, 200) << first.body;
         // A reply without an id gives 0, which the check on the genuine id then catches before a
         // wide id is built from it.
         return body_of(first)["result"].value("id", 0);
       },
       [](const std::string& user, std::int32_t genuine) {
         // Looks up the to-do that the genuine result belongs to, so the planted result hangs on
         // the same item and shows up in the same listing.
         return "(SELECT todo_id FROM todo_results WHERE id = " + std::to_string(genuine) + "), '" + user +
                "', 'call', 'wide', 1, 1, 1";
       },
       [](const std::string& user, std::int32_t) {
         return get("/crm/todo_results?user_id=" + user + "&todo_id=" + std::to_string(linked_todo(user, "With results")));
       },
       [](const std::string& user, std::int32_t) {
         return post("/crm/todo_results", {{"user_id", user}, {"todo_id", linked_todo(user, "With results")},
                                           {"modality", "email"}, {"summary", "second"}});
       },
       500, 400},
      {"reminders",
       [](const std::string& user) {
         return body_of(post("/crm/reminders", {{"user_id", user}, {"title", "Genuine"}, {"due_at", now_s() + 86400}}))
             ["reminder"]
             .value("id", 0);
       },
       [](const std::string& user, std::int32_t) { return "'" + user + "', 'Wide', 1, 1"; },
       [](const std::string& user, std::int32_t) { return get("/crm/reminders?user_id=" + user + "&status=all"); },
       [](const std::string& user, std::int32_t) {
         return post("/crm/reminders", {{"user_id", user}, {"title", "Next"}, {"due_at", now_s() + 86400}});
       },
       400, 400},
  };
  // The names must follow the order of the values that each case's planted function returns, since
  // the two are joined into one INSERT.
  const std::map<std::string, std::string> planted_columns = {
      {"contacts", "user_id, full_name, created_at, updated_at"},
      {"todo_items", "user_id, title, position, created_at, updated_at"},
      {"todo_results", "todo_id, user_id, modality, summary, occurred_at, created_at, updated_at"},
      {"reminders", "user_id, title, due_at, created_at"},
  };
  const auto store = ok(qm::todo::TodoStore::open(db_));  // every table is in the daemon's file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Each table gets a user of its own, so the rows of one case do not turn up in the listings of
    // another.
    const std::string user = "wide-" + c.table;
    const std::int32_t genuine = c.genuine(user);
    ASSERT_GT(genuine, 0);
    // The low 32 bits equal the genuine id. For a genuine id of 7 this is 4294967303, which would
    // read as 7 if it were cut to 32 bits.
    const std::int64_t wide = (std::int64_t{1} << 32) + genuine;
    qm::test::exec_sql(store, "INSERT INTO " + c.table + " (id, " + planted_columns.at(c.table) + ") VALUES (" +
                                  std::to_string(wide) + ", " + c.planted(user, genuine) + ")");
    const auto rows = [&] { return qm::test::query_int(store, "SELECT COUNT(*) FROM " + c.table); };
    // Counted after the wide row is planted, so that row is part of the number the refused
    // creation must leave unchanged.
    const std::int64_t before = rows();
    const auto refused = [](std::int64_t id, const char* which = "Stored") {
      return "runtime error: " + std::string(which) + " id " + std::to_string(id) + " is beyond the 32-bit id range";
    };

    const Reply listed = c.list(user, genuine);
    EXPECT_EQ(listed.status, c.list_status) << listed.body;
    EXPECT_EQ(body_of(listed).value("error", ""), refused(wide));
    const Reply created = c.create(user, genuine);
    EXPECT_EQ(created.status, c.create_status) << created.body;
    // With an automatic id the next row follows the largest one so far, so the attempt would get
    // the planted id plus one. For 4294967303 the message names 4294967304.
    EXPECT_EQ(body_of(created).value("error", ""), refused(wide + 1, "Next"));
    EXPECT_EQ(rows(), before);

    // Deleting the row is not enough, because SQLite remembers the highest id it gave out in
    // sqlite_sequence and would go on from there. Setting it back to the largest id left brings
    // the next insert into range again; the genuine row makes sure there is one.
    qm::test::exec_sql(store, "DELETE FROM " + c.table + " WHERE id = " + std::to_string(wide) +
                                  "; UPDATE sqlite_sequence SET seq = (SELECT MAX(id) FROM " + c.table +
                                  ") WHERE name = '" + c.table + "'");
    const Reply again = c.list(user, genuine);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body.find("Wide"), std::string::npos) << again.body;
    // The same request that was refused above now succeeds, so nothing but the wide row stood in
    // its way.
    EXPECT_EQ(c.create(user, genuine).status, 200);
  }
}

// Builds up four reminders, checks the listings and filters against that number, then updates and
// deletes. Steps that add or complete a reminder change the counts further down.
TEST_F(CrmTodosHttp, RemindersAreListedCreatedUpdatedAndDeleted) {
  const std::string user = "reminded";
  const std::int64_t now = now_s();
  const std::int64_t later = now + 86400;

  const Reply created = post("/crm/reminders", {{"user_id", user}, {"title", "  Renew lease "}, {"due_at", later}});
  ASSERT_EQ(created.status, 200) << created.body;
  const json reminder = body_of(created)["reminder"];
  EXPECT_EQ(reminder["title"], "Renew lease");
  EXPECT_TRUE(reminder["fired_at"].is_null());
  const std::int32_t id = reminder["id"];

  // Within 2 s of an open, unfired twin: the twin; 3 s or another spelling: a new one.
  EXPECT_EQ(body_of(post("/crm/reminders", {{"user_id", user}, {"title", "Renew lease"}, {"due_at", later + 2}}))
                ["reminder"],
            reminder);
  EXPECT_NE(body_of(post("/crm/reminders", {{"user_id", user}, {"title", "Renew lease"}, {"due_at", later + 3}}))
                ["reminder"]["id"],
            id);
  EXPECT_NE(body_of(post("/crm/reminders", {{"user_id", user}, {"title", "renew lease"}, {"due_at", later}}))
                ["reminder"]["id"],
            id);
  const Reply blank = post("/crm/reminders", {{"user_id", user}, {"title", "   "}, {"due_at", later}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(body_of(blank)["error"], "Reminder title is required");

  // A due reminder is listed open and stays due for the dispatch job.
  const json due = body_of(post("/crm/reminders", {{"user_id", user}, {"title", "Pay rent"}, {"due_at", now - 60}}))["reminder"];
  const Reply open = get("/crm/reminders?user_id=" + user);
  ASSERT_EQ(open.status, 200) << open.body;
  const json listed = body_of(open)["reminders"];
  // The four are the first lease reminder, the one three seconds later, the one in lower case and
  // the rent. The rent is due earliest and so leads.
  ASSERT_EQ(listed.size(), 4u) << listed.dump();
  EXPECT_EQ(listed[0], due);
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LE(listed[i - 1]["due_at"], listed[i]["due_at"]);
  auto store = ok(qm::reminders::ReminderStore::open(db_));
  // Reading through the store shows that listing did not mark the reminder as fired: it is still
  // the only one due, with no fired_at.
  const auto still_due = ok(store.peek_due_reminders(user, now_s(), 10));
  ASSERT_EQ(still_due.size(), 1u);
  EXPECT_EQ(still_due[0].id, due["id"].get<std::int32_t>());
  EXPECT_FALSE(still_due[0].fired_at.has_value());

  // Leaves three open and one completed, which are the numbers the table of listings expects.
  ok(store.complete_reminder(user, id));
  struct Listing {
    std::string query;
    std::size_t count;
  };
  // The status must match exactly. "Completed", "ALL" and "open" with a trailing blank are not
  // recognised and give the three open ones, just like no status. As with the results, a limit of
  // 0 is raised to 1.
  const std::vector<Listing> listings = {
      {"", 3}, {"&status=open", 3}, {"&status=Completed", 3}, {"&status=open%20", 3}, {"&status=ALL", 3},
      {"&status=completed", 1}, {"&status=all", 4}, {"&status=all&limit=0", 1}, {"&status=all&limit=5000", 4},
  };
  for (const auto& l : listings) {
    const Reply r = get("/crm/reminders?user_id=" + user + l.query);
    ASSERT_EQ(r.status, 200) << l.query << " " << r.body;
    EXPECT_EQ(body_of(r)["reminders"].size(), l.count) << l.query;
  }

  // An update clears fired_at and keeps completed_at; a blank title keeps the title.
  ok(store.mark_reminder_fired(user, due["id"].get<std::int32_t>(), now));
  const Reply moved = post("/crm/reminders/update", {{"user_id", user}, {"id", due["id"]}, {"title", " "}, {"due_at", later}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  const json after = body_of(moved)["reminder"];
  EXPECT_EQ(after["title"], "Pay rent");
  EXPECT_EQ(after["due_at"], later);
  EXPECT_TRUE(after["fired_at"].is_null());
  EXPECT_EQ(after["completed_at"], now);

  // All of these answer 400, whether the id is out of range, foreign or missing, so the table
  // carries only the error text.
  struct Refusal {
    std::string path;
    json body;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"/crm/reminders/update", {{"user_id", user}, {"id", 0}}, "Reminder id must be greater than 0"},
      {"/crm/reminders/delete", {{"user_id", user}, {"id", -3}}, "Reminder id must be greater than 0"},
      {"/crm/reminders/update", {{"user_id", "intruder"}, {"id", id}}, "runtime error: Reminder does not belong to user"},
      {"/crm/reminders/update", {{"user_id", user}, {"id", 999999}}, "runtime error: Record not found"},
  };
  for (const auto& f : refusals) {
    const Reply r = post(f.path, f.body);
    EXPECT_EQ(r.status, 400) << f.body.dump() << " " << r.body;
    EXPECT_EQ(body_of(r)["error"], f.error) << f.body.dump();
  }

  // Deleting another user's reminder is not an error: the reply is 200 with deleted false. The
  // owner's delete right after returns true, which proves the row was still there.
  const Reply foreign = post("/crm/reminders/delete", {{"user_id", "intruder"}, {"id", id}});
  ASSERT_EQ(foreign.status, 200) << foreign.body;
  EXPECT_EQ(foreign.body, R"({"status":"ok","id":)" + std::to_string(id) + R"(,"deleted":false})");
  const Reply deleted = post("/crm/reminders/delete", {{"user_id", user}, {"id", id}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(body_of(deleted)["deleted"], true);
  const auto events = ui_events("reminder_deleted", user, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tool"], "reminders");
  EXPECT_EQ(events[0]["payload"].dump(),
            json({{"id", id}, {"origin_ref", "reminder:" + std::to_string(id)}}).dump());
  // Asks for no minimum, so the log is read once. The owner's later event has already been seen by
  // then, so this does not look at the log too early.
  EXPECT_TRUE(ui_events("reminder_deleted", "intruder", 0).empty());
}

}  // namespace

// Many clients creating to-dos, reminders and jobs at once all get their
// record (none is refused with the file's lock busy), and each one is listed
// right after.
TEST_F(CrmTodosHttp, ManyClientsCreatingAtOnceAreAllTakenAndListed) {
  const std::string user = "crowd";
  // Sixteen clients with four rounds each make 64 records of each kind, 192 requests in all.
  constexpr int kClients = 16;
  constexpr int kEach = 4;
  const std::int64_t later = now_s() + 86400;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value because the loop goes on changing it while the thread
    // runs. The rest is captured by reference, which holds since the threads are joined before
    // those variables go away.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        // Client and round make each title unique, such as "3-1". With repeated titles the to-do
        // route would hand back an existing item and the count would come out short.
        const std::string n = std::to_string(c) + "-" + std::to_string(i);
        const std::vector<std::pair<std::string, json>> writes = {
            {"/crm/todos", {{"user_id", user}, {"title", "Todo " + n}}},
            {"/crm/reminders", {{"user_id", user}, {"title", "Reminder " + n}, {"due_at", later + c * kEach + i}}},
            {"/agent/jobs", {{"user_id", user}, {"title", "Job " + n}}},
        };
        for (const auto& [path, body] : writes) {
          const Reply r = post(path, body);
          if (r.status != 200) {
            ++refused;
            // Records the failure and lets the thread go on with its other writes. A fatal
            // assertion would only return from this lambda, not end the test.
            ADD_FAILURE() << path << ": " << r.status << " " << r.body;
          }
        }
      }
    });
  }
  // The listings below must come after the join, when no client is still writing.
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 0);

  constexpr std::size_t kAll = kClients * kEach;
  // Collects the titles into a set, so a record listed twice counts once and only 64 different
  // titles give the expected size.
  const auto titles = [](const json& rows, const std::string& key = "title") {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.value(key, ""));
    return out;
  };
  // The limit is set well above the 64 records expected, so a missing title means a lost record
  // and not a listing cut short.
  const Reply inbox = get("/inbox?user_id=" + user + "&limit=500");
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  const json listed = body_of(inbox);
  json todos = json::array();
  // The inbox can hold entries from other sources too, so only those that come from to-dos are
  // counted.
  for (const auto& item : listed["items"]) {
    if (item["source_type"] == "todo") todos.push_back(item);
  }
  EXPECT_EQ(titles(todos).size(), kAll);
  const Reply reminders = get("/crm/reminders?user_id=" + user + "&limit=500");
  ASSERT_EQ(reminders.status, 200) << reminders.body;
  EXPECT_EQ(titles(body_of(reminders)["reminders"]).size(), kAll);
  const Reply jobs = get("/agent/jobs?user_id=" + user + "&limit=500");
  ASSERT_EQ(jobs.status, 200) << jobs.body;
  EXPECT_EQ(titles(body_of(jobs)["jobs"]).size(), kAll);
}
