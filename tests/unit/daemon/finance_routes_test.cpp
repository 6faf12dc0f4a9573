// The finance routes served for real over loopback HTTP by a router built
// without the policy layer (the daemon's own router refuses every finance
// path; the integration tests show that). Records are seeded into the same
// database through the stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contacts/statements.h"
#include "contacts/store.h"
#include "daemon/routes/crm.h"
#include "daemon/routes/finance.h"
#include "daemon/http/server.h"
#include "daemon/route_table.h"
#include "daemon/runtime.h"
#include "dealflow/store.h"
#include "finance/settlement_effects.h"
#include "finance/store.h"
#include "support/daemon_process.h"
#include "support/store_sql.h"
#include "support/temp_dir.h"
#include "todo/store.h"

namespace {

using namespace qm;
using namespace qm::daemon;
using namespace qm::daemon::routes;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "finance-token";

// `text` keeps the raw body because nlohmann::json sorts object keys when it parses. Checks on
// field order therefore have to read `text`, while checks on values read `body`.
struct Answer {
  long status = 0;
  json body;
  std::string text;
};

// Members are initialized in the order they are declared, so `root` has to stay first: the
// environment variable, the database key and the database path are all built from its directory.
struct Env {
  test::TempDir root;
  test::ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  test::RawDbKey db_key{root.path()};
  test::ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  std::string db = (root.path() / "data" / "finance.db").string();
};

// What one user owns to pay for: a contact, a deal and a to-do linked to both.
struct Seed {
  std::int32_t contact_id = 0;
  std::int32_t deal_id = 0;
  std::int32_t todo_id = 0;
};

// One server, one runtime and one database serve the whole suite, and nothing is wiped between
// tests. Tests stay apart because each uses its own name as the user id, with a suffix such as
// "-other" when a second user is needed. Counts in the assertions are therefore counts per user,
// and a new test must not reuse another one's user.
class FinanceRoutes : public ::testing::Test {
 protected:
  // The steps depend on each other: the environment must exist before any store is opened, the
  // sender before it is copied into the state, and the routes must be in the router before the
  // server gets it. The raw pointers are owned by the suite and released in TearDownTestSuite.
  static void SetUpTestSuite() {
    env_ = new Env();
    sender_ = new UiEventSender(UiEventChannel::channel(kUiEventChannelCapacity).first);
    AppState state;
    state.auth_token = kToken;
    state.db_path = env_->db;
    state.ui_event_sender = *sender_;
    auto router = std::make_shared<http::Router>();
    add_table_routes(*router, state, CrmServices{});  // without the policy layer
    runtime_ = new Runtime(2, 3);
    server_ = new http::Server(*runtime_, router);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The port that
    // was really bound is kept for the requests.
    port_ = server_->bind("127.0.0.1", 0).value().port;
    server_->start();
    runtime_->start();
    finance_ = new finance::FinanceStore(finance::FinanceStore::open(env_->db).value());
  }
  // The server is shut down and the runtime's threads are joined before anything is deleted, so no
  // request can still be using these objects. The server goes before the runtime because it was
  // built with a reference to it, and the environment with the database directory goes last.
  static void TearDownTestSuite() {
    server_->shutdown([] {});
    runtime_->join();
    delete finance_;
    delete server_;
    delete runtime_;
    delete sender_;
    delete env_;
  }
  // A new receiver for each test keeps it from seeing the events that earlier tests sent through
  // the shared sender.
  void SetUp() override { events_ = sender_->subscribe(); }

  // This works only while a test is running, because GoogleTest has no current test info outside
  // of one. Calling it from SetUpTestSuite would dereference null.
  static std::string user() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // A null `body` means no request body and no content type, which is what the GET calls rely on;
  // an empty object is still sent as "{}". Parsing is told not to throw, so an answer that is not
  // JSON gives a discarded value in `body` and can still be read in `text`.
  static Answer send(const std::string& method, const std::string& path, const json& body = nullptr,
                     bool token = true) {
    std::vector<std::string> headers;
    if (token) headers.push_back(std::string("x-api-key: ") + kToken);
    if (!body.is_null()) headers.push_back("content-type: application/json");
    const test::Reply r = test::call(port_, method, path, headers, false, body.is_null() ? "" : body.dump());
    return {r.status, json::parse(r.body, nullptr, false), r.body};
  }
  static Answer post(const std::string& path, const json& body) { return send("POST", path, body); }
  static Answer get(const std::string& path) { return send("GET", path); }

  // The records are written straight through the stores, because the finance routes expect the
  // contact, deal and to-do to exist already. With `linked_todo` false the contact and deal are
  // still created, but the to-do refers to neither, which is how the missing linkage cases are set
  // up.
  static Seed seed(const std::string& owner, bool linked_todo = true) {
    Seed s;
    auto contacts = contacts::ContactStore::open(env_->db).value();
    auto c = contacts.conn().value();
    s.contact_id = contacts::sql::insert_contact(c.get(), contacts::NewContact{owner, "Payer " + owner}).value();
    auto deals = dealflow::DealflowStore::open(env_->db).value();
    dealflow::DealFields fields;
    fields.title = "Deal of " + owner;
    s.deal_id = deals.create_deal(owner, *fields.title, fields).value().id;
    auto todos = todo::TodoStore::open(env_->db).value();
    // The counter lives as long as the process, so repeated seeds for one owner get different
    // titles: "Invoice 1", "Invoice 2" and so on.
    static int n = 0;
    const std::string title = "Invoice " + std::to_string(++n);
    s.todo_id = (linked_todo ? todos.create_item_with_links(owner, title, std::nullopt, std::nullopt, s.contact_id,
                                                            s.deal_id, std::nullopt)
                             : todos.create_item(owner, title, std::nullopt, std::nullopt))
                    .value()
                    .id;
    return s;
  }

  // Entries in `extra` are merged last, so they can add a field or replace one of the three
  // defaults. The to-do carries the links: contact and deal are not sent, and the route takes them
  // from `s`.
  static json create_intent(const std::string& owner, const Seed& s, std::int64_t amount,
                            const json& extra = json::object()) {
    json body = {{"user_id", owner}, {"todo_id", s.todo_id}, {"amount_minor", amount}};
    body.update(extra);
    const Answer a = post("/crm/finance/intents", body);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body["intent"];
  }

  // A fresh intent of `amount` in status "approved".
  static json approved_intent(const std::string& owner, std::int64_t amount, Seed* out = nullptr) {
    const Seed s = seed(owner);
    if (out) *out = s;
    const json intent = create_intent(owner, s, amount);
    const Answer a = post("/crm/finance/intents/approve", {{"user_id", owner}, {"intent_id", intent["id"]}});
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body["intent"];
  }

  // Reading does not wait. The tests count on the events of a request being in the channel by the
  // time its answer has arrived. A lag notice only says that older events were dropped, so the
  // loop goes on reading; any other result that is not an event ends it.
  std::vector<UiEvent> drain_events() {
    std::vector<UiEvent> out;
    for (;;) {
      auto got = events_.try_recv();
      if (auto* e = std::get_if<UiEvent>(&got)) {
        out.push_back(std::move(*e));
        continue;
      }
      if (std::holds_alternative<BroadcastLagged>(got)) continue;
      return out;
    }
  }
  // This empties the receiver, and events of other types are thrown away. A test that needs two
  // types from the same request has to call drain_events once and sort the result itself, as the
  // deal closing test does.
  std::vector<UiEvent> events_of_type(const std::string& type) {
    std::vector<UiEvent> out;
    for (auto& e : drain_events()) {
      if (e.event_type == type) out.push_back(std::move(e));
    }
    return out;
  }

  static std::string q(const std::string& owner) { return "user_id=" + owner; }

  static inline Env* env_ = nullptr;
  static inline UiEventSender* sender_ = nullptr;
  static inline Runtime* runtime_ = nullptr;
  static inline http::Server* server_ = nullptr;
  static inline finance::FinanceStore* finance_ = nullptr;
  static inline int port_ = 0;
  // The fixture object is built anew for every test and only after SetUpTestSuite has run, so
  // `sender_` is already set when this initializer uses it.
  UiEventReceiver events_ = sender_->subscribe();
};

// --- creation, listing and decisions ----------------------------------------

TEST_F(FinanceRoutes, CreatedIntentIsADraftWithEvidenceChainAndEvent) {
  const Seed s = seed(user());
  drain_events();
  const json intent = create_intent(user(), s, 2500, {{"currency", "  usd "}, {"policy_ref", "p-1"}});
  EXPECT_EQ(intent["status"], "draft");
  // The currency was sent as "  usd ", so this shows it being both trimmed and upper-cased before
  // it is stored.
  EXPECT_EQ(intent["currency"], "USD");
  EXPECT_EQ(intent["contact_id"], s.contact_id);
  EXPECT_EQ(intent["deal_id"], s.deal_id);
  EXPECT_EQ(intent["origin_ref"], "todo:" + std::to_string(s.todo_id));
  EXPECT_EQ(intent["policy_ref"], "p-1");
  EXPECT_TRUE(intent["evidence_id"].is_number());
  // The chain id is made of the user and the creation time, so it can be rebuilt from the answer
  // alone.
  EXPECT_EQ(intent["audit_chain_id"], "intent:" + user() + ":" + std::to_string(intent["created_at"].get<std::int64_t>()));

  const auto created = events_of_type("payment_intent_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].tool, "finance");
  EXPECT_EQ(created[0].status, "created");
  // The payload is compared as dumped text against an ordered_json, since comparing values alone
  // would not notice a change in key order.
  EXPECT_EQ(created[0].payload.dump(),
            nlohmann::ordered_json({{"intent_id", intent["id"]}, {"todo_id", s.todo_id}, {"deal_id", s.deal_id},
                  {"contact_id", s.contact_id}, {"amount_minor", 2500}, {"currency", "USD"}})
                .dump())
      << "payload keys in the listed order";

  const Answer list = get("/crm/finance/intents?" + q(user()));
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["intents"].size(), 1u);
  EXPECT_EQ(list.body["intents"][0]["id"], intent["id"]);
  // A limit of 0 is taken literally and gives an empty list; it does not mean "no limit" or the
  // default.
  EXPECT_EQ(get("/crm/finance/intents?" + q(user()) + "&limit=0").body["intents"].size(), 0u);
  // A currency left out is USDC.
  const Seed other = seed(user());
  // A fresh seed is needed here, because a second intent on the same to-do is refused. The amount
  // of 1 is also the smallest one accepted, as 0 is turned down.
  EXPECT_EQ(create_intent(user(), other, 1)["currency"], "USDC");
}

TEST_F(FinanceRoutes, CreationRefusals) {
  const Seed mine = seed(user());
  const Seed theirs = seed(user() + "-other");
  const Seed unlinked = seed(user(), false);
  auto body = [&](std::int32_t todo, std::int64_t amount) {
    return json{{"user_id", user()}, {"todo_id", todo}, {"amount_minor", amount}};
  };
  struct Case {
    json body;
    long status;
    std::string code;
    std::string error;
  };
  // Some rows show the order of the checks. With both values 0, the to-do id is reported, not the
  // amount. The unlinked to-do first fails for its contact; once a contact is given directly, the
  // same to-do fails for its deal. An unknown to-do is a 400, while one that exists but belongs to
  // another user is a 403.
  const std::vector<Case> cases = {
      {body(0, 0), 400, "finance.invalid_request", "todo_id must be greater than 0"},
      {body(mine.todo_id, 0), 400, "finance.invalid_request", "amount_minor must be greater than 0"},
      {body(999999, 5), 400, "finance.invalid_request", "runtime error: Record not found"},
      {body(theirs.todo_id, 5), 403, "finance.not_owner", "Todo does not belong to user"},
      {body(unlinked.todo_id, 5), 422, "finance.missing_linkage", "contact_id is required (direct or todo-linked)"},
      {[&] { json b = body(unlinked.todo_id, 5); b["contact_id"] = mine.contact_id; return b; }(), 422,
       "finance.missing_linkage", "deal_id is required (direct or todo-linked)"},
      // The caller's own to-do item, naming another user's deal or contact.
      {[&] { json b = body(mine.todo_id, 5); b["deal_id"] = theirs.deal_id; return b; }(), 403, "finance.not_owner",
       "runtime error: Deal does not belong to user"},
      {[&] { json b = body(mine.todo_id, 5); b["contact_id"] = theirs.contact_id; return b; }(), 403,
       "finance.not_owner", "runtime error: Contact does not belong to user"},
  };
  for (const auto& c : cases) {
    const Answer a = post("/crm/finance/intents", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.text;
    EXPECT_EQ(a.body["code"], c.code) << a.text;
    EXPECT_EQ(a.body["error"], c.error) << a.text;
  }
  const Answer blank = post("/crm/finance/intents", [&] { json b = body(mine.todo_id, 5); b["currency"] = "  "; return b; }());
  EXPECT_EQ(blank.status, 400);
  EXPECT_NE(blank.body["error"].get<std::string>().find("currency must be non-empty"), std::string::npos);

  // The same to-do that was refused above with foreign links is accepted here, so those refusals
  // left nothing behind that would block it. Sending the same body again must then fail, and the
  // list must hold exactly this one intent.
  create_intent(user(), mine, 5);
  const Answer twice = post("/crm/finance/intents", body(mine.todo_id, 5));
  EXPECT_EQ(twice.status, 400) << twice.text;
  EXPECT_EQ(twice.body["code"], "finance.invalid_request");
  EXPECT_EQ(get("/crm/finance/intents?" + q(user())).body["intents"].size(), 1u) << "nothing of the refusals stored";

  EXPECT_EQ(send("POST", "/crm/finance/intents", body(mine.todo_id, 5), false).status, 401);
  // Leaving `amount_minor` out is not the same as sending 0: the missing field stops at the body
  // reader with 422, while the 0 above reaches the finance checks and gets 400 with a finance
  // code.
  const Answer unread = post("/crm/finance/intents", {{"user_id", user()}, {"todo_id", 1}});
  EXPECT_EQ(unread.status, 422) << "the reader refuses a body without amount_minor: " << unread.text;
}

// The calls form one history and their order matters: draft, approved, two refused decisions with
// a blank reason, cancelled, a refused approval, and cancelled once more. The chain read at the
// end has to match just the accepted ones.
TEST_F(FinanceRoutes, DecisionsFollowTheIntentMachineAndFillTheChain) {
  const Seed s = seed(user());
  const json intent = create_intent(user(), s, 1000);
  const json id = intent["id"];
  auto decide = [&](const std::string& route, const json& extra = json::object()) {
    json b = {{"user_id", user()}, {"intent_id", id}};
    b.update(extra);
    return post("/crm/finance/intents/" + route, b);
  };

  const Answer approved = decide("approve");
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(approved.body["status"], "ok");
  EXPECT_EQ(approved.body["intent"]["status"], "approved");

  // A reason made only of spaces counts as missing. The refusals leave the intent approved, which
  // is why the rejection that follows can still go through.
  for (const char* route : {"approve_with_reason", "reject"}) {
    const Answer blank = decide(route, {{"decision_reason", "   "}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(blank.body["error"], "decision_reason is required");
  }
  const Answer rejected = decide("reject", {{"decision_reason", "  duplicate  "}, {"decision_actor", "cfo"}});
  ASSERT_EQ(rejected.status, 200) << rejected.text;
  EXPECT_EQ(rejected.body["intent"]["status"], "cancelled");
  const Answer again = decide("approve");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["code"], "finance.invalid_intent_transition");
  // Moving to the status the intent already has is accepted, whereas approving a cancelled intent
  // is a 409. This repeat is also written to the chain.
  EXPECT_EQ(decide("reject", {{"decision_reason", "still"}}).status, 200) << "the same status again is a move";

  const Answer foreign = post("/crm/finance/intents/approve", {{"user_id", user() + "-x"}, {"intent_id", id}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body["error"], "Intent does not belong to user");

  const Answer chain = get("/crm/finance/approval_chain?" + q(user()) + "&intent_id=" + id.dump());
  ASSERT_EQ(chain.status, 200) << chain.text;
  const json& steps = chain.body["steps"];
  // Four steps: the proposal, the approval, and the two rejections. The 409, the blank reasons and
  // the other user's attempt add none, and the claimed actor is not counted as a step either.
  ASSERT_EQ(steps.size(), 4u) << chain.text;
  EXPECT_EQ(steps[0]["action"], "payment_intent_proposed");
  EXPECT_EQ(steps[0]["actor"], "agent");
  EXPECT_EQ(steps[1]["action"], "payment_intent_approved");
  EXPECT_EQ(steps[1]["reason"], "status transition");
  EXPECT_EQ(steps[1]["actor"], user()) << "the approver is the caller";
  EXPECT_EQ(steps[2]["action"], "payment_intent_cancelled");
  EXPECT_EQ(steps[2]["reason"], "duplicate");
  EXPECT_EQ(steps[2]["actor"], user()) << "a claimed actor does not pass for the approver";
  EXPECT_EQ(get("/crm/finance/approval_chain?" + q(user()) + "&intent_id=" + id.dump() + "&limit=1").body["steps"].size(),
            1u);

  // The claimed actor is kept apart, beside the move it was claimed for.
  const Answer history = get("/crm/finance/audit_history?" + q(user()));
  // The history is searched instead of read at a fixed position, since it holds the other events
  // of this user too. The flag makes the test fail when the claim is absent, which the checks
  // inside the loop alone would not do.
  bool claim_kept = false;
  for (const auto& e : history.body["events"]) {
    if (e["action"] == "decision_actor_claimed") {
      claim_kept = true;
      EXPECT_EQ(e["actor"], "cfo");
      EXPECT_EQ(e["entity_id"], id);
    }
  }
  EXPECT_TRUE(claim_kept) << history.text;

  const Answer verified = get("/crm/finance/audit_chain/verify?" + q(user()) + "&intent_id=" + id.dump());
  ASSERT_EQ(verified.status, 200) << verified.text;
  EXPECT_TRUE(verified.body["report"]["is_contiguous"]) << verified.text;
}

// --- request-to-pay, submission and the settlement status ---------------------

TEST_F(FinanceRoutes, RequestToPayAndSubmission) {
  const json intent = approved_intent(user(), 1000);
  const json id = intent["id"];
  const Answer rtp = post("/crm/finance/intents/request_to_pay", {{"user_id", user()}, {"intent_id", id}});
  ASSERT_EQ(rtp.status, 200) << rtp.text;
  EXPECT_EQ(rtp.body["intent"]["status"], "requested");
  // The reference is a fixed prefix followed by the intent id. The inbound and reconciliation
  // routes find the intent from this text alone, so the other tests build the same form by hand.
  EXPECT_EQ(rtp.body["request_ref"], "qm:r2p:v1:" + id.dump());

  // The blank signature is refused, but the intent has already moved to "submitted" by then, as
  // the store read below shows. The later submission with a real signature therefore starts from
  // "submitted" and is still accepted.
  const Answer unsigned_submit = post("/crm/finance/intents/submit",
                                      {{"user_id", user()}, {"intent_id", id}, {"tx_signature", "   "}});
  EXPECT_EQ(unsigned_submit.status, 422);
  EXPECT_EQ(unsigned_submit.body["code"], "finance.tx_signature_required");
  EXPECT_EQ(finance_->get_payment_intent(id.get<std::int32_t>()).value().status, "submitted")
      << "the status change stays";

  drain_events();
  // The test name makes the signature unique. The database is shared by the suite, and a signature
  // already recorded for another intent makes a submission fail, which is what the second half of
  // this test provokes on purpose.
  const std::string sig = "sig-" + user();
  const Answer submitted =
      post("/crm/finance/intents/submit", {{"user_id", user()}, {"intent_id", id}, {"tx_signature", "  " + sig + " "}});
  ASSERT_EQ(submitted.status, 200) << submitted.text;
  const json& settlement = submitted.body["settlement_event"];
  EXPECT_EQ(settlement["tx_signature"], sig);
  // No `confirmed_at` was sent, so the settlement is only submitted, and its amount is taken from
  // the intent because none was given.
  EXPECT_EQ(settlement["status"], "submitted");
  EXPECT_EQ(settlement["amount_minor"], 1000);
  // The payload is stored as JSON inside a string, so it needs a second parse. In the text form of
  // a UUID, 36 characters long, the version digit stands at index 14, and it has to be 7 here.
  const json payload = json::parse(settlement["raw_payload"].get<std::string>());
  EXPECT_EQ(payload["memo_format"], "uuidv7");
  EXPECT_EQ(payload["submit_mode"], "manual_tx_signature");
  const std::string memo = payload["memo_uuid"];
  ASSERT_EQ(memo.size(), 36u);
  EXPECT_EQ(memo[14], '7');
  EXPECT_EQ(settlement["raw_payload"].get<std::string>().find("{\"memo_format\""), 0u);
  const auto timeline = events_of_type("finance_settlement_timeline");
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0].status, "submitted");
  EXPECT_EQ(timeline[0].payload["trigger"], "submit_payment_intent");
  // The event payload keeps its own key order, so the first key can be checked directly.
  EXPECT_EQ(timeline[0].payload.begin().key(), "amount_minor");

  // Another intent reporting the same signature: its settlement cannot be
  // linked, so the transfer is queued for replay instead of lost.
  const json second = approved_intent(user(), 700);
  const Answer clash =
      post("/crm/finance/intents/submit", {{"user_id", user()}, {"intent_id", second["id"]}, {"tx_signature", sig}});
  EXPECT_EQ(clash.status, 400) << clash.text;
  const std::string message = clash.body["error"];
  // Searching with rfind from position 0 is a prefix test. The rest of the message is the number
  // of the queued exception, which depends on what other tests have stored.
  EXPECT_EQ(message.rfind("on-chain submit succeeded but settlement linkage persistence failed; queued exception #", 0),
            0u)
      << message;
  const Answer queued = get("/crm/finance/settlements/exceptions?" + q(user()));
  ASSERT_EQ(queued.body["exceptions"].size(), 1u) << queued.text;
  // The queued exception must hold enough to repeat the linkage later: the intent it was meant
  // for, the signature and the request reference. Marking such an exception as matched replays the
  // settlement from it.
  const json& ex = queued.body["exceptions"][0];
  EXPECT_EQ(ex["reason_code"], "linkage_persistence_failed");
  EXPECT_EQ(ex["request_ref"], "qm:r2p:v1:" + second["id"].dump());
  EXPECT_EQ(ex["suggested_intent_id"], second["id"]);
  const json linkage = json::parse(ex["raw_payload"].get<std::string>());
  EXPECT_EQ(linkage["intent_id"], second["id"]);
  EXPECT_EQ(linkage["tx_signature"], sig);
  EXPECT_EQ(ex["raw_payload"].get<std::string>().find("{\"intent_id\""), 0u);

  const Answer foreign = post("/crm/finance/intents/submit",
                              {{"user_id", user() + "-x"}, {"intent_id", id}, {"tx_signature", "z"}});
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(FinanceRoutes, SettlementStatusCountsWhatWasPaid) {
  struct Paid {
    std::int64_t amount;
    const char* status;
  };
  struct Case {
    std::int64_t intent_amount;
    std::vector<Paid> settlements;  // oldest first
    std::int64_t total, remaining, overpaid;
    bool partial;
    std::string latest;
  };
  // Submitted and confirmed amounts both count, failed ones do not. In the second case 100 + 400
  // gives 500 paid and 500 left, which is partial. In the last, 1200 against 1000 gives 200
  // overpaid, and the remainder stops at 0 instead of going to -200. Without a settlement the
  // latest status is that of the intent.
  const std::vector<Case> cases = {
      {1000, {}, 0, 1000, 0, false, "approved"},
      {1000, {{100, "submitted"}, {400, "confirmed"}}, 500, 500, 0, true, "partial_settled"},
      {1000, {{1000, "failed"}}, 0, 1000, 0, false, "failed"},
      {1000, {{1200, "confirmed"}}, 1200, 0, 200, false, "confirmed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets an owner of its own, so its settlements and signatures cannot mix with those
    // of the cases before it.
    const std::string owner = user() + std::to_string(++n);
    const json intent = approved_intent(owner, c.intent_amount);
    const auto stored = finance_->get_payment_intent(intent["id"].get<std::int32_t>()).value();
    int k = 0;
    for (const auto& p : c.settlements) {
      // Recording through the store allows any settlement status to be set, including "failed".
      // The initializer is positional, so adding or moving a field in SettlementEventInput shifts
      // the values here.
      auto r = finance_->record_settlement_event(finance::SettlementEventInput{
          owner, stored.id, stored.contact_id, stored.deal_id, stored.todo_id, owner + "-tx" + std::to_string(++k),
          std::nullopt, std::nullopt, p.amount, std::nullopt, p.status, std::nullopt, stored.evidence_id,
          std::nullopt});
      ASSERT_TRUE(r.ok()) << r.error().display();
    }
    const Answer a = get("/crm/finance/settlements/status?" + q(owner) + "&intent_id=" + intent["id"].dump());
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["total_settled_minor"], c.total) << n;
    EXPECT_EQ(a.body["remaining_minor"], c.remaining) << n;
    EXPECT_EQ(a.body["overpaid_minor"], c.overpaid) << n;
    EXPECT_EQ(a.body["partial_settled"], c.partial) << n;
    EXPECT_EQ(a.body["latest_status"], c.latest) << n;
  }
  const Answer missing = get("/crm/finance/settlements/status?" + q(user()) + "&intent_id=987654");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"], "runtime error: Record not found");
}

TEST_F(FinanceRoutes, AConfirmedSettlementClosesTheDealOnceNothingBlocksIt) {
  Seed s;
  const json intent = approved_intent(user(), 1000, &s);
  auto deals = dealflow::DealflowStore::open(env_->db).value();
  auto todos = todo::TodoStore::open(env_->db).value();
  // One step from won, so the deal store accepts the close.
  test::exec_sql(deals, "UPDATE deals SET stage = 'contract' WHERE id = " + std::to_string(s.deal_id));

  // The linked to-do still needs its result: the deal stays open.
  drain_events();
  // Sending `confirmed_at` makes the settlement confirmed at once, and with no amount given it
  // covers the full 1000. The balance is therefore paid, and the open to-do is the single blocker
  // that remains.
  const Answer first = post("/crm/finance/intents/submit", {{"user_id", user()},
                                                             {"intent_id", intent["id"]},
                                                             {"tx_signature", "close-1-" + user()},
                                                             {"confirmed_at", 1700000000}});
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["settlement_event"]["status"], "confirmed");
  // Both groups come from the same request, so they are sorted out of a single drain; a first call
  // to events_of_type would have discarded the events needed by the second.
  std::vector<UiEvent> blocked, admissions;
  for (auto& e : drain_events()) {
    if (e.event_type == "deal_close_blocked") blocked.push_back(e);
    if (e.event_type == "deal_capacity_blocked" || e.event_type == "deal_capacity_admitted") admissions.push_back(e);
  }
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].payload["blocker_codes"], json::array({"required_todos_incomplete"}));
  EXPECT_EQ(blocked[0].payload["origin_ref"], "deal:" + std::to_string(s.deal_id));
  EXPECT_NE(deals.get_deal(s.deal_id).value().stage, "closed_won");
  // The confirmed payment re-ran the deal's capacity check first.
  ASSERT_EQ(admissions.size(), 1u);
  EXPECT_EQ(admissions[0].payload["trigger"], "finance_settlement_confirmed");
  EXPECT_EQ(admissions[0].payload["deal_id"], s.deal_id);

  // With the to-do done, the next confirmed transfer for the intent closes the deal.
  ASSERT_TRUE(todos.set_completed(s.todo_id, true).ok());
  // This transfer reaches the intent through its reference, not its id, and has its own signature
  // so that it counts as a second one. It shows that the inbound route runs the same closing step
  // as a submission does.
  const Answer watched = post("/crm/finance/settlements/watch_inbound",
                              {{"user_id", user()},
                               {"transfers", json::array({{{"tx_signature", "close-2-" + user()},
                                                           {"request_ref", "qm:r2p:v1:" + intent["id"].dump()},
                                                           {"confirmed_at", 1700000100}}})}});
  ASSERT_EQ(watched.status, 200) << watched.text;
  EXPECT_EQ(watched.body["matched"], 1) << watched.text;
  EXPECT_EQ(deals.get_deal(s.deal_id).value().stage, "closed_won");
  const auto changed = events_of_type("deal_stage_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["previous_lifecycle"], "open");
  EXPECT_EQ(changed[0].payload["next_lifecycle"], "closed");
  EXPECT_EQ(changed[0].payload["to_stage"], "closed_won");
  EXPECT_EQ(changed[0].status, "closed_won");

  // A closed deal is never touched again; another user's deal neither.
  const auto files = config::stored_store_files(env_->db);
  // A closed deal and another user's deal both give a successful result holding false, not an
  // error. Callers can tell this from a deal that does not exist, which is an error.
  EXPECT_FALSE(finance::try_auto_close_deal_after_finance_confirmation(files, *sender_, user(), s.deal_id).value());
  EXPECT_FALSE(
      finance::try_auto_close_deal_after_finance_confirmation(files, *sender_, "someone-else", s.deal_id).value());
  EXPECT_TRUE(events_of_type("deal_stage_changed").empty());
  EXPECT_TRUE(events_of_type("deal_close_blocked").empty());
}

TEST_F(FinanceRoutes, AutoCloseNamesEveryBlocker) {
  Seed s;
  const json intent = approved_intent(user(), 1000, &s);
  const auto stored = finance_->get_payment_intent(intent["id"].get<std::int32_t>()).value();
  // The submitted 400 counts as paid and the failed 400 does not, so 600 of the 1000 is still
  // open. Together with the untouched to-do that produces all three blocker codes in one call.
  for (const auto& [amount, status, sig] : std::vector<std::tuple<std::int64_t, const char*, const char*>>{
           {400, "submitted", "b1"}, {400, "failed", "b2"}}) {
    ASSERT_TRUE(finance_->record_settlement_event(finance::SettlementEventInput{
        user(), stored.id, stored.contact_id, stored.deal_id, stored.todo_id, std::string(sig) + user(), std::nullopt,
        std::nullopt, amount, std::nullopt, status, std::nullopt, stored.evidence_id, std::nullopt}).ok());
  }
  const auto files = config::stored_store_files(env_->db);
  drain_events();
  // Being blocked is an ordinary outcome: the call succeeds with false and reports the reasons in
  // a single event. The codes are compared as an array, so their order is part of the check.
  auto closed = finance::try_auto_close_deal_after_finance_confirmation(files, *sender_, user(), s.deal_id);
  ASSERT_TRUE(closed.ok()) << closed.error().display();
  EXPECT_FALSE(*closed);
  const auto blocked = events_of_type("deal_close_blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].payload["blocker_codes"],
            json::array({"required_todos_incomplete", "failed_settlement_present", "remaining_balance"}));
  EXPECT_EQ(blocked[0].status, "blocked");
  EXPECT_EQ(blocked[0].tool, "dealflow");
  EXPECT_FALSE(finance::try_auto_close_deal_after_finance_confirmation(files, *sender_, user(), 987654).ok())
      << "no such deal";
}

// --- inbound settlements -----------------------------------------------------

TEST_F(FinanceRoutes, WatchInboundMatchesByReferenceAndQueuesTheRest) {
  const json intent = approved_intent(user(), 1000);
  const json id = intent["id"];
  // The intent has to be "requested" first, because the underpayment at the end is expected to
  // bring it back to that status.
  ASSERT_EQ(post("/crm/finance/intents/request_to_pay", {{"user_id", user()}, {"intent_id", id}}).status, 200);
  const json theirs = approved_intent(user() + "-other", 50);
  const std::string ref = " qm:r2p:v1:" + id.dump() + " ";
  // Each transfer takes a different way through the route. The blank signature is only counted as
  // invalid. The next four queue one exception each. The last is matched but pays 400 of 1000, so
  // it queues one for the shortfall as well: 4 + 1 = 5 exceptions beside 1 match. The id
  // 2147483000 still fits a 32-bit integer, so it is a well-formed reference to an intent that
  // does not exist, unlike the id 0.
  const json transfers = json::array({
      {{"tx_signature", "  "}, {"request_ref", ref}},                                               // invalid
      {{"tx_signature", "w1-" + user()}, {"amount_minor", 5}},                                      // no reference
      {{"tx_signature", "w2-" + user()}, {"request_ref", "qm:r2p:v1:0"}},                           // malformed
      {{"tx_signature", "w3-" + user()}, {"request_ref", "qm:r2p:v1:" + theirs["id"].dump()}},      // not owned
      {{"tx_signature", "w4-" + user()}, {"request_ref", "qm:r2p:v1:2147483000"}},                  // no intent
      {{"tx_signature", "w5-" + user()}, {"request_ref", ref}, {"amount_minor", 400}, {"confirmed_at", 1700000000}},
  });
  const Answer a = post("/crm/finance/settlements/watch_inbound", {{"user_id", user()}, {"transfers", transfers}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.text, R"({"status":"ok","matched":1,"queued_exceptions":5,"invalid":1})");

  const Answer ex = get("/crm/finance/settlements/exceptions?" + q(user()));
  // Keying by reason works because each reason occurs once; a size of 5 then proves that the five
  // exceptions have five different reasons.
  std::map<std::string, json> by_reason;
  for (const auto& e : ex.body["exceptions"]) by_reason[e["reason_code"]] = e;
  ASSERT_EQ(by_reason.size(), 5u) << ex.text;
  EXPECT_TRUE(by_reason["missing_request_ref"]["request_ref"].is_null());
  EXPECT_EQ(by_reason["missing_request_ref"]["amount_minor"], 5);
  EXPECT_EQ(by_reason["malformed_request_ref"]["request_ref"], "qm:r2p:v1:0");
  EXPECT_EQ(by_reason["intent_not_owned"]["suggested_intent_id"], theirs["id"]);
  EXPECT_TRUE(by_reason.count("intent_not_found_for_request_ref"));
  const json& under = by_reason["partial_underpayment"];
  EXPECT_EQ(under["request_ref"], ref) << "kept as received";
  // The remainder is 1000 - 400 = 600. The comparison is on the stored string, so the key order
  // counts too.
  EXPECT_EQ(under["raw_payload"], R"({"expected_amount_minor":1000,"observed_amount_minor":400,"remainder_minor":600})");

  // Passed through "submitted" for the settlement, back to "requested" for the rest.
  EXPECT_EQ(finance_->get_payment_intent(id.get<std::int32_t>()).value().status, "requested");
  const Answer listed = get("/crm/finance/settlements?" + q(user()) + "&intent_id=" + id.dump());
  // Only the matched transfer left a settlement on this intent, although the one with the blank
  // signature named the same reference.
  ASSERT_EQ(listed.body["settlements"].size(), 1u) << listed.text;
  EXPECT_EQ(listed.body["settlements"][0]["amount_minor"], 400);
  EXPECT_EQ(listed.body["settlements"][0]["status"], "confirmed");
  EXPECT_EQ(get("/crm/finance/settlements?" + q(user()) + "&limit=0").body["settlements"].size(), 0u);

  // An empty list is a valid request that does nothing, not an error.
  const Answer empty = post("/crm/finance/settlements/watch_inbound", {{"user_id", user()}, {"transfers", json::array()}});
  EXPECT_EQ(empty.text, R"({"status":"ok","matched":0,"queued_exceptions":0,"invalid":0})");
}

TEST_F(FinanceRoutes, ReconcileExternalAnswersTheIntentOrTheQueuedException) {
  const json intent = approved_intent(user(), 1000);
  const json theirs = approved_intent(user() + "-other", 50);
  struct Case {
    std::string ref;
    std::string reason;
  };
  int n = 0;
  // A wrong version in the prefix, an id without an intent and another user's intent do not fail
  // the request. It is answered with 202, because the transfer is kept as an exception to be
  // settled later, and the reason says why.
  for (const Case& c : std::vector<Case>{{"qm:r2p:v2:1", "request_ref must match qm:r2p:v1:<intent_id>"},
                                         {"qm:r2p:v1:2147480000", "No intent matched request_ref"},
                                         {"qm:r2p:v1:" + theirs["id"].dump(), "Intent does not belong to user"}}) {
    const Answer a = post("/crm/finance/settlements/reconcile_external",
                          {{"user_id", user()}, {"request_ref", c.ref}, {"tx_signature", "rx" + std::to_string(++n) + user()}});
    EXPECT_EQ(a.status, 202) << a.text;
    EXPECT_EQ(a.body["status"], "queued_exception");
    EXPECT_EQ(a.body["reason"], c.reason);
    EXPECT_EQ(a.text.find("{\"exception\":{\"id\":"), 0u) << "the exception in its own field order";
  }
  // A blank signature is refused outright with 422, in contrast to the 202 for a bad reference.
  const Answer unsigned_ = post("/crm/finance/settlements/reconcile_external",
                                {{"user_id", user()}, {"request_ref", "qm:r2p:v1:1"}, {"tx_signature", " "}});
  EXPECT_EQ(unsigned_.status, 422);

  // The amount sent with the request is recorded as given, even though 1500 is more than the 1000
  // of the intent. Without `confirmed_at` the settlement stays submitted.
  const Answer ok = post("/crm/finance/settlements/reconcile_external",
                         {{"user_id", user()}, {"request_ref", "qm:r2p:v1:" + intent["id"].dump()},
                          {"tx_signature", "rx-ok-" + user()}, {"amount_minor", 1500}});
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body["settlement_event"]["amount_minor"], 1500);
  EXPECT_EQ(ok.body["settlement_event"]["status"], "submitted");
  EXPECT_EQ(ok.body["intent"]["status"], "approved") << "only a requested intent is advanced";
}

// --- statements --------------------------------------------------------------

TEST_F(FinanceRoutes, StatementsImportOncePerLineInEveryFormat) {
  const json intent = approved_intent(user(), 4200);  // USDC 4200: the amount candidate
  Seed s2;
  const json by_ref = approved_intent(user(), 9999, &s2);
  // The text starts with a UTF-8 byte order mark, which must not become part of the first column
  // name. C1 matches by amount and currency, so the lower-case "usdc" has to be treated like USDC.
  // C2 matches through the reference in its description although its amount and currency differ
  // from the intent. C3 fits neither way.
  const std::string csv =
      "\xEF\xBB\xBF" "line_ref,description,amount_minor,currency\n"
      "C1,\"Client pays, thanks\",4200,usdc\n"
      "C2,\"Ref qm:r2p:v1:" + by_ref["id"].dump() + "\",1,EUR\n"
      "C3,Unknown,77,USD\n";
  // The tags inside the transaction are not closed, as SGML-style OFX allows, so a strict XML
  // reader could not take this text.
  const std::string ofx = "<OFX><CURDEF>USD<STMTTRN><TRNAMT>12.00<FITID>O1<MEMO>Wire</STMTTRN></OFX>";
  const std::string camt =
      "<Document><Ntry><NtryRef>K1</NtryRef><Amt Ccy=\"EUR\">5.00</Amt><CdtDbtInd>DBIT</CdtDbtInd>"
      "<AddtlNtryInf>Service fee</AddtlNtryInf></Ntry></Document>";
  struct Case {
    std::string format, raw;
    std::vector<std::string> statuses;
  };
  // "OFX" is upper case on purpose: the format name is accepted in either case. Both kinds of CSV
  // match are only partial, whether found by amount or by reference.
  for (const Case& c : std::vector<Case>{{"csv", csv, {"partial_match", "partial_match", "unmatched"}},
                                         {"OFX", ofx, {"unmatched"}},
                                         {"camt", camt, {"unmatched"}}}) {
    const json body = {{"user_id", user()}, {"source_format", c.format}, {"lines", json::array()}, {"raw_statement", c.raw}};
    const Answer first = post("/crm/finance/statement_lines/import", body);
    ASSERT_EQ(first.status, 200) << c.format << first.text;
    ASSERT_EQ(first.body["lines"].size(), c.statuses.size()) << first.text;
    std::vector<std::string> got;
    for (const auto& l : first.body["lines"]) got.push_back(l["status"]);
    EXPECT_EQ(got, c.statuses) << c.format;
    // Importing the same text again must return the lines already stored. The `imported` count
    // still covers every line of the request, so it does not tell how many were new; the equal ids
    // do.
    const Answer second = post("/crm/finance/statement_lines/import", body);
    ASSERT_EQ(second.status, 200) << second.text;
    EXPECT_EQ(second.body["imported"], c.statuses.size());
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(second.body["lines"][i]["id"], first.body["lines"][i]["id"]) << "a repeat is the stored line";
    }
  }
  const Answer all = get("/crm/finance/statement_lines?" + q(user()));
  // Three CSV lines, one OFX line and one CAMT line make five, although each text was imported
  // twice.
  ASSERT_EQ(all.body["lines"].size(), 5u) << all.text;
  const Answer partial = get("/crm/finance/statement_lines?" + q(user()) + "&status=%20partial_match%20");
  ASSERT_EQ(partial.body["lines"].size(), 2u);
  // The list runs from newest to oldest, so C2 stands at index 0 and C1 at index 1.
  const json& c1 = partial.body["lines"][1];
  EXPECT_EQ(c1["description"], "Client pays, thanks") << "the quoted comma stays in the description";
  EXPECT_EQ(c1["matched_intent_id"], intent["id"]);
  EXPECT_EQ(partial.body["lines"][0]["matched_intent_id"], by_ref["id"]) << "matched through the reference";
  // The status filter is trimmed, as the query above shows, but it is case-sensitive, and a value
  // that fits nothing gives an empty list instead of an error.
  EXPECT_EQ(get("/crm/finance/statement_lines?" + q(user()) + "&status=PARTIAL_MATCH").body["lines"].size(), 0u);
  // A limit of 1 returns the line stored last, which is the CAMT entry. Its 5.00 becomes 500 minor
  // units, and the debit mark turns that into -500.
  const Answer debits = get("/crm/finance/statement_lines?" + q(user()) + "&limit=1");
  EXPECT_EQ(debits.body["lines"][0]["amount_minor"], -500) << "a CAMT debit is money going out";

  // Every line not fully matched keeps one exception.
  const Answer ex = get("/crm/finance/settlements/exceptions?" + q(user()));
  // The two partial matches and three unmatched lines have one exception each, and the second
  // import of every text added none.
  EXPECT_EQ(ex.body["exceptions"].size(), 5u) << ex.text;
}

TEST_F(FinanceRoutes, ARefusedLineRefusesTheWholeImport) {
  // Only the third line is bad. The two good ones come before it, so a route that stored lines one
  // by one without a surrounding transaction would leave them behind. "usd " is acceptable after
  // trimming and upper-casing, whereas "US-D" is not.
  const json lines = json::array({
      {{"amount_minor", 1}, {"currency", "usd "}, {"line_ref", "a"}},
      {{"amount_minor", 2}, {"currency", "USD"}, {"line_ref", "b"}},
      {{"amount_minor", 3}, {"currency", "US-D"}, {"line_ref", "c"}},
  });
  const Answer refused = post("/crm/finance/statement_lines/import",
                              {{"user_id", user()}, {"source_format", "manual"}, {"lines", lines}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"],
            "runtime error: statement line currency must be a 3-10 char uppercase symbol");
  EXPECT_EQ(get("/crm/finance/statement_lines?" + q(user())).body["lines"].size(), 0u) << "nothing half-imported";

  struct Case {
    json body;
    std::string error;
  };
  // The format decides what may be sent: "manual" takes `lines` and cannot read a raw text, and
  // "csv" with neither lines nor text has nothing to import. In the last row the header names two
  // columns but the data row has only one value, so the currency is missing.
  for (const Case& c : std::vector<Case>{
           {{{"user_id", user()}, {"source_format", "csv"}, {"lines", json::array()}},
            "runtime error: Either lines[] or raw_statement must be provided"},
           {{{"user_id", user()}, {"source_format", "manual"}, {"lines", json::array()}, {"raw_statement", "x"}},
            "runtime error: Unsupported statement source_format"},
           {{{"user_id", user()}, {"source_format", " "}, {"lines", lines}}, "runtime error: statement source_format is required"},
           {{{"user_id", user()}, {"source_format", "csv"}, {"lines", json::array()}, {"raw_statement", "amount_minor,currency\n5"}},
            "runtime error: CSV row missing currency"},
       }) {
    const Answer a = post("/crm/finance/statement_lines/import", c.body);
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.body["error"], c.error);
    EXPECT_EQ(a.body["code"], "finance.invalid_request");
  }
}

TEST_F(FinanceRoutes, ReconcilingALineAuditsItAndMovesItsException) {
  const json intent = approved_intent(user(), 100);
  // 31337 EUR matches neither the amount nor the currency of the intent, so the line starts out
  // unmatched with one exception, which the calls below then move.
  const Answer imported = post("/crm/finance/statement_lines/import",
                               {{"user_id", user()}, {"source_format", "manual"},
                                {"lines", json::array({{{"amount_minor", 31337}, {"currency", "EUR"}}})}});
  ASSERT_EQ(imported.status, 200) << imported.text;
  const json line_id = imported.body["lines"][0]["id"];
  EXPECT_EQ(imported.body["queued_exceptions"], 1);

  // `extra` is merged last, so it can also replace `user_id`; the final check uses that to ask as
  // another user.
  auto reconcile = [&](const json& extra) {
    json b = {{"user_id", user()}, {"line_id", line_id}};
    b.update(extra);
    return post("/crm/finance/statement_lines/reconcile", b);
  };
  EXPECT_EQ(reconcile({{"status", "Matched"}}).body["error"], "runtime error: Unsupported statement line status");
  const Answer foreign = reconcile({{"status", "matched"}, {"matched_intent_id", approved_intent(user() + "-o", 5)["id"]}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body["error"], "runtime error: Matched intent does not belong to user");

  // Status and actor are sent with spaces around them and are trimmed. The exception queued by the
  // import follows the line to "matched" in the same call, so the two cannot disagree.
  const Answer done = reconcile({{"status", " matched "}, {"matched_intent_id", intent["id"]}, {"actor", " ops "}});
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body["line"]["status"], "matched");
  EXPECT_EQ(done.body["line"]["matched_intent_id"], intent["id"]);
  EXPECT_EQ(done.body["exception"]["status"], "matched");
  // Leaving `matched_intent_id` out clears the earlier match instead of keeping it, and the
  // exception is opened again along with the line.
  const Answer cleared = reconcile({{"status", "unmatched"}});
  EXPECT_TRUE(cleared.body["line"]["matched_intent_id"].is_null());
  EXPECT_EQ(cleared.body["exception"]["status"], "unmatched");

  const Answer history = get("/crm/finance/audit_history?" + q(user()));
  int reconciled = 0;
  for (const auto& e : history.body["events"]) {
    if (e["action"] != "statement_line_reconciled") continue;
    ++reconciled;
    EXPECT_EQ(e["audit_chain_id"], "statement_line:" + line_id.dump());
    EXPECT_EQ(e["entity_type"], "statement_line");
  }
  // Only the two accepted calls are audited. The unsupported status and the foreign intent were
  // refused earlier and left no event.
  EXPECT_EQ(reconciled, 2);
  // For another user the line is reported as not found, not as belonging to someone else.
  EXPECT_EQ(reconcile({{"status", "ignored"}, {"user_id", user() + "-o"}}).body["error"],
            "runtime error: Statement line not found");
}

TEST_F(FinanceRoutes, MarkingALostLinkageMatchedReplaysItsSettlement) {
  const json first = approved_intent(user(), 1000);
  const json second = approved_intent(user(), 800);
  const std::string sig = "dup-" + user();
  ASSERT_EQ(post("/crm/finance/intents/submit", {{"user_id", user()}, {"intent_id", first["id"]}, {"tx_signature", sig}}).status,
            200);
  // The second intent reports a signature that the first already holds, so the request fails and
  // leaves the exception that the rest of the test works on.
  ASSERT_EQ(post("/crm/finance/intents/submit", {{"user_id", user()}, {"intent_id", second["id"]}, {"tx_signature", sig}}).status,
            400);
  const json ex = get("/crm/finance/settlements/exceptions?" + q(user())).body["exceptions"][0];
  ASSERT_EQ(ex["reason_code"], "linkage_persistence_failed");

  // Still clashing with the first intent: the replay is refused and the exception stays.
  const Answer refused = post("/crm/finance/settlements/exceptions/update",
                              {{"user_id", user()}, {"exception_id", ex["id"]}, {"status", "matched"}});
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(get("/crm/finance/settlements/exceptions?" + q(user()) + "&status=unmatched").body["exceptions"].size(), 1u);

  // The same unknown id gives two different messages. "matched" needs the stored exception for its
  // replay and fails on reading it, while "ignored" fails only at the update itself.
  EXPECT_EQ(post("/crm/finance/settlements/exceptions/update",
                 {{"user_id", user()}, {"exception_id", 999999}, {"status", "matched"}})
                .body["error"],
            "runtime error: Record not found");
  EXPECT_EQ(post("/crm/finance/settlements/exceptions/update",
                 {{"user_id", user()}, {"exception_id", 999999}, {"status", "ignored"}})
                .body["error"],
            "runtime error: External settlement exception not found");
  EXPECT_EQ(post("/crm/finance/settlements/exceptions/update",
                 {{"user_id", user()}, {"exception_id", ex["id"]}, {"status", "closed"}})
                .body["error"],
            "runtime error: Unsupported external settlement exception status");

  // Pointed at the first intent, whose transfer it really was, the replay goes through.
  drain_events();
  // `suggested_intent_id` takes the place of the intent named in the stored exception. The
  // signature already belongs to the first intent, so there is no clash any more, and the replay
  // succeeds and sends its timeline event.
  const Answer replayed = post("/crm/finance/settlements/exceptions/update",
                               {{"user_id", user()}, {"exception_id", ex["id"]}, {"status", "matched"},
                                {"suggested_intent_id", first["id"]}});
  ASSERT_EQ(replayed.status, 200) << replayed.text;
  EXPECT_EQ(replayed.body["exception"]["status"], "matched");
  const auto timeline = events_of_type("finance_settlement_timeline");
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0].payload["trigger"], "replay_linkage_exception");
}

// --- evidence and the audit trail ---------------------------------------------

TEST_F(FinanceRoutes, EvidenceAttachesToOneTargetAndTheChainStaysContiguous) {
  const json intent = approved_intent(user(), 500);
  const json id = intent["id"];
  // Exactly one target must be named. Both and none are refused with separate messages, so a
  // caller can see which mistake was made.
  EXPECT_EQ(post("/crm/finance/evidence/attach", {{"user_id", user()}, {"intent_id", id}, {"settlement_id", 1}})
                .body["error"],
            "Provide exactly one of intent_id or settlement_id (not both)");
  EXPECT_EQ(post("/crm/finance/evidence/attach", {{"user_id", user()}}).body["error"],
            "Provide exactly one of intent_id or settlement_id (none provided)");
  EXPECT_EQ(post("/crm/finance/evidence/attach", {{"user_id", user() + "-o"}, {"intent_id", id}}).status, 403);
  EXPECT_EQ(post("/crm/finance/evidence/attach", {{"user_id", user()}, {"intent_id", 987654}}).body["error"],
            "runtime error: Record not found");

  const Answer attached = post("/crm/finance/evidence/attach", {{"user_id", user()}, {"intent_id", id}});
  ASSERT_EQ(attached.status, 200) << attached.text;
  EXPECT_EQ(attached.body["evidence"]["entity_type"], "payment_intent");
  EXPECT_TRUE(attached.body["evidence"]["artifact_refs"].is_null());
  // The intent already got an evidence id when it was created; attaching new evidence makes the
  // intent point to the new record.
  EXPECT_EQ(attached.body["intent"]["evidence_id"], attached.body["evidence"]["id"]);
  EXPECT_TRUE(attached.body["settlement_event"].is_null());

  const Answer submitted = post("/crm/finance/intents/submit",
                                {{"user_id", user()}, {"intent_id", id}, {"tx_signature", "ev-" + user()}});
  ASSERT_EQ(submitted.status, 200) << submitted.text;
  const json settlement_id = submitted.body["settlement_event"]["id"];
  // Evidence attached to a settlement is written to the settlement alone, and the answer leaves
  // `intent` null, the mirror image of the call above.
  const Answer on_settlement =
      post("/crm/finance/evidence/attach", {{"user_id", user()}, {"settlement_id", settlement_id}, {"attestation", "bank"}});
  ASSERT_EQ(on_settlement.status, 200) << on_settlement.text;
  EXPECT_TRUE(on_settlement.body["intent"].is_null());
  EXPECT_EQ(on_settlement.body["settlement_event"]["evidence_id"], on_settlement.body["evidence"]["id"]);
  const Answer not_mine =
      post("/crm/finance/evidence/attach", {{"user_id", user() + "-o"}, {"settlement_id", settlement_id}});
  EXPECT_EQ(not_mine.status, 403);
  EXPECT_EQ(not_mine.body["code"], "finance.not_owner");

  // Filtering by intent shows one "evidence_attached" although evidence was attached twice: the
  // settlement's own does not count here, and the refused attempts left nothing. The actions are
  // counted instead of compared as a list, so the test does not depend on the order or on the
  // other events.
  const Answer by_intent = get("/crm/finance/audit_history?" + q(user()) + "&intent_id=" + id.dump());
  std::vector<std::string> actions;
  for (const auto& e : by_intent.body["events"]) actions.push_back(e["action"]);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "evidence_attached"), 1) << by_intent.text;
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "payment_intent_proposed"), 1);
  const Answer by_settlement = get("/crm/finance/audit_history?" + q(user()) + "&settlement_id=" + settlement_id.dump());
  EXPECT_GE(by_settlement.body["events"].size(), 2u) << by_settlement.text;
  EXPECT_EQ(get("/crm/finance/audit_history?" + q(user()) + "&limit=0").body["events"].size(), 0u);
  EXPECT_EQ(get("/crm/finance/audit_history?" + q(user()) + "&deal_id=987654").body["events"].size(), 0u);

  const Answer verified = get("/crm/finance/audit_chain/verify?" + q(user()) + "&intent_id=" + id.dump());
  ASSERT_EQ(verified.status, 200) << verified.text;
  EXPECT_TRUE(verified.body["report"]["is_contiguous"]) << verified.text;
  // A lower bound is enough here: the point is that the chain is still contiguous after evidence,
  // a submission and a settlement have added to it.
  EXPECT_GE(verified.body["report"]["event_count"], 5);
  // Verifying as another user is an error, not an empty report, so a foreign intent cannot be
  // mistaken for one with an intact but empty chain.
  EXPECT_EQ(get("/crm/finance/audit_chain/verify?" + q(user() + "-o") + "&intent_id=" + id.dump()).body["error"],
            "runtime error: Intent does not belong to user");
}

}  // namespace
