// The classification of one call of an MCP-style connector tool (`mcp`,
// `github`, `zapier`) from plain words in its tool name and arguments:
// listing is harmless, e-mail calls get their e-mail operation, anything
// else is an opaque external side effect.
#pragma once
#include <nlohmann/json.hpp>

#include "interfaces/tool.h"

namespace qm::tools {

interfaces::ToolMetadata classify_external_connector_metadata(const nlohmann::json& arguments);

}  // namespace qm::tools
