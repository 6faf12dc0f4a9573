/*
 * Covers how ToolRegistry keeps tools by name, hands them the configuration document, assigns them
 * to agents and derives audit path and execution plan from the settings. The order of calls
 * matters: a document stored by configure_all_tools is given to tools registered later, while the
 * checks in configure_all_tools run against tools already present. FakeTool records the documents
 * it receives and can be told to fail, which makes both directions visible.
 */
#include "plugins/tool_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "unit/plugins/fake_tool.h"
#include "unit/sandbox/sandbox_env.h"

namespace qm::plugins {
namespace {

using nlohmann::json;
using qm::test::FakeTool;

// Wraps settings as {"tools": {"settings": ...}}, the place where the audit path and sandbox
// options are read.
json with_settings(json settings) { return {{"tools", {{"settings", std::move(settings)}}}}; }

TEST(ToolRegistry, StartsEmptyWithTheDefaultAuditPath) {
  ToolRegistry registry;
  EXPECT_EQ(registry.get_tool("todo"), nullptr);
  EXPECT_TRUE(registry.get_agent_tools("agent").empty());
  EXPECT_EQ(registry.config_document(), json::object());
  EXPECT_EQ(registry.audit_log_path(), std::optional<std::string>("./data/tool_audit.log"));
}

TEST(ToolRegistry, RegisterKeepsTheFirstToolOfAName) {
  ToolRegistry registry;
  auto first = std::make_shared<FakeTool>("todo");
  auto second = std::make_shared<FakeTool>("todo");
  EXPECT_TRUE(registry.register_tool(first));
  EXPECT_FALSE(registry.register_tool(second));
  // Compares pointers, so it proves that the first object stayed and was not replaced by its
  // namesake. The next line shows that names are case-sensitive.
  EXPECT_EQ(registry.get_tool("todo"), first);
  EXPECT_EQ(registry.get_tool("Todo"), nullptr);
}

TEST(ToolRegistry, RegisterConfiguresWithTheStoredDocumentAndDropsAFailingTool) {
  ToolRegistry registry;
  const json document = {{"tools", {{"todo", {{"sqlite_path", "x.db"}}}}}};
  // Stored while the registry is still empty; the tool below receives it on registration.
  ASSERT_TRUE(registry.configure_all_tools(document).ok());

  auto good = std::make_shared<FakeTool>("todo");
  EXPECT_TRUE(registry.register_tool(good));
  ASSERT_EQ(good->configured_with().size(), 1u);
  EXPECT_EQ(good->configured_with()[0], document);

  auto bad = std::make_shared<FakeTool>("tasks");
  // Set before registration, so configuring fails inside register_tool and the tool is not kept.
  bad->configure_error = Error::runtime("Tasks tool lock busy");
  EXPECT_FALSE(registry.register_tool(bad));
  EXPECT_EQ(registry.get_tool("tasks"), nullptr);
}

TEST(ToolRegistry, AgentAssignmentsNeedARegisteredTool) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.register_tool(std::make_shared<FakeTool>("todo")));
  ASSERT_TRUE(registry.register_tool(std::make_shared<FakeTool>("tasks")));

  EXPECT_FALSE(registry.assign_tool_to_agent("agent", "missing"));
  EXPECT_TRUE(registry.get_agent_tools("agent").empty());

  EXPECT_TRUE(registry.assign_tool_to_agent("agent", "todo"));
  EXPECT_TRUE(registry.assign_tool_to_agent("agent", "todo"));
  EXPECT_TRUE(registry.assign_tool_to_agent("agent", "tasks"));
  std::vector<std::string> names;
  for (const auto& tool : registry.get_agent_tools("agent")) names.emplace_back(tool->name());
  // Sorted so that the test does not depend on the order in which tools are returned.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tasks", "todo"}));
  EXPECT_TRUE(registry.get_agent_tools("other").empty());
}

TEST(ToolRegistry, AuditPathSetting) {
  const struct {
    const char* name;
    json document;
    std::optional<std::string> expected;
  } cases[] = {
      {"missing", json::object(), "./data/tool_audit.log"},
      {"number", with_settings({{"audit_log_path", 5}}), "./data/tool_audit.log"},
      {"null", with_settings({{"audit_log_path", nullptr}}), "./data/tool_audit.log"},
      {"blank", with_settings({{"audit_log_path", " \t "}}), std::nullopt},
      {"padded", with_settings({{"audit_log_path", "  /tmp/a b/audit.log \n"}}), "/tmp/a b/audit.log"},
  };
  for (const auto& c : cases) {
    // A fresh registry per case, so no path carries over from the one before.
    ToolRegistry registry;
    ASSERT_TRUE(registry.configure_all_tools(c.document).ok()) << c.name;
    EXPECT_EQ(registry.audit_log_path(), c.expected) << c.name;
  }
}

TEST(ToolRegistry, StoresTheSandboxSettingsForPlans) {
  ToolRegistry registry;
  ASSERT_TRUE(registry
                  .configure_all_tools(with_settings(
                      {{"sandbox", {{"tools", {{"todo", {{"capabilities", {{"allow", {"kv.sqlite.todo.list"}}}}}}}}}}}))
                  .ok());
  // No tool is registered here; the plan is built from the name and the stored settings.
  const auto plan = registry.execution_plan("todo");
  EXPECT_EQ(plan.sandbox_config.capabilities.allow, std::vector<std::string>{"kv.sqlite.todo.list"});
  EXPECT_EQ(plan.decision_reason, "wasm_only_policy");
  EXPECT_EQ(registry.execution_plan("tasks").sandbox_config.capabilities.allow.size(), 6u);
}

// The per-tool checks run against the tools registered when it is called.
TEST(ToolRegistry, ConfigureAllToolsChecksEveryRegisteredTool) {
  sandbox::test::SandboxEnv env;
  const json sandbox_abi2 = with_settings({{"sandbox", {{"tools", {{"todo", {{"capabilities", {{"abi_version", 2}}}}}}}}}});
  const struct {
    const char* name;
    std::string tool;
    json document;
    std::optional<Error> configure_error;
    std::string expected_error;  // empty: success
  } cases[] = {
      {"built-in module", "todo", json::object(), std::nullopt, ""},
      {"no module", "capacity", json::object(), std::nullopt, "WASM module path does not exist for tool 'capacity'"},
      {"abi version", "todo", sandbox_abi2, std::nullopt,
       "Tool 'todo' uses unsupported capability ABI version 2; supported version is 1"},
      {"configure fails", "todo", json::object(), Error::runtime("Tasks tool lock busy"),
       "runtime error: Tasks tool lock busy"},
  };
  for (const auto& c : cases) {
    ToolRegistry registry;
    auto tool = std::make_shared<FakeTool>(c.tool);
    ASSERT_TRUE(registry.register_tool(tool)) << c.name;
    // Set after registration, because register_tool would already have refused a tool that fails
    // to configure.
    tool->configure_error = c.configure_error;
    const json document = [&] {
      json d = c.document;
      // Makes each document distinct, so the comparisons below prove that this call's document was
      // passed on or stored.
      d["marker"] = c.name;
      return d;
    }();
    auto result = registry.configure_all_tools(document);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().display();
      // Registration may configure the tool as well, so the last document received is the one to
      // look at.
      EXPECT_EQ(tool->configured_with().back(), document) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().kind(), Error::Kind::Runtime) << c.name;
      // rfind with position 0 is a prefix test: the message may go on after the expected text.
      EXPECT_EQ(result.error().message().rfind(c.expected_error, 0), 0u) << c.name << ": " << result.error().message();
      // What was stored before the checks stays.
      EXPECT_EQ(registry.config_document(), document) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::plugins
