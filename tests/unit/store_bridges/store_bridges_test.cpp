/*
 * Sends capability requests through the dispatcher to real store tools and checks the exact action
 * input each bridge builds and the answer that comes back. The fixture wraps the tools in
 * recorders and shares them between the registry and its own map, so a test can read what arrived
 * after a request went through. Tools keep their records for the whole of a test, which makes the
 * order of requests matter. Refusals are checked from both sides: the reply must carry the right
 * text, and the recorders or a later listing must show that nothing was touched. The last test
 * starts one step earlier, with a tool call that runs the built-in module.
 */
#include "sandbox/store_bridges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "sandbox/tool_execution.h"
#include "tools/agent_jobs_tool.h"
#include "tools/contacts_tool.h"
#include "tools/dealflow_tool.h"
#include "tools/planning_tool.h"
#include "tools/reminders_tool.h"
#include "tools/tasks_tool.h"
#include "tools/todo_tool.h"
#include "tools/wakeup_tool.h"
#include "sandbox/tool_modules.h"
#include "support/tool_refusal.h"
#include "unit/sandbox_dispatch/dispatch_fixture.h"

namespace qm::sandbox {
namespace {

using nlohmann::json;

// A real store tool that keeps every input it was handed and every answer it gave.
class RecordingTool final : public interfaces::Tool {
 public:
  // The wrapper shares ownership of the real tool and forwards every call to it, so name, schema
  // and behaviour are those of the tool itself and the registry needs no special case for tests.
  explicit RecordingTool(interfaces::ToolHandle inner) : inner_(std::move(inner)) {}

  std::string_view name() const override { return inner_->name(); }
  std::string_view description() const override { return inner_->description(); }
  json parameters() const override { return inner_->parameters(); }
  Result<void> configure(const json& document) const override { return inner_->configure(document); }
  Result<json> execute(json arguments) const override {
    // Copied before the move on the next line, so the record holds the input as the bridge sent
    // it, whatever the tool does with its own copy.
    inputs.push_back(arguments);
    auto answer = inner_->execute(std::move(arguments));
    // A failed call is stored as null, which keeps both vectors the same length: answers[i]
    // belongs to inputs[i].
    answers.push_back(answer.ok() ? *answer : json(nullptr));
    return answer;
  }

  // Mutable because execute() is const in the tool interface. There is no lock, so calls to one
  // recorder must not overlap.
  mutable std::vector<json> inputs;
  mutable std::vector<json> answers;

 private:
  interfaces::ToolHandle inner_;
};

// Whole seconds since the epoch, the unit the stored times are compared in. The fraction is
// dropped, so time checks need inclusive bounds.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Does not fit a signed 64-bit integer, so as a limit it shows that the bridge hands on large
// unsigned values without wrapping them to a negative number.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Adding or subtracting this leaves the low 32 bits of a number as they were. Id 1 becomes
// 4294967297, which would turn back into 1 if it were cut to 32 bits.
constexpr std::int64_t k2To32 = std::int64_t{1} << 32;

class StoreBridgesTest : public ::testing::Test, public test::DispatchFixture {
 protected:
  // Wraps each tool before registering it, so the registry knows only the recorders and no call
  // can reach a store unseen. The bridges go into `host`, which the dispatchers and the executor
  // in these tests are given along with the registry.
  StoreBridgesTest() {
    for (interfaces::ToolHandle tool : std::initializer_list<interfaces::ToolHandle>{
             std::make_shared<tools::TodoTool>(), std::make_shared<tools::TasksTool>(),
             std::make_shared<tools::AgentJobsTool>(), std::make_shared<tools::RemindersTool>(),
             std::make_shared<tools::WakeupTool>(), std::make_shared<tools::PlanningTool>(),
             std::make_shared<tools::ContactsTool>(), std::make_shared<tools::DealflowTool>()}) {
      auto recorder = std::make_shared<RecordingTool>(tool);
      // The same recorder is kept here and in the registry. The key is the tool's own name, copied
      // into a string, so test cases must use that name exactly.
      tools[std::string(tool->name())] = recorder;
      registry->register_tool(recorder);
    }
    install_store_bridges(host);
  }

  // The module of `tool` asks for the capability in the turn of user u1, under
  // its built-in allowlist unless one is given.
  Result<json> ask(const std::string& tool, const std::string& capability, json args,
                   std::optional<ToolSandboxConfig> config = std::nullopt) {
    // A dispatcher is built for each request, while the registry, the host and the tools live on
    // in the fixture. Records made by one call are therefore there for the next.
    const CapabilityDispatcher dispatcher(registry, host);
    const auto handle = registry->get_tool(tool);
    // Without a config the registry's execution plan supplies the allowlist, as for a normal turn.
    // A test that wants a request to get past the allowlist and meet the bridge's own checks
    // passes a wider config.
    return dispatcher.execute_capability_call(tool, handle,
                                              config ? *config : registry->execution_plan(tool).sandbox_config,
                                              test::capability_call(capability, std::move(args)), "u1");
  }

  // Sums the recorded inputs over all tools. Comparing two totals shows that no tool ran at all,
  // not merely that the expected one stayed idle.
  std::size_t calls() const {
    std::size_t n = 0;
    for (const auto& [_, tool] : tools) n += tool->inputs.size();
    return n;
  }

  // Being a member, this is set before the constructor body creates the tools, and it stays set
  // until the fixture is destroyed.
  qm::test::ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  std::map<std::string, std::shared_ptr<RecordingTool>> tools;
  HostServices host;
};

// One request and what must come of it. The loop copies args and input, adds the ids of earlier
// records to both, sends the request and then runs `check` on the answer the tool gave. Fields
// with defaults come last so that a row acting on no record can leave them out.
struct Row {
  const char* tool;
  const char* capability;
  json args;
  json input;  // the action input the tool must get, less user_id
  // A std::function rather than a plain pointer, because some checks capture the start time and
  // others come from the `is` helper with their own key and value.
  std::function<void(const json& result)> check;
  // The create whose record the row acts on: its id goes into args and input
  // under id_key.
  const char* record_of = nullptr;
  // Read only when record_of is set. Most rows act on "id"; cancelling a job needs "job_id", for
  // example, and a merge needs "primary_contact_id".
  const char* id_key = "id";
  // Further records the row acts on: (create, key).
  std::vector<std::pair<const char*, const char*>> more_records = {};
};

// The id of the record in a create's answer (under "item", "task", "job", ...).
json record_id(const json& answer) {
  // Takes the id of the first member that is an object holding one, and so skips plain values such
  // as the "status" text. If there is none the result is null, which the caller's integer check
  // turns into a test failure instead of a request with a bad id.
  for (const auto& [key, value] : answer.items()) {
    if (value.is_object() && value.contains("id")) return value["id"];
  }
  return nullptr;
}

// Every row of the table, in an order where each acts on the records created
// before it: the tool gets the row's action input, and its answer comes back
// unchanged in the envelope.
TEST_F(StoreBridgesTest, EveryCapabilityReachesItsNativeActionAndAnswersInTheEnvelope) {
  // Taken before the first request, so it is a lower bound for any time a tool derives from the
  // clock during the rows.
  const std::int64_t started = now();
  // Builds the check for an answer with one telling field. Key and value are captured by copy, so
  // the returned function stays valid after this call ends.
  const auto is = [](const char* key, json value) {
    return [key, value](const json& r) { EXPECT_EQ(r[key], value) << r.dump(); };
  };
  // These names serve twice: as the capability to ask for, and as the key under which the loop
  // keeps that capability's latest answer. A row naming one in record_of acts on the record made
  // by its most recent run.
  const char* todo = "kv.sqlite.todo.create";
  const char* task = "kv.sqlite.tasks.schedule";
  const char* job = "kv.sqlite.agent_jobs.create";
  const char* reminder = "kv.sqlite.reminders.create";
  const char* plan = "kv.sqlite.planning.create";
  const char* wakeup = "kv.sqlite.wakeup.create";
  const char* contact = "kv.sqlite.contacts.create";
  // Answers are overwritten by capability, so once "Ann Again" is created the create key leads to
  // her. The merge row depends on this: the get answer still supplies Ann as the primary, while
  // the create key supplies the duplicate.
  const char* ann = "kv.sqlite.contacts.get";  // the first contact, kept after the second is created
  const char* deal = "kv.sqlite.dealflow.create";
  // One item is bare text and the other an object with a sizing key. Both must arrive as they are,
  // although a single create drops sizing keys.
  const json two_items = json::array({"a", {{"title", "b"}, {"story_points", 3}}});
  const json steps = json::array({"Audit", "Review"});

  // clang-format off
  const std::vector<Row> rows = {
      // Only title and notes go; sizing and unknown keys are dropped.
      {"todo", todo, {{"title", "Write"}, {"notes", "n"}, {"story_points", 5}, {"position", 9}},
       {{"action", "create"}, {"title", "Write"}, {"notes", "n"}},
       [](const json& r) { EXPECT_EQ(r["item"]["title"], "Write"); }},
      {"todo", "kv.sqlite.todo.create_many", {{"items", two_items}}, {{"action", "create_many"}, {"items", two_items}},
       [](const json& r) { EXPECT_EQ(r["items"].size(), 2u); }},
      {"todo", "kv.sqlite.todo.list", {{"status", 3}, {"limit", -5}},
       {{"action", "list"}, {"status", "open"}, {"limit", 50}},
       [](const json& r) { EXPECT_EQ(r["items"].size(), 3u); }},
      {"todo", "kv.sqlite.todo.reorder", {{"ordered_ids", json::array({"x", 1, 1.5})}},
       {{"action", "reorder"}, {"ordered_ids", json::array({"x", 1, 1.5})}},
       [](const json& r) { EXPECT_EQ(r, (json{{"status", "ok"}})); }},
      // An action among the args does not change the word.
      {"todo", "kv.sqlite.todo.complete", {{"action", "reopen"}}, {{"action", "complete"}},
       [](const json& r) { EXPECT_FALSE(r["item"]["completed_at"].is_null()); }, todo},
      {"todo", "kv.sqlite.todo.reopen", json::object(), {{"action", "reopen"}},
       [](const json& r) { EXPECT_TRUE(r["item"]["completed_at"].is_null()); }, todo},
      {"todo", "kv.sqlite.todo.delete", {{"status", "x"}}, {{"action", "delete"}}, is("deleted", true), todo},
      // The default "open" takes the two items still open.
      {"todo", "kv.sqlite.todo.clear", {{"id", 1}}, {{"action", "clear"}, {"status", "open"}}, is("deleted", 2)},

      // The interval goes as given, for the tool to read: minutes in digits are those minutes.
      {"tasks", task, {{"name", "n"}, {"prompt", "p"}, {"run_at", -1}, {"interval_minutes", " 30 "}, {"enabled", false}},
       {{"action", "schedule"}, {"name", "n"}, {"prompt", "p"}, {"run_at", -1}, {"interval_minutes", " 30 "}},
       [&](const json& r) {
         // The text " 30 " passed the bridge unread, so the number 30 here is the tool's own
         // reading of it.
         EXPECT_EQ(r["task"]["interval_minutes"], 30);
         // run_at was -1, long past. The stored next run is nevertheless no earlier than the start
         // of the test, so the tool does not keep the past time for a repeating task.
         EXPECT_GE(r["task"]["next_run_at"].get<std::int64_t>(), started);
       }},
      {"tasks", "kv.sqlite.tasks.list", json::object(), {{"action", "list"}, {"status", "all"}, {"limit", 50}},
       [](const json& r) { EXPECT_EQ(r["tasks"].size(), 1u); }},
      {"tasks", "kv.sqlite.tasks.disable", json::object(), {{"action", "disable"}},
       [](const json& r) { EXPECT_EQ(r["task"]["enabled"], false); }, task},
      {"tasks", "kv.sqlite.tasks.enable", json::object(), {{"action", "enable"}},
       [](const json& r) { EXPECT_EQ(r["task"]["enabled"], true); }, task},
      {"tasks", "kv.sqlite.tasks.delete", json::object(), {{"action", "delete"}}, is("deleted", true), task},
      {"tasks", "kv.sqlite.tasks.clear", {{"status", false}}, {{"action", "clear"}, {"status", "all"}}, is("deleted", 0)},

      // Optional keys not given go as null; the tool clamps the priority.
      {"agent_jobs", job, {{"title", "t"}, {"payload_text", ""}, {"priority", 5000}},
       {{"action", "create"}, {"title", "t"}, {"payload_text", ""}, {"priority", 5000}, {"scheduled_at", nullptr},
        {"idempotency_key", nullptr}},
       [](const json& r) { EXPECT_EQ(r["job"]["priority"], 1000); }},
      {"agent_jobs", "kv.sqlite.agent_jobs.list", {{"status", " PENDING "}, {"limit", 0}},
       {{"action", "list"}, {"status", " PENDING "}, {"limit", 0}},
       [](const json& r) { EXPECT_EQ(r["jobs"].size(), 1u); }},
      {"agent_jobs", "kv.sqlite.agent_jobs.cancel", json::object(), {{"action", "cancel"}},
       [](const json& r) { EXPECT_EQ(r["job"]["status"], "cancelled"); }, job, "job_id"},

      // All three time keys always go; the tool prefers the delay.
      {"reminders", reminder, {{"title", "call"}, {"delay_seconds", 60}, {"due_at", 5}},
       {{"action", "create"}, {"title", "call"}, {"due_at", 5}, {"delay_seconds", 60}, {"in_seconds", nullptr}},
       [&](const json& r) {
         // Had due_at won, this would be 5. The delay of 60 counts from the moment the tool ran,
         // which lies somewhere between `started` and the present, hence a bound on each side
         // instead of one exact value.
         const auto due = r["reminder"]["due_at"].get<std::int64_t>();
         EXPECT_GE(due, started + 60);
         EXPECT_LE(due, now() + 60);
       }},
      {"reminders", "kv.sqlite.reminders.list", {{"status", ""}}, {{"action", "list"}, {"status", ""}, {"limit", 20}},
       [](const json& r) { EXPECT_EQ(r["reminders"].size(), 1u); }},
      {"reminders", "kv.sqlite.reminders.snooze", {{"in_seconds", 600}, {"delay_seconds", "60"}},
       {{"action", "snooze"}, {"due_at", nullptr}, {"delay_seconds", nullptr}, {"in_seconds", 600}},
       is("snoozed", true), reminder},
      {"reminders", "kv.sqlite.reminders.complete", json::object(), {{"action", "complete"}}, is("completed", true),
       reminder},
      // The default "open" leaves the completed reminder in place.
      {"reminders", "kv.sqlite.reminders.clear", {{"status", nullptr}}, {{"action", "clear"}, {"status", "open"}},
       is("deleted", 0)},
      {"reminders", "kv.sqlite.reminders.delete", json::object(), {{"action", "delete"}}, is("deleted", true), reminder},

      // Steps travel unexamined; a status that is no text goes as null.
      {"planning", plan, {{"title", "Q1"}, {"goal", "g"}, {"steps", steps}, {"status", 3}, {"plan_id", 9}},
       {{"action", "create"}, {"title", "Q1"}, {"goal", "g"}, {"steps", steps}, {"status", nullptr}},
       [](const json& r) {
         // The numeric status reached the tool as null, and the tool chose its own default.
         EXPECT_EQ(r["plan"]["status"], "draft");
         EXPECT_EQ(r["todo_items_created"], 2);
       }},
      {"planning", "kv.sqlite.planning.list", {{"status", "draft"}}, {{"action", "list"}, {"limit", 20}},
       [](const json& r) { EXPECT_EQ(r["plans"].size(), 1u); }},
      {"planning", "kv.sqlite.planning.get", json::object(), {{"action", "get"}},
       [](const json& r) { EXPECT_EQ(r["plan"]["title"], "Q1"); }, plan},
      // A title that is no text leaves the stored one.
      {"planning", "kv.sqlite.planning.update", {{"title", 5}, {"goal", "g2"}},
       {{"action", "update"}, {"title", nullptr}, {"goal", "g2"}, {"steps", nullptr}, {"status", nullptr}},
       [](const json& r) {
         // The title 5 was sent on as null, which the tool takes as "not given", so an update
         // cannot blank a stored title through a value of the wrong type.
         EXPECT_EQ(r["plan"]["title"], "Q1");
         EXPECT_EQ(r["plan"]["goal"], "g2");
         EXPECT_EQ(r["todo_items_created"], 0);
       }, plan},
      {"planning", "kv.sqlite.planning.delete", json::object(), {{"action", "delete"}}, is("deleted", true), plan},
      {"planning", "kv.sqlite.planning.clear", {{"status", "open"}}, {{"action", "clear"}}, is("deleted", 0)},

      // The store raises an interval below one minute.
      {"wakeup", wakeup, {{"name", ""}, {"prompt", "p"}, {"interval_minutes", 0}},
       {{"action", "create"}, {"name", ""}, {"prompt", "p"}, {"interval_minutes", 0}},
       [](const json& r) { EXPECT_EQ(r["task"]["interval_minutes"], 1); }},
      {"wakeup", "kv.sqlite.wakeup.list", {{"limit", kU64Max}, {"status", "enabled"}},
       {{"action", "list"}, {"status", "enabled"}, {"limit", kU64Max}},
       [](const json& r) { EXPECT_EQ(r["tasks"].size(), 1u); }},
      {"wakeup", "kv.sqlite.wakeup.disable", json::object(), {{"action", "disable"}},
       [](const json& r) { EXPECT_EQ(r["task"]["enabled"], false); }, wakeup},
      {"wakeup", "kv.sqlite.wakeup.enable", json::object(), {{"action", "enable"}},
       [](const json& r) { EXPECT_EQ(r["task"]["enabled"], true); }, wakeup},
      {"wakeup", "kv.sqlite.wakeup.delete", json::object(), {{"action", "delete"}}, is("deleted", true), wakeup},

      // The title and flag are not bridged: the tool's defaults apply.
      {"contacts", contact, {{"full_name", "Ann"}, {"email", " ANN@example.com "}, {"job_title", "CEO"}, {"phone", 5}},
       {{"action", "create"}, {"full_name", "Ann"}, {"email", " ANN@example.com "}, {"phone", nullptr},
        {"company", nullptr}, {"notes", nullptr}, {"followup_due_at", nullptr}},
       [](const json& r) {
         // The bridge passed the address with its spaces and capitals, as the expected input
         // shows. Trimming and lower-casing happen in the tool.
         EXPECT_EQ(r["contact"]["email"], "ann@example.com");
         // "CEO" was among the args but is absent from the expected input, so the tool fell back
         // to its default title.
         EXPECT_EQ(r["contact"]["job_title"], "Stakeholder");
         EXPECT_EQ(r["contact"]["is_decision_maker"], false);
       }},
      {"contacts", "kv.sqlite.contacts.list", {{"status", "open"}}, {{"action", "list"}, {"limit", 50}},
       [](const json& r) { EXPECT_EQ(r["contacts"].size(), 1u); }},
      {"contacts", "kv.sqlite.contacts.get", {{"limit", 3}}, {{"action", "get"}},
       [](const json& r) { EXPECT_EQ(r["contact"]["full_name"], "Ann"); }, contact},
      // A name that is no text keeps the stored one; the title stays unbridged.
      {"contacts", "kv.sqlite.contacts.update",
       {{"full_name", 3}, {"phone", "+15550102000"}, {"job_title", "CTO"}, {"followup_due_at", 1}},
       {{"action", "update"}, {"full_name", nullptr}, {"email", nullptr}, {"phone", "+15550102000"}, {"company", nullptr},
        {"notes", nullptr}, {"followup_due_at", 1}},
       [](const json& r) {
         EXPECT_EQ(r["contact"]["full_name"], "Ann");
         // The one field given as text is the one that changes. The same row sets followup_due_at
         // to 1, a time long past, and the later list_followups_due row relies on that to find its
         // single contact.
         EXPECT_EQ(r["contact"]["phone"], "+15550102000");
         EXPECT_EQ(r["contact"]["job_title"], "Stakeholder");
       }, ann},
      {"contacts", contact, {{"full_name", "Ann Again"}},
       {{"action", "create"}, {"full_name", "Ann Again"}, {"email", nullptr}, {"phone", nullptr},
        {"company", nullptr}, {"notes", nullptr}, {"followup_due_at", nullptr}},
       [](const json& r) { EXPECT_EQ(r["contact"]["full_name"], "Ann Again"); }},
      {"contacts", "kv.sqlite.contacts.merge", {{"action", "delete"}},
       {{"action", "merge"}},
       [](const json& r) { EXPECT_EQ(r["contact"]["full_name"], "Ann"); }, ann, "primary_contact_id",
       {{contact, "duplicate_contact_id"}}},
      {"todo", todo, {{"title", "Send the deck"}}, {{"action", "create"}, {"title", "Send the deck"}, {"notes", nullptr}},
       [](const json& r) { EXPECT_EQ(r["item"]["title"], "Send the deck"); }},
      {"contacts", "kv.sqlite.contacts.link_todo", {{"deal_id", 1.5}},
       {{"action", "link_todo_to_contact"}, {"deal_id", nullptr}},
       [](const json& r) { EXPECT_TRUE(r["item"]["contact_id"].is_number_integer()) << r.dump(); }, todo, "todo_id",
       {{ann, "contact_id"}}},
      {"contacts", "kv.sqlite.contacts.log_touchpoint",
       {{"summary", "Intro call"}, {"kind", "call"}, {"details", 5}, {"occurred_at", 100}},
       {{"action", "log_touchpoint"}, {"deal_id", nullptr}, {"todo_id", nullptr}, {"kind", "call"},
        {"summary", "Intro call"}, {"details", nullptr}, {"occurred_at", 100}},
       [](const json& r) { EXPECT_EQ(r["touchpoint"]["summary"], "Intro call"); }, ann, "contact_id"},
      {"contacts", "kv.sqlite.contacts.list_timeline", {{"limit", -1}},
       {{"action", "list_timeline"}, {"limit", 50}},
       [](const json& r) { EXPECT_FALSE(r["timeline"].empty()) << r.dump(); }, ann, "contact_id"},
      {"contacts", "kv.sqlite.contacts.list_followups_due", {{"limit", "3"}},
       {{"action", "list_followups_due"}, {"limit", 50}},
       [](const json& r) { EXPECT_EQ(r["contacts"].size(), 1u) << r.dump(); }},
      {"contacts", "kv.sqlite.contacts.schedule_followups", {{"sla_hours", 2}, {"limit", 0}},
       {{"action", "schedule_followups"}, {"sla_hours", 2}, {"limit", 0}},
       [](const json& r) { EXPECT_TRUE(r["events"].empty()) << r.dump(); }},

      // Keys the bridge does not name (sizing) never reach the tool.
      {"dealflow", deal,
       {{"title", "Acme"}, {"stage", "proposal"}, {"owner", "Sam"}, {"value_cents", 5000}, {"t_shirt_size", "L"}},
       {{"action", "create"}, {"title", "Acme"}, {"account_name", nullptr}, {"stage", "proposal"}, {"owner", "Sam"},
        {"value_cents", 5000}, {"confidence_bps", nullptr}, {"expected_close_at", nullptr}, {"risk_level", nullptr},
        {"notes", nullptr}},
       [](const json& r) {
         // confidence_bps went as null, and the tool filled in 6000 for this deal in stage
         // "proposal".
         EXPECT_EQ(r["deal"]["confidence_bps"], 6000);
         EXPECT_EQ(r["deal"]["owner"], "Sam");
       }},
      // No owner given: the stored owner stays.
      {"dealflow", "kv.sqlite.dealflow.update", {{"value_cents", 7000}, {"title", false}},
       {{"action", "update"}, {"title", nullptr}, {"account_name", nullptr}, {"stage", nullptr}, {"owner", nullptr},
        {"value_cents", 7000}, {"confidence_bps", nullptr}, {"expected_close_at", nullptr}, {"risk_level", nullptr},
        {"notes", nullptr}},
       [](const json& r) {
         // Owner and title both arrived as null, one because it was absent and the other because
         // false is not text. The tool treats the two alike and keeps the stored values, while
         // value_cents does change.
         EXPECT_EQ(r["deal"]["owner"], "Sam");
         EXPECT_EQ(r["deal"]["title"], "Acme");
         EXPECT_EQ(r["deal"]["value_cents"], 7000);
       }, deal},
      {"dealflow", "kv.sqlite.dealflow.list", {{"stage", 3}}, {{"action", "list"}, {"stage", nullptr}, {"limit", 50}},
       [](const json& r) { EXPECT_EQ(r["deals"].size(), 1u); }},
      {"dealflow", "kv.sqlite.dealflow.move_stage", {{"stage", " Negotiation "}},
       {{"action", "move_stage"}, {"stage", " Negotiation "}},
       [](const json& r) { EXPECT_EQ(r["deal"]["stage"], "negotiation"); }, deal},
      {"dealflow", "kv.sqlite.dealflow.attach_contact", {{"role", 1}},
       {{"action", "attach_contact"}, {"role", "participant"}},
       [](const json& r) { EXPECT_EQ(r["link"]["role"], "participant") << r.dump(); }, deal, "deal_id",
       {{ann, "contact_id"}}},
      // No contact given clears the item's contact link.
      {"dealflow", "kv.sqlite.dealflow.link_todo", json::object(),
       {{"action", "link_todo_to_deal"}, {"contact_id", nullptr}},
       [](const json& r) {
         EXPECT_TRUE(r["item"]["deal_id"].is_number_integer()) << r.dump();
         EXPECT_TRUE(r["item"]["contact_id"].is_null()) << r.dump();
       }, todo, "todo_id", {{deal, "deal_id"}}},
      {"dealflow", "kv.sqlite.dealflow.get", json::object(), {{"action", "get"}, {"limit", 50}},
       [](const json& r) {
         EXPECT_EQ(r["deal"]["title"], "Acme");
         EXPECT_EQ(r["contacts"].size(), 1u) << r.dump();
         EXPECT_EQ(r["todos"].size(), 1u) << r.dump();
       }, deal},
      {"dealflow", "kv.sqlite.dealflow.get_health", {{"limit", 1}}, {{"action", "get_deal_health"}},
       [](const json& r) { EXPECT_GT(r.size(), 1u) << r.dump(); }, deal},
      // A negative age lists every open deal updated up to now.
      {"dealflow", "kv.sqlite.dealflow.detect_stale", {{"stale_after_days", -5}, {"limit", true}},
       {{"action", "detect_stale"}, {"stale_after_days", -5}, {"limit", 50}},
       [](const json& r) { EXPECT_EQ(r["count"], 1) << r.dump(); }},
      {"dealflow", "kv.sqlite.dealflow.add_note", {{"body", " Sent the proposal "}, {"author", 42}},
       {{"action", "add_note"}, {"body", " Sent the proposal "}, {"author", nullptr}},
       [](const json& r) {
         // The spaces around the body reached the tool and were trimmed there. The author 42 is
         // not text, so it went as null and the tool wrote its default name.
         EXPECT_EQ(r["note"]["body"], "Sent the proposal");
         EXPECT_EQ(r["note"]["author"], "agent");
       }, deal, "deal_id"},
      {"dealflow", "kv.sqlite.dealflow.list_notes", {{"limit", 3.0}},
       {{"action", "list_notes"}, {"limit", 50}},
       [](const json& r) { EXPECT_EQ(r["notes"].size(), 1u); }, deal, "deal_id"},
      {"dealflow", "kv.sqlite.dealflow.clone", {{"title", "Acme renewal"}, {"stage", "lead"}},
       {{"action", "clone"}, {"title", "Acme renewal"}, {"owner", nullptr}},
       [](const json& r) {
         // Only title and owner are bridged for a clone, so the stage "lead" in the args never
         // reached the tool.
         EXPECT_EQ(r["deal"]["title"], "Acme renewal");
         EXPECT_TRUE(r["source_deal_id"].is_number_integer());
       }, deal},
  };
  // clang-format on

  std::map<std::string, json> answers;  // by capability
  std::set<std::string> covered;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.capability);
    // at() throws on an unknown name, so a misspelt tool in a row stops the test instead of adding
    // an empty entry to the map.
    auto& tool = *tools.at(row.tool);
    json args = row.args;
    json expected = row.input;
    expected["user_id"] = "u1";
    // A copy, since the rows are const. The main record is put in front of the further ones, and
    // one loop then handles both kinds.
    auto records = row.more_records;
    if (row.record_of) records.insert(records.begin(), {row.record_of, row.id_key});
    for (const auto& [create, key] : records) {
      // at() throws if that capability has not answered yet, so a row placed ahead of the one it
      // depends on cannot pass unnoticed.
      const auto id = record_id(answers.at(create));
      ASSERT_TRUE(id.is_number_integer());
      // The same id goes into the request and into the expected input, which checks that the
      // bridge carries it over unchanged and under the same key.
      args[key] = expected[key] = id;
    }
    const auto before = tool.inputs.size();
    auto reply = ask(row.tool, row.capability, args);
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    // Exactly one call per request. This check must be fatal, because the lines below read the
    // last recorded input and answer, which would otherwise belong to an earlier row.
    ASSERT_EQ(tool.inputs.size(), before + 1) << reply->dump();
    // The comparison covers the whole object, so a key the bridge should have dropped fails as
    // surely as a missing one. It also fixes the rule for limits: 0 and the largest unsigned value
    // arrive as given, while -5, "3", 3.0 and true are replaced by the capability's default.
    EXPECT_EQ(tool.inputs.back(), expected);
    // Compared as text, because json equality treats 3 and 3.0 as the same number and would miss a
    // change of type on the way back. The expected result is the tool's own recorded answer, so
    // any edit by the bridge shows.
    EXPECT_EQ(reply->dump(), (json{{"abi_version", 1},
                                   {"capability_result", {{"name", row.capability}, {"result", tool.answers.back()}}},
                                   {"status", "ok"}})
                                 .dump());
    ASSERT_EQ(tool.answers.back()["status"], "ok");
    row.check(tool.answers.back());
    // Stored only after the checks, and replacing an earlier answer of the same capability. Later
    // rows take their record ids from here.
    answers[row.capability] = tool.answers.back();
    covered.insert(row.capability);
  }
  // A row added to the table without a case here fails.
  for (const auto& row : store_bridge_table()) EXPECT_TRUE(covered.count(std::string(row.capability))) << row.capability;
  // The loop above shows that the table is contained in the covered set. Given distinct names in
  // the table, equal sizes then show that no row names a capability the table lacks.
  EXPECT_EQ(covered.size(), store_bridge_table().size());

  // One audit line per served capability.
  std::size_t served = 0;
  // The comparison yields 0 or 1, so this counts the lines of that runtime and passes over other
  // kinds. The total is compared with the rows, not with the distinct capabilities, since repeated
  // creates are logged each time.
  for (const auto& line : audit()) served += line["runtime"] == "wasm_capability_call";
  EXPECT_EQ(served, rows.size());
}

// A module whose allowlist names another tool's capability is refused before
// any argument is read; the owner tool's store is not touched.
TEST_F(StoreBridgesTest, ForeignCapabilityIsRefused) {
  // Some args are broken on purpose. An array would otherwise fail for its missing user_id, and
  // user 42 would be refused as not being the turn's user. Getting the ownership message instead
  // proves that this check comes first.
  const struct {
    const char* tool;
    const char* capability;
    const char* owner;
    json args;
  } cases[] = {
      {"todo", "kv.sqlite.reminders.create", "reminders", {{"title", "x"}, {"delay_seconds", 5}}},
      {"todo", "kv.sqlite.reminders.create", "reminders", json::array()},
      {"tasks", "kv.sqlite.wakeup.enable", "wakeup", json::object()},
      {"agent_jobs", "kv.sqlite.wakeup.list", "wakeup", json::object()},
      {"wakeup", "kv.sqlite.tasks.schedule", "tasks", {{"user_id", 42}}},
      {"tasks", "kv.sqlite.agent_jobs.create", "agent_jobs", {{"title", "t"}, {"payload_text", "p"}}},
      {"reminders", "kv.sqlite.todo.complete", "todo", json::object()},
      {"contacts", "kv.sqlite.dealflow.list", "dealflow", json::object()},
      {"dealflow", "kv.sqlite.contacts.merge", "contacts", {{"primary_contact_id", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability);
    // The allowlist is widened to exactly this capability, so the request passes the general check
    // and the refusal must come from the rule on the owning tool.
    auto reply = ask(c.tool, c.capability, c.args, test::allowing({c.capability}));
    // A policy refusal is a successful call whose json says "error". An error Result is used for
    // requests that fail outright, such as those with missing arguments.
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(
        reply->dump(),
        (json{{"code", "forbidden"},
              {"error", std::string("Capability '") + c.capability + "' is only valid for tool '" + c.owner + "'"},
              {"status", "error"}})
            .dump());
  }
  // Letter case counts in the tool's name.
  const CapabilityDispatcher dispatcher(registry, host);
  auto shouted =
      dispatcher.execute_capability_call("Todo", registry->get_tool("todo"), test::allowing({"kv.sqlite.todo.list"}),
                                         test::capability_call("kv.sqlite.todo.list", json::object()), "u1");
  ASSERT_TRUE(shouted.ok());
  EXPECT_EQ((*shouted)["error"], "Capability 'kv.sqlite.todo.list' is only valid for tool 'todo'");

  // Under the built-in allowlist the request never reaches a bridge.
  auto plain = ask("todo", "kv.sqlite.reminders.create", {{"title", "x"}});
  ASSERT_TRUE(plain.ok());
  // The wording shows which layer answered: "is not allowed for" comes from the allowlist, "is
  // only valid for" from the ownership rule tested above.
  EXPECT_EQ((*plain)["error"], "Capability 'kv.sqlite.reminders.create' is not allowed for tool 'todo'");
  // Covers all the requests of this test at once, with every tool counted, so neither the asking
  // tool nor the owner ran.
  EXPECT_EQ(calls(), 0u);
}

// Argument rules at their edges: what reaches the tool, or the failure that
// ends the request before it (then no tool runs and no audit line is
// written); a tool's own refusal of what reached it is the request's answer.
TEST_F(StoreBridgesTest, ArgumentRulesDecideWhatTheToolGets) {
  // Builds the failure expected for an absent argument. A value of the wrong type gives the same
  // text as no value, which is why title 5 and id "12" use it too.
  const auto missing = [](const char* key) { return Error::runtime(std::string("capability args missing ") + key); };
  // The optional fields combine into four outcomes. No input with an error means the bridge
  // stopped the request. Input with an error means the tool ran and failed. Input with a refusal
  // means the tool answered with a refusal. Input alone means success.
  const struct {
    const char* tool;
    const char* capability;
    json args;
    std::optional<json> input;   // none: the bridge fails before the tool
    // For a required integer both type and range count: 12.0 is a floating-point value although it
    // is whole, and 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
    // The id -3 meets the rule and goes through, so the failure there is the tool's lookup.
    std::optional<Error> error;  // the failure of the request, bridge or tool
    const char* refusal = nullptr;  // the tool's own, answered as the request's
  } cases[] = {
      // Args that are not an object hold no user.
      {"todo", "kv.sqlite.todo.create", json::array(), {}, missing("user_id")},
      {"todo", "kv.sqlite.todo.create", "text", {}, missing("user_id")},
      {"todo", "kv.sqlite.todo.list", nullptr, {}, missing("user_id")},
      {"todo", "kv.sqlite.todo.create", {{"title", 5}}, {}, missing("title")},
      {"todo",
       "kv.sqlite.todo.create",
       {{"title", ""}, {"notes", true}},
       json{{"action", "create"}, {"title", ""}, {"notes", nullptr}},
       {}},
      {"todo", "kv.sqlite.todo.create_many", {{"items", "a"}}, {}, missing("items")},
      {"todo",
       "kv.sqlite.todo.create_many",
       {{"items", json::array()}},
       json{{"action", "create_many"}, {"items", json::array()}},
       {},
       "items empty"},
      {"todo", "kv.sqlite.todo.reorder", json::object(), {}, missing("ordered_ids")},
      {"todo",
       "kv.sqlite.todo.reorder",
       {{"ordered_ids", json::array({"1", 2.0})}},
       json{{"action", "reorder"}, {"ordered_ids", json::array({"1", 2.0})}},
       {},
       "ordered_ids empty"},
      // A required integer takes integers of the signed 64-bit range only.
      {"todo", "kv.sqlite.todo.complete", {{"id", 12.0}}, {}, missing("id")},
      {"todo", "kv.sqlite.todo.complete", {{"id", "12"}}, {}, missing("id")},
      {"todo", "kv.sqlite.todo.complete", {{"id", true}}, {}, missing("id")},
      {"todo", "kv.sqlite.todo.complete", {{"id", std::uint64_t{9223372036854775808u}}}, {}, missing("id")},
      {"todo",
       "kv.sqlite.todo.complete",
       {{"id", -3}},
       json{{"action", "complete"}, {"id", -3}},
       Error::runtime("Record not found")},
      {"todo", "kv.sqlite.todo.clear", {{"status", ""}}, json{{"action", "clear"}, {"status", ""}}, {}},
      {"tasks",
       "kv.sqlite.tasks.list",
       {{"limit", 2.0}, {"status", json::object()}},
       json{{"action", "list"}, {"status", "all"}, {"limit", 50}},
       {}},
      {"tasks", "kv.sqlite.tasks.schedule", {{"prompt", "p"}}, {}, missing("name")},
      {"tasks", "kv.sqlite.tasks.schedule", {{"name", "n"}, {"prompt", "p"}, {"run_at", "5"}}, {}, missing("run_at")},
      // An interval that is no positive whole number of minutes is the tool's refusal, never a one-shot.
      {"tasks",
       "kv.sqlite.tasks.schedule",
       {{"name", "n"}, {"prompt", "p"}, {"run_at", 0}, {"interval_minutes", std::uint64_t{9223372036854775808u}}},
       json{{"action", "schedule"}, {"name", "n"}, {"prompt", "p"}, {"run_at", 0},
            {"interval_minutes", std::uint64_t{9223372036854775808u}}},
       {},
       "interval_minutes must be a positive whole number of minutes"},
      {"tasks",
       "kv.sqlite.tasks.schedule",
       {{"name", "n"}, {"prompt", "p"}, {"run_at", 0}, {"interval_minutes", 30.0}},
       json{{"action", "schedule"}, {"name", "n"}, {"prompt", "p"}, {"run_at", 0}, {"interval_minutes", 30.0}},
       {},
       "interval_minutes must be a positive whole number of minutes"},
      {"wakeup",
       "kv.sqlite.wakeup.create",
       {{"name", "n"}, {"prompt", "p"}, {"interval_minutes", 15.0}},
       {},
       missing("interval_minutes")},
      {"wakeup",
       "kv.sqlite.wakeup.list",
       {{"limit", "5"}},
       json{{"action", "list"}, {"status", "all"}, {"limit", 20}},
       {}},
      // The bridge requires payload_text although the tool would not.
      {"agent_jobs", "kv.sqlite.agent_jobs.create", json::object(), {}, missing("title")},
      {"agent_jobs", "kv.sqlite.agent_jobs.create", {{"title", "t"}}, {}, missing("payload_text")},
      {"agent_jobs",
       "kv.sqlite.agent_jobs.create",
       {{"title", "  "}, {"payload_text", "p"}, {"priority", 5.5}, {"scheduled_at", "1"}, {"idempotency_key", 42}},
       json{{"action", "create"},
            {"title", "  "},
            {"payload_text", "p"},
            {"priority", nullptr},
            {"scheduled_at", nullptr},
            {"idempotency_key", nullptr}},
       Error::runtime("title cannot be empty")},
      {"agent_jobs", "kv.sqlite.agent_jobs.cancel", {{"job_id", 12.0}}, {}, missing("job_id")},
      {"reminders", "kv.sqlite.reminders.snooze", {{"id", "5"}}, {}, missing("id")},
      {"reminders",
       "kv.sqlite.reminders.snooze",
       {{"id", 0}, {"delay_seconds", 60.5}},
       json{{"action", "snooze"}, {"id", 0}, {"due_at", nullptr}, {"delay_seconds", nullptr}, {"in_seconds", nullptr}},
       {},
       "Missing due_at or delay_seconds"},
      {"reminders",
       "kv.sqlite.reminders.complete",
       {{"id", 99}},
       json{{"action", "complete"}, {"id", 99}},
       Error::runtime("Reminder not found for user")},
      // A delete that removes nothing is refused, never answered ok with false.
      {"todo", "kv.sqlite.todo.delete", {{"id", 99}}, json{{"action", "delete"}, {"id", 99}}, Error::runtime("Record not found")},
      {"tasks", "kv.sqlite.tasks.delete", {{"id", 99}}, json{{"action", "delete"}, {"id", 99}}, Error::runtime("Record not found")},
      {"wakeup", "kv.sqlite.wakeup.delete", {{"id", 99}}, json{{"action", "delete"}, {"id", 99}}, Error::runtime("Record not found")},
      {"planning", "kv.sqlite.planning.delete", {{"id", 99}}, json{{"action", "delete"}, {"id", 99}}, Error::runtime("Record not found")},
      {"planning", "kv.sqlite.planning.create", {{"goal", "g"}}, {}, missing("title")},
      {"planning", "kv.sqlite.planning.create", {{"title", "t"}, {"goal", 5}}, {}, missing("goal")},
      {"planning",
       "kv.sqlite.planning.create",
       {{"title", ""}, {"goal", ""}, {"steps", true}},
       json{{"action", "create"}, {"title", ""}, {"goal", ""}, {"steps", true}, {"status", nullptr}},
       {},
       "steps must be an array"},
      {"planning", "kv.sqlite.planning.update", {{"id", "1"}}, {}, missing("id")},
      {"planning",
       "kv.sqlite.planning.get",
       {{"id", 77}},
       json{{"action", "get"}, {"id", 77}},
       Error::runtime("Record not found")},
      {"contacts", "kv.sqlite.contacts.get", {{"id", "7"}}, {}, missing("id")},
      {"contacts",
       "kv.sqlite.contacts.get",
       {{"id", 99999999}},
       json{{"action", "get"}, {"id", 99999999}},
       Error::runtime("Record not found")},
      {"contacts", "kv.sqlite.contacts.create", {{"email", "a@b.co"}}, {}, missing("full_name")},
      {"contacts", "kv.sqlite.contacts.merge", {{"duplicate_contact_id", 2}}, {}, missing("primary_contact_id")},
      {"contacts", "kv.sqlite.contacts.log_touchpoint", {{"contact_id", 1}}, {}, missing("summary")},
      {"contacts", "kv.sqlite.contacts.link_todo", {{"contact_id", 1}}, {}, missing("todo_id")},
      {"dealflow", "kv.sqlite.dealflow.move_stage", {{"id", 12.0}, {"stage", "lead"}}, {}, missing("id")},
      {"dealflow", "kv.sqlite.dealflow.move_stage", {{"id", 12}, {"stage", nullptr}}, {}, missing("stage")},
      {"dealflow",
       "kv.sqlite.dealflow.move_stage",
       {{"id", -4}, {"stage", "lead"}},
       json{{"action", "move_stage"}, {"id", -4}, {"stage", "lead"}},
       Error::runtime("Record not found")},
      {"dealflow", "kv.sqlite.dealflow.attach_contact", {{"deal_id", 1}, {"contact_id", "9"}}, {}, missing("contact_id")},
      {"dealflow", "kv.sqlite.dealflow.add_note", {{"body", 5}}, {}, missing("deal_id")},
      {"dealflow", "kv.sqlite.dealflow.add_note", {{"deal_id", 7}, {"body", 5}}, {}, missing("body")},
      {"dealflow", "kv.sqlite.dealflow.create", {{"stage", "lead"}}, {}, missing("title")},
  };
  // The cases share one set of stores and run in order. Ids such as 99 and 77 stand for records
  // that do not exist, so a new case must not create enough records to reach them.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capability) + " " + c.args.dump());
    auto& tool = *tools.at(c.tool);
    const auto before = tool.inputs.size();
    // Taken before the request because earlier cases that succeeded have already written audit
    // lines.
    const auto lines = audit().size();
    auto reply = ask(c.tool, c.capability, c.args);
    if (c.error) {
      ASSERT_FALSE(reply.ok()) << reply->dump();
      // Compares the whole error and not just its text, so one of another kind with the same
      // message would fail. The message is printed to make a mismatch readable.
      EXPECT_EQ(reply.error(), *c.error) << reply.error().display();
      // Applies to both kinds of failure: a request the bridge stopped and one where the tool ran
      // but returned an error leave the log as it was.
      EXPECT_EQ(audit().size(), lines);
    } else if (c.refusal) {
      // A refusal is told apart from an error: the tool took the input and answered with a reason,
      // and the helper reads that reason out of the reply.
      EXPECT_EQ(qm::test::refusal_text(reply), c.refusal);
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().display();
      EXPECT_EQ((*reply)["status"], "ok");
    }
    if (!c.input) {
      // Without an expected input the tool must not have been called at all, so there is nothing
      // further to compare.
      EXPECT_EQ(tool.inputs.size(), before);
      continue;
    }
    ASSERT_EQ(tool.inputs.size(), before + 1);
    auto expected = *c.input;
    // None of the args in these cases names a user. The id the tool sees therefore comes from the
    // turn, and adding it here keeps it out of every case.
    expected["user_id"] = "u1";
    EXPECT_EQ(tool.inputs.back(), expected);
  }
}

// The bridge acts for the turn's user only, and ids or priorities beyond the
// stored 32-bit range are refused or clamped by the tool, never narrowed onto
// another record.
TEST_F(StoreBridgesTest, TurnUserAndOutOfRangeNumbersNeverReachAnotherRecord) {
  // Returns the created record from inside the envelope. It uses EXPECT because gtest's fatal
  // assertions work only in functions returning void; after a failure it yields null, so the test
  // goes on with a recorded failure.
  const auto create = [&](const char* tool, const char* capability, json args, const char* key) {
    auto reply = ask(tool, capability, std::move(args));
    EXPECT_TRUE(reply.ok()) << reply.error().display();
    return reply.ok() ? (*reply)["capability_result"]["result"][key] : json();
  };
  const auto item = create("todo", "kv.sqlite.todo.create", {{"title", "mine"}}, "item");
  const auto reminder = create("reminders", "kv.sqlite.reminders.create", {{"title", "r"}}, "reminder");
  const auto task =
      create("tasks", "kv.sqlite.tasks.schedule", {{"name", "n"}, {"prompt", "p"}, {"run_at", 0}}, "task");
  const auto wakeup =
      create("wakeup", "kv.sqlite.wakeup.create", {{"name", "n"}, {"prompt", "p"}, {"interval_minutes", 5}}, "task");
  const auto plan = create("planning", "kv.sqlite.planning.create", {{"title", "t"}, {"goal", "g"}}, "plan");
  const auto job = create("agent_jobs", "kv.sqlite.agent_jobs.create",
                          {{"title", "t"}, {"payload_text", ""}, {"priority", k2To32 + 5}}, "job");
  EXPECT_EQ(job["priority"], 1000);  // clamped, not its low 32 bits
  // Taken after the creates, so that the two refused requests below can be shown to have reached
  // no tool.
  const auto before = calls();

  // Another user named in the args is refused; so is a user that is no text.
  for (const json& user : {json("u2"), json(7)}) {
    auto other = ask("todo", "kv.sqlite.todo.list", {{"user_id", user}});
    ASSERT_TRUE(other.ok());
    // Both users give the same refusal. The number 7 is not treated as an absent user and quietly
    // replaced by u1.
    EXPECT_EQ((*other)["code"], "forbidden");
    EXPECT_EQ((*other)["error"], "Capability 'kv.sqlite.todo.list' may act only for the user of this turn");
  }
  EXPECT_EQ(calls(), before);

  // `id` is a record that really exists, from which the loop derives its out-of-range neighbours.
  // An empty key marks reorder, which takes a list of ids instead of one.
  const struct {
    const char* tool;
    const char* capability;
    const char* key;
    std::int64_t id;
    json extra;
  } cases[] = {
      {"todo", "kv.sqlite.todo.complete", "id", item["id"], {}},
      {"todo", "kv.sqlite.todo.delete", "id", item["id"], {}},
      {"todo", "kv.sqlite.todo.reorder", "", item["id"], {}},
      {"reminders", "kv.sqlite.reminders.complete", "id", reminder["id"], {}},
      {"reminders", "kv.sqlite.reminders.snooze", "id", reminder["id"], {{"delay_seconds", 5}}},
      {"reminders", "kv.sqlite.reminders.delete", "id", reminder["id"], {}},
      {"tasks", "kv.sqlite.tasks.disable", "id", task["id"], {}},
      {"tasks", "kv.sqlite.tasks.delete", "id", task["id"], {}},
      {"wakeup", "kv.sqlite.wakeup.disable", "id", wakeup["id"], {}},
      {"wakeup", "kv.sqlite.wakeup.delete", "id", wakeup["id"], {}},
      {"planning", "kv.sqlite.planning.update", "id", plan["id"], {{"title", "changed"}}},
      {"planning", "kv.sqlite.planning.delete", "id", plan["id"], {}},
      {"agent_jobs", "kv.sqlite.agent_jobs.cancel", "job_id", job["id"], {}},
  };
  for (const auto& c : cases) {
    // With id 1 the first two values are 4294967297 and -4294967295, and both have 1 as their low
    // 32 bits. A tool that narrowed them would hit the real record. The third is the largest value
    // a bridge accepts for a required integer.
    for (const std::int64_t id : {c.id + k2To32, c.id - k2To32, std::numeric_limits<std::int64_t>::max()}) {
      SCOPED_TRACE(std::string(c.capability) + " " + std::to_string(id));
      // An extra written as {} is a null json value, not an object, so it is replaced before a key
      // is set.
      json args = c.extra.is_object() ? c.extra : json::object();
      if (*c.key) {
        args[c.key] = id;
      } else {
        args["ordered_ids"] = json::array({id});
      }
      auto reply = ask(c.tool, c.capability, args);
      // Tools differ in how they turn down an unknown id. An error is enough here; any other reply
      // has to show below that it changed nothing.
      if (!reply.ok()) continue;  // refused by the tool
      // When a reply carries no capability_result, indexing this non-const json creates a null in
      // its place. contains() is false on null, so the checks below then find no change to report.
      const auto& result = (*reply)["capability_result"]["result"];
      for (const char* changed : {"deleted", "completed", "snoozed"}) {
        if (result.contains(changed)) {
          EXPECT_EQ(result[changed], false);
        }
      }
      // A record in the answer would mean that the tool found and acted on one. Reorder answers
      // with neither a flag nor a record, so for that capability the listing at the end is the
      // real proof.
      for (const char* record : {"item", "task", "plan", "job"}) EXPECT_FALSE(result.contains(record)) << result.dump();
    }
  }

  // Every record is as it was created.
  const auto listed = [&](const char* tool, const char* capability, const char* key) {
    auto reply = ask(tool, capability, json::object());
    EXPECT_TRUE(reply.ok());
    const auto& records = (*reply)["capability_result"]["result"][key];
    EXPECT_EQ(records.size(), 1u) << capability;
    // An empty list gives null, which then fails the comparison with the saved record instead of
    // reading past the end of the array.
    return records.empty() ? json() : records[0];
  };
  // Whole records are compared with the ones returned at creation, so a change to any field shows,
  // including one that no check above looks at.
  EXPECT_EQ(listed("todo", "kv.sqlite.todo.list", "items"), item);
  EXPECT_EQ(listed("reminders", "kv.sqlite.reminders.list", "reminders"), reminder);
  EXPECT_EQ(listed("tasks", "kv.sqlite.tasks.list", "tasks"), task);
  EXPECT_EQ(listed("wakeup", "kv.sqlite.wakeup.list", "tasks"), wakeup);
  EXPECT_EQ(listed("planning", "kv.sqlite.planning.list", "plans"), plan);
  EXPECT_EQ(listed("agent_jobs", "kv.sqlite.agent_jobs.list", "jobs"), job);
}

// Deal and contact ids beyond the stored range are refused, never narrowed
// onto another record, and the deal store acts for the turn's user only.
TEST_F(StoreBridgesTest, OutOfRangeDealAndContactIdsAreRefused) {
  auto contact = ask("contacts", "kv.sqlite.contacts.create", {{"full_name", "Ann"}});
  auto deal = ask("dealflow", "kv.sqlite.dealflow.create", {{"title", "Acme"}});
  // Fatal, because the records read below serve both as the source of the ids and as the reference
  // for the final comparison.
  ASSERT_TRUE(contact.ok() && deal.ok());
  // Copies of the records as first answered, kept until the end to show that the requests in
  // between altered nothing.
  const auto contact_record = (*contact)["capability_result"]["result"]["contact"];
  const auto deal_record = (*deal)["capability_result"]["result"]["deal"];
  const std::int64_t contact_id = contact_record["id"], deal_id = deal_record["id"];

  const struct {
    const char* tool;
    const char* capability;
    const char* key;
    std::int64_t id;
    json extra;
  } cases[] = {
      {"contacts", "kv.sqlite.contacts.update", "id", contact_id, {{"full_name", "changed"}}},
      {"contacts", "kv.sqlite.contacts.log_touchpoint", "contact_id", contact_id, {{"summary", "s"}}},
      {"dealflow", "kv.sqlite.dealflow.update", "id", deal_id, {{"title", "changed"}}},
      {"dealflow", "kv.sqlite.dealflow.move_stage", "id", deal_id, {{"stage", "qualified"}}},
      {"dealflow", "kv.sqlite.dealflow.add_note", "deal_id", deal_id, {{"body", "b"}}},
      {"dealflow", "kv.sqlite.dealflow.clone", "id", deal_id, {}},
  };
  for (const auto& c : cases) {
    // The same three neighbours of a real id as for the other stores: two that share its low 32
    // bits and the signed 64-bit maximum.
    for (const std::int64_t id : {c.id + k2To32, c.id - k2To32, std::numeric_limits<std::int64_t>::max()}) {
      SCOPED_TRACE(std::string(c.capability) + " " + std::to_string(id));
      json args = c.extra.is_object() ? c.extra : json::object();
      args[c.key] = id;
      // "Missing id" is the tool's wording; the bridge would say "capability args missing id". The
      // number was a valid 64-bit argument and was passed on, and it is the tool that treats an id
      // beyond its range as none given.
      EXPECT_EQ(qm::test::refusal_text(ask(c.tool, c.capability, args)), "Missing " + std::string(c.key));
    }
  }
  // The deal id is valid this time, so the foreign user is the only reason left to refuse the
  // update.
  auto other = ask("dealflow", "kv.sqlite.dealflow.update", {{"id", deal_id}, {"title", "x"}, {"user_id", "u2"}});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)["code"], "forbidden");

  auto contacts = ask("contacts", "kv.sqlite.contacts.list", json::object());
  auto deals = ask("dealflow", "kv.sqlite.dealflow.list", json::object());
  auto notes = ask("dealflow", "kv.sqlite.dealflow.list_notes", {{"deal_id", deal_id}});
  ASSERT_TRUE(contacts.ok() && deals.ok() && notes.ok());
  // Comparing with an array of one record checks two things at once: the contact is unchanged and
  // no other has appeared.
  EXPECT_EQ((*contacts)["capability_result"]["result"]["contacts"], json::array({contact_record}));
  // Also shows that the clone requests created no second deal.
  EXPECT_EQ((*deals)["capability_result"]["result"]["deals"], json::array({deal_record}));
  // Asked for the real deal, where a note sent with a narrowed id would have landed.
  EXPECT_TRUE((*notes)["capability_result"]["result"]["notes"].empty());
}

// Every capability on the built-in allowlist of every compiled-in module is
// served by a bridge, a connector or a host service: none answers that its
// bridge is missing, whatever else it answers to empty args.
TEST_F(StoreBridgesTest, NoAllowlistedCapabilityLacksItsBridge) {
  const CapabilityDispatcher dispatcher(registry, host);
  // Counts the capabilities visited, so that an empty module list or empty allowlists cannot let
  // the test pass without checking anything.
  std::size_t walked = 0;
  for (const auto& module : embedded::tool_modules()) {
    std::string tool(module.name);
    tool.resize(tool.size() - std::string_view("_tool.wasm").size());
    const auto& allowlist = builtin_capability_allowlist(tool);
    for (const auto& capability : allowlist) {
      SCOPED_TRACE(tool + " " + capability);
      ++walked;
      // The tool's whole allowlist is passed on, so no request stops at the allowlist check. Empty
      // args are enough, because complaints about missing arguments are acceptable answers here.
      auto reply = dispatcher.execute_capability_call(tool, registry->get_tool(tool), test::allowing(allowlist),
                                                      test::capability_call(capability, json::object()), "u1");
      // The text may arrive in a reply or in an error, depending on how the request ended. Both
      // are turned into a string so that one search covers them.
      const std::string text = reply.ok() ? reply->dump() : reply.error().display();
      EXPECT_EQ(text.find("not implemented yet"), std::string::npos) << text;
    }
  }
  EXPECT_GE(walked, store_bridge_table().size());
}

// The model's tool call (its action word already canonical, as the agent
// hands it over) runs the real built-in module, whose capability request the
// bridges serve from the stores.
TEST_F(StoreBridgesTest, BuiltInModulesReachTheirStoresThroughTheBridges) {
  // Unlike the dispatcher used so far, the executor takes the model's call and runs the module, so
  // the capability name and its args are now produced by the module instead of the test.
  const ToolExecutor executor(registry, host);
  // The capability is what the module is expected to request for the call, and the key tells where
  // the new record sits in the answer. Tasks and wakeup both use "task".
  const struct {
    const char* tool;
    json call;
    const char* capability;
    const char* key;  // of the created record in the tool's answer
  } creates[] = {
      {"todo", {{"action", "create"}, {"title", "from the model"}}, "kv.sqlite.todo.create", "item"},
      {"reminders",
       {{"action", "create"}, {"title", "r"}, {"delay_seconds", 30}},
       "kv.sqlite.reminders.create",
       "reminder"},
      {"tasks",
       {{"action", "schedule"}, {"name", "n"}, {"prompt", "p"}, {"run_at", 1}},
       "kv.sqlite.tasks.schedule",
       "task"},
      {"wakeup",
       {{"action", "create"}, {"name", "n"}, {"prompt", "p"}, {"interval_minutes", 5}},
       "kv.sqlite.wakeup.create",
       "task"},
      {"agent_jobs",
       {{"action", "create"}, {"title", "t"}, {"payload_text", "p"}},
       "kv.sqlite.agent_jobs.create",
       "job"},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.tool);
    auto call = c.call;
    // The user is added here for all the calls. The module passes on the user named in its call,
    // as the last case of this test shows by naming another one.
    call["user_id"] = "u1";
    auto reply = executor.execute_tool(c.tool, call, "u1");
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ((*reply)["status"], "ok") << reply->dump();
    // The envelope repeats the capability it answered, which proves that the module asked for the
    // right one and that the answer did not come by another route.
    EXPECT_EQ((*reply)["capability_result"]["name"], c.capability);
    EXPECT_TRUE((*reply)["capability_result"]["result"][c.key].contains("id")) << reply->dump();

    auto listed = executor.execute_tool(c.tool, {{"action", "list"}, {"user_id", "u1"}}, "u1");
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    const auto& result = (*listed)["capability_result"]["result"];
    std::size_t records = 0;
    // The list sits under a different key for different tools ("items", "jobs", "reminders"), so
    // the sizes of all arrays in the result are added and other values count as zero.
    for (const auto& [key, value] : result.items()) records += value.is_array() ? value.size() : 0;
    // One create, one record. Tasks and wakeup both list under "tasks", and each finding a single
    // record shows that neither sees what the other stored.
    EXPECT_EQ(records, 1u) << listed->dump();
  }
  // The module's call naming another user is refused for the turn's user.
  auto other = executor.execute_tool("todo", {{"action", "list"}, {"user_id", "u2"}}, "u1");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)["code"], "forbidden");
}

}  // namespace
}  // namespace qm::sandbox
