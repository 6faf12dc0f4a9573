// The batch over the real sandbox: built-in module, store bridge, and the
// sandbox's own error for a tool without a module.
#include <gtest/gtest.h>

#include "sandbox/tool_execution.h"
#include "services/agent/tool_calls.h"
#include "unit/sandbox_dispatch/dispatch_fixture.h"

namespace qm::services::agent {
namespace {

using nlohmann::json;

// The model writes "u2" as the user while the batch runs for "u1"; the tool echoes the user_id it
// was given, so "u1" in the answer shows the name was replaced before the sandbox ran.
TEST(SandboxRunner, ModelNamedUserIsReplacedAndMissingModulesSkip) {
  sandbox::test::DispatchFixture f;
  auto todo = f.add_tool("todo");
  todo->answer = [](const json& input) -> Result<json> { return json{{"listed_for", input["user_id"]}}; };
  f.add_tool("capacity");  // no module anywhere
  auto services = f.services();
  // The bridge builds a new argument object and copies only user_id from what it was handed, so
  // the echo tests that value and not the model's text.
  services.store_bridges["kv.sqlite.todo.list"] = [](const interfaces::Tool& tool, const json& args) -> Result<json> {
    return tool.execute({{"action", "list"}, {"user_id", args["user_id"]}});
  };
  const sandbox::ToolExecutor executor(f.registry, services);
  const ToolCallExecutor calls(f.registry, sandbox_tool_runner(executor), std::nullopt);

  const std::vector<interfaces::ToolHandle> tools = {f.registry->get_tool("todo"), f.registry->get_tool("capacity")};
  auto out = calls.execute_tool_calls(
      "u1", {{"todo", {{"action", "list"}, {"user_id", "u2"}}}, {"capacity", json::object()}}, tools, {}, {});
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0]["status"], "success");
  EXPECT_EQ((*out)[0]["result"]["capability_result"]["result"], (json{{"listed_for", "u1"}}));
  // The missing module skips its own call; the batch still returns ok with both results.
  EXPECT_EQ((*out)[1]["status"], "skipped");
  // rfind with position 0 is a prefix test, so the rest of the message stays free to change.
  EXPECT_EQ((*out)[1]["error"].get<std::string>().rfind("runtime error: WASM module path does not exist", 0), 0u);
}

}  // namespace
}  // namespace qm::services::agent
