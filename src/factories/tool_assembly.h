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
  // Null while the tool is not part of the program: the row is skipped. A
  // store tool keeps the stores without a file of their own in `daemon_db`.
  interfaces::ToolHandle (*make)(const std::string& daemon_db);
  // A tool of the same name already registered still counts as registered.
  bool keep_existing;
  // Served by the tool's own execute(), without a WebAssembly module.
  bool native = false;
};

// The fifteen built-in tools in registration order.
const std::vector<ToolRow>& builtin_tool_rows();

// Stage A (registry configuration), stage B (the tools), stage C (the
// assignments); returns the registered names in order. Every store tool
// opens its stores at the files their own rules give over `document`, else
// at `daemon_db` (empty: the default database path).
Result<std::vector<std::string>> assemble_tools(plugins::ToolRegistry& registry, const nlohmann::json& document,
                                                std::string_view agent_name, const std::string& daemon_db = {});

}  // namespace qm::factories
