/*
 * Turns capability args into the inputs of connector tools and decides whether an HTTP request may
 * go out. A table ties each capability to its target tool and a build function that copies known
 * fields; the module's request and, through connector_request_of, the judged call thus take the
 * same shape and can be compared. refuse_http_request works on such a built input: it rejects line
 * breaks in headers, reads the network policy from the configuration document and checks the
 * scheme and host of each address field. No state is kept between calls.
 */
#include "sandbox/host_services.h"

#include <array>
#include <string>
#include <vector>

#include "core/text.h"
#include "sandbox/capability_dispatcher.h"

namespace qm::sandbox::host {
namespace {

using nlohmann::json;

// Null for a non-object too, which lets network_policy() walk down a document whose levels may be
// missing or of the wrong type.
const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A wrong type counts as missing and does not fail the build: "server": 5 becomes null.
json text_or_null(const json& args, const char* key) {
  const json* v = member(args, key);
  return v && v->is_string() ? *v : json(nullptr);
}

// Keeps whatever type is there, unlike text_or_null(), because headers, query and arguments may be
// structured.
json copy_or_null(const json& args, const char* key) {
  const json* v = member(args, key);
  return v ? *v : json(nullptr);
}

// Writes the same nine keys every time, null for what is missing, so an optional field left out
// and one given as null compare equal.
Result<json> http_request(const json& args) {
  const auto method = QM_TRY(require_str(args, "method"));
  const json* timeout = member(args, "timeout_seconds");
  // 30 is kept, while -1, 2.5 and the text "30" become null instead of failing the request.
  const bool non_negative = timeout && (timeout->is_number_unsigned() ||
                                        (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0));
  return json{{"method", method},
              {"server", text_or_null(args, "server")},
              {"url", text_or_null(args, "url")},
              {"endpoint", text_or_null(args, "endpoint")},
              {"body", text_or_null(args, "body")},
              {"headers", copy_or_null(args, "headers")},
              {"query", copy_or_null(args, "query")},
              {"json", copy_or_null(args, "json")},
              {"timeout_seconds", non_negative ? *timeout : json(nullptr)}};
}

Result<json> mcp_list_tools(const json& args) {
  return json{{"action", "list_tools"}, {"server", text_or_null(args, "server")}};
}

Result<json> mcp_call(const json& args) {
  json tool = text_or_null(args, "tool");
  // "method" is a second name for the tool, read only when "tool" is missing or not text.
  if (tool.is_null()) tool = text_or_null(args, "method");
  if (tool.is_null()) return Error::runtime("capability args missing tool/method");
  const json* arguments = member(args, "arguments");
  // Only a missing "arguments" falls back to "payload"; an explicit null stays null.
  if (!arguments) arguments = member(args, "payload");
  return json{{"action", "call_tool"},
              {"server", text_or_null(args, "server")},
              {"tool", std::move(tool)},
              {"arguments", arguments ? *arguments : json(nullptr)}};
}

// Ignores the args, so two listings of the same tool always compare equal.
Result<json> list_tools(const json&) { return json{{"action", "list_tools"}}; }

Result<json> call_tool(const json& args) {
  const auto tool = QM_TRY(require_str(args, "tool"));
  return json{{"action", "call_tool"}, {"tool", tool}, {"arguments", copy_or_null(args, "arguments")}};
}

Result<json> search_internet(const json& args) {
  const auto query = QM_TRY(require_str(args, "query"));
  return json{{"query", query}};
}

// The size is part of the type, so it has to grow with each added row. Rows with the same builder
// still differ by capability and target tool.
constexpr std::array<Connector, 8> kConnectors{{
    {"http.request", "http_call", http_request},
    {"mcp.list_tools", "mcp", mcp_list_tools},
    {"mcp.call", "mcp", mcp_call},
    {"github.list_tools", "github", list_tools},
    {"github.call_tool", "github", call_tool},
    {"zapier.list_tools", "zapier", list_tools},
    {"zapier.call_tool", "zapier", call_tool},
    {"search.internet", "search_internet", search_internet},
}};

// Each connector tool's requests: its listing (none for a tool without one) and its call.
struct ToolRequests {
  std::string_view tool;
  std::string_view listing;
  std::string_view call;
};

// Each name used here must also be a row of kConnectors, because connector_request_of() uses the
// lookup's result without a null test.
constexpr std::array<ToolRequests, 5> kToolRequests{{
    {"mcp", "mcp.list_tools", "mcp.call"},
    {"github", "github.list_tools", "github.call_tool"},
    {"zapier", "zapier.list_tools", "zapier.call_tool"},
    {"http_call", {}, "http.request"},
    {"search_internet", {}, "search.internet"},
}};

// Changes ASCII letters only and does not depend on the locale; other bytes stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// URL parsers drop surrounding blanks and control characters, so the checks do too.
std::string_view trim_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The host comes without user info, port or brackets. No host means that the text names none,
// while a scheme followed by "//" and nothing else gives a host that is set but empty, which
// matches no named allowlist entry.
struct UrlParts {
  std::optional<std::string> scheme;  // lower-cased
  std::optional<std::string> host;    // lower-cased, when an authority is present
};

bool is_slash(char c) { return c == '/' || c == '\\'; }

// Peels the text from the left: scheme, slashes, authority, then host. With the scheme removed,
// "//u@Host:80/a" has the authority "u@Host:80", which loses "u@" and ":80" and gives the host
// "host".
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const auto stop = url.find_first_of(":/\\?#");
  // The first delimiter must be the colon, so the one in "/a:b" belongs to the path. A bare
  // "host:80" does fit and yields the scheme "host", which refuse_http_request() then turns down.
  if (stop != std::string_view::npos && stop > 0 && url[stop] == ':' && is_alpha(url[0])) {
    bool valid = true;
    for (char c : url.substr(0, stop)) valid = valid && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.');
    if (valid) {
      parts.scheme = lower(url.substr(0, stop));
      url.remove_prefix(stop + 1);
    }
  }
  // "//host" (or with backslashes, which http URL parsers read as slashes).
  while (url.size() >= 2 && is_slash(url[0]) && is_slash(url[1])) {
    url.remove_prefix(2);
    while (!url.empty() && is_slash(url.front())) url.remove_prefix(1);
    // Extra slashes are gone by now, so "///host/a" also gives the authority "host".
    auto authority = url.substr(0, url.find_first_of("/\\?#"));
    // The last '@' ends the user info: "a@b@c" names the host "c".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    // An IPv6 literal contains colons, so it ends at the bracket instead of the first colon:
    // "[::1]:80" gives "::1". Without a closing bracket the rest of the authority is taken.
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
    parts.host = lower(host);
    break;
  }
  // A scheme without slashes ("http:example.com") still names a host.
  if (parts.scheme && !parts.host && (*parts.scheme == "http" || *parts.scheme == "https")) {
    parts.host = lower(url.substr(0, url.find_first_of(":/\\?#")));
  }
  return parts;
}

// Goes down through nested objects and arrays and tests keys as well as values, since a CR or LF
// in either could end a header line early. Numbers, booleans and null have none.
bool has_line_break(const json& value) {
  const auto breaks = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  if (value.is_string()) return breaks(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (breaks(key) || has_line_break(item)) return true;
    }
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (has_line_break(item)) return true;
    }
  }
  return false;
}

// These defaults hold when the document lacks the permissions section: "*" admits any host, and
// default_deny matters only once the list is empty.
struct NetworkPolicy {
  std::vector<std::string> allow{"*"};
  bool default_deny = true;
};

NetworkPolicy network_policy(const json& document) {
  NetworkPolicy policy;
  const json* node = &document;
  for (const char* key : {"tools", "settings", "permissions"}) {
    node = member(*node, key);
    if (!node) return policy;
  }
  if (const json* deny = member(*node, "default_deny"); deny && deny->is_boolean()) policy.default_deny = deny->get<bool>();
  if (const json* allow = member(*node, "network_allow")) {
    // A network_allow that is present replaces the wildcard even if it is no array or holds no
    // text; the list is then empty and default_deny decides.
    policy.allow.clear();
    if (allow->is_array()) {
      for (const auto& entry : *allow) {
        if (entry.is_string()) policy.allow.push_back(entry.get<std::string>());
      }
    }
  }
  return policy;
}

constexpr std::string_view kHttp = "http.request";

}  // namespace

// The pointer refers to the constant table, so it stays valid and can be compared to tell whether
// two requests use the same connector.
const Connector* find_connector(std::string_view capability) {
  for (const auto& c : kConnectors) {
    if (c.capability == capability) return &c;
  }
  return nullptr;
}

std::optional<ConnectorRequest> connector_request_of(std::string_view tool, const json& call) {
  for (const auto& requests : kToolRequests) {
    if (requests.tool != tool) continue;
    const json* action = member(call, "action");
    // The action is trimmed and lower-cased first, so " List_Tools " is a listing. Another action,
    // or none, selects the tool's call.
    const bool listing = !requests.listing.empty() && action && action->is_string() &&
                         lower(text::trim(action->get_ref<const std::string&>())) == "list_tools";
    const Connector* connector = find_connector(listing ? requests.listing : requests.call);
    auto input = connector->build_input(call);
    // A call whose input cannot be built makes no request, so serve() finds nothing to match and
    // refuses.
    if (!input.ok()) return std::nullopt;
    return ConnectorRequest{connector, std::move(input).value()};
  }
  return std::nullopt;
}

// Expects the host in lower case, as split_url() gives it; the entries are lowered here.
// default_deny decides only for an empty list, otherwise a host without a match is refused.
bool host_allowed(std::string_view host, const std::vector<std::string>& allow, bool default_deny) {
  if (allow.empty()) return !default_deny;
  for (const auto& entry : allow) {
    if (entry == "*") return true;
  }
  // Must follow the wildcard test: refuse_http_request() passes an empty host to ask whether any
  // host at all is allowed.
  if (host.empty()) return false;
  for (const auto& raw : allow) {
    const std::string entry = lower(raw);
    if (entry == host) return true;
    if (entry.starts_with("*.")) {
      const std::string_view suffix = std::string_view(entry).substr(2);
      if (host == suffix) return true;
      // For "*.example.com" the suffix has 11 characters. "a.example.com" has 13, so index 1 must
      // be a dot, and it is; "badexample.com" ends the same way but has 'd' at index 2. The size
      // test keeps the index from wrapping below zero.
      if (host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.') {
        return true;
      }
    }
  }
  return false;
}

// Gives the refusal to send back, or nullopt when the request may go on. The header check comes
// first and applies whatever the policy allows.
std::optional<json> refuse_http_request(const json& input, const json& document) {
  if (const json* headers = member(input, "headers"); headers && has_line_break(*headers)) {
    return error_reply("invalid_args", "HTTP header names and values must not contain CR or LF");
  }
  const auto policy = network_policy(document);
  const bool any_host = host_allowed("", policy.allow, policy.default_deny);
  for (const char* key : {"url", "endpoint", "server"}) {
    const json* value = member(input, key);
    if (!value || !value->is_string()) continue;
    const auto text = trim_controls(value->get_ref<const std::string&>());
    if (text.empty()) continue;
    const auto parts = split_url(text);
    // Stands before the any_host shortcut, so a wildcard policy still admits no scheme other than
    // http and https.
    if (parts.scheme && *parts.scheme != "http" && *parts.scheme != "https") {
      return error_reply("forbidden", "URL scheme '" + *parts.scheme + "' is not allowed for capability '" +
                                          std::string(kHttp) + "'");
    }
    if (any_host) continue;
    if (parts.host) {
      if (!host_allowed(*parts.host, policy.allow, policy.default_deny)) {
        return error_reply("forbidden", "Host '" + *parts.host + "' is not in network_allow for capability '" +
                                            std::string(kHttp) + "'");
      }
    } else if (std::string_view(key) == "url") {
      // A bare `url` may be read as a host by the HTTP client: without a
      // wildcard entry it cannot be checked, so it does not go out.
      return error_reply("forbidden", "URL '" + std::string(text) + "' names no host that network_allow can check");
    }
  }
  return std::nullopt;
}

}  // namespace qm::sandbox::host
