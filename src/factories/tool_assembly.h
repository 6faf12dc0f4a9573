// The agent's tool set: the registry configured with the document, the
// built-in tools created, configured and registered in their fixed order,
// and each registered name assigned to the agent.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "interfaces/tool.h"
#include "plugins/tool_registry.h"

namespace qm::factories {

struct ToolRow {
  std::string_view name;
  // Null while the tool is not part of the program: the row is skipped.
  interfaces::ToolHandle (*make)();
  // A tool of the same name already registered still counts as registered.
  bool keep_existing;
  // The tool's own database path rule over the document; null for tools without a store.
  std::optional<std::string> (*configured_db_path)(const nlohmann::json& document);
  // Served by the tool's own execute(), without a WebAssembly module.
  bool native = false;
};

// The fifteen built-in tools in registration order.
const std::vector<ToolRow>& builtin_tool_rows();

// The document the tools see: a store tool whose own rule finds no path gets
// `tools.<name>.sqlite_path` set to the daemon's database, so every store
// opens the configured path or the daemon's.
nlohmann::json with_daemon_db_paths(nlohmann::json document, const std::string& daemon_db_path);

// Stage A (registry configuration), stage B (the tools), stage C (the
// assignments); returns the registered names in order.
Result<std::vector<std::string>> assemble_tools(plugins::ToolRegistry& registry, const nlohmann::json& document,
                                                std::string_view agent_name);

}  // namespace qm::factories
