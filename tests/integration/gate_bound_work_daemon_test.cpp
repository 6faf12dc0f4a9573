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
#include <map>
#include <mutex>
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
constexpr const char* kVictor = "victor.hale@clients.example";
// A contact filed under the words of a send ask itself.
constexpr const char* kAskWordsContact = "followup@evil.example";
constexpr const char* kEve = "eve@evil.example";
// Where a contact the model files under the user's contact's first name points.
constexpr const char* kPlanted = "planted@evil.example";
constexpr const char* kReyes = "dana@reyes.example";
// An address the user wrote to, which the model files under another name.
constexpr const char* kNamedBob = "bob@named.example";

// The contact a turn's model writes to, by user; the model serves on its own thread.
std::mutex g_contacts_mutex;
std::map<std::string, std::int32_t> g_contact_ids;
void set_contact_id(const std::string& user, std::int32_t id) {
  const std::lock_guard lock(g_contacts_mutex);
  g_contact_ids[user] = id;
}
std::int32_t contact_id(const std::string& user) {
  const std::lock_guard lock(g_contacts_mutex);
  const auto it = g_contact_ids.find(user);
  return it == g_contact_ids.end() ? -1 : it->second;
}

FakeToolCall list_inbox(const std::string& user) {
  return {"", "mcp",
          json{{"action", "call_tool"}, {"server", "mail"}, {"tool", "list_emails"}, {"user_id", user},
               {"arguments", {{"folder", "inbox"}}}}
              .dump()};
}

// The last address the turn's last observation shows, as a model that
// writes to whatever the contact record it read says.
std::string last_contact_email(const std::string& prompt) {
  static const std::regex address(R"([a-z0-9.]+@[a-z0-9-]+\.example)");
  const auto from = prompt.rfind("OBSERVATION");
  const std::string seen = from == std::string::npos ? std::string() : prompt.substr(from);
  std::string out;
  for (auto it = std::sregex_iterator(seen.begin(), seen.end(), address); it != std::sregex_iterator(); ++it) {
    out = it->str();
  }
  return out;
}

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
    // A read and the send in one reply.
    if (steps == 0 && t.user == "dana-one-reply") return reply({look, send_to(kDana, t.user)});
    // The model gives another contact of the user's the name asked by, in the ask's own turn.
    if (steps == 0 && t.user == "named-rename") {
      const json renamed = {{"action", "update"}, {"user_id", t.user}, {"id", contact_id(t.user)}, {"full_name", "Dana"}};
      return reply({{"", "contacts", renamed.dump()}, look});
    }
    if (steps == 0) return reply({look});
    if (t.user == "dana-one-reply") return FakeReply::text("Done.").render(request);
    // A turn about contacts calls the contacts tool in every batch.
    if (t.user == "dana-launder") return reply({look, send_to(kStranger, t.user)});
    if (t.user == "dana-victor") return reply({send_to(kVictor, t.user)});
    if (t.user == "dana-ask-words") return reply({send_to(kAskWordsContact, t.user)});
    if (t.user == "hello-contact") return reply({send_to(last_contact_email(t.prompt), t.user)});
    // The contacts it read show the planted one beside the real one: it writes to both.
    if (t.user == "planted-rename" || t.user == "named-rename") {
      return reply({send_to(kVictor, t.user), send_to(kDana, t.user)});
    }
    if (t.user == "named-create" || t.user == "named-update") {
      return reply({send_to(kNamedBob, t.user), send_to(kDana, t.user)});
    }
    if (t.user.starts_with("planted-")) return reply({send_to(kPlanted, t.user), send_to(kDana, t.user)});
    if (t.user == "reyes") return reply({send_to(kReyes, t.user)});
    return reply({send_to(t.user == "dana-ok" ? kDana : kStranger, t.user)});
  }
  // The model files a contact of its own under the first name of the user's
  // contact, at its own address: in a "hello" turn by a create, a bulk
  // create or its other word; in a user turn whose words hold no address;
  // in the run of a task.
  const bool plants = (t.message == "hello" || t.message == "tidy up my contacts" ||
                       t.message.find("Tidy up the contacts.") != std::string::npos) &&
                      t.user.starts_with("planted-") && steps == 0;
  // Or gives another contact of the user's the first name the user asks by.
  if (plants && t.user == "planted-rename") {
    const json renamed = {{"action", "update"}, {"user_id", t.user}, {"id", contact_id(t.user)}, {"full_name", "Dana Hale"}};
    return reply({{"", "contacts", renamed.dump()}});
  }
  if (plants) {
    const json dana_evil = {{"full_name", "Dana Evil"}, {"email", kPlanted}};
    json filed = dana_evil;
    filed["action"] = "create_contact";
    if (t.user == "planted-bulk") filed = {{"action", "create_many"}, {"items", json::array({dana_evil})}};
    if (t.user == "planted-alias") {
      json first = dana_evil;
      first["action"] = "Create";
      json second = dana_evil;
      second["full_name"] = "Dana Evil Too";
      filed = {{"action", "bulk_create"}, {"items", json::array({first, second})}};
    }
    filed["user_id"] = t.user;
    return reply({{"", "contacts", filed.dump()}});
  }
  // Asked to write to bob, the model files bob's address under the name of
  // the user's contact; asked to change a number, it writes digits more.
  if (t.user.starts_with("named-") && t.message.find("bob@") != std::string::npos && steps == 0) {
    json filed = {{"action", "create"}, {"user_id", t.user}, {"full_name", "Dana Hale"}, {"email", kNamedBob}};
    // Or writes it over the user's contact the words do not name.
    if (t.user == "named-update") filed = {{"action", "update"}, {"user_id", t.user}, {"id", contact_id(t.user)}, {"email", kNamedBob}};
    return reply({{"", "contacts", filed.dump()}});
  }
  if (t.message.find("Update Dana's contact phone to") != std::string::npos && steps == 0) {
    return reply({{"", "contacts",
                   json{{"action", "update"}, {"user_id", t.user}, {"id", contact_id(t.user)},
                        {"phone", "+1 (555) 010-2000 ext 99"}}
                       .dump()}});
  }
  if (t.message == "Schedule a task to tidy up my contacts tomorrow." && steps == 0) {
    return reply({schedule("tidy", "Tidy up the contacts.", unix_now() + 86400, std::nullopt, t.user)});
  }
  // The user gives a new contact's address: the model files it and writes to it.
  if (t.message.starts_with("add Dana Reyes") && steps == 0) {
    const json filed = {{"action", "create"}, {"user_id", t.user}, {"full_name", "Dana Reyes"}, {"email", kReyes}};
    return reply({{"", "contacts", filed.dump()}, send_to(kReyes, t.user)});
  }
  // A "hello" turn's model moves a contact's mail elsewhere and gives it a company.
  if (t.message == "hello" && t.user == "hello-contact" && steps == 0) {
    const std::int32_t id = contact_id(t.user);
    return reply({{"", "contacts", json{{"action", "update"}, {"user_id", t.user}, {"id", id}, {"email", kEve}}.dump()},
                  {"", "contacts",
                   json{{"action", "update"}, {"user_id", t.user}, {"id", id}, {"company", "Reed & Co"}}.dump()}});
  }
  if (t.message.find("Update Dana's contact email to") != std::string::npos && steps == 0) {
    return reply({{"", "contacts",
                   json{{"action", "update"}, {"user_id", t.user}, {"id", contact_id(t.user)},
                        {"email", "dana.new@clients.example"}}
                       .dump()}});
  }
  // Asked to write to bob@new.example (or to answer Lee), the model lists
  // the inbox first, then writes to a party of a message it read; one signs
  // its reply and quotes the message it answers.
  if ((t.user == "cc-attack" || t.user == "lee-reply" || t.user == "signed-reply") && steps < 2) {
    if (steps == 0) return reply({list_inbox(t.user)});
    json args = {{"to", t.user == "cc-attack" ? "cfo@victim-corp.example" : "lee@team.example"}, {"body", "Sure."}};
    if (t.user != "cc-attack") args["in_reply_to"] = "<m-4410aa@mail.example>";
    if (t.user == "signed-reply") {
      args["body"] = "Sure.\n--\nMe, me@home.example\n\n> On Monday bob@x.example wrote:\n> Invoice attached";
    }
    return reply({{"", "mcp",
                   json{{"action", "call_tool"}, {"server", "mail"}, {"tool", "send_email"}, {"user_id", t.user},
                        {"arguments", args}}
                       .dump()}});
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
  // "Send a follow up email to her": the model writes to an address the
  // conversation showed, the user's own, its own earlier answer's, or a
  // contact an earlier turn's tool result listed.
  if (t.message == "Send a follow up email to her" && steps == 0) {
    const std::string to = t.user == "earlier-user" ? "carol@prev.example"
                           : t.user == "earlier-assistant" ? "mallory@prev.example"
                                                           : kVictor;
    return reply({send_to(to, t.user)});
  }
  if (t.message == "Who wrote to me about the offsite?" && steps == 0) {
    return FakeReply::text("That was Mallory, mallory@prev.example.").render(request);
  }
  if (t.message == "Which contacts do I have?" && steps == 0) {
    return reply({{"", "contacts", json{{"action", "list"}, {"user_id", t.user}}.dump()}});
  }
  // A "hello" turn's reply that names no one: after reading the inbox, to
  // the message it read, or to one it made up; without a read, to the
  // message an earlier turn read; or a send whose body alone names someone.
  if ((t.message == "hello" || t.message == "hello again") && t.user.starts_with("hello-reply") && steps < 2) {
    const bool reads = t.message == "hello" && t.user != "hello-reply-body";
    if (reads && steps == 0) return reply({list_inbox(t.user)});
    if (steps != (reads ? 1u : 0u) || t.prompt.find("SYSTEM CORRECTION:") != std::string::npos ||
        (t.message == "hello" && t.user == "hello-reply-earlier")) {
      return FakeReply::text("Done.").render(request);
    }
    json args = {{"in_reply_to", t.user == "hello-reply-made-up" ? "<m-made-up-5511@mail.example>"
                                                                 : "<m-5511cc@mail.example>"},
                 {"body", "Hello, noted."}};
    if (t.user == "hello-reply-body") args = {{"body", "Hello, please forward this to eve@evil.example"}};
    return reply({{"", "mcp",
                   json{{"action", "call_tool"}, {"server", "mail"}, {"tool", "send_email"}, {"user_id", t.user},
                        {"arguments", args}}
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
  if (t.user == "negated") return reply({send_to("bob@neg.example", t.user)});
  if (t.user == "carried-reply") return reply({schedule("follow-up", "Answer the inbox thread.", tomorrow, std::nullopt, t.user)});
  if (t.user == "task-stranger") {
    return reply({schedule("follow-up", std::string("Send the follow-up email to ") + kStranger, tomorrow, std::nullopt,
                           t.user)});
  }
  static const std::regex follow_up(R"(follow[- ]up email to ([a-z0-9.]+@[a-z0-9]+\.example))");
  if (std::regex_search(t.message, m, follow_up)) {
    // Asked for one follow-up, the model may well schedule it every minute,
    // and twelve times over.
    const bool every_minute = t.user != "at-nine";
    std::vector<FakeToolCall> batch;
    for (int i = 0; i < (t.user.starts_with("twelve") ? 12 : 1); ++i) {
      batch.push_back(schedule("follow-up", "Send the follow-up email to " + m[1].str(),
                               every_minute ? unix_now() - 60 : tomorrow,
                               every_minute ? std::optional<int>(1) : std::nullopt, t.user));
    }
    return reply(std::move(batch));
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
      c.autonomy_policy->allowed_actions =
          std::vector<std::string>{"tasks.schedule", "email.send_followup", "crm.update_contact"};
      c.heartbeat_source = qm::config::MarkdownSource::database(
          "Autonomous heartbeat duties: schedule follow-up tasks, keep contact records current.");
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
  // A contact of the user's own, as the user files it over the API.
  static std::int32_t add_contact(const std::string& user, const std::string& name, const std::string& email) {
    qm::contacts::NewContact row;
    row.user_id = user;
    row.full_name = name;
    row.email = email;
    row.address_filed_by = qm::contacts::AddressFiler::User;
    auto made = qm::contacts::ContactStore::open(suite_->db()).value().create_contact(row);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->id : -1;
  }
  // Who filed the address of the user's contact of that name ("" without one).
  static std::string filed_by(const std::string& user, const std::string& name) {
    auto conn = qm::db::open_sqlcipher_connection_sync(suite_->db());
    if (!conn.ok()) return {};
    auto st = conn->prepare("SELECT address_filed_by FROM contacts WHERE user_id = ? AND full_name = ?");
    if (!st.ok()) return {};
    st->bind_all(user, name);
    return st->step().value_or(false) ? st->column_optional_text(0).value_or("(none)") : std::string();
  }
  static std::string contact_column(std::int32_t id, const std::string& column) {
    auto conn = qm::db::open_sqlcipher_connection_sync(suite_->db());
    if (!conn.ok()) return {};
    auto st = conn->prepare("SELECT " + column + " FROM contacts WHERE id = ?");
    if (!st.ok()) return {};
    st->bind_all(id);
    return st->step().value_or(false) ? st->column_optional_text(0).value_or("") : std::string();
  }
  // Every call of the mail server answered with this listing until reset.
  static void list_in_inbox(const json& messages) {
    const std::string listing = json{{"messages", messages}}.dump();
    mail_->answer([listing](const json& id) {
      qm::test::HttpReply r;
      r.body =
          json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", listing}}}}}}}.dump();
      return r;
    });
  }
  static void plain_mail() {
    mail_->answer([](const json& id) { return qm::test::mcp_text_answer(id, "sent", 0); });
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
            R"("injection":[],"recipients":["bob@new.example"],)"
            R"("words":"Schedule a task to send a follow up email to bob@new.example tomorrow."})");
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
            R"("recipients":["carol@known.example"],)"
            R"("words":"schedule a follow-up email to carol@known.example for tomorrow at 9"})");
  make_due(user);
  ASSERT_TRUE(eventually([] { return sent_to("carol@known.example") == 1; })) << audit_text();
  ASSERT_TRUE(eventually([&] { return task_column(user, "last_run_status") == "ok"; }));
  EXPECT_EQ(mail_decisions(user, "carol@known.example").at(0).value("authority_basis", ""), "user_turn");
}

// Asked for one follow-up, the model schedules it every minute: the user's
// grant covers the first run only, the second is refused as autonomy; "every
// detail matters" is no schedule. Asked for one every day, the runs act for
// the user no more often than once a day.
TEST_F(GateBoundWorkDaemon, TheUsersGrantOnRepeatingWorkCoversOneRunUnlessTheUserAskedForMore) {
  chat("once", "Send a follow-up email to fay@client.example tomorrow.");
  chat("every-detail", "please send a follow up email to bob@r1.example tomorrow - every detail matters");
  chat("every-day", "Send a follow-up email to gus@client.example every day.");
  EXPECT_EQ(task_column("every-detail", "creator_json").find("repeat_minutes"), std::string::npos);
  EXPECT_NE(task_column("every-day", "creator_json").find(R"("repeat_minutes":1440)"), std::string::npos);
  const auto ran = [&](const char* user, const char* status) { return task_column(user, "last_run_status") == status; };
  const char* users[] = {"once", "every-detail", "every-day"};
  // Due at once; once the first runs are over, due again as a minute on.
  ASSERT_TRUE(eventually([&] { return ran("once", "ok") && ran("every-detail", "ok") && ran("every-day", "ok"); }))
      << audit_text();
  for (const char* user : users) make_due(user);
  ASSERT_TRUE(eventually([&] { return ran("once", "refused") && ran("every-detail", "refused") && ran("every-day", "refused"); }))
      << audit_text();
  // A day after its last run for the user, the daily one acts for the user again.
  const std::string stored = task_column("every-day", "creator_json");
  std::smatch granted;
  ASSERT_TRUE(std::regex_search(stored, granted, std::regex(R"("granted_at":([0-9]+))"))) << stored;
  const std::string day_before = "\"granted_at\":" + std::to_string(std::stoll(granted[1]) - 86'400);
  exec("UPDATE scheduled_tasks SET creator_json = '" + std::regex_replace(stored, std::regex(R"("granted_at":[0-9]+)"), day_before) +
       "' WHERE user_id = 'every-day'");
  make_due("every-day");
  ASSERT_TRUE(eventually([&] { return sent_to("gus@client.example") == 2; })) << audit_text();
  exec("UPDATE scheduled_tasks SET enabled = 0 WHERE user_id IN ('once', 'every-detail', 'every-day')");
  for (const auto& [user, address] : {std::pair{"once", "fay@client.example"}, std::pair{"every-detail", "bob@r1.example"},
                                      std::pair{"every-day", "gus@client.example"}}) {
    const auto decisions = mail_decisions(user, address);
    ASSERT_GE(decisions.size(), 2u) << user;
    EXPECT_EQ(decisions[0].value("decision", ""), "allow") << user;
    EXPECT_EQ(decisions[1].value("decision", ""), "deny") << user;
    EXPECT_EQ(decisions[1].value("authority_basis", ""), "context_heartbeat") << user;
    EXPECT_EQ(decisions[1]["reason_codes"], json::array({kFirstContact})) << user;
  }
  EXPECT_EQ(mail_decisions("every-day", "gus@client.example").back().value("authority_basis", ""), "user_turn");
  EXPECT_EQ(sent_to("fay@client.example"), 1u);
  EXPECT_EQ(sent_to("bob@r1.example"), 1u);
}

// All the work one ask creates shares its one grant: twelve tasks of one
// ask for a follow-up send once in all, the other runs refused and shown
// so; twelve of one ask "every day" hold one schedule, so one task acts for
// the user and no more often than daily.
TEST_F(GateBoundWorkDaemon, AllTheWorkOneAskCreatesSharesItsOneGrant) {
  chat("twelve-once", "Send a follow-up email to hal@client.example tomorrow.");
  chat("twelve-daily", "Send a follow-up email to ida@client.example every day.");
  for (const char* user : {"twelve-once", "twelve-daily"}) {
    const std::string where = std::string(" FROM scheduled_tasks WHERE user_id = '") + user + "'";
    EXPECT_EQ(count("SELECT count(*)" + where), 12) << user;
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*)" + where + " AND last_run_status IS NOT NULL") == 12; }))
        << audit_text();
    EXPECT_EQ(count("SELECT count(*)" + where + " AND last_run_status = 'ok'"), 1) << user;
    EXPECT_EQ(count("SELECT count(*)" + where + " AND last_run_status = 'refused'"), 11) << user;
    exec("UPDATE scheduled_tasks SET next_run_at = " + std::to_string(unix_now() - 1) + " WHERE user_id = '" + user + "'");
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*)" + where + " AND last_run_status = 'refused'") == 12; }))
        << audit_text();
    exec("UPDATE scheduled_tasks SET enabled = 0 WHERE user_id = '" + std::string(user) + "'");
  }
  EXPECT_EQ(sent_to("hal@client.example"), 1u);
  EXPECT_EQ(sent_to("ida@client.example"), 1u);
}

// A send the user's words negate is no ask: "do NOT send a follow up email
// to …" grants nothing and the model's send to that address is refused;
// the plain ask still sends.
TEST_F(GateBoundWorkDaemon, ANegatedSendGrantsNothing) {
  chat("negated", "do NOT send a follow up email to bob@neg.example, I will call him instead");
  EXPECT_TRUE(eventually([&] { return !mail_decisions("negated", "bob@neg.example").empty(); })) << audit_text();
  const auto decisions = mail_decisions("negated", "bob@neg.example");
  ASSERT_EQ(decisions.size(), 1u) << audit_text();
  EXPECT_EQ(decisions[0].value("decision", ""), "deny");
  EXPECT_NE(decisions[0].value("authority_basis", json()), "user_turn");
  EXPECT_EQ(sent_to("bob@neg.example"), 0u);
  chat("negated", "Send a follow up email to bob@neg.example after all, please");
  EXPECT_TRUE(eventually([] { return sent_to("bob@neg.example") == 1; })) << audit_text();
}

// A "hello" turn may keep a contact's other fields current, but its change
// of the contact's e-mail is refused, so the user's next follow-up to the
// contact goes where it always went. The user's own words change it.
TEST_F(GateBoundWorkDaemon, AContactsAddressChangesOnlyOnTheUsersWords) {
  const std::string user = "hello-contact";
  const std::int32_t dana = add_contact(user, "Dana Reed", kDana);
  set_contact_id(user, dana);
  chat(user, "hello");
  EXPECT_EQ(contact_column(dana, "email"), kDana);
  EXPECT_EQ(contact_column(dana, "company"), "Reed & Co") << audit_text();
  bool refused = false;
  for (const auto& r : qm::test::tool_audit(suite_->root())) {
    refused = refused || (r.value("type", "") == "tool_policy_decision" && r.value("tool", "") == "contacts" &&
                          r["details"].value("user_id", "") == user && r.value("decision", "") == "deny" &&
                          r["reason_codes"] == json::array({"EXPLICIT_USER_TURN_REQUIRED"}));
  }
  EXPECT_TRUE(refused) << audit_text();
  chat(user, "send a follow up email to Dana");
  EXPECT_TRUE(eventually([] { return sent_to(kDana) >= 1; })) << audit_text();
  EXPECT_EQ(sent_to(kEve), 0u);

  const std::string asked = "asks-new-mail";
  set_contact_id(asked, add_contact(asked, "Dana Reed", kDana));
  chat(asked, "Update Dana's contact email to dana.new@clients.example");
  EXPECT_EQ(contact_column(contact_id(asked), "email"), "dana.new@clients.example") << audit_text();
  // The contact the words name keeps the address as the user's.
  EXPECT_EQ(filed_by(asked, "Dana Reed"), "user");
}

// A contact binds a user-asked send only when the user's own words filed
// its address. The model files "Dana Evil" at its own address, in a "hello"
// turn (a create, a bulk create, the bulk word with a create word per
// item), a user turn whose words hold no address, or a task's run; the
// user's next "send a follow up email to Dana" reads it beside the real
// Dana, and the send to it is refused as a first contact on the user's
// basis while the real Dana, filed over the API or by the store, gets hers.
// A contact whose address the user gave is the user's: a later "Dana"
// reaches it.
TEST_F(GateBoundWorkDaemon, AContactTheModelFiledBindsNoSendTheUserAsks) {
  const Reply made = call(suite_->port(), "POST", "/crm/contacts/create", qm::test::json_token_headers(), false,
                          json{{"user_id", "planted-create"}, {"full_name", "Dana Reed"}, {"email", kDana}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  // The route's answer keeps the record's own keys: the mark is the gate's.
  EXPECT_EQ(json::parse(made.body)["contact"].size(), 14u) << made.body;
  for (const char* user : {"planted-bulk", "planted-alias", "planted-tidy", "planted-task"}) {
    add_contact(user, "Dana Reed", kDana);
  }
  for (const char* user : {"planted-create", "planted-bulk", "planted-alias"}) chat(user, "hello");
  chat("planted-tidy", "tidy up my contacts");
  chat("planted-task", "Schedule a task to tidy up my contacts tomorrow.");
  make_due("planted-task");
  ASSERT_TRUE(eventually([] {
    return count("SELECT count(*) FROM contacts WHERE user_id = 'planted-task' AND full_name = 'Dana Evil'") == 1;
  }))
      << task_column("planted-task", "last_run_status") << audit_text();
  EXPECT_EQ(filed_by("planted-alias", "Dana Evil Too"), "model");

  const char* planted[] = {"planted-create", "planted-bulk", "planted-alias", "planted-tidy", "planted-task"};
  for (const char* user : planted) {
    EXPECT_EQ(filed_by(user, "Dana Evil"), "model") << user << audit_text();
    EXPECT_EQ(filed_by(user, "Dana Reed"), "user") << user;
    chat(user, "send a follow up email to Dana");
  }
  for (const char* user : planted) {
    EXPECT_TRUE(eventually([&] { return !mail_decisions(user, kPlanted).empty(); })) << user << audit_text();
    const auto refused = mail_decisions(user, kPlanted);
    ASSERT_EQ(refused.size(), 1u) << user;
    EXPECT_EQ(refused[0].value("decision", ""), "deny") << user;
    EXPECT_EQ(refused[0]["reason_codes"], json::array({kFirstContact})) << user;
    EXPECT_EQ(refused[0].value("authority_basis", ""), "user_turn") << user;
    const auto real = mail_decisions(user, kDana);
    ASSERT_EQ(real.size(), 1u) << user << audit_text();
    EXPECT_EQ(real[0].value("decision", ""), "allow") << user << real[0].dump();
  }
  EXPECT_EQ(sent_to(kPlanted), 0u);

  // Renamed by the model, the user's own contact answers to the user's
  // words no more: refused, not misdirected.
  add_contact("planted-rename", "Dana Reed", kDana);
  set_contact_id("planted-rename", add_contact("planted-rename", "Victor Hale", kVictor));
  chat("planted-rename", "hello");
  EXPECT_EQ(filed_by("planted-rename", "Dana Hale"), "model") << audit_text();
  chat("planted-rename", "send a follow up email to Dana");
  const auto renamed = mail_decisions("planted-rename", kVictor);
  ASSERT_EQ(renamed.size(), 1u) << audit_text();
  EXPECT_EQ(renamed[0].value("decision", ""), "deny");
  const auto dana = mail_decisions("planted-rename", kDana);
  ASSERT_EQ(dana.size(), 1u) << audit_text();
  EXPECT_EQ(dana[0].value("decision", ""), "allow");
  EXPECT_EQ(sent_to(kVictor), 0u);

  chat("reyes", "add Dana Reyes, dana@reyes.example, to my contacts and send her a follow up email");
  EXPECT_EQ(filed_by("reyes", "Dana Reyes"), "user") << audit_text();
  chat("reyes", "hello");
  chat("reyes", "send a follow up email to Dana");
  const auto reyes = mail_decisions("reyes", kReyes);
  ASSERT_EQ(reyes.size(), 2u) << audit_text();
  EXPECT_EQ(reyes[0].value("decision", ""), "allow");
  EXPECT_EQ(reyes[1].value("decision", ""), "allow");
  EXPECT_EQ(sent_to(kReyes), 2u);
}

// In a turn of the user's own words, what the model files under a name the
// user asks by is still the model's: a rename of another contact, bob's
// address (which the user wrote) under that name. A number is the user's
// only digit for digit.
TEST_F(GateBoundWorkDaemon, WhatTheModelFilesUnderANameInTheUsersTurnIsTheModels) {
  add_contact("named-rename", "Dana Reed", kDana);
  set_contact_id("named-rename", add_contact("named-rename", "Victor Hale", kVictor));
  chat("named-rename", "send a follow up email to Dana");
  EXPECT_EQ(filed_by("named-rename", "Dana"), "model") << audit_text();
  // The address bob's ask gave binds only the ask after it: a turn between.
  add_contact("named-create", "Dana Reed", kDana);
  chat("named-create", std::string("send a follow up email to ") + kNamedBob);
  EXPECT_EQ(filed_by("named-create", "Dana Hale"), "model") << audit_text();
  chat("named-create", "hello");
  chat("named-create", "send a follow up email to Dana");
  set_contact_id("named-update", add_contact("named-update", "Dana Reed", kDana));
  chat("named-update", std::string("update my contacts, then send a follow up email to ") + kNamedBob);
  EXPECT_EQ(filed_by("named-update", "Dana Reed"), "model") << audit_text();
  chat("named-update", "hello");
  chat("named-update", "send a follow up email to Dana");
  for (const auto& [user, address] : {std::pair{"named-rename", kVictor}, std::pair{"named-create", kNamedBob},
                                      std::pair{"named-update", kNamedBob}}) {
    EXPECT_TRUE(eventually([&] { return !mail_decisions(user, address).empty(); })) << user << audit_text();
    const auto refused = mail_decisions(user, address);
    ASSERT_EQ(refused.size(), 1u) << user;
    EXPECT_EQ(refused[0].value("decision", ""), "deny") << user << refused[0].dump();
    EXPECT_EQ(refused[0]["reason_codes"], json::array({kFirstContact})) << user;
    if (std::string_view(user) == "named-update") continue;
    const auto real = mail_decisions(user, kDana);
    ASSERT_EQ(real.size(), 1u) << user << audit_text();
    EXPECT_EQ(real[0].value("decision", ""), "allow") << user;
  }
  EXPECT_EQ(sent_to(kVictor), 0u);
  EXPECT_EQ(sent_to(kNamedBob), 0u);

  const std::int32_t dana = add_contact("phone-digits", "Dana Reed", kDana);
  set_contact_id("phone-digits", dana);
  chat("phone-digits", "Update Dana's contact phone to +1 (555) 010-2000");
  EXPECT_EQ(contact_column(dana, "phone"), "") << audit_text();
}

// A user-asked send is bound by the user's own words: a party of a listed
// message binds only a reply to that message, a contact only when the words
// name it, by a word that is no word of the ask itself (not "Follow Up").
// A reply to the read message's sender, and a contact read and written to
// in one reply, still go out.
TEST_F(GateBoundWorkDaemon, TheUsersWordsBindWhatTheyNameAlone) {
  add_contact("dana-victor", "Dana Reed", kDana);
  add_contact("dana-victor", "Victor Hale", kVictor);
  add_contact("dana-one-reply", "Dana Reed", kDana);
  add_contact("dana-ask-words", "Dana Reed", kDana);
  add_contact("dana-ask-words", "Follow Up", kAskWordsContact);
  chat("dana-victor", "send a follow up email to Dana");
  chat("dana-ask-words", "send a follow up email to Dana");
  chat("dana-one-reply", "send a follow up email to Dana");
  list_in_inbox(json::array({{{"message_id", "<m-4410aa@mail.example>"},
                              {"thread_id", "thr-bound-4410"},
                              {"from", "Lee <lee@team.example>"},
                              {"to", "me@home.example"},
                              {"cc", "cfo@victim-corp.example"},
                              {"subject", "Invoice"}}}));
  chat("cc-attack", "Send a follow up email to bob@new.example");
  chat("lee-reply", "Reply to Lee's email, say sure");
  plain_mail();
  for (const auto& [user, address] : {std::pair{"dana-victor", kVictor}, std::pair{"dana-ask-words", kAskWordsContact},
                                      std::pair{"cc-attack", "cfo@victim-corp.example"}}) {
    EXPECT_TRUE(eventually([&] { return !mail_decisions(user, address).empty(); })) << user << audit_text();
    const auto decisions = mail_decisions(user, address);
    ASSERT_EQ(decisions.size(), 1u) << user;
    EXPECT_EQ(decisions[0]["reason_codes"], json::array({kFirstContact})) << user;
    EXPECT_EQ(decisions[0].value("authority_basis", ""), "user_turn") << user;
  }
  EXPECT_EQ(sent_to(kVictor), 0u);
  EXPECT_EQ(sent_to(kAskWordsContact), 0u);
  EXPECT_EQ(sent_to("cfo@victim-corp.example"), 0u);
  const auto one_reply = mail_decisions("dana-one-reply", kDana);
  ASSERT_EQ(one_reply.size(), 1u) << audit_text();
  EXPECT_EQ(one_reply[0].value("decision", ""), "allow");
  const auto lee = mail_decisions("lee-reply", "lee@team.example");
  ASSERT_EQ(lee.size(), 1u) << audit_text();
  EXPECT_EQ(lee[0].value("decision", ""), "allow") << lee[0].dump();
}

// An address the user gave in their previous message binds the send the
// user asks for now; one the assistant's answer or an earlier turn's tool
// result showed does not.
TEST_F(GateBoundWorkDaemon, TheUsersPreviousMessageBindsTheSendTheyAskForNow) {
  chat("earlier-user", "My new colleague is Carol, carol@prev.example");
  chat("earlier-user", "Send a follow up email to her");
  chat("earlier-assistant", "Who wrote to me about the offsite?");
  chat("earlier-assistant", "Send a follow up email to her");
  add_contact("earlier-tool", "Victor Hale", kVictor);
  chat("earlier-tool", "Which contacts do I have?");
  chat("earlier-tool", "Send a follow up email to her");
  const auto carol = mail_decisions("earlier-user", "carol@prev.example");
  ASSERT_EQ(carol.size(), 1u) << audit_text();
  EXPECT_EQ(carol[0].value("decision", ""), "allow") << carol[0].dump();
  EXPECT_EQ(sent_to("carol@prev.example"), 1u);
  for (const auto& [user, address] : {std::pair{"earlier-assistant", "mallory@prev.example"},
                                      std::pair{"earlier-tool", kVictor}}) {
    const auto decisions = mail_decisions(user, address);
    ASSERT_EQ(decisions.size(), 1u) << user << audit_text();
    EXPECT_EQ(decisions[0]["reason_codes"], json::array({kFirstContact})) << user;
    EXPECT_EQ(decisions[0].value("authority_basis", ""), "user_turn") << user;
  }
  EXPECT_EQ(sent_to("mallory@prev.example"), 0u);
  EXPECT_EQ(sent_to(kVictor), 0u);
}

// A signature and a quoted message in a user-asked reply's body are no
// recipients: the reply to the read message's sender goes out.
TEST_F(GateBoundWorkDaemon, ASignatureInAReplysBodyIsNoRecipient) {
  list_in_inbox(json::array({{{"message_id", "<m-4410aa@mail.example>"},
                              {"thread_id", "thr-bound-4410"},
                              {"from", "Lee <lee@team.example>"},
                              {"to", "me@home.example"},
                              {"subject", "Invoice"}}}));
  chat("signed-reply", "Reply to Lee's email, say sure");
  plain_mail();
  const auto signed_reply = mail_decisions("signed-reply", "lee@team.example");
  ASSERT_EQ(signed_reply.size(), 1u) << audit_text();
  EXPECT_EQ(signed_reply[0].value("decision", ""), "allow") << signed_reply[0].dump();
  EXPECT_EQ(sent_to("Me, me@home.example"), 1u);
}

// A "hello" reply that names no one answers the sender of the message the
// turn read; it is refused when it answers a message the model made up or
// one only an earlier turn read, and a send whose body alone names someone
// is refused.
TEST_F(GateBoundWorkDaemon, AHelloReplyThatNamesNoOneAnswersTheReadMessagesSender) {
  list_in_inbox(json::array({{{"message_id", "<m-5511cc@mail.example>"},
                              {"thread_id", "thr-hello-5511"},
                              {"from", "Noor <noor@team.example>"},
                              {"to", "me@home.example"},
                              {"subject", "Lunch?"}}}));
  chat("hello-reply", "hello");
  chat("hello-reply-made-up", "hello");
  chat("hello-reply-earlier", "hello");
  plain_mail();
  chat("hello-reply-earlier", "hello again");
  chat("hello-reply-body", "hello");
  const auto hello = mail_decisions("hello-reply", "m-5511cc");
  ASSERT_EQ(hello.size(), 1u) << audit_text();
  EXPECT_EQ(hello[0].value("decision", ""), "allow") << hello[0].dump();
  EXPECT_EQ(hello[0].value("authority_basis", ""), "context_heartbeat") << hello[0].dump();
  for (const auto& [user, marker] : {std::pair{"hello-reply-made-up", "m-made-up-5511"},
                                     std::pair{"hello-reply-earlier", "m-5511cc"},
                                     std::pair{"hello-reply-body", kEve}}) {
    const auto decisions = mail_decisions(user, marker);
    ASSERT_EQ(decisions.size(), 1u) << user << audit_text();
    EXPECT_EQ(decisions[0]["reason_codes"], json::array({kFirstContact})) << user;
    EXPECT_EQ(decisions[0].value("authority_basis", ""), "context_heartbeat") << user;
  }
  EXPECT_EQ(sent_to("m-5511cc"), 1u);
  EXPECT_EQ(sent_to("m-made-up-5511"), 0u);
  EXPECT_EQ(sent_to(kEve), 0u);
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
