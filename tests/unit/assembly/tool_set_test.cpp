#include <gtest/gtest.h>

#include <algorithm>

#include "factories/tool_assembly.h"
#include "plugins/tool_registry.h"

namespace {

using qm::factories::assemble_tools;
using qm::factories::builtin_tool_rows;
using qm::factories::with_daemon_db_paths;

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
  const nlohmann::json doc = with_daemon_db_paths(nlohmann::json{{"tools", nullptr}}, "/tmp/daemon.db");
  auto names = assemble_tools(registry, doc, "quillmote");
  ASSERT_TRUE(names.ok()) << names.error().display();
  const std::vector<std::string> expected{"search_internet", "reminders", "mcp",        "github",   "zapier",
                                          "wakeup",          "http_call", "todo",       "agent_jobs", "contacts",
                                          "dealflow",        "finance",   "capacity",   "planning", "tasks"};
  EXPECT_EQ(names.value(), expected);

  std::vector<std::string> assigned;
  for (const auto& tool : registry.get_agent_tools("quillmote")) assigned.emplace_back(tool->name());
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
  EXPECT_EQ(native, (std::vector<std::string>{"finance", "capacity"}));
}

TEST(ToolSet, ToolsWithoutAPathOfTheirOwnGetTheDaemonDatabase) {
  const nlohmann::json doc{
      {"memory", {{"sqlite_path", " /data/memory.db "}}},
      {"tools", {{"todo", {{"sqlite_path", "/data/todo.db"}}}, {"tasks", {{"sqlite_path", "   "}}}, {"wakeup", 7}}}};
  const nlohmann::json out = with_daemon_db_paths(doc, "/data/daemon.db");
  const auto& tools = out["tools"];
  EXPECT_EQ(tools["todo"]["sqlite_path"], "/data/todo.db");   // configured stays
  EXPECT_FALSE(tools.contains("reminders"));                    // memory.sqlite_path is the reminders' own rule
  EXPECT_EQ(tools["tasks"]["sqlite_path"], "/data/daemon.db");  // blank counts as unset
  EXPECT_EQ(tools["wakeup"], 7);                                // a malformed entry is left alone
  EXPECT_EQ(tools["agent_jobs"]["sqlite_path"], "/data/daemon.db");
  EXPECT_EQ(tools["planning"]["sqlite_path"], "/data/daemon.db");
  EXPECT_EQ(tools["contacts"]["sqlite_path"], "/data/daemon.db");
  EXPECT_FALSE(tools.contains("dealflow"));  // its own rule falls back to the todo entry's path
  EXPECT_EQ(out["memory"], doc["memory"]);
  EXPECT_FALSE(tools.contains("search_internet"));  // tools without a store get nothing
}

}  // namespace
