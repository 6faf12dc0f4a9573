/*
 * Takes a tool name to its answer by one of two routes: a tool registered as native executes
 * directly, while the others get an execution plan and run as a WASM module. Either route records
 * its sandbox decision before running the tool. The module's JSON output is the answer, unless its
 * status asks for a capability and the dispatcher, built over the same registry, replies instead.
 */
#include "sandbox/tool_execution.h"

#include "sandbox/wasm_runtime.h"

namespace qm::sandbox {

using nlohmann::json;

ToolExecutor::ToolExecutor(std::shared_ptr<const plugins::ToolRegistry> registry, HostServices services)
    : registry_(registry), dispatcher_(std::move(registry), std::move(services)) {}

Result<json> ToolExecutor::execute_tool(const std::string& name, json arguments, std::string_view turn_user) const {
  const auto tool = registry_->get_tool(name);
  if (!tool) return Error::runtime("Tool not found: " + name);
  if (registry_->is_native_tool(name)) {
    (void)registry_->audit_sandbox_decision(name, "native", "native_tool");
    return tool->execute(std::move(arguments));
  }
  const auto plan = registry_->execution_plan(name);
  (void)registry_->audit_sandbox_decision(name, "wasm", plan.decision_reason);

  // The arguments are passed without a move because a capability call below still hands them to
  // the dispatcher.
  auto output = QM_TRY(WasmRuntime::execute_sync(name, plan.sandbox_config, arguments));

  const auto member = [&](const char* key) -> const json* {
    if (!output.is_object()) return nullptr;
    const auto it = output.find(key);
    return it == output.end() ? nullptr : &*it;
  };
  // Only a boolean true counts; a "stub" of another JSON type is ordinary output.
  if (const json* stub = member("stub"); stub && stub->is_boolean() && stub->get<bool>()) {
    return Error::runtime("WASM tool '" + name +
                          "' returned a stub response. Install a real WASM implementation for this tool (current "
                          "module is a placeholder).");
  }
  if (const json* status = member("status"); status && status->is_string()) {
    const auto& text = status->get_ref<const std::string&>();
    if (text == "capability_call") {
      return dispatcher_.execute_capability_call(name, tool, plan.sandbox_config, output, turn_user, &arguments);
    }
    if (text == "host_call") return Error::runtime("Tool '" + name + "' attempted deprecated wasm host_call fallback");
  }
  return output;
}

}  // namespace qm::sandbox
