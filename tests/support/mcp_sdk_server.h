// The MCP server of tests/support/mcp_server (the official TypeScript SDK
// over streamable HTTP) as a child process on a loopback port. Its packages
// are installed with `npm ci` from the committed lock file on first use.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace qm::test {

class McpSdkServer {
 public:
  // Where node is, or none (the tests that need the server skip).
  static std::optional<std::string> find_node();

  // `env`: extra environment (REQUIRE_AUTH=<token>).
  explicit McpSdkServer(const std::map<std::string, std::string>& env = {});
  ~McpSdkServer();
  McpSdkServer(const McpSdkServer&) = delete;
  McpSdkServer& operator=(const McpSdkServer&) = delete;

  // Empty once the server listens; else why it does not.
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:PORT/mcp
  // Every HTTP request the server saw, oldest first.
  nlohmann::json requests() const;
  // The tool names of the tools/call requests among them.
  std::vector<std::string> called_tools() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string failure_;
};

}  // namespace qm::test
