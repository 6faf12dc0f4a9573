// The named tools of one agent, which of them each agent may use, the
// configuration document the tools are configured with, the per-tool sandbox
// settings and the tool audit log (one JSON object per line, keys in
// ascending order). Each field has its own read-write lock, held only for the
// lookup or copy it guards.
#pragma once
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "interfaces/tool.h"
#include "sandbox/sandbox_settings.h"

namespace qm::plugins {

using interfaces::ToolHandle;

class ToolRegistry {
 public:
  static constexpr std::string_view kDefaultAuditLogPath = "./data/tool_audit.log";

  ToolRegistry();
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Stores the document, its sandbox settings and audit path, then checks the
  // module and ABI version of every registered tool and configures it; the
  // first failure ends it (what was stored stays).
  Result<void> configure_all_tools(const nlohmann::json& document);
  // Configures the tool with the stored document and adds it under its name.
  // False when configure fails or the name is taken (the first tool stays).
  bool register_tool(ToolHandle tool);
  // A tool without a WebAssembly module: its own execute() serves its calls.
  bool register_native_tool(ToolHandle tool);
  bool is_native_tool(std::string_view name) const;
  // False when no tool is registered under tool_name.
  bool assign_tool_to_agent(std::string_view agent_name, std::string_view tool_name);
  ToolHandle get_tool(std::string_view name) const;
  // In no fixed order.
  std::vector<ToolHandle> get_agent_tools(std::string_view agent_name) const;

  nlohmann::json config_document() const;
  sandbox::ExecutionPlan execution_plan(std::string_view tool_name) const;
  std::optional<std::string> audit_log_path() const;

  // Audit writers; no path means success without writing. Callers drop the
  // error: a failed record never changes the call it records.
  Result<void> audit_tool_call(std::string_view tool, std::string_view status) const;
  Result<void> audit_sandbox_decision(std::string_view tool, std::string_view runtime, std::string_view reason) const;
  Result<void> audit_tool_policy_decision(std::string_view tool, std::string_view decision,
                                          const std::vector<std::string>& reason_codes,
                                          const std::optional<std::string>& authority_basis,
                                          const std::optional<std::string>& domain,
                                          const std::optional<nlohmann::json>& details) const;
  Result<void> audit_prompt_security_event(std::string_view source, std::string_view severity,
                                           const std::vector<std::string>& reason_codes,
                                           std::string_view preview) const;

 private:
  Result<void> append_audit_record(nlohmann::json record) const;

  mutable std::shared_mutex tools_mutex_;
  std::unordered_map<std::string, ToolHandle> registered_tools_;
  std::unordered_set<std::string> native_tools_;
  mutable std::shared_mutex agents_mutex_;
  std::unordered_map<std::string, std::unordered_set<std::string>> agent_tools_;
  mutable std::shared_mutex settings_mutex_;
  sandbox::SandboxSettings sandbox_settings_;
  mutable std::shared_mutex config_mutex_;
  nlohmann::json config_document_ = nlohmann::json::object();
  mutable std::shared_mutex audit_mutex_;
  std::optional<std::string> audit_log_path_{std::string(kDefaultAuditLogPath)};
};

}  // namespace qm::plugins
