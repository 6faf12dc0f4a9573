// Bulk seeding and the user-data reset inside the running daemon: a chat
// request for linked CRM and finance records is queued as a job that a
// worker runs without the model, then POST /clear_user_data removes that
// user's data and reports the counts while another user's data stays, and
// keeps the contacts another user's rows name.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "agent_jobs/store.h"
#include "config/config.h"
#include "contacts/store.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/store_sql.h"
#include "support/temp_dir.h"
#include "todo/store.h"

namespace {

using namespace std::chrono_literals;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;

// Runs one daemon against a fake model server and a temporary database, and checks seeding jobs
// and resets both through its HTTP replies and in the database itself. The daemon, server,
// directory and port are shared by the whole suite, so each test works with user ids of its own.
// Under an Env this process opens the same database file, to plant rows and to read what a request
// left behind. Planted rows need a reindex before a search can find them, so such tests plant,
// reindex, search, reset and search again. Job tests take the id from the chat reply and poll
// until a worker has finished.
constexpr const char* kSeedText = "create 5 contacts with deals and an AR ledger";

class UserDataDaemon : public ::testing::Test {
 protected:
  // Must be constructed after SetUpTestSuite has made dir_, which the first initializer reads, and
  // before a store is opened here. It points this process at the directory the daemon runs on,
  // with the keyring off.
  struct Env {
    qm::test::ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str()};
    qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  };

  // The order matters: the model server comes first because its address goes into the stored
  // configuration, and the configuration is stored before the daemon is started on it.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    // Requests without a reply of their own get this text. A job that falls back to the model
    // therefore still passes, so the tests look at the output and at the model's request list as
    // well as the status.
    server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    const bool stored = qm::test::store_model_config(dir_->path(), db_, server_->base_url(), [](qm::config::Config& c) {
      // Both optionals are filled before the write below, since going through an empty one is
      // undefined behaviour.
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
    });
    // Leaves daemon_ null and port_ at 0, which SetUp turns into a failure of each test.
    if (!stored) return;
    daemon_ = new Daemon(dir_->path(), db_);
    // A daemon that never reports a port also ends as 0, but with daemon_ set, so SetUp can print
    // its log.
    port_ = daemon_->wait_for_port().value_or(0);
  }
  static void TearDownTestSuite() {
    // The daemon goes first because it works with the server and the directory. After a failed
    // set-up daemon_ is null, and deleting null does nothing.
    delete daemon_;
    delete server_;
    delete dir_;
  }
  // A fatal failure here keeps the test body from running, so the tests can rely on a usable port.
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored"); }

  static std::vector<std::string> json_auth() {
    return {std::string("authorization: Bearer ") + qm::test::kDaemonToken, "content-type: application/json"};
  }
  static Reply post(const std::string& path, const nlohmann::json& body) {
    return call(port_, "POST", path, json_auth(), false, body.dump());
  }

  // The job id of an "Accepted background job" reply.
  static int accepted_job(const Reply& r) {
    // The whole text has to match, not a part of it: "Accepted background job 12. Open Jobs to
    // monitor progress." gives 12, while an ordinary model answer gives no match. The pattern is
    // static, so it is compiled once.
    static const std::regex accepted(R"(Accepted background job (\d+)\. Open Jobs to monitor progress\.)");
    std::smatch m;
    // With exceptions off, a body that is not JSON becomes a discarded value. That is no object,
    // so the text stays empty and the mismatch below reports the raw body.
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string text = body.is_object() ? body.value("text", "") : "";
    if (!std::regex_match(text, m, accepted)) {
      // The ASSERT macros need a function returning void, so the failure is recorded here and the
      // caller goes on with 0.
      ADD_FAILURE() << r.body;
      return 0;
    }
    return std::stoi(m[1]);
  }

  // The job once it has left queued and running, with its last run.
  static std::pair<std::string, std::string> finished_job(int id, const std::string& user) {
    Env env;
    auto store = qm::agent_jobs::agent_job_store_from_db_path(db_);
    EXPECT_TRUE(store.ok());
    // The empty pair carries an empty status, which fails the caller's comparison with "passed".
    if (!store.ok()) return {};
    std::string status;
    // On a timeout the last status seen, queued or running, is returned, and the caller's check
    // shows it. The steady clock keeps a change of the system time from moving the deadline.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      status = store->get_job_for_user(id, user).value().status;
      if (status != "queued" && status != "running") break;
      std::this_thread::sleep_for(100ms);
    }
    // One run at most is fetched. The output is empty when the job has no run yet or its run
    // stored no result, so callers check the status before they parse it.
    const auto runs = store->list_runs(id, 1).value();
    return {status, runs.empty() ? "" : runs[0].result_json.value_or("")};
  }

  // How many chat requests to the model mention `text`.
  static std::size_t model_requests_naming(const std::string& text) {
    // The server is shared by the suite, so the text must be one that no other test sends. It is
    // looked for in dumped JSON, where quotes and backslashes are escaped, so it should hold
    // neither.
    std::size_t n = 0;
    for (const auto& request : server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
      if (request.json.dump().find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // Counts messages, not turns: one question with its answer makes 2. The user id goes into the
  // URL unescaped, which suits the letters and hyphens used here.
  static std::size_t history_size(const std::string& user) {
    const Reply h = call(port_, "GET", "/chat_history?user_id=" + user, json_auth());
    EXPECT_EQ(h.status, 200) << h.body;
    return nlohmann::json::parse(h.body)["history"].size();
  }

  // The total of the user's search hits once the index answers (it answers
  // 503 while its start-up indexing runs), or -1 when it never does.
  static long search_total(const std::string& user, const std::string& query) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      const Reply r = post("/search/unified", {{"user_id", user}, {"query", query}});
      // Every status but 200 is retried, so a lasting error takes the full 30 seconds. The -1 it
      // ends with differs from 0, so an index that never answers cannot pass for one without hits.
      if (r.status == 200) return nlohmann::json::parse(r.body).value("total", -1L);
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  // POST /clear_user_data for the user: its answer, null when it was not 200.
  static nlohmann::json clear_user_data(const std::string& user) {
    const Reply r = post("/clear_user_data", {{"user_id", user}});
    // This check does not stop the test; the null returned below does, through the caller's
    // assertion that the answer is an object.
    EXPECT_EQ(r.status, 200) << r.body << daemon_->log();
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
  }

  // The CRM and finance stores of the daemon's file, opened by this process (under an Env).
  struct Stores {
    qm::Result<qm::contacts::ContactStore> contacts;
    qm::Result<qm::dealflow::DealflowStore> deals;
    qm::Result<qm::todo::TodoStore> todos;
    qm::Result<qm::finance::FinanceStore> finance;
    // Has to be true before one of the four results is dereferenced.
    bool ok() const { return contacts.ok() && deals.ok() && todos.ok() && finance.ok(); }
  };
  static Stores open_stores() {
    return {qm::contacts::ContactStore::open(db_), qm::dealflow::DealflowStore::open(db_),
            qm::todo::TodoStore::open(db_), qm::finance::FinanceStore::open(db_)};
  }

  // Re-indexes the user's records (written by this process, which the
  // daemon's sync does not see); the last status, 200 once one went through.
  static long reindex(const std::string& user) {
    long status = 0;
    // At most 100 tries with 100 ms between them, so about 10 seconds plus the time of the
    // requests. Starting from status 0 makes sure that at least one request is sent.
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
      status = post("/search/reindex", {{"user_id", user}}).status;
      if (status != 200) std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  // Plain pointers let the suite decide when these objects start and end; as static objects they
  // would be built before main and destroyed at exit. They are null outside the suite's run.
  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(UserDataDaemon, SeedingRequestRunsWithoutTheModelAndTheResetClearsOnlyThatUser) {
  const std::string user = "seed-user";
  const std::string other = "other-user";
  // Chat history for both users, and a to-do of the other one.
  ASSERT_EQ(post("/process_text", {{"user_id", user}, {"text", "Hi there"}}).status, 200);
  // One turn for each user gives both a history of 2 messages, the figure the checks after the
  // reset compare with.
  ASSERT_EQ(post("/process_text", {{"user_id", other}, {"text", "Hello as well"}}).status, 200);
  {
    // The block ends the environment override, and closes the store, before the daemon is called
    // again.
    Env env;
    auto todos = qm::todo::TodoStore::open(db_);
    ASSERT_TRUE(todos.ok());
    ASSERT_TRUE(todos->create_item(other, "Keep me", std::nullopt, std::nullopt).ok());
  }

  // The /bg prefix asks for a background job explicitly. The last test sends a similar request
  // without it.
  const Reply queued = post("/process_text", {{"user_id", user}, {"text", std::string("/bg ") + kSeedText}});
  ASSERT_EQ(queued.status, 200) << queued.body;
  const auto [status, output] = finished_job(accepted_job(queued), user);
  // Fatal, because an unfinished job has an empty output and parsing an empty string throws.
  ASSERT_EQ(status, "passed") << daemon_->log();
  const std::string summary = nlohmann::json::parse(output).value("text", "");
  // For each of the 5 indexes there is one contact, one deal and one link, and one receivable and
  // one payable intent. That makes 5 * 2 = 10 intents, each with one settlement, and 10 * 2 = 20
  // ledger rows.
  EXPECT_EQ(summary,
            "Created 5 contacts, 5 deals, 5 deal-contact links, 10 AR/AP intents, 10 confirmed settlements, and 20 "
            "general ledger projection rows.");
  EXPECT_EQ(model_requests_naming("create 5 contacts"), 0u) << "the workflow never asks the model";

  {
    Env env;
    auto contacts = qm::contacts::ContactStore::open(db_);
    auto deals = qm::dealflow::DealflowStore::open(db_);
    auto todos = qm::todo::TodoStore::open(db_);
    ASSERT_TRUE(contacts.ok() && deals.ok() && todos.ok());
    // The limit of 50 lies well above the expected 5, so surplus rows would show up in the count.
    EXPECT_EQ(contacts->list_contacts(user, 50).value().size(), 5u);
    const auto seeded = deals->list_deals(user, std::nullopt, 50).value();
    ASSERT_EQ(seeded.size(), 5u);
    for (const auto& d : seeded) {
      // Each deal must have exactly one contact, and the contact must belong to the same user; a
      // total of 5 links alone would not show how they are spread.
      const auto roles = deals->list_deal_contacts(d.id).value();
      ASSERT_EQ(roles.size(), 1u) << d.title;
      EXPECT_EQ(contacts->get_contact(roles[0].contact_id).value().user_id, user);
    }
    EXPECT_EQ(todos->list_items(user, qm::todo::TodoStatus::All, 50).value().size(), 5u);
    auto finance = qm::finance::FinanceStore::open(db_);
    ASSERT_TRUE(finance.ok());
    const auto intents = finance->list_payment_intents(user, -1).value();
    ASSERT_EQ(intents.size(), 10u);
    for (const auto& intent : intents) {
      // An intent starts as "draft", so this status shows that seeding took each one further.
      EXPECT_EQ(intent.status, "submitted");
      EXPECT_EQ(deals->get_deal(intent.deal_id).value().user_id, user);
    }
    EXPECT_EQ(qm::test::query_int(*finance, "SELECT count(*) FROM ledger_projection_entries WHERE user_id = '" +
                                                user + "'"),
              20);
  }
  // Still the 2 messages of the first turn: neither the /bg request nor the job's summary was
  // added to the chat history.
  ASSERT_EQ(history_size(user), 2u);
  // No reindex is needed here, since the daemon wrote these records itself. The call also waits
  // until the start-up indexing is over.
  EXPECT_GT(search_total(user, "Contact"), 0) << daemon_->log();
  // The other user's to-do was written by this process: a re-index lets the daemon see it.
  ASSERT_EQ(reindex(other), 200);
  EXPECT_EQ(search_total(other, "Keep"), 1);

  // Without the token nothing goes.
  const Reply refused = call(port_, "POST", "/clear_user_data", {"content-type: application/json"}, false,
                             nlohmann::json{{"user_id", user}}.dump());
  EXPECT_EQ(refused.status, 401) << refused.body;
  // The unchanged history shows that the token is checked before something is removed, not after.
  EXPECT_EQ(history_size(user), 2u);

  const Reply cleared = post("/clear_user_data", {{"user_id", user}});
  ASSERT_EQ(cleared.status, 200) << cleared.body << daemon_->log();
  const auto body = nlohmann::json::parse(cleared.body);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["message"], "User work data cleared");
  const auto& counts = body["cleared"];
  EXPECT_EQ(counts["contacts"], 5);
  EXPECT_EQ(counts["deals"], 5);
  EXPECT_EQ(counts["todos"], 5);
  EXPECT_EQ(counts["history"], true);
  // 2 + 2 + 2 + 4 is 10 rows for an index, and 5 indexes make 50.
  EXPECT_EQ(counts["finance_records"], 50);  // per index 2 evidence, 2 intents, 2 settlements, 4 ledger rows
  // Kinds the user has no records of are reported as 0, not left out of the answer.
  EXPECT_EQ(counts["plans"], 0);
  EXPECT_EQ(counts["reminders"], 0);
  EXPECT_EQ(counts["tasks"], 0);
  EXPECT_EQ(counts["inbox_state_overrides"], 0);
  // An empty array, not null or a missing key, stands for nothing kept.
  EXPECT_EQ(body["kept_contacts"], nlohmann::json::array());
  // The keys come in alphabetical order.
  EXPECT_NE(cleared.body.find(R"("cleared":{"contacts":)"), std::string::npos) << cleared.body;

  EXPECT_EQ(history_size(user), 0u);
  EXPECT_EQ(history_size(other), 2u);
  // The reset has to take the records out of the search index too, as no reindex is requested
  // between it and these searches.
  EXPECT_EQ(search_total(user, "Contact"), 0);
  EXPECT_EQ(search_total(user, "Deal"), 0);
  EXPECT_EQ(search_total(other, "Keep"), 1);
  Env env;
  auto contacts = qm::contacts::ContactStore::open(db_);
  auto deals = qm::dealflow::DealflowStore::open(db_);
  auto todos = qm::todo::TodoStore::open(db_);
  ASSERT_TRUE(contacts.ok() && deals.ok() && todos.ok());
  EXPECT_TRUE(contacts->list_contacts(user, 50).value().empty());
  EXPECT_TRUE(deals->list_deals(user, std::nullopt, 50).value().empty());
  EXPECT_TRUE(todos->list_items(user, qm::todo::TodoStatus::All, 50).value().empty());
  EXPECT_EQ(todos->list_items(other, qm::todo::TodoStatus::All, 50).value().size(), 1u);
  auto finance = qm::finance::FinanceStore::open(db_);
  ASSERT_TRUE(finance.ok());
  EXPECT_TRUE(finance->list_payment_intents(user, -1).value().empty());

  // A second request finds nothing left and still answers 200.
  const Reply again = post("/clear_user_data", {{"user_id", user}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body)["cleared"]["contacts"], 0);
}

// Rows of another user that name one of the user's contacts (a note, a
// payment intent written before the stores checked) would refuse its delete
// on their foreign keys, and every request would fail at that step. The
// reset completes, keeps those contacts and names them; the other user's
// rows are untouched and the kept contacts stay searchable.
TEST_F(UserDataDaemon, AResetKeepsTheContactsAnotherUsersRowsNameAndCompletes) {
  const std::string user = "keeper", neighbour = "neighbour";
  std::int32_t noted = 0, billed = 0, intent = 0;
  {
    Env env;
    auto stores = open_stores();
    ASSERT_TRUE(stores.ok());
    // The names refer to the results inside stores, which must outlive them. Each is still a
    // Result, hence the arrows.
    auto& [contacts, deals, todos, finance] = stores;
    const auto person = [&](const std::string& owner, const char* name) {
      qm::contacts::NewContact row;
      row.user_id = owner;
      row.full_name = name;
      return contacts->create_contact(row).value().id;
    };
    noted = person(user, "Quentin Heldover");
    billed = person(user, "Ulla Billington");
    // No other row names this contact, so it is the one that the first reset can delete.
    person(user, "Zed Gonebye");
    // Plain SQL puts the neighbour's note on the user's contact. The foreign key is satisfied
    // because the contact exists; only the owners differ.
    ASSERT_TRUE(contacts->conn().value()->exec("INSERT INTO contact_notes (contact_id, user_id, body, created_at) "
                                               "VALUES (" + std::to_string(noted) + ", 'neighbour', 'met him', 1)")
                    .ok());
    const auto payer = person(neighbour, "Their payer");
    const auto deal = deals->create_deal(neighbour, "Their deal", {}).value().id;
    const auto item = todos->create_item(neighbour, "Their invoice", std::nullopt, std::nullopt).value().id;
    const auto evidence = finance->create_evidence_record(neighbour, "deal", deal, "contract", std::nullopt, "agent");
    // The intent is first created with records that all belong to the neighbour, so the store
    // accepts it. The update that follows then moves it to the user's contact.
    intent = finance
                 ->create_payment_intent({neighbour, payer, deal, item, 700, "USD", std::nullopt, "theirs", std::nullopt,
                                          evidence.value().id, std::nullopt})
                 .value()
                 .id;
    auto st = finance->conn().value()->prepare("UPDATE payment_intents SET contact_id = ? WHERE id = ?").value();
    // Values are bound in the order of the question marks: the contact first, then the intent to
    // change.
    st.bind_all(billed, intent);
    ASSERT_TRUE(st.run().ok());
  }
  ASSERT_EQ(reindex(user), 200);
  // Shows that the contact can be found before the reset, without which finding 0 afterwards would
  // prove nothing.
  ASSERT_EQ(search_total(user, "Gonebye"), 1);

  // The first round deletes one contact. The second finds none left to delete, yet must list the
  // same two kept contacts, because the neighbour's rows still name them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto body = clear_user_data(user);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["message"], "User work data cleared");
    EXPECT_EQ(body["cleared"]["contacts"], round == 0 ? 1 : 0);
    // The comparison depends on order: the contact with the note was created first and is listed
    // first.
    EXPECT_EQ(body["kept_contacts"], nlohmann::json::array({noted, billed}));
  }
  EXPECT_EQ(search_total(user, "Gonebye"), 0);
  EXPECT_EQ(search_total(user, "Heldover"), 1);
  Env env;
  auto contacts = qm::contacts::ContactStore::open(db_);
  auto finance = qm::finance::FinanceStore::open(db_);
  ASSERT_TRUE(contacts.ok() && finance.ok());
  EXPECT_EQ(contacts->list_contacts(user, 10).value().size(), 2u);
  EXPECT_EQ(qm::test::query_int(*contacts, "SELECT count(*) FROM contact_notes WHERE user_id = 'neighbour' AND "
                                           "contact_id = " + std::to_string(noted)),
            1);
  // The neighbour's intent must still name the same contact: the reset may neither delete the
  // intent nor detach it.
  EXPECT_EQ(finance->get_payment_intent(intent).value().contact_id, billed);
  EXPECT_EQ(contacts->list_contacts(neighbour, 10).value().size(), 1u);
}

// Another user's rows that name the user's records: a settlement exception
// naming the user's payment intent, and a payment intent and a capacity
// evaluation on the user's deals. The reset used to fail on the exception's
// foreign key on every repeat, after the history was gone, and to delete the
// other rows with the deals. Now it completes, again and again, removes no
// row of the other user's, and lists what it kept for them.
TEST_F(UserDataDaemon, AResetRemovesNoOtherUsersRowAndListsWhatItKeptForThem) {
  const std::string user = "reset-named", neighbour = "reset-neighbour";
  // Gives the user a history, so that the empty one checked after the resets means something.
  ASSERT_EQ(post("/process_text", {{"user_id", user}, {"text", "hello"}}).status, 200);
  std::int32_t intent = 0, deal = 0, evaluated = 0, theirs = 0;
  std::int32_t contact = 0, todo = 0;
  {
    Env env;
    auto stores = open_stores();
    ASSERT_TRUE(stores.ok());
    auto& [contacts, deals, todos, finance] = stores;
    qm::contacts::NewContact person;
    person.user_id = user;
    person.full_name = "Paid Person";
    contact = contacts->create_contact(person).value().id;
    deal = deals->create_deal(user, "Paid deal", {}).value().id;
    evaluated = deals->create_deal(user, "Evaluated deal", {}).value().id;
    // The one deal that no other row names, and so the only one a reset removes.
    deals->create_deal(user, "Plain deal", {}).value();
    todo = todos->create_item(user, "Invoice", std::nullopt, std::nullopt).value().id;
    const auto evidence = finance->create_evidence_record(user, "deal", deal, "contract", std::nullopt, "agent").value();
    // This intent ties the user's records together. The neighbour's exception will name it, so it
    // has to stay, and with it the contact, deal, to-do and evidence it refers to.
    intent = finance
                 ->create_payment_intent({user, contact, deal, todo, 500, "USD", std::nullopt, "mine", std::nullopt,
                                          evidence.id, std::nullopt})
                 .value()
                 .id;
    // The neighbour's rows, written before the stores checked whose records they name.
    auto conn = finance->conn().value();
    auto exception = conn->prepare("INSERT INTO external_settlement_exceptions (user_id, reason_code, "
                                   "suggested_intent_id, created_at, updated_at) VALUES (?, 'unmatched_transfer', ?, 1, 1)")
                         .value();
    exception.bind_all(neighbour, intent);
    ASSERT_TRUE(exception.run().ok());
    // The same struct is used again with a new owner, so both users have a contact called "Paid
    // Person".
    person.user_id = neighbour;
    const auto payer = contacts->create_contact(person).value().id;
    const auto their_deal = deals->create_deal(neighbour, "Their deal", {}).value().id;
    const auto their_todo = todos->create_item(neighbour, "Theirs", std::nullopt, std::nullopt).value().id;
    const auto their_evidence =
        finance->create_evidence_record(neighbour, "deal", their_deal, "contract", std::nullopt, "agent").value();
    theirs = finance
                 ->create_payment_intent({neighbour, payer, their_deal, their_todo, 700, "USD", std::nullopt, "theirs",
                                          std::nullopt, their_evidence.id, std::nullopt})
                 .value()
                 .id;
    // Only the deal is changed, so the neighbour's intent keeps its own contact, to-do and
    // evidence but now also holds on to the user's first deal.
    auto moved = conn->prepare("UPDATE payment_intents SET deal_id = ? WHERE id = ?").value();
    moved.bind_all(deal, theirs);
    ASSERT_TRUE(moved.run().ok());
    auto evaluation = conn->prepare("INSERT INTO deal_capacity_evaluations (user_id, deal_id, execution_pass, "
                                    "cash_pass, risk_pass, sustainability_pass, recommended_action, evaluated_at) "
                                    "VALUES (?, ?, 1, 1, 1, 1, 'admit', 1)")
                          .value();
    // The evaluation is the only row that names the second deal, which tests that such a row is
    // enough to keep a deal.
    evaluation.bind_all(neighbour, evaluated);
    ASSERT_TRUE(evaluation.run().ok());
  }
  const auto count_of = [&](const std::string& sql) {
    Env env;
    // The stores are opened afresh for each count. The temporary lives until the end of the full
    // expression, so the finance store is still open while the query runs.
    return qm::test::query_int(*open_stores().finance, sql);
  };
  const std::string of_neighbour = " WHERE user_id = '" + neighbour + "'";
  const std::int64_t neighbour_rows =
      count_of("SELECT (SELECT count(*) FROM external_settlement_exceptions" + of_neighbour +
               ") + (SELECT count(*) FROM payment_intents" + of_neighbour + ") + (SELECT count(*) FROM "
               "deal_capacity_evaluations" + of_neighbour + ") + (SELECT count(*) FROM evidence_records" +
               of_neighbour + ")");
  // One exception, one intent, one evaluation and one evidence record. Fixing the sum at 4 keeps
  // the later comparison from holding as 0 against 0.
  ASSERT_EQ(neighbour_rows, 4);
  ASSERT_EQ(reindex(user), 200);
  ASSERT_EQ(search_total(user, "Plain"), 1);
  ASSERT_EQ(search_total(user, "Evaluated"), 1);

  // Only the count of deleted deals differs between the rounds, 1 and then 0; the lists of kept
  // records must come out the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto body = clear_user_data(user);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["cleared"]["deals"], round == 0 ? 1 : 0) << "the plain deal";
    EXPECT_EQ(body["kept_contacts"], nlohmann::json::array({contact}));
    EXPECT_EQ(body["kept_deals"], nlohmann::json::array({deal, evaluated}));
    EXPECT_EQ(body["kept_todos"], nlohmann::json::array({todo}));
    // Counts the user's own finance rows alone; the neighbour's four are not part of it.
    EXPECT_EQ(body["kept_finance_records"], 2) << "the intent and its evidence";
  }
  EXPECT_EQ(history_size(user), 0u);
  // The kept records stay searchable, the rest does not.
  EXPECT_EQ(search_total(user, "Plain"), 0);
  EXPECT_EQ(search_total(user, "Evaluated"), 1);
  EXPECT_EQ(count_of("SELECT count(*) FROM payment_intents WHERE id = " + std::to_string(intent)), 1);
  // A count would miss a changed link, so the deal id itself is read back.
  EXPECT_EQ(count_of("SELECT deal_id FROM payment_intents WHERE id = " + std::to_string(theirs)), deal);
  EXPECT_EQ(count_of("SELECT (SELECT count(*) FROM external_settlement_exceptions" + of_neighbour +
                     ") + (SELECT count(*) FROM payment_intents" + of_neighbour + ") + (SELECT count(*) FROM "
                     "deal_capacity_evaluations" + of_neighbour + ") + (SELECT count(*) FROM evidence_records" +
                     of_neighbour + ")"),
            neighbour_rows);
}

// Seeding meets records it did not write: a receivable intent someone else
// raised at its origin, another user's settlement already carrying the
// signature it would record, and an intent of its own that (written before
// the stores checked) names another user's to-do item. It settles none of
// them, the run stops and the job goes to the model instead; the refusal
// names none of the other user's records.
TEST_F(UserDataDaemon, SeedingSettlesNoTransferOrIntentItDidNotWrite) {
  // ForeignIntent is an intent at the expected origin without the marks of seeding,
  // SharedSignature a settlement of another user under the expected signature, and StaleLink an
  // intent with the marks of seeding but another user's to-do.
  enum class Meets { ForeignIntent, SharedSignature, StaleLink };
  struct Case {
    std::string user;
    Meets meets;
    std::string refusal;  // logged by the worker
  };
  // The three texts differ, so a case cannot pass on the refusal meant for another.
  const std::vector<Case> cases = {
      {"guard-foreign", Meets::ForeignIntent, "was not written by seeding; it is left as it is"},
      {"guard-shared", Meets::SharedSignature, "tx_signature_conflict: the transfer is already recorded"},
      {"guard-stale", Meets::StaleLink, "Todo does not belong to user"},
  };
  for (const auto& c : cases) {
    // An id left at 0 means that the case has no such record, and the checks at the end skip it.
    std::int32_t deal_id = 0, contact_id = 0, foreign_intent = 0, victim_intent = 0;
    const std::string victim = c.user + "-victim";
    {
      Env env;
      auto stores = open_stores();
      ASSERT_TRUE(stores.ok());
      auto& [contacts, deals, todos, finance] = stores;
      // The records index 1 takes over, so its signature is known in advance.
      auto crm = [&](const std::string& user, const std::string& deal_title) {
        qm::contacts::NewContact person;
        person.user_id = user;
        person.full_name = "Contact 1";
        const auto contact = contacts->create_contact(person).value();
        const auto deal = deals->create_deal(user, deal_title, {}).value();
        const auto item = todos->create_item(user, "Earlier work", std::nullopt, std::nullopt).value();
        return std::tuple{contact.id, deal.id, item.id};
      };
      // Creates the evidence first, because the intent needs its id. The links have to belong to
      // the same user for the store to accept them.
      auto raise = [&](const std::string& user, std::tuple<std::int32_t, std::int32_t, std::int32_t> links,
                       const std::string& origin) {
        const auto [contact, deal, item] = links;
        const auto evidence = finance->create_evidence_record(user, "deal", deal, "contract", std::nullopt, "agent");
        return finance
            ->create_payment_intent({user, contact, deal, item, 500, "USD", std::nullopt, origin, std::nullopt,
                                     evidence.value().id, std::nullopt})
            .value();
      };
      // The contact and deal carry the names seeding looks for at index 1, so it takes them over
      // and the ids used below are the ones it will work with.
      const auto links = crm(c.user, "Deal 1 - Account 1");
      contact_id = std::get<0>(links);
      deal_id = std::get<1>(links);
      if (c.meets == Meets::ForeignIntent) {
        // For deal 7 the origin is "ar:deal:7", the place where seeding raises its receivable.
        // This intent lacks the policy and chain values set in the next case, so it counts as
        // someone else's.
        foreign_intent = raise(c.user, links, "ar:deal:" + std::to_string(deal_id)).id;
      } else if (c.meets == Meets::StaleLink) {
        // The seeding's own chain and side word, but the victim's to-do item.
        const auto theirs = crm(victim, "Their deal");
        const auto own = raise(c.user, links, "ar:deal:" + std::to_string(deal_id));
        foreign_intent = own.id;
        auto conn = finance->conn().value();
        // With policy "ar" and, for deal 7, chain "seed:ar:intent:7", the intent passes as one of
        // seeding's own. The run then gets as far as the to-do's owner and is refused there.
        auto st = conn->prepare("UPDATE payment_intents SET todo_id = ?, policy_ref = 'ar', audit_chain_id = ? "
                                "WHERE id = ?")
                      .value();
        st.bind_all(std::get<2>(theirs), "seed:ar:intent:" + std::to_string(deal_id), own.id);
        ASSERT_TRUE(st.run().ok());
      } else {
        const auto theirs = raise(victim, crm(victim, "Their deal"), "their invoice");
        victim_intent = theirs.id;
        qm::finance::SettlementEventInput paid;
        paid.user_id = victim;
        paid.intent_id = theirs.id;
        paid.contact_id = theirs.contact_id;
        paid.deal_id = theirs.deal_id;
        paid.todo_id = theirs.todo_id;
        // The signature is built from the seeding user's ids, not the victim's: deal 7 and contact
        // 9 give "seed_ar_7_9", the value seeding would record for them.
        paid.tx_signature = "seed_ar_" + std::to_string(deal_id) + "_" + std::to_string(contact_id);
        paid.amount_minor = 500;
        paid.status = "confirmed";
        paid.evidence_id = theirs.evidence_id;
        ASSERT_TRUE(finance->record_settlement_event(paid).ok());
      }
    }

    // The user id makes the text different for each case, so the count of model requests cannot
    // pick up another case's job.
    const std::string text = "create 1 contacts with deals and an AR ledger for " + c.user;
    const Reply queued = post("/process_text", {{"user_id", c.user}, {"text", "/bg " + text}});
    ASSERT_EQ(queued.status, 200) << queued.body;
    const auto [status, output] = finished_job(accepted_job(queued), c.user);
    // The model's answer lets the job pass even though seeding was refused, so the status alone
    // proves little; the checks on the output and the requests show which way it went.
    EXPECT_EQ(status, "passed") << daemon_->log();
    EXPECT_EQ(output.find("Created"), std::string::npos) << output;
    EXPECT_GT(model_requests_naming(text), 0u) << "the job fell back to the model";
    const std::string log = daemon_->log();
    EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
    if (victim_intent) {
      // The refusal is logged for the seeding user's job, so it must not reveal the id of the
      // victim's intent.
      EXPECT_EQ(log.find("already linked to intent #" + std::to_string(victim_intent)), std::string::npos) << log;
    }

    Env env;
    auto finance = qm::finance::FinanceStore::open(db_);
    ASSERT_TRUE(finance.ok());
    // No settlement may be left for the seeding user, not even from a step completed before the
    // refusal.
    EXPECT_TRUE(finance->list_settlements_by_origin(c.user, std::nullopt, std::nullopt, std::nullopt, -1).value().empty())
        << c.user;
    EXPECT_EQ(qm::test::query_int(*finance, "SELECT count(*) FROM ledger_projection_entries WHERE user_id = '" +
                                                c.user + "'"),
              0);
    if (foreign_intent) {
      // Still in the state in which it was created, so seeding did not settle or submit it.
      EXPECT_EQ(finance->get_payment_intent(foreign_intent).value().status, "draft");
    }
    if (victim_intent) {
      // Exactly the settlement recorded above: it was neither removed nor joined by a second one.
      EXPECT_EQ(finance->list_settlements_by_origin(victim, std::nullopt, std::nullopt, std::nullopt, -1).value().size(),
                1u);
    }
  }
}

TEST_F(UserDataDaemon, RecognisedRequestWithoutPrefixIsHandedOffToo) {
  const std::string user = "auto-seed-user";
  // The wording alone has to be recognised as a seeding request. The number 2 keeps its text apart
  // from the requests for 5 and 1, which matters for the model request count below.
  const Reply queued = post("/process_text", {{"user_id", user}, {"text", "create 2 contacts with deals for ar"}});
  ASSERT_EQ(queued.status, 200) << queued.body;
  const auto [status, output] = finished_job(accepted_job(queued), user);
  ASSERT_EQ(status, "passed") << daemon_->log();
  // Only the start of the summary is compared; the full wording and the other figures are covered
  // by the test with 5 contacts.
  EXPECT_NE(output.find("Created 2 contacts, 2 deals"), std::string::npos) << output;
  EXPECT_EQ(model_requests_naming("create 2 contacts"), 0u);
}

}  // namespace
