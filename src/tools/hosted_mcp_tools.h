// The `github` and `zapier` tools: thin wrappers that work out the
// credential of GitHub's or Zapier's hosted MCP endpoint (configuration,
// address or vault), describe that one server and hand the action to a new
// McpTool per call.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "interfaces/tool.h"
#include "tools/mcp_client.h"

namespace qm::tools {

// A vault read: the secret's value, none when it is not stored.
using SecretSource = std::function<Result<std::optional<std::string>>(std::string_view name)>;

inline constexpr std::string_view kGitHubDefaultUrl = "https://api.githubcopilot.com/mcp/";
inline constexpr std::string_view kZapierDefaultUrl = "https://mcp.zapier.com/api/v1/connect";

using HeaderMap = std::map<std::string, std::string>;

// One hosted endpoint's configuration: address, the configured credential
// (GitHub's PAT or Zapier's token) and the extra headers.
struct HostedMcpConfig {
  std::string url;
  std::optional<std::string> token;
  HeaderMap headers;
  // tools.mcp.max_response_bytes: the hosted endpoints' replies go through the same client.
  std::size_t max_response_bytes = mcp::kDefaultMaxResponseBytes;
};

// What the two wrappers share: the classification, the action schema, the
// configuration behind its lock and the hand-over to a one-server McpTool.
class HostedMcpTool : public interfaces::Tool {
 public:
  nlohmann::json parameters() const override;
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  HostedMcpConfig config() const;

 protected:
  // `label`: "GitHub" or "Zapier"; without a secret source, the vault.
  HostedMcpTool(std::string_view label, std::string_view default_url, SecretSource secrets);
  // Replaces the configuration unless a call is copying it ("<label> tool lock busy").
  Result<void> store(HostedMcpConfig next) const;
  // The action through a new McpTool whose one server is `server`.
  Result<nlohmann::json> forward(const std::string& server, const HostedMcpConfig& c,
                                 const nlohmann::json& arguments) const;

  std::string label_;
  std::string default_url_;
  SecretSource secrets_;

 private:
  mutable std::shared_mutex lock_;
  mutable HostedMcpConfig config_;
};

class GitHubTool final : public HostedMcpTool {
 public:
  explicit GitHubTool(SecretSource secrets = {});

  std::string_view name() const override { return "github"; }
  std::string_view description() const override;
  std::vector<interfaces::ToolSecret> required_secrets_for_config(const nlohmann::json& document) const override;
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;
};

class ZapierTool final : public HostedMcpTool {
 public:
  explicit ZapierTool(SecretSource secrets = {});

  std::string_view name() const override { return "zapier"; }
  std::string_view description() const override;
  std::vector<interfaces::ToolSecret> required_secrets_for_config(const nlohmann::json& document) const override;
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;
};

// GitHub: adds "Authorization: Bearer <pat>" unless an "Authorization" entry (exact name) exists.
void insert_pat_header(HeaderMap& headers, const std::string& pat);

namespace zapier {
bool is_placeholder_token(std::string_view token);
std::optional<std::string> token_from_url(std::string_view url);
std::string url_with_token(const std::string& url, const std::string& token);
bool has_authorization_header(const HeaderMap& headers);
void set_bearer_header(HeaderMap& headers, const std::string& token);
}  // namespace zapier

}  // namespace qm::tools
