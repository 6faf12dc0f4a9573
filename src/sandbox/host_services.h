// The connector capabilities' input objects and the network policy of the
// HTTP capability; used by the capability dispatcher only.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::sandbox::host {

struct Connector {
  std::string_view capability;
  std::string_view target_tool;
  // The target tool's input from the request's args.
  Result<nlohmann::json> (*build_input)(const nlohmann::json& args);
};

const Connector* find_connector(std::string_view capability);

// The one connector request a tool's call makes, as its module asks for it:
// the capability and the target tool's input. An MCP-style tool's action
// "list_tools" (any letter case, blanks around it) asks for its listing, any
// other for its call. None for a tool with no connector, or a call whose
// input cannot be built.
struct ConnectorRequest {
  const Connector* connector;
  nlohmann::json input;
};
std::optional<ConnectorRequest> connector_request_of(std::string_view tool, const nlohmann::json& call);

// The error reply that refuses an "http.request" input under the document's
// network permissions (`tools.settings.permissions`: `network_allow`, default
// ["*"], and `default_deny`), or none when it may go out. Only http and https
// URLs, hosts on the list, and headers without CR or LF pass.
std::optional<nlohmann::json> refuse_http_request(const nlohmann::json& input, const nlohmann::json& document);

// Whether the host (lower-cased) is allowed by the list: "*", the exact host,
// or "*.suffix" for the suffix itself and its subdomains.
bool host_allowed(std::string_view host, const std::vector<std::string>& allow, bool default_deny);

}  // namespace qm::sandbox::host
