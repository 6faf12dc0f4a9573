/*
 * Checks the table of built-in tools, their registration for an agent, and the database file each
 * store-backed tool opens. assemble_tools() is given a registry, the configuration document, the
 * agent name and the daemon's database path, and returns the names it registered. The tests then
 * read the tools back from the registry and ask their stores for a live connection, so the file
 * compared is the one really open and not a configured string.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "factories/tool_assembly.h"
#include "plugins/tool_registry.h"
#include "support/temp_dir.h"
#include "tools/agent_jobs_tool.h"
#include "tools/capacity_tool.h"
#include "tools/contacts_tool.h"
#include "tools/dealflow_tool.h"
#include "tools/finance_tool.h"
#include "tools/planning_tool.h"
#include "tools/reminders_tool.h"
#include "tools/tasks_tool.h"
#include "tools/todo_tool.h"
#include "tools/wakeup_tool.h"

namespace {

using qm::factories::assemble_tools;
using qm::factories::builtin_tool_rows;

// Pins the table itself, without building a tool. Adding or moving a row means changing this list
// and the one in the next test, which checks the names returned by assembly.
TEST(ToolSet, TheFifteenToolsKeepTheirOrder) {
  std::vector<std::string> names;
  for (const auto& row : builtin_tool_rows()) names.emplace_back(row.name);
  const std::vector<std::string> expected{"search_internet", "reminders", "mcp",      "github",   "zapier",
                                          "wakeup",          "http_call", "todo",     "agent_jobs", "contacts",
                                          "dealflow",        "finance",   "capacity", "planning", "tasks"};
  EXPECT_EQ(names, expected);
}

TEST(ToolSet, EveryBuiltToolIsRegisteredAndAssignedInTableOrder) {
  qm::plugins::ToolRegistry registry;
  const nlohmann::json doc{{"tools", nullptr}};
  auto names = assemble_tools(registry, doc, "quillmote", "/tmp/daemon.db");
  ASSERT_TRUE(names.ok()) << names.error().display();
  const std::vector<std::string> expected{"search_internet", "reminders", "mcp",        "github",   "zapier",
                                          "wakeup",          "http_call", "todo",       "agent_jobs", "contacts",
                                          "dealflow",        "finance",   "capacity",   "planning", "tasks"};
  EXPECT_EQ(names.value(), expected);

  std::vector<std::string> assigned;
  for (const auto& tool : registry.get_agent_tools("quillmote")) assigned.emplace_back(tool->name());
  // The returned names are compared in table order, but the registry's list for the agent is
  // sorted first, so the test makes no promise about the order get_agent_tools() uses.
  std::sort(assigned.begin(), assigned.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(assigned, sorted);
  EXPECT_EQ(registry.config_document(), doc);  // stage A stored the document before any registration

  // The tools without a module of their own are served by their execute().
  std::vector<std::string> native;
  for (const auto& name : expected) {
    if (registry.is_native_tool(name)) native.push_back(name);
  }
  // The native ones are collected in table order, so finance comes before capacity.
  EXPECT_EQ(native, (std::vector<std::string>{"finance", "capacity"}));
}

// Casting to a reference throws std::bad_cast if the tool registered under this name has another
// type. The returned reference relies on the registry keeping the tool alive, since the local
// handle ends with the call.
template <class T>
const T& tool_of(const qm::plugins::ToolRegistry& registry, const char* name) {
  const auto tool = registry.get_tool(name);
  EXPECT_NE(tool, nullptr) << name;
  return dynamic_cast<const T&>(*tool);
}

// The file the store's connections are open on, as the engine names it.
template <class T>
std::string file_of(const qm::Result<std::shared_ptr<const T>>& store) {
  // A failed store is reported here and gives an empty string, which then also fails the caller's
  // comparison with a real path.
  EXPECT_TRUE(store.ok()) << store.error().display();
  if (!store.ok()) return {};
  auto conn = (*store)->conn();
  EXPECT_TRUE(conn.ok());
  auto st = conn->get().prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
  // An error from step() and a result without a row both count as failure through value_or(false).
  EXPECT_TRUE(st.ok() && st->step().value_or(false));
  return st.ok() ? st->column_text(0) : std::string();
}

// The document reaches the tools as written; each store opens in the file of
// its own rule, else in the daemon's database (not the default one).
TEST(ToolSet, StoreToolsOpenEachStoreInItsOwnFileElseTheDaemonDatabase) {
  qm::test::TempDir dir;
  qm::test::ScopedEnv root{"QUILLMOTE_BOT_APP_ROOT", dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  const std::string daemon = (dir.path() / "daemon.db").string();
  const std::string memory = (dir.path() / "memory.db").string();
  const std::string todos = (dir.path() / "todo.db").string();
  const nlohmann::json doc{{"memory", {{"sqlite_path", " " + memory + " "}}},
                           {"tools", {{"todo", {{"sqlite_path", todos}}}, {"tasks", {{"sqlite_path", "   "}}}, {"wakeup", 7}}}};
  qm::plugins::ToolRegistry registry;
  ASSERT_TRUE(assemble_tools(registry, doc, "quillmote", daemon).ok());
  EXPECT_EQ(registry.config_document(), doc) << "nothing is written into the document";

  using namespace qm::tools;
  EXPECT_EQ(file_of(tool_of<TodoTool>(registry, "todo").get_todo_store()), todos);
  // Reminders have no entry of their own here and open in the memory section's file, with the
  // padding removed.
  EXPECT_EQ(file_of(tool_of<RemindersTool>(registry, "reminders").get_store()), memory);
  EXPECT_EQ(file_of(tool_of<TasksTool>(registry, "tasks").get_store()), daemon) << "blank counts as unset";
  EXPECT_EQ(file_of(tool_of<WakeupTool>(registry, "wakeup").get_store()), daemon) << "a malformed entry too";
  EXPECT_EQ(file_of(tool_of<AgentJobsTool>(registry, "agent_jobs").get_store()), daemon);
  EXPECT_EQ(file_of(tool_of<FinanceTool>(registry, "finance").get_store()), daemon);
  EXPECT_EQ(file_of(tool_of<CapacityTool>(registry, "capacity").get_store()), daemon);
  const auto& contacts = tool_of<ContactsTool>(registry, "contacts");
  EXPECT_EQ(file_of(contacts.get_store()), todos) << "contacts fall back to the to-do file";
  EXPECT_EQ(file_of(contacts.get_todo_store()), todos);
  EXPECT_EQ(file_of(contacts.get_finance_store()), daemon);
  const auto& deals = tool_of<DealflowTool>(registry, "dealflow");
  EXPECT_EQ(file_of(deals.get_store()), todos) << "deals fall back to the to-do file";
  const auto& planning = tool_of<PlanningTool>(registry, "planning");
  // Plans and the to-do items made from their steps live in separate files, so the tool must not
  // assume a single database.
  EXPECT_EQ(file_of(planning.get_store()), daemon);
  EXPECT_EQ(file_of(planning.get_todo_store()), todos) << "the steps' to-do items go where the to-dos live";
}

}  // namespace
