/*
 * Keeps a process's tools by name and hands out copies or shared handles, so no caller reads the
 * maps without a lock. A tool is configured with the stored document before it enters the map, and
 * configure_all_tools later passes a new document to the tools already there. Assignments hold
 * names only, which get_agent_tools resolves against the map on each call. Where two locks are
 * held together, the tools' lock comes first.
 */
#include "plugins/tool_registry.h"

#include <mutex>

#include "core/text.h"
#include "sandbox/wasm_runtime.h"

namespace qm::plugins {
namespace {

using nlohmann::json;

// Walks one key per level and gives null as soon as a level is not an object or lacks the key. The
// result points into doc, so it is good only while doc lives unchanged.
const json* find_path(const json& doc, std::initializer_list<const char*> keys) {
  const json* node = &doc;
  for (const char* key : keys) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

}  // namespace

ToolRegistry::ToolRegistry() = default;

Result<void> ToolRegistry::configure_all_tools(const json& document) {
  {
    std::unique_lock lock(config_mutex_);
    config_document_ = document;
  }
  {
    // Built before the lock is taken, so readers of the old settings wait only for the move.
    auto settings = sandbox::SandboxSettings::from_root_config(document);
    std::unique_lock lock(settings_mutex_);
    sandbox_settings_ = std::move(settings);
  }
  // A missing or non-string path leaves the earlier one in force; a string that trims to nothing
  // clears it, which turns the audit writers off.
  if (const json* path = find_path(document, {"tools", "settings", "audit_log_path"}); path && path->is_string()) {
    const auto trimmed = text::trim(path->get_ref<const std::string&>());
    std::unique_lock lock(audit_mutex_);
    audit_log_path_ = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }

  // Works on a copy, so the settings lock is not held while modules are checked and tools
  // configured.
  sandbox::SandboxSettings settings;
  {
    std::shared_lock lock(settings_mutex_);
    settings = sandbox_settings_;
  }
  std::shared_lock lock(tools_mutex_);
  for (const auto& [name, tool] : registered_tools_) {
    if (!native_tools_.contains(name)) {
      const auto plan = settings.execution_plan(name);
      QM_TRY(sandbox::WasmRuntime::validate_module_binary(name, plan.sandbox_config));
      QM_TRY(sandbox::WasmRuntime::validate_capability_abi(name, plan.sandbox_config));
    }
    // Tools visited before a failure keep the new configuration, and the map's order decides which
    // those are.
    if (auto configured = tool->configure(document); !configured.ok()) {
      return Error::runtime(configured.error().display());
    }
  }
  return {};
}

bool ToolRegistry::register_tool(ToolHandle tool) {
  if (!tool) return false;
  // Runs before the tools' lock is taken, so a slow configure does not hold up lookups. A tool
  // whose name is taken is therefore configured first and then refused.
  if (!tool->configure(config_document()).ok()) return false;
  std::unique_lock lock(tools_mutex_);
  return registered_tools_.emplace(std::string(tool->name()), std::move(tool)).second;
}

bool ToolRegistry::register_native_tool(ToolHandle tool) {
  // Copied now because the handle is moved away in the next step; a null tool gets an empty name
  // and is refused there.
  const std::string name(tool ? tool->name() : "");
  if (!register_tool(std::move(tool))) return false;
  std::unique_lock lock(tools_mutex_);
  native_tools_.insert(name);
  return true;
}

bool ToolRegistry::is_native_tool(std::string_view name) const {
  std::shared_lock lock(tools_mutex_);
  return native_tools_.contains(std::string(name));
}

bool ToolRegistry::assign_tool_to_agent(std::string_view agent_name, std::string_view tool_name) {
  // Held until the name is added, so the check and the assignment see the same set of tools.
  std::shared_lock tools(tools_mutex_);
  if (!registered_tools_.contains(std::string(tool_name))) return false;
  std::unique_lock agents(agents_mutex_);
  // The first assignment creates the agent's set; repeating one changes nothing and still returns
  // true.
  agent_tools_[std::string(agent_name)].emplace(tool_name);
  return true;
}

ToolHandle ToolRegistry::get_tool(std::string_view name) const {
  std::shared_lock lock(tools_mutex_);
  const auto it = registered_tools_.find(std::string(name));
  return it == registered_tools_.end() ? nullptr : it->second;
}

std::vector<ToolHandle> ToolRegistry::get_agent_tools(std::string_view agent_name) const {
  // The tools' lock first, as in assign_tool_to_agent: the other order can
  // deadlock against an assignment waiting for the agents' lock.
  std::shared_lock tools(tools_mutex_);
  std::shared_lock agents(agents_mutex_);
  std::vector<ToolHandle> out;
  const auto set = agent_tools_.find(std::string(agent_name));
  if (set == agent_tools_.end()) return out;
  for (const auto& name : set->second) {
    if (const auto it = registered_tools_.find(name); it != registered_tools_.end()) out.push_back(it->second);
  }
  return out;
}

json ToolRegistry::config_document() const {
  std::shared_lock lock(config_mutex_);
  return config_document_;
}

sandbox::ExecutionPlan ToolRegistry::execution_plan(std::string_view tool_name) const {
  std::shared_lock lock(settings_mutex_);
  return sandbox_settings_.execution_plan(tool_name);
}

std::optional<std::string> ToolRegistry::audit_log_path() const {
  std::shared_lock lock(audit_mutex_);
  return audit_log_path_;
}

}  // namespace qm::plugins
