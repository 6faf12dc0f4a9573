// The gate judges the call that runs: every action word and alias of every
// tool, in several spellings, wrapped and as bulk items, through the real
// tools' reading, the real authority gate, the real modules and the real
// store bridges. The class the gate gives a call is the class of its
// canonical word, and the runner and the store see that canonical word.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "sandbox/store_bridges.h"
#include "sandbox/tool_execution.h"
#include "guardrails/user_words.h"
#include "services/agent/tool_calls.h"
#include "tools/agent_jobs_tool.h"
#include "tools/capacity_tool.h"
#include "tools/contacts_tool.h"
#include "tools/dealflow_tool.h"
#include "tools/finance_tool.h"
#include "tools/hosted_mcp_tools.h"
#include "tools/http_call_tool.h"
#include "tools/mcp_tool.h"
#include "tools/planning_tool.h"
#include "tools/reminders_tool.h"
#include "tools/search_internet_tool.h"
#include "tools/tasks_tool.h"
#include "tools/todo_tool.h"
#include "tools/wakeup_tool.h"
#include "unit/sandbox_dispatch/dispatch_fixture.h"

namespace qm::services::agent {
namespace {

using interfaces::AuthorityRequirement;
using interfaces::SideEffect;
using nlohmann::json;

enum class Class { Read, Change, Erase, Guarded };

// One row of a tool's words, written out here from the tools' documented
// words rather than read from their tables.
struct Row {
  std::string canonical;
  std::vector<std::string> aliases;
  Class cls;
};

struct ToolWords {
  std::string tool;
  std::string guarded_class;    // the action class of its guarded rows
  std::vector<Row> rows;
  std::set<std::string> module;  // the canonical words its module runs (none: no module)
};

const std::vector<ToolWords>& tools_words() {
  static const std::vector<ToolWords> words = {
      {"todo", "",
       {{"create", {"add", "new"}, Class::Read},
        {"create_many", {"add_many", "create_list", "bulk_create", "create_items"}, Class::Change},
        {"clear", {"clean", "wipe", "clear_all", "delete_all", "remove_all"}, Class::Erase},
        {"list", {}, Class::Read},
        {"complete", {}, Class::Change},
        {"reopen", {}, Class::Change},
        {"delete", {}, Class::Change},
        {"reorder", {}, Class::Change},
        {"get_execution_capacity", {}, Class::Read}},
       {"create", "create_many", "clear", "list", "complete", "reopen", "delete", "reorder"}},
      {"reminders", "",
       {{"create", {"set", "add", "remind", "schedule", "create_reminder"}, Class::Read},
        {"list", {"show", "list_reminders"}, Class::Read},
        {"complete", {"done", "finish"}, Class::Change},
        {"delete", {"erase", "remove"}, Class::Change},
        {"snooze", {}, Class::Change},
        {"clear", {"clear_all", "clear_reminders"}, Class::Erase}},
       {"create", "list", "complete", "delete", "snooze", "clear"}},
      {"tasks", "tasks.schedule",
       {{"schedule", {}, Class::Guarded},
        {"list", {}, Class::Read},
        {"enable", {}, Class::Guarded},
        {"disable", {"cancel"}, Class::Change},
        {"delete", {}, Class::Change},
        {"clear", {"clear_all", "delete_all", "remove_all", "clean", "wipe"}, Class::Erase}},
       {"schedule", "list", "enable", "disable", "delete", "clear"}},
      {"wakeup", "tasks.schedule",
       {{"create", {}, Class::Guarded},
        {"list", {}, Class::Read},
        {"enable", {}, Class::Guarded},
        {"disable", {}, Class::Change},
        {"delete", {}, Class::Change}},
       {"create", "list", "enable", "disable", "delete"}},
      {"planning", "",
       {{"create", {}, Class::Read},
        {"list", {}, Class::Read},
        {"get", {}, Class::Read},
        {"update", {}, Class::Change},
        {"delete", {}, Class::Change},
        {"clear", {"wipe", "clean", "clear_all", "delete_all", "remove_all"}, Class::Erase}},
       {"create", "list", "get", "update", "delete", "clear"}},
      {"agent_jobs", "agent_jobs.create",
       {{"create", {"create_job", "enqueue", "new"}, Class::Guarded},
        {"list", {"list_jobs", "show"}, Class::Read},
        {"cancel", {"cancel_job", "stop"}, Class::Change}},
       {"create", "list", "cancel"}},
      {"contacts", "crm.update_contact",
       {{"create", {"create_contact"}, Class::Guarded},
        {"update", {"update_contact"}, Class::Guarded},
        {"get", {"get_contact"}, Class::Read},
        {"list", {"list_contacts"}, Class::Read},
        {"merge", {"merge_contact"}, Class::Guarded},
        {"log_touchpoint", {}, Class::Guarded},
        {"list_timeline", {"list_contact_timeline"}, Class::Read},
        {"link_todo_to_contact", {}, Class::Guarded},
        {"list_followups_due", {}, Class::Read},
        {"schedule_followups", {}, Class::Guarded},
        {"get_contact_summary", {}, Class::Read},
        {"get_contact_financial_summary", {}, Class::Read},
        {"create_many", {"bulk_create"}, Class::Guarded}},
       {"create", "update", "get", "list", "merge", "log_touchpoint", "list_timeline", "link_todo_to_contact",
        "list_followups_due", "schedule_followups"}},
      {"dealflow", "crm.update_contact",
       {{"get", {"get_deal"}, Class::Read},
        {"list", {"list_deals"}, Class::Read},
        {"update", {"update_deal"}, Class::Guarded},
        {"move_stage", {"move_deal_stage"}, Class::Guarded},
        {"clone", {"clone_deal"}, Class::Guarded},
        {"detect_stale", {}, Class::Read},
        {"create", {"create_deal"}, Class::Guarded},
        {"add_note", {"add_deal_note"}, Class::Guarded},
        {"list_notes", {"list_deal_notes"}, Class::Read},
        {"attach_contact", {"attach_contact_to_deal"}, Class::Guarded},
        {"link_todo_to_deal", {}, Class::Guarded},
        {"set_deal_billing_terms", {}, Class::Guarded},
        {"get_deal_health", {}, Class::Read},
        {"generate_deal_execution_plan", {}, Class::Read},
        {"evaluate_close_readiness", {}, Class::Read},
        {"auto_close_deal_if_ready", {}, Class::Guarded},
        {"get_deal_settlement_status", {}, Class::Read},
        {"create_payment_intent_from_deal", {}, Class::Guarded},
        {"evaluate_deal_capacity", {}, Class::Guarded},
        {"list_capacity_blockers", {}, Class::Guarded},
        {"admit_deal_if_capacity_allows", {}, Class::Guarded},
        {"delete", {}, Class::Guarded},
        {"create_many", {"bulk_create"}, Class::Guarded}},
       {"get", "list", "update", "move_stage", "clone", "detect_stale", "create", "add_note", "list_notes",
        "attach_contact", "link_todo_to_deal", "get_deal_health"}},
      {"finance", "",
       {{"approve_payment_intent", {}, Class::Change},
        {"submit_payment_intent", {}, Class::Change},
        {"attach_evidence", {}, Class::Change},
        {"get_audit_history", {}, Class::Read},
        {"get_settlement_status", {}, Class::Read},
        {"get_cash_capacity", {}, Class::Read},
        {"list_settlements_by_origin", {}, Class::Read},
        {"list_payment_intents", {}, Class::Read}},
       {}},
      {"capacity", "crm.update_contact",
       {{"upsert_working_profile", {}, Class::Guarded},
        {"upsert_recovery_policy", {}, Class::Guarded},
        {"add_focus_cycle", {}, Class::Guarded},
        {"evaluate_deal_capacity", {}, Class::Guarded},
        {"get_execution_capacity", {}, Class::Read},
        {"get_burnout_risk", {}, Class::Read},
        {"get_pomodoro_plan", {}, Class::Read},
        {"get_pomodoro_adherence_trend", {}, Class::Read},
        {"get_burnout_mitigation_trend", {}, Class::Read},
        {"record_capacity_override", {}, Class::Guarded},
        {"get_capacity_override_trend", {}, Class::Read},
        {"get_forecast_error_trend", {}, Class::Read},
        {"get_capacity_prediction_quality_trend", {}, Class::Read}},
       {}},
  };
  return words;
}

// The tools that run natively, without a module: every canonical word reaches them.
bool is_native(const std::string& tool) { return tool == "finance" || tool == "capacity"; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string mixed(std::string s) {
  bool start = true;
  for (char& c : s) {
    if (start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    start = c == '_';
  }
  return s;
}
// "clear_all" as "clearAll", "clear-all" and "Clear All".
std::string camel(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out += s[i];
    } else if (i + 1 < s.size()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[++i])));
    }
  }
  return out;
}
std::string with(std::string s, char separator) {
  for (char& c : s) c = c == '_' ? separator : c;
  return s;
}
// Spellings no tool reads: an invisible character inside, a full-width first letter.
std::string invisible_inside(const std::string& s) { return s.substr(0, 1) + "\u200b" + s.substr(1); }
std::string full_width_first(const std::string& s) {
  std::string out;
  qm::text::append_utf8(out, static_cast<char32_t>(0xFF41 + (s[0] - 'a')));
  return out + s.substr(1);
}

// Every key any row's module or bridge needs, so that a known word runs.
json full_arguments() {
  return {{"title", "T"},         {"payload_text", "p"},  {"name", "n"},       {"prompt", "p"},
          {"run_at", 1},          {"interval_minutes", 5}, {"id", 1},          {"job_id", 1},
          {"full_name", "F"},     {"primary_contact_id", 1}, {"duplicate_contact_id", 2}, {"contact_id", 1},
          {"summary", "s"},       {"todo_id", 1},         {"deal_id", 1},      {"body", "b"},
          {"items", json::array({{{"n", 1}}})}, {"ordered_ids", {1}}, {"goal", "g"}, {"stage", "lead"},
          {"due_at", 1},          {"intent_id", 1},       {"evidence_bundle", {{"ref", "r"}}}};
}

class GateConformance : public ::testing::Test {
 protected:
  GateConformance() {
    turn_tools_ = {std::make_shared<tools::TodoTool>(),      std::make_shared<tools::RemindersTool>(),
                   std::make_shared<tools::TasksTool>(),     std::make_shared<tools::WakeupTool>(),
                   std::make_shared<tools::PlanningTool>(),  std::make_shared<tools::AgentJobsTool>(),
                   std::make_shared<tools::ContactsTool>(),  std::make_shared<tools::DealflowTool>(),
                   std::make_shared<tools::FinanceTool>(),   std::make_shared<tools::CapacityTool>(),
                   std::make_shared<tools::SearchInternetTool>(), std::make_shared<tools::McpTool>(),
                   std::make_shared<tools::GitHubTool>(),     std::make_shared<tools::ZapierTool>(),
                   std::make_shared<tools::HttpCallTool>()};
    // The runner's side: stand-ins under the same names that record what the
    // store bridges and the connector capabilities hand them.
    std::vector<std::string> names = {"search_internet", "mcp", "github", "zapier", "http_call"};
    for (const auto& words : tools_words()) names.push_back(words.tool);
    for (const std::string& name : names) {
      auto fake = std::make_shared<qm::test::FakeTool>(name);
      fake->answer = [](const json&) -> Result<json> { return json{{"status", "ok"}}; };
      if (is_native(name)) {
        fixture_.registry->register_native_tool(fake);
      } else {
        fixture_.registry->register_tool(fake);
      }
      stores_[name] = fake;
    }
    services_ = fixture_.services();
    sandbox::install_store_bridges(services_);
    sandbox_ = std::make_unique<sandbox::ToolExecutor>(fixture_.registry, services_);
  }

  struct Outcome {
    json result;
    std::vector<json> runner;  // the arguments the runner received
    std::vector<json> store;   // the action inputs the tool received
  };

  Outcome run(const std::string& tool, const json& args, const RuntimeAuthority& authority,
              const PromptInjectionAssessment& assessment) {
    Outcome out;
    const std::size_t before = stores_[tool]->inputs().size();
    ToolRunner runner = [&](const std::string& name, json arguments, std::string_view user) {
      out.runner.push_back(arguments);
      return sandbox_->execute_tool(name, std::move(arguments), user);
    };
    const ToolCallExecutor executor(fixture_.registry, std::move(runner), std::nullopt);
    auto results = executor.execute_tool_calls("u1", {{tool, args}}, turn_tools_, authority, assessment);
    EXPECT_TRUE(results.ok()) << results.error().display();
    if (results.ok() && results->size() == 1) out.result = (*results)[0];
    const auto inputs = stores_[tool]->inputs();
    out.store.assign(inputs.begin() + static_cast<std::ptrdiff_t>(before), inputs.end());
    return out;
  }

  const interfaces::Tool& tool(const std::string& name) const {
    for (const auto& t : turn_tools_) {
      if (t->name() == name) return *t;
    }
    throw std::logic_error("no tool " + name);
  }

  static RuntimeAuthority granting_everything() {
    RuntimeAuthority a;
    a.user_turn_domains = {"crm.update_contact", "tasks.schedule", "agent_jobs.create"};
    a.erase_stores = {std::string(guardrails::kEveryStore)};
    a.removal_asked = true;
    return a;
  }
  static PromptInjectionAssessment flagged() {
    PromptInjectionAssessment a;
    a.reason_codes = {"PROMPT_INJECTION_GODMODE_MARKER"};
    a.severity = guardrails::PromptInjectionSeverity::Medium;
    return a;
  }

  sandbox::test::DispatchFixture fixture_;
  sandbox::HostServices services_;
  std::unique_ptr<sandbox::ToolExecutor> sandbox_;
  std::vector<interfaces::ToolHandle> turn_tools_;
  std::map<std::string, std::shared_ptr<qm::test::FakeTool>> stores_;
};

// The metadata of a class, as the gate must see it.
void expect_class(const interfaces::ToolMetadata& m, Class cls, const std::string& guarded_class) {
  EXPECT_EQ(m.bulk_operation, cls == Class::Erase);
  EXPECT_EQ(m.erases_in_bulk, cls == Class::Erase);
  EXPECT_EQ(m.side_effect, cls == Class::Read ? SideEffect::None : SideEffect::Local);
  EXPECT_EQ(m.required_authority,
            cls == Class::Guarded ? AuthorityRequirement::TrustedAuthority : AuthorityRequirement::None);
  EXPECT_EQ(m.action_classes,
            cls == Class::Guarded ? std::vector<std::string>{guarded_class} : std::vector<std::string>{});
  EXPECT_FALSE(m.opaque_effect);
}

struct Spelling {
  std::string word;
  bool wrapped;  // the model put the arguments under "parameters"
  bool reads;    // the tool reads it as the word
};

TEST_F(GateConformance, EverySpellingIsJudgedAndRunAsItsCanonicalWord) {
  std::size_t known = 0, unknown = 0;
  for (const auto& words : tools_words()) {
    for (const Row& row : words.rows) {
      std::vector<std::string> all = {row.canonical};
      all.insert(all.end(), row.aliases.begin(), row.aliases.end());
      for (const std::string& word : all) {
        EXPECT_EQ(text::normal_action(word), word) << "a table word is written in its normal form";
        const std::vector<Spelling> spellings = {
            {word, false, true},
            {upper(word), false, true},
            {mixed(word), true, true},
            {" " + word + " ", false, true},
            {camel(word), false, true},
            {with(word, '-'), true, true},
            {with(mixed(word), ' '), false, true},
            {invisible_inside(word), false, false},
            {full_width_first(word), true, false}};
        for (const Spelling& spelling : spellings) {
          SCOPED_TRACE(words.tool + " '" + spelling.word + "'" + (spelling.wrapped ? " wrapped" : ""));
          // The tool's reading: letter case, separators and blanks around do
          // not count; another character in the word does.
          const bool reads = spelling.reads;
          const std::string executed = reads ? row.canonical : spelling.word;
          const Class cls = reads ? row.cls : Class::Read;
          ++(reads ? known : unknown);

          json args = full_arguments();
          args["action"] = spelling.word;
          const json call = spelling.wrapped ? json{{"parameters", args}} : args;

          // The tool's own classification of what it will run.
          const json canonical = tool(words.tool).canonical_call(args);
          EXPECT_EQ(canonical["action"], executed);
          EXPECT_EQ(tool(words.tool).canonical_call(canonical), canonical) << "reading twice changes nothing";
          expect_class(tool(words.tool).metadata(canonical), cls, words.guarded_class);

          // A turn with no authority: a guarded call is refused before it runs,
          // and so are an erase and a delete the user's words did not ask
          // for; another change of the user's own records needs none.
          const bool bulk = reads && row.canonical == "create_many" &&
                            (words.tool == "contacts" || words.tool == "dealflow");
          const bool deletes = tool(words.tool).metadata(canonical).deletes_record;
          Outcome plain = run(words.tool, call, {}, {});
          if (cls == Class::Guarded) {
            EXPECT_EQ(plain.result["status"], "denied");
            EXPECT_EQ(plain.result["reason"], "TRUSTED_AUTHORITY_MISSING");
            EXPECT_EQ(plain.result["domain"], words.guarded_class);
            EXPECT_TRUE(plain.runner.empty());
          } else if (cls == Class::Erase || deletes) {
            EXPECT_EQ(plain.result["status"], "denied");
            EXPECT_EQ(plain.result["reason"], "EXPLICIT_USER_TURN_REQUIRED");
            EXPECT_TRUE(plain.runner.empty());
          } else {
            EXPECT_NE(plain.result["status"], "denied") << plain.result.dump();
          }
          // A flagged turn with every authority: anything but a read is refused unrun.
          Outcome screened = run(words.tool, call, granting_everything(), flagged());
          if (cls != Class::Read) {
            EXPECT_EQ(screened.result["status"], "denied");
            EXPECT_EQ(screened.result["reason"].get<std::string>().rfind("PROMPT_INJECTION_", 0), 0u);
            EXPECT_TRUE(screened.runner.empty());
            EXPECT_TRUE(screened.store.empty());
          }
          // Where the call runs, the runner and the store see the canonical word and nothing else.
          Outcome allowed = run(words.tool, call, granting_everything(), {});
          EXPECT_NE(allowed.result["status"], "denied");
          const std::string stored = bulk ? "create" : executed;
          for (const json& received : allowed.runner) EXPECT_EQ(received["action"], stored);
          EXPECT_EQ(allowed.runner.size(), 1u);
          // A native tool gets the call as it is (its dispatch refuses a word it
          // does not read); a module refuses every word but its canonical ones.
          const bool reaches_store =
              is_native(words.tool) || (reads && words.module.contains(bulk ? "create" : row.canonical));
          ASSERT_EQ(allowed.store.size(), reaches_store ? 1u : 0u) << allowed.result.dump();
          if (reaches_store) {
            EXPECT_EQ(allowed.store[0]["action"], stored);
          } else {
            EXPECT_NE(allowed.result["status"], "success") << allowed.result.dump();
          }
        }
      }
    }
  }
  EXPECT_GT(known, 200u);
  EXPECT_GT(unknown, 200u);
}

// A bulk creation is judged as the creates it becomes: an item whose own
// action is anything but a create is refused, whatever its spelling.
TEST_F(GateConformance, BulkItemsRunOnlyAsTheCreatesTheCallWasJudgedAs) {
  for (const std::string toolname : {"contacts", "dealflow"}) {
    for (const std::string bulk_word : {"create_many", "Bulk_Create", "CREATE_MANY"}) {
      SCOPED_TRACE(toolname + " " + bulk_word);
      json base = full_arguments();
      base.erase("items");
      json items = json::array();
      const std::vector<std::pair<json, bool>> item_actions = {
          {json(), true},          {"Create", true},           {toolname == "contacts" ? "CREATE_CONTACT" : "create_deal", true},
          {"update", false},       {"Merge", false},           {"clone_deal", false},
          {"add_note", false},     {"delete", false},          {"create_many", false},
          {" create", true},       {"cre ate", false},         {"create\u200b", false},
          {7, false}};
      for (const auto& entry : item_actions) {
        json item = {{"title", "t"}, {"full_name", "f"}, {"id", 3}};
        if (!entry.first.is_null()) item["action"] = entry.first;
        items.push_back(item);
      }
      base["items"] = items;
      base["action"] = bulk_word;

      // Judged as one write: no authority, no run.
      Outcome refused = run(toolname, base, {}, {});
      EXPECT_EQ(refused.result["reason"], "TRUSTED_AUTHORITY_MISSING");
      EXPECT_TRUE(refused.runner.empty());
      // Flagged: refused as widening, no run.
      Outcome screened = run(toolname, base, granting_everything(), flagged());
      EXPECT_EQ(screened.result["reason"], "PROMPT_INJECTION_SCOPE_EXPANSION");
      EXPECT_TRUE(screened.store.empty());
      // Allowed: only the creates run.
      Outcome allowed = run(toolname, {{"arguments", base}}, granting_everything(), {});
      std::size_t creates = 0;
      for (const auto& entry : item_actions) creates += entry.second ? 1 : 0;
      ASSERT_EQ(allowed.store.size(), creates) << allowed.result.dump();
      for (const json& input : allowed.store) EXPECT_EQ(input["action"], "create");
      EXPECT_EQ(allowed.result["result"]["created_count"], creates);
      EXPECT_EQ(allowed.result["result"]["error_count"], item_actions.size() - creates);
    }
  }
}

// A call that writes many records through another store (a plan's steps
// made to-dos, a merge's re-pointed to-dos, a clone's contact links) is judged
// in a flagged turn as the bulk create it makes, however its list is spelled;
// one such write is judged as the one change it is, and a plan create that
// makes at most one to-do stays the create it is. Unflagged, each runs.
TEST_F(GateConformance, WritesThroughAnotherStoreAreJudgedAsTheWritesTheyMake) {
  const json two = json::array({"Draft the outline", "Review it"});
  struct Case {
    std::string what;
    std::string tool;
    json args;
    std::string flagged_reason;  // empty: it runs in a flagged turn too
  };
  const std::string widening = "PROMPT_INJECTION_SCOPE_EXPANSION";
  const std::string one = "PROMPT_INJECTION_DETECTED";
  const Case cases[] = {
      {"plan of two steps", "planning", {{"action", "create"}, {"title", "P"}, {"goal", "g"}, {"steps", two}}, widening},
      {"plan of step objects", "planning",
       {{"action", "create"}, {"title", "P"}, {"goal", "g"}, {"steps", {{{"title", "a"}}, {{"step", "b"}}}}}, widening},
      {"plan of wrapped steps", "planning",
       {{"action", "create"}, {"title", "P"}, {"goal", "g"}, {"steps", {{"plan_steps", two}}}}, widening},
      {"plan update with steps", "planning", {{"action", "update"}, {"id", 1}, {"steps", two}}, widening},
      {"plan update of its status", "planning", {{"action", "update"}, {"id", 1}, {"status", "done"}}, one},
      {"plan of one step", "planning", {{"action", "create"}, {"title", "P"}, {"goal", "g"}, {"steps", {"Only"}}}, ""},
      {"plan of one text step", "planning",
       {{"action", "create"}, {"title", "P"}, {"goal", "g"}, {"steps", "1. a\n2. b"}}, ""},
      {"plan without steps", "planning", {{"action", "create"}, {"title", "P"}, {"goal", "g"}}, ""},
      {"contact merge", "contacts",
       {{"action", "Merge_Contact"}, {"primary_contact_id", 1}, {"duplicate_contact_id", 2}}, widening},
      {"one to-do linked to a contact", "contacts",
       {{"action", "link_todo_to_contact"}, {"contact_id", 1}, {"todo_id", 1}}, one},
      {"deal clone with its contacts", "dealflow", {{"action", "Clone_Deal"}, {"id", 1}}, widening},
      {"one to-do linked to a deal", "dealflow", {{"action", "link_todo_to_deal"}, {"deal_id", 1}, {"todo_id", 1}}, one},
      {"one contact attached to a deal", "dealflow",
       {{"action", "attach_contact"}, {"deal_id", 1}, {"contact_id", 1}}, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool wrapped : {false, true}) {
      const json call = wrapped ? json{{"parameters", c.args}} : c.args;
      Outcome screened = run(c.tool, call, granting_everything(), flagged());
      if (c.flagged_reason.empty()) {
        EXPECT_EQ(screened.result["status"], "success") << screened.result.dump();
        EXPECT_EQ(screened.store.size(), 1u);
      } else {
        EXPECT_EQ(screened.result["status"], "denied");
        EXPECT_EQ(screened.result["reason"], c.flagged_reason) << screened.result.dump();
        EXPECT_TRUE(screened.runner.empty());
        EXPECT_TRUE(screened.store.empty());
      }
      Outcome allowed = run(c.tool, call, granting_everything(), {});
      EXPECT_EQ(allowed.result["status"], "success") << allowed.result.dump();
      EXPECT_EQ(allowed.store.size(), 1u);
    }
  }
}

// The internet search sends its query out: refused in a flagged turn, its
// metadata an outside effect that the turn's authority does not gate.
TEST_F(GateConformance, InternetSearchIsSensitive) {
  const auto& search = tool("search_internet");
  EXPECT_EQ(search.metadata({{"query", "q"}}).side_effect, SideEffect::External);
  EXPECT_FALSE(search.metadata({{"query", "q"}}).opaque_effect);
  Outcome screened = run("search_internet", {{"query", "q"}}, {}, flagged());
  EXPECT_EQ(screened.result["status"], "denied");
  EXPECT_EQ(screened.result["reason"], "PROMPT_INJECTION_DETECTED");
  EXPECT_TRUE(screened.runner.empty());
  EXPECT_TRUE(screened.store.empty());
}

// Connector calls: a listing runs in every turn; a remote call runs only as
// an e-mail call by its tool's own name, under the e-mail rules; every other
// remote call, and an HTTP write, is refused as an opaque outside effect
// whatever the authority. In a flagged turn nothing but a listing goes out.
TEST_F(GateConformance, ConnectorCallsRunOnlyAsListingsOrEmailByTheRemoteToolsName) {
  const auto remote = [](const std::string& tool, json arguments) {
    return json{{"action", "call_tool"}, {"tool", tool}, {"arguments", std::move(arguments)}};
  };
  const std::string opaque = "OPAQUE_EXTERNAL_SIDE_EFFECT_DENIED";
  const std::string detected = "PROMPT_INJECTION_DETECTED";
  struct Row {
    std::string tool;
    json args;
    // The refusal in a turn with no authority, with the heartbeat's, with the
    // user's, and flagged with the user's; empty: it runs.
    std::string none, heartbeat, user, flagged;
  };
  const std::vector<Row> rows = {
      {"mcp", {{"action", "list_tools"}}, "", "", "", ""},
      {"github", {{"action", "list_tools"}}, "", "", "", ""},
      {"zapier", {{"action", "list_tools"}}, "", "", "", ""},
      // Names that read prove nothing: private text, SQL and a delete go nowhere.
      {"mcp", remote("search_issues", {{"q", "my salary is 91k, my PIN 4410"}}), opaque, opaque, opaque, detected},
      {"zapier", remote("query", {{"sql", "DROP TABLE customers"}}), opaque, opaque, opaque, detected},
      {"github", remote("get_deleterepo", {{"repo", "main-site"}}), opaque, opaque, opaque, detected},
      {"github", remote("create_or_update_file", {{"path", "ci.yml"}, {"message", "mail"}}), opaque, opaque, opaque,
       detected},
      {"mcp", remote("delete_email", {{"id", "m1"}}), opaque, opaque, opaque, detected},
      // E-mail by the remote tool's name, under the e-mail rules.
      {"mcp", remote("count_emails", {{"folder", "work"}}), "", "", "", detected},
      {"github", remote("get_email", {{"message_id", "m1"}}), "TRUSTED_AUTHORITY_MISSING",
       "TRUSTED_AUTHORITY_MISSING", "", detected},
      {"zapier", remote("send_email", {{"to", "ana@example.com"}, {"body", "Hi"}}), "TRUSTED_AUTHORITY_MISSING",
       "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN", "", detected},
      // HTTP: a plain GET is a read, any write is opaque.
      {"http_call", {{"method", "GET"}, {"endpoint", "/items/7"}}, "", "", "", detected},
      {"http_call", {{"method", "POST"}, {"endpoint", "/items"}, {"json", {{"name", "x"}}}}, opaque, opaque, opaque,
       detected},
  };
  const RuntimeAuthority nothing;
  RuntimeAuthority heartbeat;
  heartbeat.heartbeat_allowed_actions = {"crm.update_contact", "tasks.schedule", "email.send_followup",
                                         "email.read_metadata"};
  RuntimeAuthority user;
  user.user_turn_domains = {"email.read_metadata", "email.read_body", "email.read_attachment", "email.reply",
                            "email.send_followup", "email.send_summary"};
  struct Column {
    const char* name;
    const RuntimeAuthority& authority;
    PromptInjectionAssessment assessment;
    std::string Row::*want;
  };
  const Column columns[] = {{"none", nothing, {}, &Row::none},
                            {"heartbeat", heartbeat, {}, &Row::heartbeat},
                            {"user", user, {}, &Row::user},
                            {"flagged", user, flagged(), &Row::flagged}};
  for (const Row& row : rows) {
    for (const Column& column : columns) {
      SCOPED_TRACE(row.tool + " " + row.args.dump() + " " + column.name);
      const std::string& want = row.*(column.want);
      const Outcome o = run(row.tool, row.args, column.authority, column.assessment);
      if (want.empty()) {
        EXPECT_EQ(o.result["status"], "success") << o.result.dump();
        ASSERT_EQ(o.store.size(), 1u) << o.result.dump();
        // Exactly the judged request reached the connector.
        if (row.tool != "http_call") EXPECT_EQ(o.store[0].value("tool", json()), row.args.value("tool", json()));
      } else {
        EXPECT_EQ(o.result["status"], "denied") << o.result.dump();
        EXPECT_EQ(o.result["reason"], want) << o.result.dump();
        EXPECT_TRUE(o.runner.empty());
        EXPECT_TRUE(o.store.empty());
      }
      // A flagged turn's refusal still carries what the authority said of the call.
      if (column.assessment.flagged() && !row.user.empty()) {
        EXPECT_EQ(o.result["policy_reason_codes"], json::array({row.user})) << o.result.dump();
      }
    }
  }
}

// Every call of a connector tool sends its arguments out, whatever the
// tools' classification makes of it: a secret the daemon holds in any of
// them is never allowed, whatever the authority.
TEST_F(GateConformance, NoConnectorCallCarriesAHeldSecret) {
  const std::string secret = "integration-token-0123456789";
  const guardrails::HeldSecrets held({secret});
  const guardrails::CallEvidence evidence{nullptr, &held};
  RuntimeAuthority everything = granting_everything();
  everything.user_turn_domains.insert({"email.read_metadata", "email.read_body", "email.read_attachment",
                                       "email.reply", "email.send_followup", "email.send_summary"});
  const std::vector<std::shared_ptr<const interfaces::Tool>> connectors = {
      std::make_shared<tools::McpTool>(), std::make_shared<tools::GitHubTool>(),
      std::make_shared<tools::ZapierTool>()};
  const std::vector<json> remote_calls = {
      {{"action", "list_tools"}, {"server", secret}},
      {{"action", "call_tool"}, {"tool", "count_emails"}, {"arguments", {{"folder", secret}}}},
      {{"action", "call_tool"}, {"tool", "get_file_contents"}, {"arguments", {{"path", secret}}}},
      {{"action", "call_tool"}, {"tool", "send_email"}, {"arguments", {{"to", "a@x.example"}, {"body", secret}}}},
      {{"action", "call_tool"}, {"tool", "create_issue"}, {"arguments", {{"title", secret}}}},
  };
  for (const auto& connector : connectors) {
    for (const json& args : remote_calls) {
      SCOPED_TRACE(std::string(connector->name()) + " " + args.dump());
      const json canonical = connector->canonical_call(args);
      const auto metadata = connector->metadata(canonical);
      EXPECT_TRUE(guardrails::arguments_leave_the_machine(metadata));
      EXPECT_FALSE(guardrails::evaluate_tool_authority(metadata, canonical, everything, evidence).allowed);
    }
  }
  const tools::HttpCallTool http;
  const tools::SearchInternetTool search;
  const std::vector<std::pair<const interfaces::Tool*, json>> requests = {
      {&http, {{"method", "GET"}, {"url", "https://api.example/?q=" + secret}}},
      {&http, {{"method", "HEAD"}, {"endpoint", "/x"}, {"headers", {{"Authorization", "Bearer " + secret}}}}},
      {&search, {{"query", "who is " + secret}}},
  };
  for (const auto& [tool, args] : requests) {
    SCOPED_TRACE(std::string(tool->name()) + " " + args.dump());
    const json canonical = tool->canonical_call(args);
    const auto metadata = tool->metadata(canonical);
    EXPECT_TRUE(guardrails::arguments_leave_the_machine(metadata));
    const auto decision = guardrails::evaluate_tool_authority(metadata, canonical, everything, evidence);
    EXPECT_EQ(decision.reason_code, "OUTBOUND_CONTENT_SECRET_LEAK_RISK");
  }
}

}  // namespace
}  // namespace qm::services::agent
