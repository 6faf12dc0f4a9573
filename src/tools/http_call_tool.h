// The agent's "http_call" tool: one HTTP request per call to an absolute URL
// or to a server named in `tools.http_call`, answering status, headers and
// body. An absolute URL that leads to a loopback, private, link-local, CGNAT,
// unspecified or multicast address is refused unless it is a configured
// server's origin; the vetted address is the one connected to.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "interfaces/tool.h"

struct sockaddr;

namespace qm::tools {

struct HttpCallServerConfig {
  std::string name;
  std::string url;
  std::map<std::string, std::string> headers;  // names as configured
};

struct HttpCallConfig {
  std::vector<HttpCallServerConfig> servers;
  std::optional<std::uint64_t> timeout_seconds;
  std::uint64_t max_response_bytes = 5 * 1024 * 1024;  // tools.http_call.max_response_bytes
};

class HttpCallTool final : public interfaces::Tool {
 public:
  std::string_view name() const override { return "http_call"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  HttpCallConfig config() const;

 private:
  mutable std::shared_mutex lock_;
  mutable HttpCallConfig config_;
};

namespace http_call {
// Whether an address may be reached without being a configured server.
bool is_public_address(const sockaddr* address);
// The header map of the log: secret-like names show "[REDACTED]".
nlohmann::json redacted_headers(const std::map<std::string, std::string>& headers);
}  // namespace http_call

}  // namespace qm::tools
