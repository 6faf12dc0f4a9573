// The agent's "mcp" tool: lists and calls the tools of the MCP servers named
// in `tools.mcp.servers`, one short session per call (no connection is kept).
// The `github` and `zapier` tools drive a one-server instance of it.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "interfaces/tool.h"
#include "tools/mcp_client.h"

namespace qm::tools {

// One remote tool call as a "call_tool" input sends it: the tool's name
// unchanged and the arguments object (null: the call carries none).
struct McpToolCall {
  std::string tool;
  nlohmann::json arguments;
};

// None without a text `tool`.
std::optional<McpToolCall> mcp_tool_call(const nlohmann::json& input);

struct McpServerConfig {
  std::string name;  // trimmed, never empty
  std::string url;   // trimmed, never empty
  std::map<std::string, std::string> headers;  // as configured; checked when a call builds its client
  // The bound of every reply in its sessions (tools.mcp.max_response_bytes).
  std::size_t max_response_bytes = mcp::kDefaultMaxResponseBytes;
};

// tools.mcp.max_response_bytes when it is a positive integer, else the default.
std::size_t mcp_max_response_bytes(const nlohmann::json& document);

class McpTool final : public interfaces::Tool {
 public:
  std::string_view name() const override { return "mcp"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  std::vector<McpServerConfig> servers() const;

 private:
  Result<McpServerConfig> find_server(const std::optional<std::string>& name) const;

  mutable std::shared_mutex lock_;
  mutable std::vector<McpServerConfig> servers_;
};

// The configuration document of one MCP server, as the `github` and `zapier`
// tools hand it to their own McpTool, with the reply bound they were given.
nlohmann::json single_mcp_server_document(const std::string& name, const std::string& url,
                                          const std::map<std::string, std::string>& headers,
                                          std::size_t max_response_bytes);

}  // namespace qm::tools
