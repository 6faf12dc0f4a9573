// The deal pipeline inside the running daemon: a chat turn whose scripted
// tool call creates a deal through the dealflow tool, a contact merge that
// keeps the deal's primary contact, chat turns reading and annotating the
// payment ledger through the finance tool, native tool calls (and the
// modules' store requests to their tools' own actions) refused for their
// arguments skipped as a module's are while the turn goes on, and the
// CRM maintenance job announcing a deal left idle past crm.stale_after_days
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "contacts/store.h"
#include "dealflow/store.h"
#include "finance/store.h"
#include "todo/store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;

constexpr const char* kIdleUser = "idle-dealer";

class DealflowDaemon : public ::testing::Test {
 protected:
  // The test process opens the daemon's stores under the same root and key file.
  struct Env {
    qm::test::ScopedEnv app_root;
    qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
    explicit Env(const std::filesystem::path& root) : app_root("QUILLMOTE_BOT_APP_ROOT", root.c_str()) {}
  };

  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    steps_ = new qm::test::ScriptedToolSteps("pipeline step");
    server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps_->reply());
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    const bool stored = qm::test::store_model_config(dir_->path(), db_, server_->base_url(), [](qm::config::Config& c) {
      c.tools = nlohmann::json{{"crm", {{"poll_seconds", 1}, {"stale_after_days", 1}}}};
      // Several turns, the start-up autonomy tick and their embeddings share
      // the per-minute allowance.
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
    });
    if (!stored) return;
    {
      // One deal idle for three days, one touched just now, before the daemon starts.
      Env env(dir_->path());
      auto store = qm::dealflow::DealflowStore::open(db_);
      if (!store) return;
      idle_deal_ = store->create_deal(kIdleUser, "Quiet renewal", {}).value().id;
      fresh_deal_ = store->create_deal(kIdleUser, "Busy renewal", {}).value().id;
      auto conn = store->conn().value();
      auto st = conn->prepare("UPDATE deals SET updated_at = updated_at - 259200 WHERE id = ?").value();
      st.bind(1, idle_deal_);
      if (!st.run()) return;
    }
    daemon_ = new Daemon(dir_->path(), db_);
    port_ = daemon_->wait_for_port().value_or(0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete server_;
    delete steps_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config or deals not stored"); }

  static std::vector<std::string> json_auth() {
    return {std::string("authorization: Bearer ") + qm::test::kDaemonToken, "content-type: application/json"};
  }
  // One chat turn of the user in which the model makes one tool call.
  static void turn(const std::string& user, const std::string& tool, const nlohmann::json& args) {
    const Reply r = call(port_, "POST", "/process_text", json_auth(), false,
                         nlohmann::json{{"user_id", user}, {"text", steps_->add(tool, args)}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << daemon_->log();
  }

  // One chat turn of the user whose model makes `calls` in one reply; the
  // results the model was shown, in call order.
  static std::vector<nlohmann::json> batch_turn(const std::string& user, std::vector<qm::test::FakeToolCall> calls) {
    const std::string words = steps_->add(std::move(calls));
    const Reply r = call(port_, "POST", "/process_text", json_auth(), false,
                         nlohmann::json{{"user_id", user}, {"text", words}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& request : server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
      for (const auto& m : request.json.value("messages", nlohmann::json::array())) {
        const std::string content = m.value("content", "");
        if (content.find(words) != std::string::npos && content.find("OBSERVATION:") != std::string::npos) {
          return qm::test::observations_in(content);
        }
      }
    }
    ADD_FAILURE() << "the model never saw the results of " << words;
    return {};
  }

  // One call of a batch and how it is answered.
  struct ExpectedCall {
    const char* tool;
    nlohmann::json args;
    const char* refusal;  // skipped with these words; none: the call runs
  };
  // One chat turn of the user whose model makes `calls` in one reply, each
  // answered as expected and the turn answered.
  static void expect_batch(const std::string& user, const std::vector<ExpectedCall>& calls) {
    std::vector<qm::test::FakeToolCall> made;
    for (const auto& c : calls) made.push_back({"", c.tool, c.args.dump()});
    const auto results = batch_turn(user, std::move(made));
    ASSERT_EQ(results.size(), calls.size()) << daemon_->log();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].args.dump());
      EXPECT_EQ(results[i]["tool"], calls[i].tool);
      if (calls[i].refusal) {
        EXPECT_EQ(results[i]["status"], "skipped") << results[i].dump();
        EXPECT_EQ(results[i]["error"], std::string(calls[i].refusal));
      } else {
        EXPECT_EQ(results[i]["status"], "success") << results[i].dump();
      }
    }
  }

  static std::vector<nlohmann::json> ui_events(const std::string& type) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(qm::test::read_file(dir_->path() / "data" / "ui_events.log"));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event_type", "") == type) out.push_back(std::move(j));
    }
    return out;
  }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline qm::test::ScriptedToolSteps* steps_ = nullptr;
  static inline int port_ = 0;
  static inline std::int32_t idle_deal_ = 0;
  static inline std::int32_t fresh_deal_ = 0;
};

TEST_F(DealflowDaemon, ChatTurnToolCallCreatesTheDeal) {
  const nlohmann::json args = {{"action", "create"}, {"user_id", "deal-user"}, {"title", "Acme Platform"},
                               {"value_cents", 1500000}, {"stage", "Qualified"}};
  // A scripted step, so a background turn cannot take the tool call.
  turn("deal-user", "dealflow", args);

  // The tool's answer went back to the model as the observation of the follow-up request.
  std::string tool_answer;
  for (const auto& req : server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
    for (const auto& m : req.json.value("messages", nlohmann::json::array())) {
      const std::string content = m.value("content", "");
      if (content.find("OBSERVATION") != std::string::npos && content.find("\"tool\": \"dealflow\"") != std::string::npos) {
        tool_answer = content;
      }
    }
  }
  ASSERT_FALSE(tool_answer.empty()) << daemon_->log();

  Env env(dir_->path());
  auto store = qm::dealflow::DealflowStore::open(db_);
  ASSERT_TRUE(store.ok()) << store.error().display();
  const auto deals = store->list_deals("deal-user", std::nullopt, 10);
  ASSERT_TRUE(deals.ok());
  ASSERT_EQ(deals->size(), 1u) << tool_answer;
  EXPECT_EQ((*deals)[0].title, "Acme Platform");
  EXPECT_EQ((*deals)[0].stage, "qualified");
  EXPECT_EQ((*deals)[0].value_cents, 1500000);
}

// Through the contacts and dealflow modules: chat turns create a contact and
// a deal, then update both; an update naming no owner keeps the owner.
TEST_F(DealflowDaemon, ChatTurnsCreateAndUpdateContactsAndDeals) {
  const std::string user = "crm-turn-user";
  turn(user, "contacts", {{"action", "create"}, {"full_name", "Dana Reyes"}, {"email", "dana@example.com"}});
  turn(user, "dealflow", {{"action", "create"}, {"title", "Reyes rollout"}, {"owner", "Sam"}});

  Env env(dir_->path());
  auto contacts = qm::contacts::ContactStore::open(db_);
  auto deals = qm::dealflow::DealflowStore::open(db_);
  ASSERT_TRUE(contacts.ok() && deals.ok());
  auto contact = contacts->list_contacts(user, 10);
  auto deal = deals->list_deals(user, std::nullopt, 10);
  ASSERT_TRUE(contact.ok() && deal.ok());
  ASSERT_EQ(contact->size(), 1u) << daemon_->log();
  ASSERT_EQ(deal->size(), 1u) << daemon_->log();
  EXPECT_EQ((*contact)[0].full_name, "Dana Reyes");
  EXPECT_EQ((*deal)[0].owner, "Sam");

  turn(user, "contacts", {{"action", "update"}, {"id", (*contact)[0].id}, {"company", "Reyes Ltd"}});
  turn(user, "dealflow", {{"action", "update"}, {"id", (*deal)[0].id}, {"value_cents", 420000}});
  const auto updated_contact = contacts->get_contact((*contact)[0].id);
  ASSERT_TRUE(updated_contact.ok()) << updated_contact.error().display();
  EXPECT_EQ(updated_contact->company, "Reyes Ltd");
  EXPECT_EQ(updated_contact->full_name, "Dana Reyes");
  const auto updated_deal = deals->list_deals(user, std::nullopt, 10);
  ASSERT_TRUE(updated_deal.ok());
  ASSERT_EQ(updated_deal->size(), 1u);
  EXPECT_EQ((*updated_deal)[0].value_cents, 420000);
  EXPECT_EQ((*updated_deal)[0].owner, "Sam");
  EXPECT_EQ((*updated_deal)[0].title, "Reyes rollout");
}

// A merge through a chat turn where the duplicate was a deal's primary
// contact and the surviving contact only a participant: the deal keeps a
// primary, the surviving contact, and the duplicate holds no role.
TEST_F(DealflowDaemon, AChatTurnMergeKeepsTheDealsPrimaryContact) {
  const std::string user = "merge-turn-user";
  Env env(dir_->path());
  auto contacts = qm::contacts::ContactStore::open(db_);
  auto deals = qm::dealflow::DealflowStore::open(db_);
  ASSERT_TRUE(contacts.ok() && deals.ok());
  auto person = [&](const std::string& name) {
    qm::contacts::NewContact c;
    c.user_id = user;
    c.full_name = name;
    return contacts->create_contact(c).value().id;
  };
  const std::int32_t keeper = person("Lee Park"), copy = person("L. Park");
  const std::int32_t deal = deals->create_deal(user, "Park expansion", {}).value().id;
  ASSERT_TRUE(deals->attach_contact_to_deal(deal, keeper, "participant").ok());
  ASSERT_TRUE(deals->attach_contact_to_deal(deal, copy, "primary").ok());

  turn(user, "contacts", {{"action", "merge"}, {"primary_contact_id", keeper}, {"duplicate_contact_id", copy}});
  EXPECT_EQ(contacts->get_contact(copy).value().merged_into_id, keeper) << daemon_->log();
  const auto roles = deals->list_deal_contacts(deal);
  ASSERT_TRUE(roles.ok()) << roles.error().display();
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].contact_id, keeper);
  EXPECT_EQ((*roles)[0].role, "primary");
}

// The latest observation the model was sent for a call of the tool.
std::string last_observation(qm::test::FakeModelServer& server, const std::string& tool) {
  std::string out;
  for (const auto& req : server.requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
    for (const auto& m : req.json.value("messages", nlohmann::json::array())) {
      const std::string content = m.value("content", "");
      if (content.find("OBSERVATION") != std::string::npos &&
          content.find("\"tool\": \"" + tool + "\"") != std::string::npos) {
        out = content;
      }
    }
  }
  return out;
}

// Through the native finance tool: the agent lists an intent, attaches
// evidence to it (audited), and cannot approve it.
TEST_F(DealflowDaemon, ChatTurnsReadAndAnnotateTheLedger) {
  const std::string user = "ledger-user";
  std::int32_t intent_id = 0;
  {
    Env env(dir_->path());
    auto deals = qm::dealflow::DealflowStore::open(db_);
    auto todos = qm::todo::TodoStore::open(db_);
    auto finance = qm::finance::FinanceStore::open(db_);
    ASSERT_TRUE(deals.ok() && todos.ok() && finance.ok()) << (finance.ok() ? "" : finance.error().display());
    auto conn = deals->conn().value();
    ASSERT_TRUE(conn->exec("INSERT INTO contacts (user_id, full_name, created_at, updated_at) "
                           "VALUES ('ledger-user', 'Payer', 1, 1)").ok());
    const auto contact = static_cast<std::int32_t>(conn->last_insert_rowid());
    const auto deal = deals->create_deal(user, "Ledger deal", {}).value().id;
    const auto todo = todos->create_item(user, "Milestone one", std::nullopt, std::nullopt).value().id;
    const auto evidence = finance->create_evidence_record(user, "deal", deal, "contract", std::nullopt, "agent").value();
    intent_id = finance->create_payment_intent({user, contact, deal, todo, 25000, "usdc", std::nullopt, "m1",
                                                std::nullopt, evidence.id, std::nullopt})
                    .value()
                    .id;
  }

  turn(user, "finance", {{"action", "list_payment_intents"}, {"user_id", user}});
  const std::string listed = last_observation(*server_, "finance");
  EXPECT_NE(listed.find("origin_ref"), std::string::npos) << listed << daemon_->log();
  EXPECT_NE(listed.find("intent:ledger-user:"), std::string::npos) << listed;

  turn(user, "finance", {{"action", "attach_evidence"}, {"user_id", user}, {"intent_id", intent_id},
                         {"evidence_bundle", {{"invoice", "INV-7"}}}, {"actor", "agent"}});
  // The tool's own refusal is skipped like a module's, and the turn goes on.
  const auto results = batch_turn(user, {{"", "finance", nlohmann::json{{"action", "approve_payment_intent"},
                                                                        {"intent_id", intent_id}}.dump()}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "skipped") << results[0].dump();
  EXPECT_EQ(results[0]["error"],
            "Payment intents are approved and submitted by the user through the finance approval routes");

  Env env(dir_->path());
  auto finance = qm::finance::FinanceStore::open(db_);
  ASSERT_TRUE(finance.ok());
  const auto intent = finance->get_payment_intent(intent_id).value();
  EXPECT_EQ(intent.status, "draft");  // approval stays with the user
  const auto events = finance->get_audit_history(user, 10, {.intent_id = intent_id}).value();
  ASSERT_EQ(events.size(), 2u) << daemon_->log();
  EXPECT_EQ(events[0].action, "evidence_attached");
  const auto after = nlohmann::json::parse(events[0].after_json.value());
  EXPECT_EQ(after["evidence_id"], intent.evidence_id.value());
}

// A native tool's refusal of its arguments, of an action it does not know or
// by its own rule is skipped like a module's: the rest of the batch runs and
// the turn is answered. So is another user's record, refused as a missing one.
TEST_F(DealflowDaemon, ARefusedNativeToolCallIsSkippedAndTheTurnGoesOn) {
  const std::string user = "refused-native";
  const auto call_of = [](const char* tool, const nlohmann::json& args) {
    return qm::test::FakeToolCall{"", tool, args.dump()};
  };
  const auto results = batch_turn(
      user, {call_of("capacity", {{"action", "get_everything"}}),
             call_of("capacity", {{"action", "get_burnout"}, {"owner_id", "ann"}}),
             call_of("capacity", {{"action", "add_focus_cycle"}, {"owner_id", "ann"}, {"start_at", "10:00"}}),
             call_of("capacity", {{"action", "upsert_recovery_policy"}, {"owner_id", "ann"},
                                  {"focus_minutes", 1LL << 40}}),
             call_of("finance", {{"action", "list_intents"}}),
             call_of("finance", {{"action", "submit_payment_intent"}, {"intent_id", 1}}),
             call_of("finance", {{"action", "attach_evidence"}, {"evidence_bundle", {{"a", 1}}}}),
             call_of("capacity", {{"action", "get_burnout_risk"}, {"owner_id", "ann"}}),
             call_of("finance", {{"action", "list_payment_intents"}})});
  const std::vector<std::pair<std::string, std::string>> skipped = {
      {"capacity", "Missing owner_id"},
      {"capacity", "Unknown capacity action"},
      {"capacity", "start_at must be Unix seconds or an ISO 8601 time with its UTC offset"},
      {"capacity", "focus_minutes is out of range"},
      {"finance", "Unknown finance action"},
      {"finance", "Payment intents are approved and submitted by the user through the finance approval routes"},
      {"finance", "Missing intent_id or settlement_id"},
  };
  ASSERT_EQ(results.size(), skipped.size() + 2) << daemon_->log();
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(results[i]["tool"], skipped[i].first) << i;
    EXPECT_EQ(results[i]["status"], "skipped") << results[i].dump();
    EXPECT_EQ(results[i]["error"], skipped[i].second) << i;
  }
  EXPECT_EQ(results[7]["status"], "success") << results[7].dump();
  EXPECT_EQ(results[7]["result"]["status"], "ok");
  EXPECT_EQ(results[8]["status"], "success") << results[8].dump();
  EXPECT_EQ(results[8]["result"]["intents"], nlohmann::json::array());

  // The contacts and deal modules hand their store requests to the tools'
  // own actions; what those refuse is skipped the same way. Ids past 32 bits
  // pass the modules' integer check and are refused, never narrowed.
  std::int32_t contact = 0, deal = 0, their_contact = 0;
  {
    Env env(dir_->path());
    qm::contacts::NewContact row;
    row.user_id = user;
    row.full_name = "Robin Vale";
    contact = qm::contacts::ContactStore::open(db_).value().create_contact(row).value().id;
    row.user_id = "someone-else";
    their_contact = qm::contacts::ContactStore::open(db_).value().create_contact(row).value().id;
    deal = qm::dealflow::DealflowStore::open(db_).value().create_deal(user, "Vale renewal", {}).value().id;
  }
  constexpr std::int64_t kWide = 1LL << 32;
  expect_batch(user, {
      {"contacts", {{"action", "get"}, {"id", kWide + contact}}, "Missing id"},
      {"contacts", {{"action", "update"}, {"id", kWide + contact}, {"company", "Elsewhere"}}, "Missing id"},
      {"contacts", {{"action", "merge"}, {"primary_contact_id", contact}, {"duplicate_contact_id", contact}},
       "Cannot merge same contact"},
      {"contacts", {{"action", "log_touchpoint"}, {"contact_id", kWide + contact}, {"summary", "Called"}},
       "Missing contact_id"},
      {"contacts", {{"action", "link_todo_to_contact"}, {"todo_id", kWide + 1}, {"contact_id", contact}},
       "Missing todo_id"},
      {"dealflow", {{"action", "get"}, {"id", kWide + deal}}, "Missing id"},
      {"dealflow", {{"action", "move_stage"}, {"id", deal}}, "Missing stage"},
      {"dealflow", {{"action", "add_note"}, {"deal_id", kWide + deal}, {"body", "Sent terms"}}, "Missing deal_id"},
      {"dealflow", {{"action", "attach_contact"}, {"deal_id", deal}, {"contact_id", kWide + contact}},
       "Missing contact_id"},
      {"dealflow", {{"action", "link_todo_to_deal"}, {"todo_id", kWide + 1}, {"deal_id", deal}}, "Missing todo_id"},
      {"contacts", {{"action", "list"}}, nullptr},
      {"dealflow", {{"action", "list"}}, nullptr},
  });
  {
    Env env(dir_->path());
    auto contacts = qm::contacts::ContactStore::open(db_).value();
    EXPECT_EQ(contacts.get_contact(contact).value().company, std::nullopt);
    EXPECT_TRUE(contacts.list_touchpoints(user, contact, 10).value().empty());
    auto deals = qm::dealflow::DealflowStore::open(db_).value();
    EXPECT_EQ(deals.get_deal(deal).value().stage, "lead");
    EXPECT_TRUE(deals.list_deal_notes(deal, user, 10).value().empty());
    EXPECT_TRUE(deals.list_deal_contacts(deal).value().empty());
  }
  // So do the other tools whose modules hand store requests to their own
  // actions; a bulk create with one bad item writes none of them.
  expect_batch(user, {
      {"todo", {{"action", "complete"}, {"id", kWide + 1}}, "Missing id"},
      {"todo", {{"action", "reorder"}, {"ordered_ids", {"first", 1.5}}}, "ordered_ids empty"},
      {"todo", {{"action", "create_many"}, {"items", {"Buy stamps", {{"notes", "no title"}}}}}, "Missing item title"},
      {"reminders", {{"action", "complete"}, {"id", kWide + 1}}, "Missing id"},
      {"tasks", {{"action", "disable"}, {"id", kWide + 1}}, "Missing id"},
      {"wakeup", {{"action", "enable"}, {"id", kWide + 1}}, "Missing id"},
      {"planning", {{"action", "get"}, {"id", kWide + 1}}, "Missing id"},
      {"planning", {{"action", "create"}, {"title", "Launch"}, {"goal", "Ship"}, {"steps", true}},
       "steps must be an array"},
      {"todo", {{"action", "list"}}, nullptr},
  });
  {
    Env env(dir_->path());
    EXPECT_TRUE(qm::todo::TodoStore::open(db_).value().list_items(user, qm::todo::TodoStatus::All, 10).value().empty());
  }

  // Another user's contact and intent are refused to the model, which may
  // correct itself; the turn goes on.
  std::int32_t theirs = 0;
  {
    Env env(dir_->path());
    auto conn = qm::dealflow::DealflowStore::open(db_).value().conn().value();
    ASSERT_TRUE(conn->exec("INSERT INTO contacts (user_id, full_name, created_at, updated_at) "
                           "VALUES ('someone-else', 'Payer', 1, 1)").ok());
    const auto contact = static_cast<std::int32_t>(conn->last_insert_rowid());
    const auto deal = qm::dealflow::DealflowStore::open(db_).value().create_deal("someone-else", "Theirs", {}).value().id;
    const auto todo =
        qm::todo::TodoStore::open(db_).value().create_item("someone-else", "Theirs", std::nullopt, std::nullopt).value().id;
    auto finance = qm::finance::FinanceStore::open(db_).value();
    const auto evidence = finance.create_evidence_record("someone-else", "deal", deal, "r", std::nullopt, "agent").value();
    theirs = finance.create_payment_intent({"someone-else", contact, deal, todo, 100, "usd", std::nullopt, "theirs",
                                            std::nullopt, evidence.id, std::nullopt})
                 .value()
                 .id;
  }
  expect_batch(user, {
      {"contacts", {{"action", "get"}, {"id", their_contact}}, "Contact not found for user"},
      {"finance", {{"action", "get_settlement_status"}, {"intent_id", theirs}}, "Intent does not belong to user"},
      {"contacts", {{"action", "list"}}, nullptr},
  });
}

// What a store refuses by its own rules (a value it does not accept, a stage
// move its table forbids, a record that is not there or is another user's)
// is answered to the model as a skipped call; the rest of the batch runs,
// the turn is answered and nothing refused is written.
TEST_F(DealflowDaemon, AStoresRefusalOfTheModelsCallIsSkippedAndTheTurnGoesOn) {
  const std::string user = "store-refused";
  std::int32_t deal = 0, their_deal = 0, their_todo = 0;
  {
    Env env(dir_->path());
    deal = qm::dealflow::DealflowStore::open(db_).value().create_deal(user, "Refused renewal", {}).value().id;
    their_deal = qm::dealflow::DealflowStore::open(db_).value().create_deal("someone-else", "Not yours", {}).value().id;
    their_todo = qm::todo::TodoStore::open(db_)
                     .value()
                     .create_item("someone-else", "Not yours either", std::nullopt, std::nullopt)
                     .value()
                     .id;
  }
  const std::string email = "Invalid contact email. Use format user@example.com";
  expect_batch(user, {
      {"contacts", {{"action", "create"}, {"full_name", "Ann Slip"}, {"email", "not-an-email"}}, email.c_str()},
      {"contacts", {{"action", "create"}, {"full_name", "Ann Slip"}, {"phone", "abc"}},
       "Invalid contact phone. Include explicit country code in E.164, e.g. +15550102000"},
      {"contacts", {{"action", "create"}, {"full_name", "Ann Slip"}, {"phone", "+1 (555) 01"}},
       "Invalid contact phone. Use E.164 with country code, e.g. +15550102000"},
      {"dealflow", {{"action", "move_stage"}, {"id", deal}, {"stage", "closed_won"}},
       "Invalid deal stage transition: lead -> closed_won"},
      {"dealflow", {{"action", "Move_Deal_Stage"}, {"id", deal}, {"stage", "closed_won"}},
       "Invalid deal stage transition: lead -> closed_won"},
      {"dealflow", {{"action", "move_stage"}, {"id", deal}, {"stage", "banana"}},
       "Invalid deal stage 'banana'. Allowed: lead, qualified, proposal, negotiation, contract, closed_won, "
       "closed_lost"},
      {"todo", {{"action", "complete"}, {"id", 999999}}, "Record not found"},
      {"dealflow", {{"action", "get"}, {"id", their_deal}}, "Deal not found for user"},
      {"dealflow", {{"action", "move_stage"}, {"id", their_deal}, {"stage", "qualified"}}, "Deal not found for user"},
      {"todo", {{"action", "complete"}, {"id", their_todo}}, "Todo does not belong to user"},
      // The model corrects itself within the same turn.
      {"contacts", {{"action", "create"}, {"full_name", "Ann Slip"}, {"email", " Ann@Example.COM "}}, nullptr},
      {"dealflow", {{"action", "move_stage"}, {"id", deal}, {"stage", "Qualified"}}, nullptr},
  });
  // In bulk, the refused item is one of the errors and the others are written.
  const auto bulk = batch_turn(user, {{"", "contacts",
                                       nlohmann::json{{"action", "create_many"},
                                                      {"items", {{{"full_name", "Bo Slip"}, {"email", "bo@"}},
                                                                 {{"full_name", "Cy Slip"}}}}}
                                           .dump()}});
  ASSERT_EQ(bulk.size(), 1u) << daemon_->log();
  EXPECT_EQ(bulk[0]["status"], "success") << bulk[0].dump();
  EXPECT_EQ(bulk[0]["result"]["errors"], nlohmann::json::array({"runtime error: " + email})) << bulk[0].dump();

  Env env(dir_->path());
  std::vector<std::string> names;
  for (const auto& c : qm::contacts::ContactStore::open(db_).value().list_contacts(user, 50).value()) {
    names.push_back(c.full_name + " " + c.email.value_or("-"));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ann Slip ann@example.com", "Cy Slip -"}));
  EXPECT_EQ(qm::dealflow::DealflowStore::open(db_).value().get_deal(deal).value().stage, "qualified");
  EXPECT_EQ(qm::dealflow::DealflowStore::open(db_).value().get_deal(their_deal).value().stage, "lead");
  EXPECT_EQ(qm::todo::TodoStore::open(db_).value().get_item(their_todo).value().completed_at, std::nullopt);
}

TEST_F(DealflowDaemon, MaintenanceJobAnnouncesTheIdleDealOnce) {
  // The job runs every second; wait for the first announcement, then a few more runs.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ui_events("deal_stale_detected").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(ui_events("deal_stale_detected").empty()) << daemon_->log();
  std::this_thread::sleep_for(3500ms);

  const auto events = ui_events("deal_stale_detected");
  ASSERT_EQ(events.size(), 1u) << nlohmann::json(events).dump();
  const auto& e = events[0];
  EXPECT_EQ(e["user_id"], kIdleUser);
  EXPECT_EQ(e["tool"], "dealflow");
  EXPECT_EQ(e["status"], "stale");
  EXPECT_EQ(e["payload"]["deal_id"], idle_deal_);
  EXPECT_EQ(e["payload"]["stage"], "lead");
  EXPECT_EQ(e["payload"]["stale_after_days"], 1);
  EXPECT_NE(e["payload"]["deal_id"], fresh_deal_);
}

}  // namespace
