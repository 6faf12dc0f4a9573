// The chat and autonomy routes of the daemon with its agent assembled over
// the fake model server: a whole and a streamed chat turn that land in the
// history, times the tools read as written or refuse, a background hand-off
// that a worker runs, and the autonomy cooldown with its forced bypass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "agent_jobs/store.h"
#include "capacity/store.h"
#include "config/config.h"
#include "db/sqlcipher.h"
#include "contacts/store.h"
#include "dealflow/store.h"
#include "providers/openai/http_transport.h"
#include "services/query/context_bounds.h"
#include "reminders/reminder_store.h"
#include "tasks/task_store.h"
#include "todo/store.h"
#include "wakeup/wakeup_store.h"
#include "planning/plan_store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/gate_daemon.h"
#include "support/h2_client.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = qm::test::kDaemonToken;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;

class ChatDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    // A tool turn takes several model requests, and the start-up autonomy tick
    // shares the per-minute allowance with the turns of every test here.
    const auto roomy_rate = [](qm::config::Config& c) {
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
      c.llm->rate_limits->concurrent_requests = 64;
      c.llm->rate_limits->background_concurrent_requests = 8;
    };
    if (!qm::test::store_model_config(dir_->path(), db_, server_->base_url(), roomy_rate)) return;
    daemon_ = new Daemon(dir_->path(), db_);
    port_ = daemon_->wait_for_port().value_or(0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored"); }

  // The test process reads the daemon's stores under the same root and key file.
  struct Env {
    qm::test::ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str()};
    qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  };

  // The first column of the first row; -1 when there is none.
  static std::int64_t scalar(qm::db::Connection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    if (!st.ok() || !st->step().value_or(false)) return -1;
    return st->column_int64(0);
  }

  static std::vector<std::string> json_auth() {
    return {std::string("authorization: Bearer ") + kToken, "content-type: application/json"};
  }
  static Reply post(const std::string& path, const nlohmann::json& body) {
    return call(port_, "POST", path, json_auth(), false, body.dump());
  }

  // One chat turn of `user` whose model makes the one call of a new step; the
  // result the model was shown for it.
  static nlohmann::json step_result(qm::test::ScriptedToolSteps& steps, const std::string& user,
                                    const std::string& tool, const nlohmann::json& args);

  // What a time under `key` reads as, in each spelling a model writes: one
  // turn per spelling, whose call (made by `call` for a record of the name it
  // is given) carries the time; `stored` reads that record's time back, the
  // outer none when there is no such record.
  using StoredTime = std::optional<std::optional<std::int64_t>>;
  // An update of the record `id` moving its time under `key` to an ISO 8601
  // time, then one refused for a time the tool cannot read; `stored` reads
  // the record's time back.
  static void expect_update_reads_the_time(const std::string& user, const std::string& tool, const std::string& key,
                                           std::int32_t id, const std::function<StoredTime()>& stored);
  // The row of that name among `rows`, or none.
  template <class Rows, class Field>
  static std::optional<typename Rows::value_type> named(const qm::Result<Rows>& rows, const std::string& name,
                                                        Field field) {
    EXPECT_TRUE(rows.ok()) << rows.error().display();
    for (const auto& row : rows.value_or({})) {
      if (row.*field == name) return row;
    }
    return std::nullopt;
  }
  static void expect_each_time_spelling(const std::string& cue, const std::string& user, const std::string& tool,
                                        const std::string& key,
                                        const std::function<nlohmann::json(const std::string& name)>& call,
                                        const std::function<StoredTime(const std::string& name)>& stored);

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(ChatDaemon, ChatTurnAnswersTheModelsReplyAndShowsInTheHistory) {
  const Reply r = post("/process_text", {{"user_id", "chat-user"}, {"text", "Hi there"}});
  ASSERT_EQ(r.status, 200) << r.body << daemon_->log();
  EXPECT_EQ(r.body, R"({"text":"Hello from the model"})");

  const Reply h = call(port_, "GET", "/chat_history?user_id=chat-user", json_auth());
  ASSERT_EQ(h.status, 200) << h.body;
  const std::string history = nlohmann::json::parse(h.body)["history"].dump();
  EXPECT_NE(history.find("Hi there"), std::string::npos) << history;
  EXPECT_NE(history.find("Hello from the model"), std::string::npos) << history;
}

// A turn's chat usage record commits with its message append: it stands when
// the answer arrives; when it cannot be written, the turn fails and keeps
// none of its messages.
TEST_F(ChatDaemon, ATurnsUsageRecordStandsWithItsAnswerAndItsFailureFailsTheTurn) {
  Env env;
  auto conn = qm::db::open_sqlcipher_connection_sync(db_);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const auto count = [&](const std::string& sql) { return scalar(*conn, sql); };
  const Reply r = post("/process_text", {{"user_id", "ledger-user"}, {"text", "hello there, how are you doing"}});
  ASSERT_EQ(r.status, 200) << r.body << daemon_->log();
  EXPECT_EQ(count("SELECT count(*) FROM llm_usage_events WHERE user_id = 'ledger-user' AND request_kind = 'tool_loop'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE user_id = 'ledger-user' AND role IN ('user', 'assistant')"), 2);

  ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_ledger BEFORE INSERT ON llm_usage_events "
                         "WHEN NEW.user_id = 'ledger-refused' AND NEW.request_kind = 'tool_loop' "
                         "BEGIN SELECT RAISE(ABORT, 'ledger refused'); END")
                  .ok());
  const Reply refused = post("/process_text", {{"user_id", "ledger-refused"}, {"text", "hello there, how are you doing"}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("ledger refused"), std::string::npos) << refused.body;
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE user_id = 'ledger-refused' AND role IN ('user', 'assistant')"), 0);
  ASSERT_TRUE(conn->exec("DROP TRIGGER refuse_ledger").ok());
}

// The recall's query embedding is metered within the turn: its record stands
// when the answer arrives, with the turn's own record and its messages (which
// the history shows at once); when the record cannot be written, the turn
// fails at its next use of the store and keeps none of its messages. Its chat
// call, if it reached the model before the loss was known, is still metered.
TEST_F(ChatDaemon, ATurnsQueryEmbeddingRecordStandsWithItsAnswerOrFailsTheTurn) {
  Env env;
  auto conn = qm::db::open_sqlcipher_connection_sync(db_);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const auto count = [&](const std::string& sql) { return scalar(*conn, sql); };
  ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_query_record BEFORE INSERT ON llm_usage_events "
                         "WHEN NEW.user_id = 'recall-refused' AND NEW.request_kind = 'memory_search_embedding' "
                         "BEGIN SELECT RAISE(ABORT, 'query record refused'); END")
                  .ok());
  struct Case {
    std::string user;
    int status;
    std::int64_t records;  // query embedding records; chat records too when the turn succeeds
    std::int64_t messages;
  };
  const std::vector<Case> cases = {{"recall-user", 200, 1, 2}, {"recall-refused", 500, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    // Texts of their own: an embedding asked for again comes from the cache, unmetered.
    const std::string text = "hello there, how are you doing today, " + k.user;
    const Reply r = post("/process_text", {{"user_id", k.user}, {"text", text}});
    ASSERT_EQ(r.status, k.status) << r.body << daemon_->log();
    const std::string of_user = " FROM llm_usage_events WHERE user_id = '" + k.user + "' AND request_kind = ";
    EXPECT_EQ(count("SELECT count(*)" + of_user + "'memory_search_embedding'"), k.records);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE user_id = '" + k.user + "' AND role IN ('user', 'assistant')"),
              k.messages);
    if (k.status != 200) {
      EXPECT_NE(r.body.find("query record refused"), std::string::npos) << r.body;
      // The turn's chat calls are its only requests carrying its text (it left no messages to summarise).
      std::int64_t chat_calls = 0;
      for (const auto& m : server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
        if (m.body.find(text) != std::string::npos) ++chat_calls;
      }
      EXPECT_EQ(count("SELECT count(*)" + of_user + "'tool_loop'"), chat_calls);
      continue;
    }
    EXPECT_EQ(count("SELECT count(*)" + of_user + "'tool_loop'"), k.records);
    const Reply h = call(port_, "GET", "/chat_history?user_id=" + k.user, json_auth());
    ASSERT_EQ(h.status, 200) << h.body;
    const std::string history = nlohmann::json::parse(h.body)["history"].dump();
    EXPECT_NE(history.find(text), std::string::npos) << history;
    EXPECT_NE(history.find("Hello from the model"), std::string::npos) << history;
  }
  ASSERT_TRUE(conn->exec("DROP TRIGGER refuse_query_record").ok());
}

// The messages' embeddings go through the provider's service client, whose
// calls reuse a kept connection; only chat calls connect afresh each time.
TEST_F(ChatDaemon, EmbeddingCallsOfSuccessiveTurnsReuseTheirConnection) {
  using qm::test::ModelEndpoint;
  const auto connections_before = server_->connections();
  const auto chats_before = server_->request_count(ModelEndpoint::ChatCompletions);
  const auto embeddings_before = server_->request_count(ModelEndpoint::Embeddings);
  constexpr int kTurns = 3;
  for (int i = 0; i < kTurns; ++i) {
    const Reply r = post("/process_text", {{"user_id", "kept-connection"}, {"text", "note " + std::to_string(i)}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Each turn's two messages are embedded after the answer.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (server_->request_count(ModelEndpoint::Embeddings) - embeddings_before < 2 * kTurns &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  const auto embeddings = server_->request_count(ModelEndpoint::Embeddings) - embeddings_before;
  ASSERT_GE(embeddings, 2u * kTurns) << daemon_->log();
  const auto chats = server_->request_count(ModelEndpoint::ChatCompletions) - chats_before;
  // Connected afresh, every call would have had its own connection.
  EXPECT_LE(server_->connections() - connections_before, chats + embeddings / 2) << embeddings << " embeddings";
}

// The model service ends kept connections as real ones do (idle, as the next
// request arrives, or while a large request is still going out): the turn
// still gets its answer, over a new connection.
TEST_F(ChatDaemon, TurnsAreAnsweredThoughTheModelServiceEndsItsKeptConnections) {
  using qm::test::KeptClose;
  const std::string large(1'500'000, 'w');  // most of what a request body may hold
  int n = 0;
  for (const KeptClose how : {KeptClose::Now, KeptClose::AtNextRequest, KeptClose::AtNextHead}) {
    SCOPED_TRACE(how == KeptClose::Now             ? "closed while idle"
                 : how == KeptClose::AtNextRequest ? "closed as the request arrived"
                                                   : "closed as the body went out");
    const std::string user = "ended-connection-" + std::to_string(++n);
    ASSERT_EQ(post("/process_text", {{"user_id", user}, {"text", "warm up"}}).status, 200);
    const auto connections_before = server_->connections();
    server_->close_kept_connections(how);
    for (const std::string& text : {std::string("short one"), large}) {
      const Reply r = post("/process_text", {{"user_id", user}, {"text", text}});
      ASSERT_EQ(r.status, 200) << r.body << daemon_->log();
      EXPECT_EQ(r.body, R"({"text":"Hello from the model"})");
      server_->close_kept_connections(how);
    }
    EXPECT_GT(server_->connections(), connections_before);
  }
}

TEST_F(ChatDaemon, StreamedTurnArrivesAsPlainText) {
  for (bool h2 : {false, true}) {
    const Reply r = call(port_, "POST", "/process_text_stream", json_auth(), h2,
                         R"({"user_id":"stream-user","text":"Stream to me"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.headers.find("text/plain; charset=utf-8"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body, "Hello from the model");
  }
  const Reply h = call(port_, "GET", "/chat_history?user_id=stream-user&limit=0", json_auth());
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(nlohmann::json::parse(h.body)["history"].size(), 1u);
}

// No Grok key is stored here: a news word does not make the search tool
// answer the turn with its complaint; the model answers, streamed or not.
TEST_F(ChatDaemon, NewsWordsWithoutASearchKeyReachTheModel) {
  const struct {
    const char* route;
    const char* text;
    const char* reply;
  } cases[] = {
      {"/process_text", "What's the latest on the garden? NEWS-PLAIN", R"({"text":"Hello from the model"})"},
      {"/process_text", "Search the web for today's headlines NEWS-SEARCH", R"({"text":"Hello from the model"})"},
      {"/process_text_stream", "Any breaking news today? NEWS-STREAM", "Hello from the model"},
  };
  for (const auto& c : cases) {
    const Reply r = post(c.route, {{"user_id", "news-user"}, {"text", c.text}});
    ASSERT_EQ(r.status, 200) << c.text << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.text;
    EXPECT_EQ(r.body.find("Search tool error"), std::string::npos) << c.text;
    bool asked = false;
    for (const auto& m : server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
      asked = asked || m.body.find(c.text) != std::string::npos;
    }
    EXPECT_TRUE(asked) << c.text << " never reached the model";
  }
}

// The model answers by the turn's last message, so background turns (the
// start-up autonomy tick) cannot take a scripted reply meant for this test.
qm::test::FakeReply crm_model() {
  return qm::test::FakeReply([](const qm::test::ModelRequest& request) {
    const auto& messages = request.json["messages"];
    const nlohmann::json last = messages.empty() ? nlohmann::json::object() : messages.back();
    const std::string text = last.value("content", nlohmann::json("")).is_string() ? last.value("content", "") : "";
    // Tool results come back appended to the turn's prompt.
    if (text.find("Continue the ReAct loop") != std::string::npos) {
      return qm::test::FakeReply::text("Done.").render(request);
    }
    // The second turn's history holds the first turn's words, so its own come first.
    if (text.find("List my contacts") != std::string::npos) {
      return qm::test::FakeReply::tool_calls({{"", "contacts", R"({"action":"list_contacts","user_id":"crm-user"})"}})
          .render(request);
    }
    if (text.find("Create a contact for Nia") != std::string::npos) {
      return qm::test::FakeReply::tool_calls(
                 {{"", "contacts",
                   R"({"action":"create","user_id":"crm-user","full_name":"Nia Okafor","email":" NIA@Example.com ",)"
                   R"("job_title":"Head of Partnerships"})"}})
          .render(request);
    }
    return qm::test::FakeReply::text("Hello from the model").render(request);
  });
}

// The last message of every chat request the model service saw, for failure output.
std::string chat_trail(const qm::test::FakeModelServer& server) {
  std::string out;
  for (const auto& request : server.requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
    const auto& messages = request.json["messages"];
    if (messages.empty()) continue;
    out += "\n" + messages.back().dump().substr(0, 300);
  }
  return out;
}

TEST_F(ChatDaemon, ModelCreatesAContactForTheTurnsUserAndListsIt) {
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, crm_model());
  const Reply created = post("/process_text", {{"user_id", "crm-user"}, {"text", "Create a contact for Nia Okafor"}});
  ASSERT_EQ(created.status, 200) << created.body << chat_trail(*server_);
  EXPECT_EQ(created.body, R"({"text":"Done."})");
  const Reply listed = post("/process_text", {{"user_id", "crm-user"}, {"text", "List my contacts"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));

  {
    Env env;
    auto store = qm::contacts::ContactStore::open(db_);
    ASSERT_TRUE(store.ok()) << store.error().display();
    const auto contacts = store->list_contacts("crm-user", 10).value();
    ASSERT_EQ(contacts.size(), 1u) << daemon_->log();
    EXPECT_EQ(contacts[0].full_name, "Nia Okafor");
    EXPECT_EQ(contacts[0].email, "nia@example.com");
    // The module's create capability carries no job title: the tool's default applies.
    EXPECT_EQ(contacts[0].job_title, "Stakeholder");
  }

  // The list call's answer went back to the model as the tool's observation.
  bool listed_back = false;
  for (const auto& request : server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
    const auto& messages = request.json["messages"];
    if (messages.empty() || !messages.back().value("content", nlohmann::json()).is_string()) continue;
    const std::string prompt = messages.back().value("content", "");
    const auto at = prompt.rfind("\"kv.sqlite.contacts.list\"");
    if (at == std::string::npos) continue;
    listed_back = true;
    EXPECT_NE(prompt.find("\"full_name\": \"Nia Okafor\"", at), std::string::npos) << prompt.substr(at, 2000);
  }
  EXPECT_TRUE(listed_back) << chat_trail(*server_);
}

// A reminders call that finds none of the user's reminders (another user's,
// one already deleted, an id never made) did nothing: the call is skipped in
// the store's words and the turn goes on, never shown as a success, and the
// other user's reminder stays as it was.
TEST_F(ChatDaemon, ARemindersCallOnAReminderTheUserDoesNotHaveIsSkipped) {
  std::int32_t theirs = 0, gone = 0;
  {
    Env env;
    auto store = qm::reminders::ReminderStore::open(db_);
    ASSERT_TRUE(store.ok()) << store.error().display();
    theirs = store->create_reminder("reminder-owner", "Their reminder", 1925089445).value().id;
    gone = store->create_reminder("reminder-asker", "Deleted reminder", 1925089445).value().id;
    ASSERT_TRUE(store->delete_reminder("reminder-asker", gone).value());
  }
  qm::test::ScriptedToolSteps steps("reminder by id step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  const nlohmann::json calls[] = {
      {{"action", "complete"}, {"id", theirs}},
      {{"action", "done"}, {"id", theirs}},
      {{"action", "snooze"}, {"id", theirs}, {"delay_seconds", 60}},
      {{"action", "delete"}, {"id", theirs}},
      {{"action", "delete"}, {"id", gone}},
      {{"action", "complete"}, {"id", 999999}},
  };
  for (const auto& args : calls) {
    SCOPED_TRACE(args.dump());
    const nlohmann::json shown = step_result(steps, "reminder-asker", "reminders", args);
    EXPECT_EQ(shown["status"], "skipped") << shown.dump();
    EXPECT_EQ(shown["error"], "Reminder not found for user") << shown.dump();
  }
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
  Env env;
  auto store = qm::reminders::ReminderStore::open(db_);
  ASSERT_TRUE(store.ok()) << store.error().display();
  const auto kept = store->list_reminders("reminder-owner", qm::reminders::ReminderStatus::All, 0).value();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].due_at, 1925089445);
  EXPECT_FALSE(kept[0].completed_at.has_value());
}

// A by-id change of a task, wake-up, plan or to-do the user does not have
// (another user's, one already deleted, an id never made) did nothing: the
// call is skipped in the store's words, never shown as a success, and the
// other user's records stay as they were.
TEST_F(ChatDaemon, AByIdChangeOfARecordTheUserDoesNotHaveIsSkipped) {
  // Opened once, here, for the seeding and the checks after the turns.
  Env env;
  auto tasks = qm::tasks::TaskStore::open(db_);
  auto wakeups = qm::wakeup::WakeupStore::open(db_);
  auto plans = qm::planning::PlanStore::open(db_);
  auto todos = qm::todo::TodoStore::open(db_);
  ASSERT_TRUE(tasks.ok() && wakeups.ok() && plans.ok() && todos.ok());
  const std::int32_t task = tasks->create_task("record-owner", "Theirs", "p", 1925089445, std::nullopt).value().id;
  const std::int32_t gone_task = tasks->create_task("record-asker", "Gone", "p", 1925089445, std::nullopt).value().id;
  ASSERT_TRUE(tasks->delete_task(gone_task).value());
  const std::int32_t wakeup = wakeups->create_task("record-owner", "Theirs", "p", 600).value().id;
  const std::int32_t plan = plans->create_plan("record-owner", "Theirs", "G", std::nullopt, "draft").value().id;
  const std::int32_t todo = todos->create_item("record-owner", "Theirs", std::nullopt, std::nullopt).value().id;
  qm::test::ScriptedToolSteps steps("record by id step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  const struct {
    const char* tool;
    nlohmann::json args;
    const char* words;
  } calls[] = {
      {"tasks", {{"action", "delete"}, {"id", task}}, "Record not found"},
      {"tasks", {{"action", "delete"}, {"id", gone_task}}, "Record not found"},
      {"tasks", {{"action", "cancel"}, {"id", task}}, "Record not found"},
      {"tasks", {{"action", "delete"}, {"id", 999999}}, "Record not found"},
      {"wakeup", {{"action", "delete"}, {"id", wakeup}}, "Record not found"},
      {"wakeup", {{"action", "disable"}, {"id", wakeup}}, "Record not found"},
      {"planning", {{"action", "delete"}, {"id", plan}}, "Record not found"},
      {"todo", {{"action", "delete"}, {"id", 999999}}, "Record not found"},
      {"todo", {{"action", "delete"}, {"id", todo}}, "Todo does not belong to user"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    const nlohmann::json shown = step_result(steps, "record-asker", c.tool, c.args);
    EXPECT_EQ(shown["status"], "skipped") << shown.dump();
    EXPECT_EQ(shown["error"], c.words) << shown.dump();
  }
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
  const auto kept_task = tasks->get_task(task).value();
  ASSERT_TRUE(kept_task.has_value());
  EXPECT_TRUE(kept_task->enabled);
  const auto kept_wakeup = wakeups->get_task(wakeup).value();
  ASSERT_TRUE(kept_wakeup.has_value());
  EXPECT_TRUE(kept_wakeup->enabled);
  EXPECT_TRUE(plans->get_plan("record-owner", plan).ok());
  EXPECT_TRUE(todos->get_item(todo).ok());
}

// A task's interval is read as its run_at is: digits written as text are
// those minutes; what is no positive whole number of minutes is refused in
// the tool's words and stores nothing, never a one-shot the call did not ask
// for.
TEST_F(ChatDaemon, AScheduledTasksIntervalIsReadAsWrittenOrRefused) {
  qm::test::ScriptedToolSteps steps("interval step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  const std::string user = "interval-asker";
  const struct {
    nlohmann::json given;
    std::optional<std::int64_t> minutes;  // none: refused
  } cases[] = {
      {60, 60}, {"60", 60}, {" 60 ", 60},
      {60.0, std::nullopt}, {0, std::nullopt}, {-5, std::nullopt}, {"0", std::nullopt},
      {"sixty", std::nullopt}, {"60 minutes", std::nullopt}, {true, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    const std::string name = "Interval " + std::to_string(++n);
    const nlohmann::json shown = step_result(
        steps, user, "tasks",
        {{"action", "schedule"}, {"name", name}, {"prompt", "water the plants"}, {"run_at", 1925089445},
         {"interval_minutes", c.given}});
    Env env;
    auto tasks = qm::tasks::TaskStore::open(db_);
    ASSERT_TRUE(tasks.ok());
    const auto stored = named(tasks->list_tasks(user, qm::tasks::TaskStatus::All, 100), name,
                              &qm::tasks::ScheduledTask::name);
    if (!c.minutes) {
      EXPECT_EQ(shown["status"], "skipped") << shown.dump();
      EXPECT_EQ(shown["error"], "interval_minutes must be a positive whole number of minutes") << shown.dump();
      EXPECT_FALSE(stored.has_value());
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << shown.dump();
    EXPECT_EQ(stored->interval_minutes, c.minutes);
  }
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
}

// A contacts merge moves only the user's own rows that name the duplicate:
// another user's touchpoint, note, to-do link and role on their deal stay on
// it, while the user's own move to the primary.
TEST_F(ChatDaemon, AContactMergeMovesOnlyTheUsersOwnRows) {
  const std::string owner = "merge-owner", other = "merge-other";
  std::int32_t primary = 0, dup = 0;
  {
    Env env;
    auto store = qm::contacts::ContactStore::open(db_);
    auto todos = qm::todo::TodoStore::open(db_);
    ASSERT_TRUE(store.ok() && todos.ok());
    qm::contacts::NewContact row;
    row.user_id = owner;
    row.full_name = "Keeper";
    primary = store->create_contact(row).value().id;
    row.full_name = "Copy";
    dup = store->create_contact(row).value().id;
    auto conn = qm::db::open_sqlcipher_connection_sync(db_);
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    const std::string d = std::to_string(dup);
    for (const std::string& who : {owner, other}) {
      const std::int32_t item = todos->create_item(who, "t", std::nullopt, std::nullopt).value().id;
      for (const std::string& sql :
           {"INSERT INTO touchpoints (user_id, contact_id, kind, summary, occurred_at, created_at) VALUES ('" + who +
                "', " + d + ", 'note', 's', 1, 1)",
            "INSERT INTO contact_notes (contact_id, user_id, body, created_at) VALUES (" + d + ", '" + who + "', 'n', 1)",
            "UPDATE todo_items SET contact_id = " + d + " WHERE id = " + std::to_string(item),
            "INSERT INTO deals (user_id, title, stage, created_at, updated_at) VALUES ('" + who + "', 'D', 'lead', 1, 1)",
            "INSERT INTO deal_contact_roles (deal_id, contact_id, role, created_at) "
            "SELECT MAX(id), " + d + ", 'buyer', 1 FROM deals"}) {
        ASSERT_TRUE(conn->exec(sql).ok()) << sql;
      }
    }
  }
  qm::test::ScriptedToolSteps steps("contact merge step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  const nlohmann::json shown = step_result(steps, owner, "contacts",
                                           {{"action", "merge"}, {"primary_contact_id", primary},
                                            {"duplicate_contact_id", dup}});
  EXPECT_EQ(shown["status"], "success") << shown.dump();
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));

  Env env;
  auto conn = qm::db::open_sqlcipher_connection_sync(db_);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  for (const auto& [table, whose] : {std::pair{"touchpoints", "user_id"}, std::pair{"contact_notes", "user_id"},
                                     std::pair{"todo_items", "user_id"},
                                     std::pair{"deal_contact_roles", "(SELECT user_id FROM deals WHERE id = deal_id)"}}) {
    SCOPED_TRACE(table);
    const auto rows = [&](std::int32_t contact, const std::string& who) {
      return scalar(*conn, "SELECT count(*) FROM " + std::string(table) + " WHERE contact_id = " +
                               std::to_string(contact) + " AND " + whose + " = '" + who + "'");
    };
    EXPECT_EQ(rows(primary, owner), 1);
    EXPECT_EQ(rows(dup, owner), 0);
    EXPECT_EQ(rows(dup, other), 1);
    EXPECT_EQ(rows(primary, other), 0);
  }
}

// A plan's steps are matched against its own to-dos however many the user
// has: with more than five thousand to-dos before them, a status update and
// a create of the stored title make none of its completed steps again.
TEST_F(ChatDaemon, APlanBehindThousandsOfToDosMakesNoneOfItsStepsAgain) {
  const std::string user = "many-todos";
  qm::test::ScriptedToolSteps steps("plan step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  const nlohmann::json made = step_result(
      steps, user, "planning",
      {{"action", "create"}, {"title", "Move house"}, {"goal", "G"}, {"steps", {"Pack", "Load", "Drive"}}});
  // The module's answer carries the store's.
  const auto answer = [](const nlohmann::json& shown) { return shown["result"]["capability_result"]["result"]; };
  ASSERT_EQ(made["status"], "success") << made.dump();
  ASSERT_EQ(answer(made)["todo_items_created"], 3) << made.dump();
  const std::int32_t plan = answer(made)["plan"]["id"];
  const auto todo_rows = [&] {
    Env env;
    auto conn = qm::db::open_sqlcipher_connection_sync(db_);
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? scalar(*conn, "SELECT count(*) FROM todo_items WHERE user_id = '" + user + "'") : -1;
  };
  {
    Env env;
    auto conn = qm::db::open_sqlcipher_connection_sync(db_);
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    for (const std::string& sql :
         {"UPDATE todo_items SET completed_at = 1, position = position + 100000 WHERE user_id = '" + user + "'",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
          "INSERT INTO todo_items (user_id, title, position, created_at, updated_at) "
          "SELECT '" + user + "', 'Chore ' || i, i, 1, 1 FROM n"}) {
      ASSERT_TRUE(conn->exec(sql).ok()) << sql;
    }
  }
  const std::int64_t before = todo_rows();
  ASSERT_EQ(before, 5103);
  const nlohmann::json calls[] = {
      {{"action", "update"}, {"id", plan}, {"status", "active"}},
      {{"action", "create"}, {"title", "Move house"}, {"goal", "G"}, {"steps", {"Pack"}}},
  };
  for (const auto& args : calls) {
    SCOPED_TRACE(args.dump());
    const nlohmann::json shown = step_result(steps, user, "planning", args);
    EXPECT_EQ(shown["status"], "success") << shown.dump();
    EXPECT_EQ(answer(shown)["todo_items_created"], 0) << shown.dump();
  }
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
  EXPECT_EQ(todo_rows(), before);
}

// The model writes a reminder's due time as an ISO 8601 time where the tool
// takes Unix seconds: the reminder falls due at that time. A time the tool
// cannot read is refused, as the module refuses any slip (the turn goes on),
// instead of reading as no time at all, which made it due ten years on.
TEST_F(ChatDaemon, AReminderDueAtAnIsoTimeFallsDueThenAndAnUnreadableTimeIsRefused) {
  qm::test::ScriptedToolSteps steps("reminder step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  constexpr std::int64_t kAt = 1797695694;  // 2026-12-19T15:54:54Z
  const std::string refusal = "due_at must be Unix seconds or an ISO 8601 time with its UTC offset";
  const struct {
    nlohmann::json args;
    std::optional<std::int64_t> due;  // none: refused, or due after `delay`
    const char* refused = nullptr;    // the refusal, naming the key that was wrong; none: due_at's
    std::optional<std::int64_t> delay = std::nullopt;  // due this many seconds from now
  } cases[] = {
      {{{"due_at", "2026-12-19T15:54:54Z"}}, kAt},
      {{{"due_at", " 2026-12-19t17:24:54.900+01:30 "}}, kAt},
      {{{"due_at", "2026-12-19 10:54:54-0500"}}, kAt},
      {{{"due_at", kAt}}, kAt},
      {{{"due_at", "not a time"}, {"delay_seconds", 0}}, std::nullopt, nullptr, 0},  // the delay, as before: now
      {{{"due_at", "2026-12-19T15:54:54"}}, std::nullopt},                // no offset: which zone?
      {{{"due_at", "2026-12-19"}}, std::nullopt},
      {{{"due_at", "2026-02-30T10:00:00Z"}}, std::nullopt},
      // Unix seconds written as text, as a model often quotes them.
      {{{"due_at", "1797695694"}}, kAt},
      {{{"due_at", "1797695694.0"}}, std::nullopt},
      {{{"due_at", "next friday"}}, std::nullopt},
      {{{"delay_seconds", "60"}}, std::nullopt, nullptr, 60},
      {{{"in_seconds", " 90 "}}, std::nullopt, nullptr, 90},
      {{{"delay_seconds", "60s"}}, std::nullopt, "delay_seconds must be a whole number of seconds"},
      {{{"in_seconds", "-90"}}, std::nullopt, "in_seconds must be a whole number of seconds"},
      {{{"in_seconds", 60.5}}, std::nullopt, "in_seconds must be a whole number of seconds"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.args.dump());
    const std::string title = "Reminder case " + std::to_string(i);
    nlohmann::json args = c.args;
    args["action"] = "create";
    args["title"] = title;
    const nlohmann::json shown = step_result(steps, "iso-user", "reminders", args);
    const bool delayed = c.delay.has_value();
    if (c.due || delayed) {
      EXPECT_EQ(shown["status"], "success") << shown.dump();
    } else {
      EXPECT_EQ(shown["status"], "skipped") << shown.dump();
      EXPECT_EQ(shown["error"], c.refused ? c.refused : refusal);
    }

    Env env;
    auto store = qm::reminders::ReminderStore::open(db_);
    ASSERT_TRUE(store.ok()) << store.error().display();
    const auto reminders = store->list_reminders("iso-user", qm::reminders::ReminderStatus::All, 0);
    ASSERT_TRUE(reminders.ok()) << reminders.error().display();
    std::optional<std::int64_t> stored;
    for (const auto& reminder : *reminders) {
      if (reminder.title == title) stored = reminder.due_at;
    }
    if (c.due) {
      EXPECT_EQ(stored, c.due);
    } else if (delayed) {
      ASSERT_TRUE(stored.has_value());
      EXPECT_LE(std::abs(*stored - *c.delay -
                         std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()),
                60);
    } else {
      EXPECT_EQ(stored, std::nullopt) << "stored due " << stored.value_or(0);
    }
  }
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
}

nlohmann::json ChatDaemon::step_result(qm::test::ScriptedToolSteps& steps, const std::string& user,
                                       const std::string& tool, const nlohmann::json& args) {
  const std::string words = steps.add(tool, args);
  const Reply r = post("/process_text", {{"user_id", user}, {"text", words}});
  EXPECT_EQ(r.status, 200) << r.body << chat_trail(*server_);
  std::vector<nlohmann::json> seen;
  for (const auto& request : server_->requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
    const auto& messages = request.json["messages"];
    if (messages.empty() || !messages.back().value("content", nlohmann::json()).is_string()) continue;
    const std::string prompt = messages.back().value("content", "");
    if (prompt.find(words) == std::string::npos) continue;
    if (auto shown = qm::test::observations_in(prompt); !shown.empty()) seen = std::move(shown);
  }
  EXPECT_EQ(seen.size(), 1u) << chat_trail(*server_);
  return seen.empty() ? nlohmann::json() : seen[0];
}

// Later than any test run, so a job scheduled then never runs here.
constexpr std::int64_t kLaterTime = 1925089445;  // 2031-01-02T03:04:05Z

void ChatDaemon::expect_each_time_spelling(const std::string& cue, const std::string& user, const std::string& tool,
                                           const std::string& key,
                                           const std::function<nlohmann::json(const std::string& name)>& call,
                                           const std::function<StoredTime(const std::string& name)>& stored) {
  const struct {
    nlohmann::json given;
    bool read;  // else refused
  } spellings[] = {
      {"2031-01-02T03:04:05Z", true},
      {" 2031-01-02t05:34:05.250+02:30 ", true},
      {"2031-01-01 22:04:05-0500", true},
      {kLaterTime, true},
      {"2031-01-02T03:04:05", false},  // no offset: which zone?
      {"2031-01-02", false},
      {"2031-02-30T03:04:05Z", false},
      {"1925089445", true},  // Unix seconds quoted
      {"1925089445.0", false},
      {"next friday", false},
      {1925089445.5, false},
      {true, false},
  };
  qm::test::ScriptedToolSteps steps(cue);
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  const std::string refusal = key + " must be Unix seconds or an ISO 8601 time with its UTC offset";
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    const auto& spelling = spellings[i];
    SCOPED_TRACE(spelling.given.dump());
    const std::string name = tool + " time case " + std::to_string(i);
    nlohmann::json args = call(name);
    args[key] = spelling.given;
    const nlohmann::json shown = step_result(steps, user, tool, args);
    if (spelling.read) {
      EXPECT_EQ(shown["status"], "success") << shown.dump();
      EXPECT_EQ(stored(name), StoredTime(kLaterTime)) << shown.dump();
    } else {
      // Skipped as a module's refusal is: the turn goes on, nothing is written.
      EXPECT_EQ(shown["status"], "skipped") << shown.dump();
      EXPECT_EQ(shown["error"], refusal);
      EXPECT_EQ(stored(name), StoredTime()) << "stored anyway";
    }
  }
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
}

void ChatDaemon::expect_update_reads_the_time(const std::string& user, const std::string& tool, const std::string& key,
                                              std::int32_t id, const std::function<StoredTime()>& stored) {
  constexpr std::int64_t kMoved = 1927857906;  // 2031-02-03T04:05:06Z
  qm::test::ScriptedToolSteps steps("update the crm record step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  const nlohmann::json moved =
      step_result(steps, user, tool, {{"action", "update"}, {"id", id}, {key, "2031-02-03T06:05:06+02:00"}});
  EXPECT_EQ(moved["status"], "success") << moved.dump();
  EXPECT_EQ(stored(), StoredTime(kMoved));
  const nlohmann::json kept = step_result(steps, user, tool, {{"action", "update"}, {"id", id}, {key, "end of March"}});
  EXPECT_EQ(kept["status"], "skipped") << kept.dump();
  EXPECT_EQ(stored(), StoredTime(kMoved));
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
}

// A job scheduled at an ISO 8601 time waits for that time; one whose time the
// tool cannot read is refused, where it used to be queued to run at once.
TEST_F(ChatDaemon, AnAgentJobScheduledAtAnIsoTimeWaitsForItAndAnUnreadableTimeIsRefused) {
  const std::string user = "iso-jobs";
  expect_each_time_spelling(
      "queue a background job step", user, "agent_jobs", "scheduled_at",
      [](const std::string& name) {
        return nlohmann::json{{"action", "create"}, {"title", name}, {"payload_text", "Tidy the notes later"}};
      },
      [&](const std::string& name) -> StoredTime {
        Env env;
        const auto job = named(qm::agent_jobs::AgentJobStore::open(db_).value().list_jobs(
                                   user, qm::agent_jobs::AgentJobStatusFilter::All, 100),
                               name, &qm::agent_jobs::AgentJob::title);
        return job ? StoredTime(job->scheduled_at) : StoredTime();
      });
}

// A task scheduled at an ISO 8601 time runs then; one whose time the tool
// cannot read is refused with the time's words, where an ISO time was
// answered "Missing run_at".
TEST_F(ChatDaemon, ATaskScheduledAtAnIsoTimeRunsThenAndAnUnreadableTimeIsRefused) {
  const std::string user = "iso-tasks";
  expect_each_time_spelling(
      "schedule a task for me step", user, "tasks", "run_at",
      [](const std::string& name) {
        return nlohmann::json{{"action", "schedule"}, {"name", name}, {"prompt", "Tidy the notes"}};
      },
      [&](const std::string& name) -> StoredTime {
        Env env;
        const auto task = named(qm::tasks::TaskStore::open(db_).value().list_tasks(user, qm::tasks::TaskStatus::All, 100),
                                name, &qm::tasks::ScheduledTask::name);
        return task ? StoredTime(task->run_at) : StoredTime();
      });
}

// The contacts tool reads a follow-up time as the reminders tool reads a due
// time, in a create, in each item of a bulk create and in an update; an
// unreadable one is refused where it used to be dropped.
TEST_F(ChatDaemon, AContactsFollowUpAtAnIsoTimeIsStoredAndAnUnreadableTimeIsRefused) {
  const std::string user = "iso-contacts";
  const auto contact_named = [&](const std::string& name) {
    Env env;
    return named(qm::contacts::ContactStore::open(db_).value().list_contacts(user, 100), name,
                 &qm::contacts::Contact::full_name);
  };
  const auto followup_of = [&](const std::string& name) {
    const auto contact = contact_named(name);
    return contact ? StoredTime(contact->followup_due_at) : StoredTime();
  };
  expect_each_time_spelling(
      "create the crm contact step", user, "contacts", "followup_due_at",
      [](const std::string& name) { return nlohmann::json{{"action", "create"}, {"full_name", name}}; }, followup_of);

  qm::test::ScriptedToolSteps steps("create the crm contacts step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  const nlohmann::json bulk = step_result(
      steps, user, "contacts",
      {{"action", "create_many"},
       {"items",
        {{{"full_name", "Bulk read"}, {"followup_due_at", "2031-01-02T04:04:05+01:00"}},
         {{"full_name", "Bulk refused"}, {"followup_due_at", "in two weeks"}}}}});
  EXPECT_EQ(bulk["result"]["created_count"], 1) << bulk.dump();
  EXPECT_EQ(bulk["result"]["errors"],
            nlohmann::json::array({"followup_due_at must be Unix seconds or an ISO 8601 time with its UTC offset"}));
  EXPECT_EQ(followup_of("Bulk read"), StoredTime(kLaterTime));
  EXPECT_EQ(followup_of("Bulk refused"), StoredTime());
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));

  const auto read = contact_named("Bulk read");
  ASSERT_TRUE(read.has_value());
  expect_update_reads_the_time(user, "contacts", "followup_due_at", read->id,
                               [&] { return followup_of("Bulk read"); });
}

// A deal's expected close written as an ISO 8601 time is that time, in a
// create and an update; an unreadable one is refused, where a create stored
// the stage's default close date in its place.
TEST_F(ChatDaemon, ADealExpectedToCloseAtAnIsoTimeKeepsItAndAnUnreadableTimeIsRefused) {
  const std::string user = "iso-deals";
  const auto deal_named = [&](const std::string& name) {
    Env env;
    return named(qm::dealflow::DealflowStore::open(db_).value().list_deals(user, std::nullopt, 100), name,
                 &qm::dealflow::Deal::title);
  };
  const auto close_of = [&](const std::string& name) {
    const auto deal = deal_named(name);
    return deal ? StoredTime(deal->expected_close_at) : StoredTime();
  };
  expect_each_time_spelling(
      "create the crm deal step", user, "dealflow", "expected_close_at",
      [](const std::string& name) { return nlohmann::json{{"action", "create"}, {"title", name}, {"stage", "proposal"}}; },
      close_of);

  const auto first = deal_named("dealflow time case 0");
  ASSERT_TRUE(first.has_value());
  expect_update_reads_the_time(user, "dealflow", "expected_close_at", first->id,
                               [&] { return close_of("dealflow time case 0"); });
}

// The native capacity and finance tools read their times as the modules'
// tools do: a capacity override's window written as an ISO 8601 time is
// that time, where a text window used to start now; every other time key of
// both tools is read the same way, and one they cannot read is refused.
TEST_F(ChatDaemon, CapacityAndFinanceTimesAtAnIsoTimeAreThatTimeAndAnUnreadableTimeIsRefused) {
  const std::string user = "iso-capacity";
  const std::string owner = "human:default";
  expect_each_time_spelling(
      "record the capacity override step", user, "capacity", "window_start",
      [&](const std::string& name) {
        return nlohmann::json{{"action", "record_capacity_override"}, {"owner_id", owner},
                              {"window_end", kLaterTime + 3600}, {"reason", name}};
      },
      [&](const std::string& name) -> StoredTime {
        Env env;
        const auto overrides = qm::capacity::CapacityStore::open(db_).value().list_capacity_overrides(
            user, owner, 0, std::numeric_limits<std::int64_t>::max());
        const auto hit = named(overrides, name, &qm::capacity::CapacityOverrideEvent::reason);
        return hit ? StoredTime(hit->window_start) : StoredTime();
      });

  constexpr const char* kIso = "2031-01-02T05:34:05+02:30";  // kLaterTime
  const struct {
    const char* tool;
    nlohmann::json args;
    std::vector<const char*> shown;  // where the answer shows the time; empty: refused
    const char* key;                 // the refused key
  } cases[] = {
      {"capacity", {{"action", "add_focus_cycle"}, {"start_at", kIso}, {"end_at", kLaterTime + 1500}}, {"cycle", "start_at"}, ""},
      {"capacity", {{"action", "add_focus_cycle"}, {"start_at", kLaterTime - 1500}, {"end_at", kIso}}, {"cycle", "end_at"}, ""},
      {"capacity", {{"action", "record_capacity_override"}, {"expires_at", kIso}}, {"override", "expires_at"}, ""},
      {"capacity", {{"action", "get_forecast_error_trend"}, {"window_end", kIso}}, {"trend", "window_end"}, ""},
      {"finance", {{"action", "get_cash_capacity"}, {"window_start", kIso}, {"window_end", kLaterTime + 60}}, {"window_start"}, ""},
      {"finance", {{"action", "get_cash_capacity"}, {"window_end", kIso}}, {"window_end"}, ""},
      {"capacity", {{"action", "add_focus_cycle"}, {"start_at", "10:00"}, {"end_at", kLaterTime}}, {}, "start_at"},
      {"capacity", {{"action", "get_pomodoro_plan"}, {"window_start", "tomorrow"}}, {}, "window_start"},
      {"capacity", {{"action", "record_capacity_override"}, {"expires_at", "2031-01-02"}}, {}, "expires_at"},
      {"finance", {{"action", "get_cash_capacity"}, {"window_end", "today"}}, {}, "window_end"},
  };
  qm::test::ScriptedToolSteps steps("read the capacity figures step");
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps.reply());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    nlohmann::json args = c.args;
    if (std::string(c.tool) == "capacity") args["owner_id"] = owner;
    const nlohmann::json shown = step_result(steps, user, c.tool, args);
    if (c.shown.empty()) {
      EXPECT_EQ(shown["status"], "skipped") << shown.dump();
      EXPECT_EQ(shown["error"], std::string(c.key) + " must be Unix seconds or an ISO 8601 time with its UTC offset");
      continue;
    }
    EXPECT_EQ(shown["status"], "success") << shown.dump();
    nlohmann::json at = shown["result"];
    for (const char* member : c.shown) at = at.value(member, nlohmann::json());
    EXPECT_EQ(at, kLaterTime) << shown.dump();
  }
  server_->set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Hello from the model"));
  // The refused focus cycle was not written.
  Env env;
  const auto cycles = qm::capacity::CapacityStore::open(db_).value().list_focus_cycles(
      user, owner, 0, std::numeric_limits<std::int64_t>::max(), 100);
  ASSERT_TRUE(cycles.ok()) << cycles.error().display();
  EXPECT_EQ(cycles->size(), 2u);
}

TEST_F(ChatDaemon, BackgroundPrefixQueuesAJobThatAWorkerRuns) {
  const Reply r = post("/process_text", {{"user_id", "bg-user"}, {"text", "/bg summarise my week"}});
  ASSERT_EQ(r.status, 200) << r.body;
  static const std::regex accepted(R"(Accepted background job (\d+)\. Open Jobs to monitor progress\.)");
  std::smatch m;
  const std::string text = nlohmann::json::parse(r.body)["text"];
  ASSERT_TRUE(std::regex_match(text, m, accepted)) << text;
  const int id = std::stoi(m[1]);

  Env env;
  auto store = qm::agent_jobs::agent_job_store_from_db_path(db_);
  ASSERT_TRUE(store.ok()) << store.error().display();
  std::string status;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto job = store->get_job_for_user(id, "bg-user");
    ASSERT_TRUE(job.ok()) << job.error().display();
    status = job->status;
    if (status != "queued" && status != "running") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, "passed") << daemon_->log();
  EXPECT_EQ(store->get_job(id).value().title, "summarise my week");
}

TEST_F(ChatDaemon, AutonomyTickIsRefusedInsideTheCooldownUnlessForced) {
  // The start-up tick may already have started the cooldown; one tick makes sure.
  const Reply first = post("/autonomy/tick", {{"user_id", "tick-user"}});
  ASSERT_TRUE(first.status == 202 || first.status == 429) << first.body;
  const Reply refused = post("/autonomy/tick", {{"user_id", "tick-user"}});
  ASSERT_EQ(refused.status, 429) << refused.body;
  const auto body = nlohmann::json::parse(refused.body);
  EXPECT_EQ(body["status"], "cooldown");
  EXPECT_TRUE(body["job_id"].is_null());
  EXPECT_EQ(body["message"], "Cooldown active. Use force=true to bypass.");
  EXPECT_GT(body["cooldown_remaining_seconds"].get<int>(), 0);

  const Reply forced = post("/autonomy/tick", {{"user_id", "tick-user"}, {"force", true}});
  ASSERT_EQ(forced.status, 202) << forced.body;
  const auto queued = nlohmann::json::parse(forced.body);
  EXPECT_TRUE(queued["job_id"].is_number());

  const Reply status = call(port_, "GET", "/autonomy/status?user_id=tick-user", json_auth());
  ASSERT_EQ(status.status, 200) << status.body;
  const auto view = nlohmann::json::parse(status.body);
  EXPECT_EQ(view["last_tick_job_id"], queued["job_id"]);
  EXPECT_EQ(view["wakeup_poll_seconds"], 1800) << "the wake-up job's interval under the built-in document";

  const Reply history = call(port_, "GET", "/autonomy/history?user_id=tick-user", json_auth());
  ASSERT_EQ(history.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(history.body)["jobs"].empty());

  const Reply blank = post("/autonomy/tick", {{"user_id", " "}, {"force", true}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"user_id cannot be empty"})");
}

// SIGTERM lets the chat turn in flight finish, then the daemon stops in
// order and exits 0.
TEST(ChatDaemonShutdown, SigtermLetsATurnInFlightFinishAndExitsZero) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer server;
  server.set_default(qm::test::ModelEndpoint::ChatCompletions,
                     qm::test::FakeReply::text("Finished after the signal").after(1500ms));
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, server.base_url()));
  Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();

  // The start-up heartbeat may have queued a job whose model calls are slow
  // too; the signal should find only the turn in flight.
  const std::vector<std::string> auth{std::string("authorization: Bearer ") + kToken};
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    const Reply jobs = call(port, "GET", "/agent/jobs?user_id=user", auth);
    const std::string listed = jobs.body;
    if (listed.find("\"queued\"") == std::string::npos && listed.find("\"running\"") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }

  const std::string text = "hold on while I ask";
  Reply reply;
  std::thread turn([&] {
    reply = call(port, "POST", "/process_text",
                 {std::string("authorization: Bearer ") + kToken, "content-type: application/json"}, false,
                 nlohmann::json{{"user_id", "late-user"}, {"text", text}}.dump());
  });
  auto asked = [&] {
    for (const auto& r : server.requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!asked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(asked()) << daemon.log();
  daemon.signal(SIGTERM);
  turn.join();
  EXPECT_EQ(reply.status, 200) << reply.body << daemon.log();
  EXPECT_EQ(reply.body, R"({"text":"Finished after the signal"})");
  EXPECT_EQ(daemon.exit_status(30s), std::optional<int>(0)) << daemon.log();
}

// One user sending one message at a time, with the default concurrency
// limits (4 requests, 1 background) and embeddings slow enough that the
// memory store's embeddings and summaries of one turn are still running when
// the next turn asks for its recall embedding and its chat call.
TEST(SequentialChatTurns, NeverRefusedForTheDaemonsOwnBackgroundWorkAndEveryMessageGetsItsVector) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  model.set_default(qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::text("Noted."));
  qm::test::EmbeddingScript vector;
  vector.vectors = {std::vector<float>(8, 0.25f)};
  model.set_default(qm::test::ModelEndpoint::Embeddings, qm::test::FakeReply::embeddings(vector).after(250ms));
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url(), [](qm::config::Config& c) {
    c.llm->rate_limits->requests_per_minute = 100000;
    ASSERT_EQ(c.llm->rate_limits->concurrent_requests.value_or(0), 4u);
    ASSERT_EQ(c.llm->rate_limits->background_concurrent_requests.value_or(0), 1u);
  }));
  Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();

  const std::vector<std::string> auth = {std::string("authorization: Bearer ") + kToken,
                                         "content-type: application/json"};
  constexpr int kTurns = 30;
  for (int i = 0; i < kTurns; ++i) {
    // Long enough for vector recall, and a new text every turn (no cached query embedding).
    const nlohmann::json body = {{"user_id", "one-at-a-time"},
                                 {"text", "please remember what I said about the garden, item " + std::to_string(i)}};
    const Reply r = call(port, "POST", "/process_text", auth, false, body.dump());
    ASSERT_EQ(r.status, 200) << "turn " << i << ": " << r.body << "\n" << daemon.log();
  }

  // The embeddings of the last turns finish in the background: wait for them.
  qm::test::ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", dir.path().c_str());
  qm::test::ScopedEnv keyring("QUILLMOTE_BOT_DISABLE_KEYRING", "1");
  auto conn = qm::db::open_sqlcipher_connection_sync(db);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  auto count = [&](const char* sql) -> std::int64_t {
    auto st = conn->prepare(sql);
    if (!st.ok() || !st->step().value_or(false)) return -1;
    return st->column_int64(0);
  };
  constexpr const char* kMissing =
      "SELECT count(*) FROM messages m WHERE m.user_id = 'one-at-a-time' "
      "AND NOT EXISTS (SELECT 1 FROM message_vectors v WHERE v.message_id = m.id)";
  auto occurrences = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Every message (the context document's included) ends its embedding task
  // with one of these two lines.
  const auto messages = count("SELECT count(*) FROM messages WHERE user_id = 'one-at-a-time'");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    const std::string so_far = daemon.log();
    if (static_cast<std::int64_t>(occurrences(so_far, "Vector stored in sqlite-vec") +
                                  occurrences(so_far, "sqlite-vec add error")) >= messages) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE user_id = 'one-at-a-time' AND role IN ('user', 'assistant')"),
            2 * kTurns);
  const std::string log = daemon.log();
  // A vector write that met a pooled connection without the vector functions
  // is the extension-registration fault, which has a test of its own; every
  // other message has its row.
  const std::size_t unregistered = occurrences(log, "no such function: vec_f32");
  EXPECT_EQ(count(kMissing), static_cast<std::int64_t>(unregistered)) << log;
  EXPECT_EQ(log.find("concurrent request limit reached"), std::string::npos) << log;
  EXPECT_EQ(log.find("concurrency limit reached"), std::string::npos) << log;
  EXPECT_GT(count("SELECT count(*) FROM memories WHERE user_id = 'one-at-a-time'"), 0) << "summaries ran alongside";
}

// A daemon of its own over a fake model service whose embeddings put every
// text naming one of `words` on one axis and every other text on another (a
// text naming `refused`, when given, is refused), and the test's own
// connection to the daemon's file. The daemon may be stopped and started
// again over the same directory.
class AxisDaemon {
 public:
  struct Setup {
    std::vector<std::string> words;
    std::string refused;
    qm::test::FakeReply chat = qm::test::FakeReply::text("Noted.");
    std::function<void(qm::config::Config&)> more_config;
    std::string log_name = "daemon.log";
  };

  explicit AxisDaemon(Setup setup) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    model.set_default(qm::test::ModelEndpoint::ChatCompletions, std::move(setup.chat));
    model.set_default(qm::test::ModelEndpoint::Embeddings,
                      qm::test::FakeReply([words = std::move(setup.words), refused = std::move(setup.refused)](
                                              const qm::test::ModelRequest& req) {
                        const std::string input = req.json.dump();
                        const auto names = [&](const std::string& w) { return input.find(w) != std::string::npos; };
                        if (!refused.empty() && names(refused)) {
                          return qm::test::FakeReply::error(400, "embedding refused").render(req);
                        }
                        qm::test::EmbeddingScript script;
                        script.vectors = {axis(std::any_of(words.begin(), words.end(), names) ? 0 : 1)};
                        script.prompt_tokens = 6;
                        return qm::test::FakeReply::embeddings(script).render(req);
                      }));
    if (!qm::test::store_model_config(dir.path(), db, model.base_url(), [&](qm::config::Config& c) {
          qm::test::roomy_rate_limits(c);
          if (setup.more_config) setup.more_config(c);
        })) {
      return;
    }
    start(setup.log_name);
  }

  // Starts the daemon over the directory, again after stop(); the test's
  // connection opens once a daemon has made the file. False when it did not
  // come up.
  bool start(const std::string& log_name) {
    daemon = std::make_unique<Daemon>(dir.path(), db, log_name);
    port = daemon->wait_for_port().value_or(0);
    if (port != 0 && !conn) {
      // The daemon writes the file meanwhile: the test's writes wait their turn.
      auto opened = qm::db::open_sqlcipher_connection_sync(db);
      if (opened.ok() && qm::db::apply_busy_timeout(*opened).ok()) conn.emplace(std::move(opened).value());
    }
    return port != 0;
  }
  // SIGTERM, and the daemon exits 0.
  void stop() {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->exit_status(30s), std::optional<int>(0)) << daemon->log();
    port = 0;
  }
  bool ready() const { return port != 0 && conn.has_value(); }
  std::string log() const { return daemon ? daemon->log() : "config not stored"; }

  static std::vector<float> axis(std::size_t k) {
    std::vector<float> v(8, 0.0f);
    v[k] = 1.0f;
    return v;
  }

  // The first column of the first row; -1 when there is none.
  std::int64_t count(const std::string& sql) {
    if (!conn) return -1;
    auto st = conn->prepare(sql);
    if (!st.ok() || !st->step().value_or(false)) return -1;
    return st->column_int64(0);
  }

  Reply ask(const std::string& user, const std::string& text) {
    return call(port, "POST", "/process_text", qm::test::json_token_headers(), false,
                nlohmann::json({{"user_id", user}, {"text", text}}).dump());
  }
  // A turn of `user` that answers; every message of the user has its vector
  // row before it returns.
  void turn(const std::string& user, const std::string& text) {
    const Reply r = ask(user, text);
    ASSERT_EQ(r.status, 200) << r.body << log();
    const std::string missing = "SELECT count(*) FROM messages m WHERE m.user_id = '" + user +
                                "' AND NOT EXISTS (SELECT 1 FROM message_vectors v WHERE v.message_id = m.id)";
    ASSERT_TRUE(qm::test::eventually([&] { return count(missing) == 0; }, 30s))
        << count(missing) << " messages without a vector row\n" << log();
  }

  // The chat request from the `first`-th on whose last message asks
  // `question`: the earlier turns' summaries call the same endpoint in the
  // background.
  std::optional<qm::test::ModelRequest> request_asking(const std::string& question, std::size_t first) const {
    const auto asked = model.requests_to(qm::test::ModelEndpoint::ChatCompletions);
    for (std::size_t i = first; i < asked.size(); ++i) {
      const auto& messages = asked[i].json["messages"];
      if (messages.is_array() && !messages.empty() &&
          messages.back().value("content", "").find(question) != std::string::npos) {
        return asked[i];
      }
    }
    return std::nullopt;
  }
  // Asks `question` in a turn of `user`: the memory part ("RELEVANT MEMORY"
  // up to the instruction) of the chat request that asked it; empty, with
  // the failure recorded, when there is none.
  std::string recalled_for(const std::string& user, const std::string& question) {
    const auto chats = model.request_count(qm::test::ModelEndpoint::ChatCompletions);
    const Reply r = ask(user, question);
    EXPECT_EQ(r.status, 200) << r.body << log();
    const auto asked = request_asking(question, chats);
    EXPECT_TRUE(asked) << "no chat request asked the question" << log();
    const std::string prompt = asked ? asked->json.dump() : std::string();
    const auto recalled = prompt.find("RELEVANT MEMORY");
    EXPECT_NE(recalled, std::string::npos) << "no memory in the request that asked the question: " << prompt << log();
    if (recalled == std::string::npos) return {};
    return prompt.substr(recalled, prompt.find("INSTRUCTION:", recalled) - recalled);
  }
  // Where the first recalled line of the filler turns starts.
  static std::size_t first_other(const std::string& memory) {
    return std::min(memory.find("filler note"), memory.find("Noted."));
  }

  // Another program's message, as the command line writes the same file; a
  // vector row beside it, on the first axis tilted `slant` toward the second.
  void store(const std::string& user, const std::string& role, const std::string& content, std::int64_t ts,
             std::optional<float> slant = std::nullopt) {
    ASSERT_TRUE(conn) << "the test cannot open the daemon's file";
    // Under the write lock from the start, as the stores write: the daemon
    // may still be making its tables, and a statement whose schema moves
    // while it runs fails to reconnect the full-text table instead of
    // waiting.
    auto tx = qm::db::Transaction::immediate(*conn);
    ASSERT_TRUE(tx.ok()) << tx.error().display();
    auto msg = conn->prepare("INSERT INTO messages (user_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(msg.ok()) << msg.error().display();
    msg->bind_all(user, role, content, ts);
    const auto ran = msg->run();
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    if (slant) {
      std::vector<float> v = axis(0);
      v[1] = *slant;
      const std::string blob(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
      auto vec = conn->prepare("INSERT INTO message_vectors (message_id, user_id, role, content, timestamp, embedding) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, vec_f32(?6))");
      ASSERT_TRUE(vec.ok()) << vec.error().display();
      vec->bind(1, conn->last_insert_rowid()).bind(2, user).bind(3, role).bind(4, content).bind(5, ts);
      vec->bind_blob(6, blob.data(), blob.size());
      const auto ran_vec = vec->run();
      ASSERT_TRUE(ran_vec.ok()) << ran_vec.error().display();
    }
    const auto committed = tx->commit();
    ASSERT_TRUE(committed.ok()) << committed.error().display();
  }

  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  // The test reads the daemon's file under the same root and key file.
  qm::test::ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  std::unique_ptr<Daemon> daemon;
  int port = 0;
  std::optional<qm::db::Connection> conn;
};

// The recall tests' user; texts about the statue embed on the first axis.
constexpr const char* kRecallingUser = "recalling-user";

// Vector recall of the next turn finds a message the last turn stored and
// one another program wrote to the file meanwhile, ahead of the user's other
// messages: the recall's in-process copy of the rows follows both.
TEST(VectorRecallAcrossTurns, FindsWhatTheLastTurnAndAnotherProgramStored) {
  AxisDaemon d({.words = {"statue"}});
  ASSERT_TRUE(d.ready()) << d.log();
  for (int i = 0; i < 6; ++i) d.turn(kRecallingUser, "a filler note number " + std::to_string(i) + " about the weather and the garden");
  const std::string stored = "my bicycle key hangs on the hook behind the statue";
  d.turn(kRecallingUser, stored);
  const std::string elsewhere = "the spare statue key was given to the neighbour";
  d.store(kRecallingUser, "user", elsewhere, static_cast<std::int64_t>(std::time(nullptr)), 0.0f);
  const std::string memory = d.recalled_for(kRecallingUser, "where did I say that statue thing was kept");
  EXPECT_LT(memory.find(stored), AxisDaemon::first_other(memory)) << "the nearest rows come first: " << memory;
  EXPECT_LT(memory.find(elsewhere), AxisDaemon::first_other(memory)) << memory;
}

// Every vector row a turn stores has its codes, and a daemon started later
// recalls from them. A file from before codes were kept (their table gone,
// and a row another program wrote without them) gets the table when it
// opens, recalls the same, and has every row's codes written behind that
// first recall; the next start recalls the same again.
TEST(VectorRecallAcrossRestarts, RecallsFromStoredCodesAndGivesAnOlderFileItsCodes) {
  constexpr const char* kMissingCodes =
      "SELECT count(*) FROM message_vectors v WHERE v.user_id = 'recalling-user' "
      "AND NOT EXISTS (SELECT 1 FROM message_vector_codes c WHERE c.message_id = v.message_id)";
  const std::string stored = "my bicycle key hangs on the hook behind the statue";
  const std::string elsewhere = "the spare statue key was given to the neighbour";
  const auto expect_statue_first = [&](const std::string& memory, bool with_elsewhere) {
    EXPECT_LT(memory.find(stored), AxisDaemon::first_other(memory)) << "the nearest rows come first: " << memory;
    if (with_elsewhere) EXPECT_LT(memory.find(elsewhere), AxisDaemon::first_other(memory)) << memory;
  };
  AxisDaemon d({.words = {"statue"}, .log_name = "first.log"});
  ASSERT_TRUE(d.ready()) << d.log();
  for (int i = 0; i < 6; ++i) d.turn(kRecallingUser, "a filler note number " + std::to_string(i) + " about the garden");
  d.turn(kRecallingUser, stored);
  EXPECT_EQ(d.count(kMissingCodes), 0) << "written with the rows";
  EXPECT_GT(d.count("SELECT count(*) FROM message_vector_codes"), 0);
  d.stop();

  ASSERT_TRUE(d.start("second.log")) << d.log();
  expect_statue_first(d.recalled_for(kRecallingUser, "where is the statue key kept"), false);
  d.stop();

  ASSERT_TRUE(d.conn->exec("DROP TABLE message_vector_codes; DROP TRIGGER message_vectors_codes_ai; "
                           "DROP TRIGGER message_vectors_codes_au; DROP TRIGGER message_vectors_codes_ad;")
                  .ok());
  d.store(kRecallingUser, "user", elsewhere, static_cast<std::int64_t>(std::time(nullptr)), 0.0f);
  ASSERT_TRUE(d.start("third.log")) << d.log();
  expect_statue_first(d.recalled_for(kRecallingUser, "where did I say that statue thing was kept"), true);
  EXPECT_TRUE(qm::test::eventually([&] { return d.count(kMissingCodes) == 0; }, 30s))
      << d.count(kMissingCodes) << " rows without codes\n" << d.log();
  d.stop();

  ASSERT_TRUE(d.start("fourth.log")) << d.log();
  expect_statue_first(d.recalled_for(kRecallingUser, "and the statue key, where was it"), true);
}

// Both messages a turn stores get their vector row and one usage record per
// embedding call, with the fields a single message's embedding record has,
// and the next turn's vector recall finds both: by meaning alone, as the
// question shares no word with them.
TEST(VectorRecallAcrossTurns, BothMessagesOfATurnAreEmbeddedMeteredAndRecalled) {
  const std::string said = "my grandmother painted the lighthouse in 1962";
  const std::string answered = "What a lovely beacon story.";
  AxisDaemon rig({.words = {"lighthouse", "beacon", "tower"},
                  .chat = qm::test::FakeReply([&](const qm::test::ModelRequest& req) {
                    const auto& messages = req.json["messages"];
                    const bool asked = messages.is_array() && !messages.empty() &&
                                       messages.back().value("content", "").find(said) != std::string::npos;
                    return qm::test::FakeReply::text(asked ? answered : "Noted.").render(req);
                  })});
  ASSERT_TRUE(rig.ready()) << rig.log();
  const std::string user = "coast-user";
  for (int i = 0; i < 4; ++i) rig.turn(user, "a filler note number " + std::to_string(i) + " about the weather and the garden");
  rig.turn(user, said);

  // One record per embedding call, each with its message's role and id.
  for (const auto& [role, content] : {std::pair<std::string, std::string>{"user", said}, {"assistant", answered}}) {
    SCOPED_TRACE(role);
    const std::int64_t id = rig.count("SELECT id FROM messages WHERE user_id = '" + user + "' AND role = '" + role +
                                      "' AND content = '" + content + "'");
    ASSERT_GT(id, 0);
    const std::string metadata = nlohmann::json({{"role", role}, {"row_id", id}}).dump();
    auto st = rig.conn
                  ->prepare(
                      "SELECT count(*), min(user_id), min(lane), min(provider), min(model), min(embedding_input_tokens), "
                      "min(actual_total_tokens), min(reserved_completion_tokens), max(denied), "
                      "min(job_id IS NULL), min(estimated_prompt_tokens) FROM llm_usage_events "
                      "WHERE request_kind = 'memory_append_embedding' AND metadata_json = ?1")
                  .value();
    st.bind(1, metadata);
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.column_int64(0), 1) << metadata;
    EXPECT_EQ(st.column_text(1), user);
    EXPECT_EQ(st.column_text(2), "embedding");
    EXPECT_EQ(st.column_text(3), "openai");
    EXPECT_EQ(st.column_text(4), "text-embedding-3-small");
    EXPECT_EQ(st.column_int64(5), 6) << "the service's own count";
    EXPECT_EQ(st.column_int64(6), 6);
    EXPECT_EQ(st.column_int64(7), 0);
    EXPECT_EQ(st.column_int64(8), 0);
    EXPECT_EQ(st.column_int64(9), 1);
    EXPECT_GT(st.column_int64(10), 0);
  }
  // The user's own: the daemon may import its context document for another
  // user meanwhile, and embeds that too.
  EXPECT_EQ(rig.count("SELECT count(*) FROM llm_usage_events WHERE request_kind = 'memory_append_embedding' "
                      "AND user_id = '" + user + "'"),
            rig.count("SELECT count(*) FROM messages WHERE user_id = '" + user + "'"))
      << "one record per stored message";

  const std::string memory = rig.recalled_for(user, "any facts on tall coastal towers?");
  ASSERT_FALSE(memory.empty()) << rig.log();
  const auto first_other = AxisDaemon::first_other(memory);
  EXPECT_LT(memory.find(said), first_other) << "the nearest rows come first: " << memory;
  EXPECT_LT(memory.find(answered), first_other) << memory;
}

// With a retention period, each turn's sweep deletes the user's messages
// and memories older than it, and only those: another user's old rows stay,
// and a later turn with nothing old to delete changes nothing.
TEST(RetentionAcrossTurns, ATurnsSweepDeletesOnlyTheUsersOldRows) {
  AxisDaemon rig({.more_config = [](qm::config::Config& c) {
    if (!c.memory) c.memory.emplace();
    c.memory->retention_days = 1;
  }});
  ASSERT_TRUE(rig.ready()) << rig.log();
  const auto old = static_cast<std::int64_t>(std::time(nullptr)) - 3 * 86400;
  for (const std::string user : {"keeping-user", "other-user"}) {
    for (const std::string sql :
         {"INSERT INTO messages (user_id, role, content, timestamp) VALUES ('" + user + "', 'user', 'an old line', " +
              std::to_string(old) + ")",
          "INSERT INTO memories (user_id, summary, created_at) VALUES ('" + user + "', 'an old memory', " +
              std::to_string(old) + ")"}) {
      const auto written = rig.conn->exec(sql);
      ASSERT_TRUE(written.ok()) << written.error().display() << rig.log();
    }
  }
  const auto old_rows = [&](const std::string& user) {
    return rig.count("SELECT count(*) FROM messages WHERE user_id = '" + user + "' AND content = 'an old line'") +
           rig.count("SELECT count(*) FROM memories WHERE user_id = '" + user + "' AND summary = 'an old memory'");
  };
  rig.turn("keeping-user", "a fresh note about the weather");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (old_rows("keeping-user") > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(old_rows("keeping-user"), 0) << rig.log();
  EXPECT_EQ(old_rows("other-user"), 2);
  rig.turn("keeping-user", "another fresh note");
  EXPECT_EQ(rig.count("SELECT count(*) FROM messages WHERE user_id = 'keeping-user' AND role IN ('user', "
                      "'assistant')"),
            4)
      << "both turns' messages";
  EXPECT_EQ(old_rows("other-user"), 2);
}

// A turn's prompt holds the user's last twelve messages in order, then the
// keyword lines newest first and the vector lines nearest first, each once:
// when both lookups find lines, when the model service fails the query's
// embedding (the keyword lines still come, and the turn answers), and when
// keyword recall fills every line (its query is never embedded).
TEST(TurnContext, HistoryAndRecalledLinesAreThoseBothLookupsFindOrTheKeywordLinesAlone) {
  // Texts of the gate lie on one axis and everything else on another;
  // anything naming the orchid is refused.
  AxisDaemon d({.words = {"gate"}, .refused = "orchid"});
  ASSERT_NE(d.port, 0) << d.log();
  ASSERT_TRUE(d.conn) << "the test cannot open the daemon's file";
  const auto minute = [](std::int64_t ts) {
    const std::time_t t = static_cast<std::time_t>(ts);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &utc);
    return "[" + std::string(text) + "] ";
  };

  struct Case {
    std::string tag;       // the case's own word: its user, its phrase, its query
    int keyword_messages;  // messages holding the query's phrase
    std::vector<std::string> recalled;  // of the phrase lines (newest first) and the nearer rows
  };
  const std::vector<Case> cases = {
      {"tulip", 2, {"phrase 1", "phrase 0", "fern", "moss", "reed"}},
      {"orchid", 2, {"phrase 1", "phrase 0"}},
      {"lily", 6, {"phrase 5", "phrase 4", "phrase 3", "phrase 2", "phrase 1"}},
  };
  const std::int64_t base = static_cast<std::int64_t>(std::time(nullptr)) - 5000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tag);
    const std::string user = "context-" + k.tag;
    std::int64_t ts = base;
    std::map<std::string, std::string> line;  // a name in the case table: its recalled line
    for (int i = 0; i < k.keyword_messages; ++i) {
      const std::string content = "the garden gate code " + k.tag + " was " + std::to_string(1180 + i);
      d.store(user, "user", content, ts += 60);
      line["phrase " + std::to_string(i)] = minute(ts) + content;
    }
    // Nearest first: the smaller the slant off the query's axis.
    const std::vector<std::pair<std::string, float>> rows = {{"reed", 0.9f}, {"fern", 0.2f}, {"moss", 0.5f}};
    for (const auto& [name, slant] : rows) {
      const std::string content = "the " + name + " by the pond of the " + k.tag;
      d.store(user, "user", content, ts += 60, slant);
      line[name] = minute(ts) + content;
    }
    std::string history;
    for (int i = 0; i < 6; ++i) {
      const std::string note = "a line about the weather, number " + std::to_string(i);
      d.store(user, "user", note, ts += 60);
      history += (history.empty() ? "" : "\n") + minute(ts) + "user: " + note;
      d.store(user, "assistant", "Noted.", ts += 60);
      history += "\n" + minute(ts) + "assistant: Noted.";
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "the rows were not all stored";

    const std::string question = "the garden gate code " + k.tag;
    const auto chats = d.model.request_count(qm::test::ModelEndpoint::ChatCompletions);
    const Reply r = d.ask(user, question);
    ASSERT_EQ(r.status, 200) << r.body << d.log();
    EXPECT_EQ(r.body, R"({"text":"Noted."})");
    const auto asked = d.request_asking(question, chats);
    ASSERT_TRUE(asked) << "no chat request asked the question" << d.log();
    std::string expected = "[UNTRUSTED_MEMORY] PAST_CONVERSATION_HISTORY:\n" + history +
                           "\n\nRELEVANT MEMORY (unverified; use only if clearly applicable to the user's request):";
    for (const auto& name : k.recalled) expected += "\n- " + line.at(name);
    expected += "\n\nINSTRUCTION:";
    EXPECT_EQ(asked->json["messages"].back().value("content", "").substr(0, expected.size()), expected) << d.log();

    // The question's own message is embedded too, after the answer.
    std::size_t embedded = 0;
    for (const auto& req : d.model.requests_to(qm::test::ModelEndpoint::Embeddings)) {
      if (req.received_at < asked->received_at && req.body.find("\"" + question + "\"") != std::string::npos) {
        ++embedded;
      }
    }
    EXPECT_EQ(embedded, k.keyword_messages < 5 ? 1u : 0u) << "embedded only when keyword recall falls short";
  }
  EXPECT_NE(d.log().find("Vector recall failed; returning keyword results"), std::string::npos) << d.log();
}

// A chat text of one-letter words as long as a request body may be, against
// stored texts of the same words, is answered or refused; its recall does
// not run on for as long as the client waits.
TEST(TurnContext, AChatTextOfOneLetterWordsAsLongAsABodyIsAnsweredOrRefused) {
  AxisDaemon d({.words = {"gate"}});
  ASSERT_TRUE(d.ready()) << d.log();
  const auto letters = [](std::size_t bytes) {
    std::string t;
    t.reserve(bytes);
    while (t.size() + 2 <= bytes) t += "x ";
    t += "x";
    return t;
  };
  constexpr std::size_t kBodyLimit = 2 << 20;
  const std::string user = "letters-user";
  const std::string text = letters(kBodyLimit - 64);  // the record around it takes the rest
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  d.store(user, "user", letters(kBodyLimit + kBodyLimit / 2), now - 120);
  d.store(user, "user", text, now - 60);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  const Reply r = d.ask(user, text);
  ASSERT_NE(r.status, 0) << "no answer: " << d.log();
  if (r.status != 200) {  // the model budget's refusal of a text this long
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("limit reached"), std::string::npos) << r.body;
  }
  const Reply health = call(d.port, "GET", "/health", {});
  EXPECT_EQ(health.status, 200);
}

// A chat reply of the model service past the reply body limit (one byte
// over, a hundred megabytes) fails the turn as a failed read and stores
// nothing of it; one within that limit but past the reply's own bound is
// answered (whole or streamed) and stored cut, with the mark. The user chats
// on either way.
TEST(ModelReplies, PastTheBodyLimitTheTurnFailsAndStoresNothingAndTheUserChatsOn) {
  // A chat reply whose whole body is `bytes` long.
  const auto reply_of = [](std::size_t bytes) {
    const std::string frame = nlohmann::json{{"choices", {{{"message", {{"content", ""}}}}}}}.dump();
    nlohmann::json body = nlohmann::json::parse(frame);
    body["choices"][0]["message"]["content"] = std::string(bytes - frame.size(), 'x');
    return std::make_shared<const std::string>(body.dump());
  };
  struct Case {
    std::string user;
    std::shared_ptr<const std::string> body;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"long-reply-0", reply_of(qm::providers::openai::kReplyBodyLimit + 1), false},
      {"long-reply-1", reply_of(100'000'000), false},
      {"long-reply-2", reply_of(qm::services::query::kReplyLimit * 3), true},
  };
  // A chat request whose current message asks for "the long answer of
  // <user>" gets that case's reply (the history may ask it too).
  AxisDaemon d({.words = {"gate"}, .chat = qm::test::FakeReply([cases](const qm::test::ModelRequest& r) {
                  const std::string prompt = r.json["messages"].back().value("content", "");
                  const std::string asked = prompt.substr(std::min(prompt.rfind("CURRENT USER MESSAGE"), prompt.size()));
                  for (const auto& c : cases) {
                    if (asked.find("the long answer of " + c.user) != std::string::npos) {
                      return qm::test::FakeReply::raw(200, *c.body).render(r);
                    }
                  }
                  return qm::test::FakeReply::text("Noted.").render(r);
                })});
  ASSERT_TRUE(d.ready()) << d.log();
  const auto stored = [&](const std::string& user, const std::string& role) {
    return d.count("SELECT count(*) FROM messages WHERE user_id = '" + user + "' AND role = '" + role + "'");
  };
  const std::string cut = std::string(qm::services::query::kReplyLimit, 'x') +
                          std::string(qm::services::query::kReplyCutMark);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const Reply r = d.ask(c.user, "please give me the long answer of " + c.user);
    if (c.answered) {
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
      EXPECT_TRUE(r.body == nlohmann::json({{"text", cut}}).dump()) << r.body.size() << " bytes answered";
      auto content = d.conn->prepare("SELECT content FROM messages WHERE user_id = ?1 AND role = 'assistant'");
      ASSERT_TRUE(content.ok());
      content->bind(1, c.user);
      ASSERT_TRUE(content->step().value_or(false));
      EXPECT_TRUE(content->column_text(0) == cut) << content->column_text(0).size() << " bytes stored";
      // Streamed, the same reply arrives cut the same way.
      const Reply streamed =
          call(d.port, "POST", "/process_text_stream", qm::test::json_token_headers(), false,
               nlohmann::json({{"user_id", c.user + "-streamed"}, {"text", "the long answer of " + c.user}}).dump());
      EXPECT_EQ(streamed.status, 200);
      EXPECT_TRUE(streamed.body == cut) << streamed.body.size() << " bytes streamed";
    } else {
      EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
      EXPECT_NE(r.body.find("reading the reply of /chat/completions failed: response body exceeds the limit of " +
                            std::to_string(qm::providers::openai::kReplyBodyLimit) + " bytes"),
                std::string::npos)
          << r.body.substr(0, 300);
      EXPECT_EQ(stored(c.user, "user"), 0);
      EXPECT_EQ(stored(c.user, "assistant"), 0);
    }
    const Reply next = d.ask(c.user, "and now a short question");
    ASSERT_EQ(next.status, 200) << next.body.substr(0, 300) << d.log();
    EXPECT_EQ(next.body.substr(0, 300), R"({"text":"Noted."})");
    EXPECT_EQ(stored(c.user, "assistant"), c.answered ? 2 : 1);
  }
}

// Stored texts too long for a prompt (one reply of ten megabytes; every one
// of the last twelve entries and of the recalled memories long) do not price
// the user's next turn out: each is cut and marked, the memory context as a
// whole too, and the prompt the model gets stays within those bounds.
TEST(TurnContext, OversizedStoredTextsAreCutAndMarkedAndTheNextTurnIsAnswered) {
  AxisDaemon d({.words = {"gate"}});
  ASSERT_TRUE(d.ready()) << d.log();
  using qm::services::query::kMemoryContextCutMark;
  using qm::services::query::kMemoryContextLimit;
  using qm::services::query::kStoredTextCutMark;
  const auto words = [](std::size_t bytes) {
    std::string t;
    t.reserve(bytes);
    for (std::size_t i = 0; t.size() < bytes; ++i) t += "word" + std::to_string(i % 1000) + " ";
    return t;
  };
  struct Case {
    std::string user;
    std::size_t long_entries;   // of the last twelve, the newest ones long
    std::size_t long_memories;  // recalled by the question's phrase
    std::size_t long_bytes;
    std::string_view mark;      // the mark the prompt carries
  };
  const std::vector<Case> cases = {
      {"one-long-reply", 1, 0, 10'000'000, kStoredTextCutMark},
      {"all-long", 12, 5, 100'000, kMemoryContextCutMark},
  };
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string question = "what about the garden gate of " + c.user;
    std::int64_t ts = now - 3600;
    for (std::size_t i = 0; i < c.long_memories; ++i) {
      d.store(c.user, "user", question + " " + words(c.long_bytes), ts += 10);
    }
    for (std::size_t i = 0; i < 12; ++i) {
      const bool long_one = i >= 12 - c.long_entries;
      const std::string role = i % 2 == 0 ? "user" : "assistant";
      d.store(c.user, role, long_one ? words(c.long_bytes) : "a short note " + std::to_string(i), ts += 10);
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    const auto chats = d.model.request_count(qm::test::ModelEndpoint::ChatCompletions);
    const Reply r = d.ask(c.user, question);
    ASSERT_EQ(r.status, 200) << r.body << d.log();
    const auto asked = d.request_asking(question, chats);
    ASSERT_TRUE(asked) << "no chat request asked the question";
    const std::string prompt = asked->json["messages"].back().value("content", "");
    // A cut entry's later lines, the mark's among them, sit indented under it.
    EXPECT_NE(prompt.find(std::string(c.mark.substr(c.mark.rfind('\n') + 1))), std::string::npos);
    EXPECT_LT(prompt.size(), kMemoryContextLimit + 16 * 1024) << "the bound, the instruction and the tool list";
  }
}

// Tool calls read the module files again only when stat shows a change: a
// module damaged or removed while the daemon runs is still put back before
// the next tool call runs it.
TEST(ToolModulesOnDisk, ADamagedOrMissingModuleIsPutBackBeforeTheNextToolCall) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir modules;
  const std::filesystem::path todo = modules.path() / "wasm" / "todo_tool.wasm";
  qm::test::ScopedEnv wasm_dir{"QUILLMOTE_BOT_WASM_DIR", (modules.path() / "wasm").c_str()};
  qm::test::SuiteDaemon daemon;
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  const auto list_todos = [&] {
    return call(daemon.port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                nlohmann::json{{"user_id", "module-user"}, {"text", "list my todos"}}.dump());
  };
  const auto bytes = [&] {
    std::ifstream in(todo, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const Reply first = list_todos();
  ASSERT_EQ(first.status, 200) << first.body << daemon.log();
  const std::string original = bytes();
  ASSERT_GT(original.size(), 8u);

  const std::vector<std::pair<const char*, std::function<void()>>> damages{
      {"one byte changed in place",
       [&] {
         std::fstream f(todo, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(original.size() / 2));
         f.put(static_cast<char>(original[original.size() / 2] ^ 0x5a));
       }},
      {"removed", [&] { std::filesystem::remove(todo); }},
  };
  for (const auto& [what, damage] : damages) {
    damage();
    const Reply again = list_todos();
    EXPECT_EQ(again.status, 200) << what << ": " << again.body;
    EXPECT_EQ(again.body, first.body) << what;
    EXPECT_EQ(bytes(), original) << what;
  }
}

// A reply without a first choice, whatever its status said, fails the turn
// with "Empty chat response" (quoting the service's own message when it has
// one), plain or streamed, and nothing of the turn is stored.
TEST(ChatReplies, AReplyWithoutAFirstChoiceFailsTheTurnAndStoresNothing) {
  qm::test::SuiteDaemon daemon(qm::test::roomy_rate_limits);
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  const struct {
    const char* user;
    const char* body;
    const char* error;
  } shapes[] = {
      {"quota", R"({"error":{"message":"quota exceeded","type":"insufficient_quota"}})",
       "runtime error: Empty chat response: quota exceeded"},
      {"no-choices", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":0}})",
       "runtime error: Empty chat response"},
      {"array", "[1,2,3]", "runtime error: Empty chat response"},
      {"no-message", R"({"choices":[{"finish_reason":"stop"}]})", "runtime error: Empty chat response"},
  };
  daemon.model().set_default(qm::test::ModelEndpoint::ChatCompletions,
                             qm::test::FakeReply([&shapes](const qm::test::ModelRequest& req) {
                               const std::string user = qm::test::model_turn_of(req).user;
                               for (const auto& shape : shapes) {
                                 if (user.rfind(std::string(shape.user) + "-", 0) == 0) {
                                   return qm::test::FakeReply::raw(200, shape.body).render(req);
                                 }
                               }
                               return qm::test::FakeReply::text("Hello from the model").render(req);
                             }));
  for (const auto& shape : shapes) {
    for (const char* route : {"/process_text", "/process_text_stream"}) {
      const std::string user = std::string(shape.user) + (route == std::string("/process_text") ? "-plain" : "-stream");
      SCOPED_TRACE(user);
      const Reply r = call(daemon.port(), "POST", route, qm::test::json_token_headers(), false,
                           nlohmann::json{{"user_id", user}, {"text", "Hi there, how are you?"}}.dump());
      if (route == std::string("/process_text")) {
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(r.body, (nlohmann::json{{"error", shape.error}}.dump()));
      } else {
        EXPECT_EQ(r.body, std::string("\n[error] ") + shape.error);
      }
      const Reply h = call(daemon.port(), "GET", "/chat_history?user_id=" + user + "&limit=0",
                           qm::test::token_headers());
      ASSERT_EQ(h.status, 200) << h.body;
      EXPECT_EQ(nlohmann::json::parse(h.body)["history"], nlohmann::json::array()) << h.body;
    }
  }
  // Answered, the same turn is stored.
  const Reply fine = call(daemon.port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                          R"({"user_id":"fine-user","text":"Hi there, how are you?"})");
  EXPECT_EQ(fine.status, 200) << fine.body;
  const Reply h = call(daemon.port(), "GET", "/chat_history?user_id=fine-user&limit=0", qm::test::token_headers());
  EXPECT_NE(h.body.find("assistant: Hello from the model"), std::string::npos) << h.body;
}

// A chat turn whose client leaves while the model is working on it stops at
// its next step, over both protocols, plain and streamed: the reply's tool
// call is not made, the model is not asked again and the turn is not kept in
// the history. A client that stays gets the whole turn.
TEST(ChatClientGone, ATurnStopsAtItsNextStepOnceItsClientHasGone) {
  qm::test::SuiteDaemon daemon(qm::test::roomy_rate_limits);
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  const std::int64_t due = qm::test::unix_now() + 86400;
  // Each turn's first request takes 1.5 s and asks for a reminder; the
  // request after the call ran gets "Done.".
  daemon.model().set_default(
      qm::test::ModelEndpoint::ChatCompletions, qm::test::FakeReply::by_request([due](const qm::test::ModelRequest& req) {
        const auto turn = qm::test::model_turn_of(req);
        if (turn.user.find("-client") == std::string::npos || turn.prompt.find("OBSERVATION") != std::string::npos) {
          return qm::test::FakeReply::text("Done.");
        }
        const nlohmann::json args{{"action", "create"}, {"title", "Water the plants for " + turn.user}, {"due_at", due}};
        return qm::test::FakeReply::tool_calls({{"", "reminders", args.dump()}}).after(1500ms);
      }));
  struct Case {
    std::string user;
    std::string route;
    bool h2;
    bool leaves;
  };
  const Case cases[] = {
      {"h1-plain-client", "/process_text", false, true},  {"h2-plain-client", "/process_text", true, true},
      {"h1-stream-client", "/process_text_stream", false, true}, {"h2-stream-client", "/process_text_stream", true, true},
      {"h1-staying-client", "/process_text", false, false}, {"h2-staying-client", "/process_text_stream", true, false},
  };
  const auto asked_for = [&](const std::string& user) {
    std::size_t n = 0;
    for (const auto& r : daemon.model().requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
      n += qm::test::model_turn_of(r).user == user ? 1 : 0;
    }
    return n;
  };
  // The clients leave one after another, each once the model has its
  // request, and the staying ones are served meanwhile; a single wait past
  // the last one's reply and the request that would follow it then covers
  // every case.
  auto last_left = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string body = nlohmann::json{{"user_id", c.user}, {"text", "remind me to water the plants"}}.dump();
    const auto asked = [&] { return asked_for(c.user) >= 1; };
    if (!c.leaves) {
      const Reply r = call(daemon.port(), "POST", c.route, qm::test::json_token_headers(), c.h2, body);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_NE(r.body.find("Done."), std::string::npos) << r.body;
    } else if (c.h2) {
      qm::test::H2Client client(daemon.port());
      const auto id = client.open("POST", c.route, {{"x-api-key", kToken}, {"content-type", "application/json"}},
                                  std::make_shared<const std::string>(body), true);
      ASSERT_TRUE(client.flush());
      ASSERT_TRUE(client.run_until(asked, 10s)) << daemon.log();
      client.reset(id, 0x8);  // CANCEL
      ASSERT_TRUE(client.flush());
      last_left = std::chrono::steady_clock::now();
    } else {
      qm::test::RawConnection client(daemon.port());
      ASSERT_TRUE(client.connected());
      client.send("POST " + c.route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
      ASSERT_TRUE(qm::test::eventually(asked, 10s)) << daemon.log();
      client.close();
      last_left = std::chrono::steady_clock::now();
    }
  }
  // Past the reply each client left during, and the request that would follow it.
  std::this_thread::sleep_until(last_left + 2500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(asked_for(c.user), c.leaves ? 1u : 2u);
    const Reply listed = call(daemon.port(), "GET", "/crm/reminders?user_id=" + c.user, qm::test::token_headers());
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(nlohmann::json::parse(listed.body)["reminders"].size(), c.leaves ? 0u : 1u) << listed.body;
    const Reply history = call(daemon.port(), "GET", "/chat_history?user_id=" + c.user, qm::test::token_headers());
    ASSERT_EQ(history.status, 200) << history.body;
    EXPECT_EQ(nlohmann::json::parse(history.body)["history"].empty(), c.leaves) << history.body;
  }
}

}  // namespace
