/*
 * Turns one JSON tool call into one MCP session and wraps the server's answer in a small status
 * object. configure() parses the document into a server list and swaps it in whole under the lock;
 * execute() copies the chosen server out under the shared lock, so no lock is held during the
 * network exchange. Until configure() has stored at least one server, execute() fails. Headers are
 * checked only when a session is built, so a bad header fails the call and not the configuration.
 */
#include "tools/mcp_tool.h"

#include <mutex>

#include "core/text.h"
#include "net/http_client.h"
#include "tools/connector_metadata.h"
#include "tools/lenient_args.h"
#include "tools/mcp_client.h"

namespace qm::tools {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kRequestLimit{60};

// A value that string_arg does not yield becomes an empty string, so configure() can catch missing
// and blank values with the same empty() test.
std::string trimmed_text(const json& object, std::string_view key) {
  const auto v = string_arg(object, key);
  return v ? std::string(text::trim(*v)) : std::string();
}

// The server's headers, checked and ready for the session's client.
Result<std::vector<net::Header>> client_headers(const McpServerConfig& server) {
  std::vector<net::Header> out;
  for (const auto& [name, value] : server.headers) {
    // The first header that fails ends the call before run_session is reached, so no request goes
    // out with a partial set.
    if (auto problem = net::header_name_problem(name)) {
      return Error::config("Invalid MCP header name '" + name + "': " + *problem);
    }
    if (auto problem = net::header_value_problem(value)) {
      return Error::config("Invalid MCP header value for '" + name + "': " + *problem);
    }
    out.push_back({name, value});
  }
  return out;
}

// The protocol's JSON form of a result: the named members the server sent.
json pick(const json& result, std::initializer_list<const char*> keys, const char* always) {
  json out = json::object();
  // This member is in the output even if the server left it out: a tools/list result of {} becomes
  // {"tools": []}. Members named neither here nor in keys are dropped.
  out[always] = result.contains(always) ? result[always] : json::array();
  for (const char* key : keys) {
    // operator[] on a const json needs the key to exist, hence the contains() test first.
    if (result.contains(key)) out[key] = result[key];
  }
  return out;
}

Result<json> session(const McpServerConfig& server, const std::string& method, const json& params) {
  auto headers = QM_TRY(client_headers(server));
  // Aggregate initialisation goes by position, so these values must keep the order of Endpoint's
  // members.
  mcp::Endpoint endpoint{server.url, std::move(headers), kRequestLimit, server.max_response_bytes};
  return mcp::run_session(endpoint, method, params);
}

}  // namespace

std::string_view McpTool::description() const { return "Call tools on configured MCP servers (streamable HTTP)."; }

// The schema requires only `action`, since list_tools needs no tool and `server` may be left out
// when a single server is configured; execute() checks the rest.
json McpTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"action", {{"type", "string"}, {"enum", {"list_tools", "call_tool"}}}},
            {"server", {{"type", "string"}, {"description", "MCP server name from config"}}},
            {"tool", {{"type", "string"}, {"description", "Tool name to invoke on MCP server"}}},
            {"arguments", {{"type", "object"}, {"description", "Arguments for the MCP tool"}}}}},
          {"required", {"action"}}};
}

interfaces::ToolMetadata McpTool::metadata(const json& arguments) const {
  return classify_external_connector_metadata(name(), arguments);
}

std::optional<McpToolCall> mcp_tool_call(const json& input) {
  auto tool = string_arg(input, "tool");
  if (!tool) return std::nullopt;
  const json* a = arg(input, "arguments");
  // Arguments that are absent or not an object become null, which execute() takes as "send no
  // arguments member"; an empty object is still sent as {}.
  return McpToolCall{std::move(*tool), a && a->is_object() ? *a : json(nullptr)};
}

std::size_t mcp_max_response_bytes(const json& document) {
  const json* tools = arg(document, "tools");
  const json* mcp = tools ? arg(*tools, "mcp") : nullptr;
  return mcp ? byte_bound_arg(*mcp, "max_response_bytes", mcp::kDefaultMaxResponseBytes)
             : mcp::kDefaultMaxResponseBytes;
}

// The new list is built aside and installed last, so a rejected entry leaves the earlier servers
// in force. A document without a servers array is accepted and empties the list.
Result<void> McpTool::configure(const json& document) const {
  std::vector<McpServerConfig> next;
  const json* tools = arg(document, "tools");
  const json* mcp = tools ? arg(*tools, "mcp") : nullptr;
  const json* servers = mcp ? arg(*mcp, "servers") : nullptr;
  const std::size_t bound = mcp_max_response_bytes(document);
  if (servers && servers->is_array()) {
    for (const auto& entry : *servers) {
      McpServerConfig server{trimmed_text(entry, "name"), trimmed_text(entry, "url"), {}, bound};
      if (server.name.empty() || server.url.empty()) return Error::config("MCP server entry requires name and url");
      if (const json* headers = arg(entry, "headers"); headers && headers->is_object()) {
        for (const auto& [key, value] : headers->items()) {
          // Header values that are not strings are skipped without an error.
          if (value.is_string()) server.headers[key] = value.get<std::string>();
        }
      }
      next.push_back(std::move(server));
    }
  }
  // Fails instead of waiting while a reader or another configure() holds the lock; the old list
  // then stays and the caller has to configure again.
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return Error::runtime("MCP tool lock busy");
  servers_ = std::move(next);
  return {};
}

std::vector<McpServerConfig> McpTool::servers() const {
  std::shared_lock guard(lock_);
  return servers_;
}

// Returns a copy, so a later configure() cannot change the server under a running call. Names
// match exactly, case included, and the first of two equal names wins.
Result<McpServerConfig> McpTool::find_server(const std::optional<std::string>& name) const {
  std::shared_lock guard(lock_);
  if (servers_.empty()) return Error::runtime("No MCP servers configured");
  if (name) {
    for (const auto& s : servers_) {
      if (s.name == *name) return s;
    }
    return Error::runtime("Unknown MCP server '" + *name + "'");
  }
  if (servers_.size() == 1) return servers_.front();
  return Error::runtime("Multiple MCP servers configured; specify server name");
}

Result<json> McpTool::execute(json arguments) const {
  const std::string action = string_arg(arguments, "action").value_or("");
  std::optional<std::string> server_name;
  if (auto s = string_arg(arguments, "server")) {
    const std::string_view t = text::trim(*s);
    // A blank name counts as none, so "  " selects the sole configured server.
    if (!t.empty()) server_name = std::string(t);
  }
  // The server is resolved before the action is looked at, so with an empty list even an unknown
  // action reports the missing servers.
  const McpServerConfig server = QM_TRY(find_server(server_name));

  if (action == "list_tools") {
    const json result = QM_TRY(session(server, "tools/list", json::object()));
    return json{{"status", "ok"}, {"server", server.name}, {"tools", pick(result, {"nextCursor", "_meta"}, "tools")}};
  }
  if (action == "call_tool") {
    auto call = mcp_tool_call(arguments);
    if (!call) return Error::runtime("Missing tool name");
    json params = {{"name", std::move(call->tool)}};
    if (!call->arguments.is_null()) params["arguments"] = std::move(call->arguments);
    const json result = QM_TRY(session(server, "tools/call", params));
    // Here "ok" means that the session brought a result; a failure inside the remote tool shows up
    // as isError within `result`.
    return json{{"status", "ok"},
                {"server", server.name},
                {"result", pick(result, {"structuredContent", "isError", "_meta"}, "content")}};
  }
  return Error::runtime("Unsupported action");
}

json single_mcp_server_document(const std::string& name, const std::string& url,
                                const std::map<std::string, std::string>& headers, std::size_t max_response_bytes) {
  json h = json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  // The nesting mirrors the path configure() reads, and servers must be an array even for one
  // entry, because configure() ignores any other type.
  return {{"tools",
           {{"mcp",
             {{"servers", json::array({{{"name", name}, {"url", url}, {"headers", h}}})},
              {"max_response_bytes", max_response_bytes}}}}}};
}

}  // namespace qm::tools
