// The agent's "search_internet" tool: one live web search through xAI's Grok
// responses API under the network allowlist, answering the model's text with
// its cited sources. Failures other than a failed keyring read are answers
// with status "error".
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/tool.h"
#include "tools/hosted_mcp_tools.h"

namespace qm::tools {

inline constexpr std::string_view kGrokBaseUrl = "https://api.x.ai";
inline constexpr std::string_view kGrokDefaultModel = "grok-4-1-fast-reasoning";

struct SearchInternetState {
  std::string provider = "grok";
  std::string model;
  std::vector<std::string> network_allow;
  std::optional<std::string> api_key;
  std::uint64_t grok_timeout = 90;
  bool citations = true;
  bool grok_web_search = true;
  bool grok_x_search = true;
  bool default_deny = false;
  // tools.search_internet.grok_base_url: scheme, host and port of the API.
  std::string base_url{kGrokBaseUrl};
};

class SearchInternetTool final : public interfaces::Tool {
 public:
  explicit SearchInternetTool(SecretSource secrets = {});

  std::string_view name() const override { return "search_internet"; }
  std::string_view description() const override;
  nlohmann::json parameters() const override;
  interfaces::ToolMetadata metadata(const nlohmann::json& arguments) const override;
  std::vector<interfaces::ToolSecret> required_secrets_for_config(const nlohmann::json& document) const override;
  Result<void> configure(const nlohmann::json& document) const override;
  Result<nlohmann::json> execute(nlohmann::json arguments) const override;

  SearchInternetState state() const;

 private:
  SecretSource secrets_;
  mutable std::mutex lock_;
  mutable SearchInternetState state_;
};

namespace search_internet {
// The search itself, on a state whose key is resolved; never fails.
nlohmann::json search_grok(const SearchInternetState& state, const std::string& query);
// "\n\n<heading>\n[1] url\n[2] url" (trailing white space removed); "" without sources.
std::string format_sources(std::string_view heading, const std::vector<std::string>& sources);
nlohmann::json network_denied_value(std::string_view host);
}  // namespace search_internet

}  // namespace qm::tools
