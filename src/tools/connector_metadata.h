// The classification of one call of an MCP-style connector tool (`mcp`,
// `github`, `zapier`). It judges the remote call the connector really makes:
// the remote tool's name and the arguments object, read the way the
// connector's capability and the MCP tool read them. A listing is harmless.
// A remote tool's name is the server's choice and proves no read: a call is
// e-mail only by the mail words of that name, a send by its send words (a
// send stays a send), and an e-mail read only when the name reads and names
// no write; its arguments may make it stricter, never less. Anything else is
// an opaque external side effect. Words elsewhere in the call class nothing.
#pragma once
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interfaces/tool.h"
#include "tools/mcp_tool.h"

namespace qm::tools {

// What the remote tool's name says the call does, from its words (split at
// separators and case changes, ASCII-folded). A name with no read word, with
// any write word beside one, or spelled beyond ASCII, is a write.
enum class RemoteVerb { Read, Send, FollowLink, Write };
RemoteVerb remote_tool_verb(std::string_view name);

// The remote call that `connector` ("mcp", "github", "zapier") makes for the
// model's arguments: none for a listing, or for a call that cannot go out.
std::optional<McpToolCall> connector_remote_call(std::string_view connector, const nlohmann::json& arguments);

interfaces::ToolMetadata classify_external_connector_metadata(std::string_view connector,
                                                              const nlohmann::json& arguments);

}  // namespace qm::tools
