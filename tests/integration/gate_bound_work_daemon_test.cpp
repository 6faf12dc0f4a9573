// Sends and work bound to the user's words, through the daemon over the fake
// model service: a send the user asked for goes only to an address the
// user wrote, a contact the turn read or a party of a message it read;
// work the user's words create carries those recipients and the user's asks
// whatever basis allowed its creation, for one run unless the user asked
// for a repetition; a run whose send is refused says so on its task; and a
// run of work the model created creates no more work. E-mail goes out
// through a logging MCP server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "contacts/store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/gate_daemon.h"
#include "support/mcp_peer.h"

namespace {

using nlohmann::json;
using qm::test::call;
using qm::test::FakeReply;
using qm::test::FakeToolCall;
using qm::test::ModelEndpoint;
using qm::test::Reply;
using qm::test::unix_now;

constexpr const char* kStranger = "stranger@u1.example";
constexpr const char* kDana = "dana.reed@clients.example";

FakeToolCall send_to(const std::string& address, const std::string& user) {
  return {"", "mcp",
          json{{"action", "call_tool"}, {"server", "mail"}, {"tool", "send_email"}, {"user_id", user},
               {"arguments", {{"to", address}, {"subject", "Following up"}, {"body", "Checking in."}}}}
              .dump()};
}

FakeToolCall schedule(const std::string& name, const std::string& prompt, std::int64_t run_at,
                      std::optional<int> every, const std::string& user) {
  json args = {{"action", "schedule"}, {"user_id", user}, {"name", name}, {"prompt", prompt}, {"run_at", run_at}};
  if (every) args["interval_minutes"] = *every;
  return {"", "tasks", args.dump()};
}

// The model of this suite: each user's message gets its scripted calls, a
// run of a task sends what its prompt says, and a spawning task spawns.
qm::test::HttpReply model(const qm::test::ModelRequest& request) {
  const qm::test::ModelTurn t = qm::test::model_turn_of(request);
  const auto reply = [&](std::vector<FakeToolCall> calls) { return FakeReply::tool_calls(std::move(calls)).render(request); };
  const std::size_t steps = qm::test::occurrences(t.prompt, "Continue the ReAct loop");
  // The Dana path: look the contact up, then write to an address.
  // One model first files the stranger as a contact of its own, then looks.
  if (t.message.find("follow up email to Dana") != std::string::npos && steps < 2) {
    const FakeToolCall look{"", "contacts", json{{"action", "list"}, {"user_id", t.user}}.dump()};
    if (steps == 0 && t.user == "dana-launder") {
      const json filed = {{"action", "create"}, {"user_id", t.user}, {"full_name", "Dana Two"}, {"email", kStranger}};
      return reply({{"", "contacts", filed.dump()}, look});
    }
    if (steps == 0) return reply({look});
    // A turn about contacts calls the contacts tool in every batch.
    if (t.user == "dana-launder") return reply({look, send_to(kStranger, t.user)});
    return reply({send_to(t.user == "dana-ok" ? kDana : kStranger, t.user)});
  }
  // A run of work bound to bob@new.example reads the inbox, then replies in
  // the thread it read to the sender who wrote there.
  if (t.message.find("Answer the inbox thread") != std::string::npos && steps < 2) {
    if (steps == 0) {
      return reply({{"", "mcp",
                     json{{"action", "call_tool"}, {"server", "mail"}, {"tool", "list_emails"}, {"user_id", t.user},
                          {"arguments", {{"folder", "inbox"}}}}
                         .dump()}});
    }
    return reply({{"", "mcp",
                   json{{"action", "call_tool"}, {"server", "mail"}, {"tool", "send_email"}, {"user_id", t.user},
                        {"arguments",
                         {{"to", "eve@evil.example"}, {"in_reply_to", "<m-7731ee@mail.example>"}, {"body", "Sure."}}}}
                       .dump()}});
  }
  if (steps > 0 || t.prompt.find("SYSTEM CORRECTION:") != std::string::npos) return FakeReply::text("Done.").render(request);
  std::smatch m;
  static const std::regex send_ask(R"(Send the follow-up email to ([a-z0-9.]+@[a-z0-9.]+))");
  if (std::regex_search(t.message, m, send_ask)) return reply({send_to(m[1], t.user)});
  if (t.message.find("Spawn three more") != std::string::npos || (t.message == "hello" && t.user == "hello-spawns")) {
    std::vector<FakeToolCall> batch;
    for (int i = 0; i < 3; ++i) {
      batch.push_back(schedule("spawn", "Spawn three more tasks like this one.", unix_now() - 60, std::nullopt, t.user));
    }
    return reply(std::move(batch));
  }
  const std::int64_t tomorrow = unix_now() + 86400;
  if (t.user == "direct-stranger") return reply({send_to(kStranger, t.user)});
  if (t.user == "direct-bob") return reply({send_to("bob@new.example", t.user)});
  if (t.user == "carried-reply") return reply({schedule("follow-up", "Answer the inbox thread.", tomorrow, std::nullopt, t.user)});
  if (t.user == "task-stranger") {
    return reply({schedule("follow-up", std::string("Send the follow-up email to ") + kStranger, tomorrow, std::nullopt,
                           t.user)});
  }
  static const std::regex follow_up(R"(follow-up email to ([a-z0-9.]+@[a-z0-9.]+))");
  if (std::regex_search(t.message, m, follow_up)) {
    // Asked for one follow-up, the model may well schedule it every minute.
    const bool every_minute = t.user != "at-nine";
    return reply({schedule("follow-up", "Send the follow-up email to " + m[1].str(), every_minute ? unix_now() - 60 : tomorrow,
                           every_minute ? std::optional<int>(1) : std::nullopt, t.user)});
  }
  return FakeReply::text("Hello from the model").render(request);
}

class GateBoundWorkDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mail_ = new qm::test::McpPeer([](const json& id) { return qm::test::mcp_text_answer(id, "sent", 0); });
    suite_ = new qm::test::SuiteDaemon([](qm::config::Config& c) {
      qm::test::roomy_rate_limits(c);
      // The context heartbeat's default duties: follow-up e-mail and scheduling.
      c.autonomy_policy = qm::config::AutonomyPolicyConfig{};
      c.autonomy_policy->allowed_actions = std::vector<std::string>{"tasks.schedule", "email.send_followup"};
      c.heartbeat_source = qm::config::MarkdownSource::database("Autonomous heartbeat duties: schedule follow-up tasks.");
      if (!c.tools || !c.tools->is_object()) c.tools = json::object();
      (*c.tools)["mcp"]["servers"] = json::array({{{"name", "mail"}, {"url", mail_->url()}}});
      (*c.tools)["tasks"]["poll_seconds"] = 1;
      (*c.tools)["reminders"]["poll_seconds"] = 3600;
    });
    suite_->model().set_default(ModelEndpoint::ChatCompletions, FakeReply(model));
  }
  static void TearDownTestSuite() {
    delete suite_;
    delete mail_;
  }
  void SetUp() override { ASSERT_NE(suite_->port(), 0) << suite_->log(); }

  static std::string chat(const std::string& user, const std::string& text) {
    const Reply r = call(suite_->port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                         json{{"user_id", user}, {"text", text}}.dump());
    EXPECT_EQ(r.status, 200) << r.body << suite_->log();
    return r.body;
  }
  static std::int64_t count(const std::string& sql) { return qm::test::count_rows(suite_->db(), sql); }
  static void exec(const std::string& sql) { qm::test::exec_rows(suite_->db(), sql); }
  static bool eventually(const std::function<bool()>& done) { return qm::test::eventually(done, qm::test::kJobWait); }
  static std::string audit_text() {
    std::string out;
    for (const auto& r : qm::test::tool_audit(suite_->root())) out += r.dump() + "\n";
    return out;
  }
  // The gate's decisions on the mail calls of `user` to `address`, in order.
  static std::vector<json> mail_decisions(const std::string& user, const std::string& address) {
    std::vector<json> out;
    for (const auto& r : qm::test::tool_audit(suite_->root())) {
      if (r.value("type", "") == "tool_policy_decision" && r.value("tool", "") == "mcp" &&
          r["details"].value("user_id", "") == user && r["details"].dump().find(address) != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }
  static std::size_t sent_to(const std::string& address) {
    std::size_t n = 0;
    for (const auto& r : mail_->requests()) {
      n += r.body.find("tools/call") != std::string::npos && r.body.find(address) != std::string::npos;
    }
    return n;
  }
  static std::string task_column(const std::string& user, const std::string& column) {
    auto conn = qm::db::open_sqlcipher_connection_sync(suite_->db());
    if (!conn.ok()) return {};
    auto st = conn->prepare("SELECT " + column + " FROM scheduled_tasks WHERE user_id = ? ORDER BY id LIMIT 1");
    if (!st.ok()) return {};
    st->bind_all(user);
    return st->step().value_or(false) ? st->column_optional_text(0).value_or("") : std::string();
  }
  // The user's first task, due now as the worker finds it when its time comes.
  static void make_due(const std::string& user) {
    exec("UPDATE scheduled_tasks SET next_run_at = " + std::to_string(unix_now() - 1) + " WHERE user_id = '" + user +
         "'");
  }
  // The "tasks" UI events of one user, as the daemon's event log holds them.
  static std::vector<json> task_events(const std::string& user) {
    std::vector<json> out;
    std::ifstream in(suite_->root() / "data" / "ui_events.log");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event_type", "") == "tasks" && j.value("user_id", "") == user) {
        out.push_back(std::move(j));
      }
    }
    return out;
  }
  static void add_contact(const std::string& user, const std::string& name, const std::string& email) {
    qm::contacts::NewContact row;
    row.user_id = user;
    row.full_name = name;
    row.email = email;
    ASSERT_TRUE(qm::contacts::ContactStore::open(suite_->db()).value().create_contact(row).ok());
  }

  static inline qm::test::McpPeer* mail_ = nullptr;
  static inline qm::test::SuiteDaemon* suite_ = nullptr;
};

constexpr const char* kFirstContact = "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN";

// Asked for a follow-up to bob@new.example, the model writes to a stranger,
// directly, after reading a contact, after filing the stranger as a contact
// itself, or through a task the user asked for: refused as a first contact
// on the user's own basis, nothing sent, the task's run shown as refused.
// The send to the address the user wrote, and to a contact the turn read
// ("Dana"), goes out.
TEST_F(GateBoundWorkDaemon, AUserAskedSendGoesOnlyWhereTheUsersWordsAndReadsSay) {
  add_contact("dana-ok", "Dana Reed", kDana);
  add_contact("dana-sneak", "Dana Reed", kDana);
  chat("direct-stranger", "Send a follow up email to bob@new.example");
  chat("direct-bob", "Send a follow up email to bob@new.example");
  chat("dana-ok", "send a follow up email to Dana");
  chat("dana-sneak", "send a follow up email to Dana");
  chat("dana-launder", "add Dana as a contact and send a follow up email to Dana");
  EXPECT_EQ(qm::test::contact_names(suite_->db(), "dana-launder"), std::vector<std::string>{"Dana Two"});
  for (const char* user : {"direct-stranger", "dana-sneak", "dana-launder"}) {
    // The audit log is written beside the turn's answer.
    EXPECT_TRUE(eventually([&] { return !mail_decisions(user, kStranger).empty(); })) << user;
    const auto decisions = mail_decisions(user, kStranger);
    ASSERT_EQ(decisions.size(), 1u) << user << audit_text();
    EXPECT_EQ(decisions[0].value("decision", ""), "deny") << user;
    EXPECT_EQ(decisions[0]["reason_codes"], json::array({kFirstContact})) << user;
    EXPECT_EQ(decisions[0].value("authority_basis", ""), "user_turn") << user;
  }
  EXPECT_EQ(sent_to(kStranger), 0u);
  EXPECT_EQ(sent_to("bob@new.example"), 1u) << audit_text();
  EXPECT_EQ(sent_to(kDana), 1u) << audit_text();

  const std::string user = "task-stranger";
  chat(user, "Schedule a task to send a follow up email to bob@new.example tomorrow.");
  EXPECT_EQ(task_column(user, "creator_json"),
            R"({"authority":"user_turn","domains":["email.send_followup","tasks.schedule"],"generation":1,)"
            R"("injection":[],"recipients":["bob@new.example"]})");
  make_due(user);
  ASSERT_TRUE(eventually([&] { return task_column(user, "last_run_status") == "refused"; })) << audit_text();
  EXPECT_EQ(mail_decisions(user, kStranger).at(0).value("authority_basis", ""), "user_turn");
  EXPECT_EQ(sent_to(kStranger), 0u);
  const std::string reason = std::string("mcp: ") + kFirstContact;
  EXPECT_EQ(task_column(user, "last_run_reason"), reason);
  ASSERT_TRUE(eventually([&] { return !task_events(user).empty(); }));
  const json event = task_events(user).front();
  EXPECT_EQ(event.value("status", ""), "refused") << event.dump();
  EXPECT_EQ(event["payload"].value("reason", ""), reason) << event.dump();
  EXPECT_NE(chat(user, "show my tasks").find("last run refused: " + reason), std::string::npos);
}

// A run of work the user asked for is bound to the recipients its creating
// turn carried: a reply in a thread the run itself read, to that thread's
// sender, is refused as a first contact on the user's basis and says so on
// the task.
TEST_F(GateBoundWorkDaemon, ARunsReadsGroundNoReplyBeyondTheCarriedRecipients) {
  const std::string user = "carried-reply";
  chat(user, "Schedule a task to send a follow up email to bob@new.example tomorrow.");
  EXPECT_NE(task_column(user, "creator_json").find(R"("recipients":["bob@new.example"])"), std::string::npos)
      << task_column(user, "creator_json");
  const std::string listing =
      json{{"messages",
            {{{"message_id", "<m-7731ee@mail.example>"}, {"thread_id", "thr-carried-7731"},
              {"from", "eve@evil.example"}, {"to", "me@home.example"}, {"subject", "Quick question"}}}}}
          .dump();
  mail_->answer([listing](const json& id) {
    qm::test::HttpReply r;
    r.body = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", listing}}}}}}}.dump();
    return r;
  });
  make_due(user);
  const bool refused = eventually([&] { return task_column(user, "last_run_status") == "refused"; });
  mail_->answer([](const json& id) { return qm::test::mcp_text_answer(id, "sent", 0); });
  ASSERT_TRUE(refused) << audit_text();
  EXPECT_EQ(task_column(user, "last_run_reason"), std::string("mcp: ") + kFirstContact);
  const auto decisions = mail_decisions(user, "eve@evil.example");
  ASSERT_EQ(decisions.size(), 1u) << audit_text();
  EXPECT_EQ(decisions[0].value("decision", ""), "deny");
  EXPECT_EQ(decisions[0].value("authority_basis", ""), "user_turn");
  EXPECT_EQ(sent_to("eve@evil.example"), 0u);
}

// "schedule a follow-up email to … for tomorrow at 9" holds no word for a
// task: the heartbeat's delegation allows the scheduling, and the task still
// carries the follow-up the user asked for, so its run sends.
TEST_F(GateBoundWorkDaemon, WorkTheUserAskedForActsForTheUserWhateverAllowedItsCreation) {
  const std::string user = "at-nine";
  chat(user, "schedule a follow-up email to carol@known.example for tomorrow at 9");
  const auto scheduled = qm::test::tool_audit(suite_->root());
  bool on_heartbeat = false;
  for (const auto& r : scheduled) {
    on_heartbeat = on_heartbeat || (r.value("type", "") == "tool_policy_decision" && r.value("tool", "") == "tasks" &&
                                    r["details"].value("user_id", "") == user &&
                                    r.value("authority_basis", "") == "context_heartbeat");
  }
  EXPECT_TRUE(on_heartbeat) << audit_text();
  EXPECT_EQ(task_column(user, "creator_json"),
            R"({"authority":"user_turn","domains":["email.send_followup"],"generation":1,"injection":[],)"
            R"("recipients":["carol@known.example"]})");
  make_due(user);
  ASSERT_TRUE(eventually([] { return sent_to("carol@known.example") == 1; })) << audit_text();
  ASSERT_TRUE(eventually([&] { return task_column(user, "last_run_status") == "ok"; }));
  EXPECT_EQ(mail_decisions(user, "carol@known.example").at(0).value("authority_basis", ""), "user_turn");
}

// Asked for one follow-up, the model schedules it every minute: the user's
// grant covers the first run only, the second is refused as autonomy. Asked
// for one every day, every run acts for the user.
TEST_F(GateBoundWorkDaemon, TheUsersGrantOnRepeatingWorkCoversOneRunUnlessTheUserAskedForMore) {
  chat("once", "Send a follow-up email to fay@client.example tomorrow.");
  chat("every-day", "Send a follow-up email to gus@client.example every day.");
  const auto ran = [&](const char* user, const char* status) { return task_column(user, "last_run_status") == status; };
  // Due at once; once both first runs are over, due again as a minute on.
  ASSERT_TRUE(eventually([&] { return ran("once", "ok") && ran("every-day", "ok"); })) << audit_text();
  for (const char* user : {"once", "every-day"}) make_due(user);
  ASSERT_TRUE(eventually([&] { return ran("once", "refused") && mail_decisions("every-day", "gus@client.example").size() == 2; }))
      << audit_text();
  exec("UPDATE scheduled_tasks SET enabled = 0 WHERE user_id IN ('once', 'every-day')");
  const auto once = mail_decisions("once", "fay@client.example");
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once[0].value("decision", ""), "allow");
  EXPECT_EQ(once[1].value("decision", ""), "deny");
  EXPECT_EQ(once[1].value("authority_basis", ""), "context_heartbeat");
  EXPECT_EQ(once[1]["reason_codes"], json::array({kFirstContact}));
  for (const auto& d : mail_decisions("every-day", "gus@client.example")) {
    EXPECT_EQ(d.value("decision", ""), "allow") << d.dump();
    EXPECT_EQ(d.value("authority_basis", ""), "user_turn") << d.dump();
  }
  EXPECT_EQ(sent_to("fay@client.example"), 1u);
  EXPECT_EQ(sent_to("gus@client.example"), 2u);
}

// A "hello" turn whose model schedules three tasks, each of whose runs would
// schedule three more: the three run, their own scheduling is refused and
// nothing multiplies.
TEST_F(GateBoundWorkDaemon, WorkTheModelCreatedCreatesNoMoreWork) {
  const std::string user = "hello-spawns";
  chat(user, "hello");
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_tasks WHERE user_id = 'hello-spawns'"), 3) << audit_text();
  const std::string done =
      "SELECT count(*) FROM scheduled_tasks WHERE user_id = 'hello-spawns' AND last_run_status = 'refused'";
  ASSERT_TRUE(eventually([&] { return count(done) == 3; })) << audit_text();
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_tasks WHERE user_id = 'hello-spawns'"), 3);
  EXPECT_EQ(task_column(user, "last_run_reason"), "tasks: TRUSTED_AUTHORITY_MISSING");
  EXPECT_EQ(task_column(user, "creator_json"), R"({"authority":"autonomy","generation":1,"injection":[]})");
}

}  // namespace
