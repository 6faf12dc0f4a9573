/*
 * Sends one HTTP request described by JSON arguments and returns the status, headers and body as
 * JSON. While metadata judges a call from its arguments alone, execute works on a copy of the
 * configuration that configure swaps in under the lock. The order inside execute matters: the
 * server entry settles the base address and the default headers, the caller's headers are laid
 * over them, and the finished address is checked before anything is sent. A host outside the
 * configured origins must resolve to public addresses only, and the request is pinned to those.
 * Address and headers pass through redaction before they are logged.
 */
#include "tools/http_call_tool.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "core/json_text.h"
#include "core/text.h"
#include "guardrails/redaction.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "tools/lenient_args.h"

namespace qm::tools {
namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "quillmote_bot::tools::http_call";
// Applies when neither the call nor the configuration gives a timeout.
constexpr std::uint64_t kDefaultTimeoutSeconds = 60;
// Far beyond any real call, and small enough for libcurl's millisecond limit.
constexpr std::uint64_t kLongestTimeoutSeconds = 365ULL * 24 * 3600;

using text::ascii_lower;

// Changes only a to z, whatever the locale, so that get and GET compare equal; other bytes stay as
// they are.
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Negative numbers, fractions and texts count as absent, so the caller's default applies and no
// error is raised. Both integer branches are needed because json keeps signed and unsigned
// integers apart, and a signed value may still be zero or more.
std::optional<std::uint64_t> non_negative(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  return i < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Members whose values are texts, both trimmed and non-empty, in key order.
std::map<std::string, std::string> trimmed_text_members(const json* object) {
  std::map<std::string, std::string> out;
  if (!object || !object->is_object()) return out;
  for (const auto& [k, v] : object->items()) {
    if (!v.is_string()) continue;
    std::string name = trimmed(k);
    std::string value = trimmed(v.get_ref<const std::string&>());
    // Two names can become equal once trimmed; emplace then keeps the first and ignores the later
    // one.
    if (!name.empty() && !value.empty()) out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// Expects a lower-cased name and matches parts of it, so x-api-key and x-auth-token both count.
// The answer decides what is masked in the log and which configured headers are held back from
// other origins, so a new word here affects both.
bool sensitive_header(const std::string& lower_name) {
  static constexpr std::array<std::string_view, 5> kWords = {"authorization", "api-key", "apikey", "token", "secret"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower_name.find(w) != std::string::npos; });
}

// Accepts tab and the printable ASCII range 32 to 126. Callers replace other values with empty
// text, which also keeps invalid UTF-8 out of the JSON, where dump would throw on it.
bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c < 127);
  });
}

// Compares scheme, host and port; the path plays no part. An address that cannot be parsed has the
// same origin as nothing, not even itself, so it gets neither secret headers nor the exemption
// from the address check.
bool same_origin(const std::string& a, const std::string& b) {
  const auto x = net::parse_url(a);
  const auto y = net::parse_url(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

// HTTP defines methods and header names by the same token grammar, so the header name check serves
// for both.
bool is_method_token(std::string_view method) {
  return !method.empty() && !net::header_name_problem(method).has_value();
}

// Encodes bytes the way HTML forms do: a space becomes a plus sign and other bytes outside the
// short list become %XX. The text "a b&c" gives a+b%26c. Going through unsigned char keeps the
// index into kHex in range for bytes above 127.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Adds the pairs behind an existing query and ahead of the fragment. With {"q": "a b"}, /p?x=1#top
// becomes /p?x=1&q=a+b#top. Texts are used as they are; other values are written as JSON first, so
// 5 gives 5 and a list gives its encoded JSON text.
std::string with_query(const std::string& url, const json* query) {
  if (!query || !query->is_object() || query->empty()) return url;
  std::string pairs;
  for (const auto& [k, v] : query->items()) {
    if (!pairs.empty()) pairs += '&';
    pairs += form_encode(k) + "=" + form_encode(v.is_string() ? v.get<std::string>() : v.dump());
  }
  const auto hash = url.find('#');
  // Without a fragment, hash is npos and substr takes the whole address.
  std::string base = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  if (base.find('?') == std::string::npos) {
    base += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    base += '&';
  }
  return base + pairs + fragment;
}

// Latin-1 family bodies become UTF-8; everything else is read as UTF-8.
std::string decode_body(const std::string& body, const std::string& content_type) {
  const std::string type = ascii_lower(content_type);
  std::string charset;
  // Skips the eight characters of "charset=", cuts at the next semicolon or space and drops
  // surrounding quotes. From charset="ISO-8859-1"; x=1, already lower-cased, iso-8859-1 remains.
  if (const auto at = type.find("charset="); at != std::string::npos) {
    charset = type.substr(at + 8);
    charset = charset.substr(0, charset.find_first_of("; "));
    if (charset.size() >= 2 && charset.front() == '"') charset = charset.substr(1, charset.size() - 2);
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252") {
    std::string out;
    // Each byte is taken as the code point of the same number: 0xE9 becomes U+00E9, which is the
    // two bytes C3 A9 in UTF-8.
    for (const char ch : body) text::append_utf8(out, static_cast<unsigned char>(ch));
    return out;
  }
  // Invalid sequences are replaced, since the text ends up in a JSON reply that must be valid
  // UTF-8.
  return text::is_valid_utf8(body) ? body : text::to_utf8_lossy(body);
}

// IPv6 addresses get brackets so that their colons cannot be confused with those that separate the
// parts of a pin.
std::string address_text(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  return std::string("[") + buf + "]";
}

// Expects the address in host byte order. For a 12-bit network the mask is 0xFFF00000, so
// 0xAC140101 is cut to 0xAC100000, matches a private range and is refused.
bool public_v4(std::uint32_t ip) {
  const auto in = [&](std::uint32_t net, int bits) {
    // The case of zero bits is separate because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ip & mask) == net;
  };
  return !(in(0x00000000, 8) ||   // unspecified / "this network"
           in(0x0A000000, 8) ||   // private
           in(0x64400000, 10) ||  // CGNAT
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local (cloud metadata among them)
           in(0xAC100000, 12) ||  // private
           in(0xC0A80000, 16) ||  // private
           in(0xE0000000, 4) ||   // multicast
           in(0xF0000000, 4));    // reserved and broadcast
}

// The addresses of the URL's host when every one of them is public; else the refusal.
Result<std::string> vetted_pin(const net::UrlParts& parts, const std::string& shown_url) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(parts.port);
  if (getaddrinfo(parts.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return Error::http("Could not resolve host: " + parts.host);
  }
  // Frees the list on each return below, the refusal inside the loop included.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  std::string addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // A single non-public address refuses the whole host, even if others are public; otherwise the
    // connection might go to the one that is not.
    if (!http_call::is_public_address(a->ai_addr)) {
      return Error::security_policy("HTTP call to " + shown_url + " refused: " + parts.host + " resolves to " +
                                    address_text(a->ai_addr) +
                                    ", a loopback, private, link-local or other non-public address");
    }
    const std::string text = address_text(a->ai_addr);
    if (addresses.find(text) != std::string::npos) continue;
    if (!addresses.empty()) addresses += ',';
    addresses += text;
  }
  // Builds host:port:address,address, the form that libcurl takes for fixed name resolution. The
  // request is thereby tied to the addresses checked here and does not depend on a second lookup,
  // which could answer differently.
  return parts.host + ":" + port + ":" + addresses;
}

// Names under which servers take a request for another method than its own
// (header or query parameter); CGI-style servers read '_' and '-' alike.
bool is_method_override_name(std::string_view name) {
  std::string n = ascii_lower(text::trim(name));
  // Tested before underscores are replaced, as _method would otherwise turn into -method. The
  // replacement below lets X_HTTP_Method_Override match x-http-method-override.
  if (n == "_method") return true;
  std::replace(n.begin(), n.end(), '_', '-');
  return n == "x-http-method-override" || n == "x-http-method" || n == "x-method-override";
}

bool url_names_method_override(std::string_view url) {
  url = url.substr(0, url.find('#'));  // a fragment is not sent
  const auto q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    // Splits at semicolons as well, because some servers accept them between pairs. Names are
    // decoded before the comparison, so %5Fmethod is recognised as _method.
    const auto end = query.find_first_of("&;");
    const std::string_view pair = query.substr(0, end);
    if (is_method_override_name(text::form_decode_bytes(pair.substr(0, pair.find('='))))) return true;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

// A GET or HEAD that carries a body, or asks the server by header or query
// parameter to take it as another method, is the write it asks for.
bool asks_for_a_write(const json& args) {
  if (const auto body = string_arg(args, "body"); body && !body->empty()) return true;
  // Only an object counts, as execute sends the json argument only when it is one.
  if (const json* j = arg(args, "json"); j && j->is_object()) return true;
  if (const json* headers = arg(args, "headers"); headers && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // Headers whose value is not text are left out by execute and so do not count. Query members
      // count whatever their value, because with_query sends them all.
      if (value.is_string() && is_method_override_name(name)) return true;
    }
  }
  if (const json* query = arg(args, "query"); query && query->is_object()) {
    for (const auto& item : query->items()) {
      if (is_method_override_name(item.key())) return true;
    }
  }
  // Both keys are examined, although execute uses endpoint only when url is blank.
  for (const char* key : {"url", "endpoint"}) {
    if (const auto url = string_arg(args, key); url && url_names_method_override(*url)) return true;
  }
  return false;
}

}  // namespace

namespace http_call {

// Answers false for address families other than IPv4 and IPv6. An IPv6 address that carries an
// IPv4 one is judged by the IPv4 rules, so a private address is refused in its mapped form as
// well.
bool is_public_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    // The socket structure holds network byte order, while public_v4 compares numbers in host
    // order.
    return public_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const auto& b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kZero[12] = {0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kZero, 12) == 0) {
    // IPv4-mapped and IPv4-compatible forms (:: and ::1 among them) carry an IPv4 address.
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    if (std::memcmp(b, kZero, 12) == 0 && v4 <= 1) return false;
    return public_v4(v4);
  }
  // The mask clears the lowest bit, so first bytes 0xfc and 0xfd both match. The next test keeps
  // the top two bits of the second byte and so covers 0x80 to 0xbf.
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xff) return false;                           // multicast
  return true;
}

// Meant for the log: names are lower-cased, which the test for sensitive names needs, and their
// values masked. Values with unprintable bytes become empty.
json redacted_headers(const std::map<std::string, std::string>& headers) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    const std::string lower = ascii_lower(name);
    out[lower] = sensitive_header(lower) ? "[REDACTED]" : (visible(value) ? value : "");
  }
  return out;
}

}  // namespace http_call

std::string_view HttpCallTool::description() const {
  return "Perform arbitrary HTTP requests with custom headers and optional JSON/body payloads.";
}

json HttpCallTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"method", {{"type", "string"}}},
            {"server", {{"type", "string"}, {"description", "HTTP server name from config"}}},
            {"url", {{"type", "string"}}},
            {"endpoint", {{"type", "string"}}},
            {"headers", {{"type", "object"}}},
            {"query", {{"type", "object"}}},
            {"body", {{"type", "string"}}},
            {"json", {{"type", "object"}}},
            {"timeout_seconds", {{"type", "integer"}}}}},
          {"required", {"method"}}};
}

// Methods other than GET and HEAD count as external changes, OPTIONS among them, and so does a GET
// or HEAD that asks for a write. A missing method is classified as GET here, whereas execute
// refuses it.
interfaces::ToolMetadata HttpCallTool::metadata(const json& arguments) const {
  const std::string method = ascii_upper(string_arg(arguments, "method").value_or("GET"));
  interfaces::ToolMetadata m;
  m.content_source = interfaces::ContentSource::Web;
  if ((method != "GET" && method != "HEAD") || asks_for_a_write(arguments)) {
    m.opaque_effect = true;
    m.side_effect = interfaces::SideEffect::External;
    m.required_authority = interfaces::AuthorityRequirement::TrustedAuthority;
  }
  return m;
}

// The new configuration is built completely before the lock is taken, so an invalid entry or a
// busy lock leaves the old one in force. A servers array, even an empty one, switches off the
// base_urls, base_url and shared header settings.
Result<void> HttpCallTool::configure(const json& document) const {
  HttpCallConfig next;
  const json* tools = arg(document, "tools");
  const json* section = tools ? arg(*tools, "http_call") : nullptr;
  if (section) {
    if (const json* servers = arg(*section, "servers"); servers && servers->is_array()) {
      for (const auto& entry : *servers) {
        HttpCallServerConfig server{trimmed(string_arg(entry, "name").value_or("")),
                                    trimmed(string_arg(entry, "url").value_or("")), {}};
        if (server.name.empty() || server.url.empty()) {
          // One entry without a name or url rejects the whole document.
          return Error::config("HTTP call server entry requires name and url");
        }
        server.headers = trimmed_text_members(arg(entry, "headers"));
        next.servers.push_back(std::move(server));
      }
    } else {
      auto shared = trimmed_text_members(arg(*section, "custom_headers"));
      // emplace does not overwrite, so custom_headers win over default_headers of the same name.
      for (auto& [name, value] : trimmed_text_members(arg(*section, "default_headers"))) shared.emplace(name, value);
      if (const json* urls = arg(*section, "base_urls"); urls && urls->is_array()) {
        std::size_t position = 0;
        for (const auto& entry : *urls) {
          // Counts skipped entries too, so a name follows the place in the list: for a text, a
          // number and a text the servers are server_1 and server_3.
          ++position;
          if (!entry.is_string()) continue;
          std::string url = trimmed(entry.get_ref<const std::string&>());
          if (!url.empty()) next.servers.push_back({"server_" + std::to_string(position), std::move(url), shared});
        }
      }
      // base_url is used only if base_urls yielded no server.
      if (next.servers.empty()) {
        std::string url = trimmed(string_arg(*section, "base_url").value_or(""));
        if (!url.empty()) next.servers.push_back({"default", std::move(url), shared});
      }
    }
    next.timeout_seconds = non_negative(*section, "timeout_seconds");
    // 0 would lift the transport's cap altogether: it keeps the default too.
    next.max_response_bytes = byte_bound_arg(*section, "max_response_bytes", next.max_response_bytes);
  }
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return Error::runtime("HTTP call tool lock busy");
  config_ = std::move(next);
  return {};
}

HttpCallConfig HttpCallTool::config() const {
  std::shared_lock guard(lock_);
  return config_;
}

Result<json> HttpCallTool::execute(json arguments) const {
  const std::string method = ascii_upper(string_arg(arguments, "method").value_or(""));
  if (method.empty()) return Error::runtime("Missing method");
  const auto server_arg = string_arg(arguments, "server");
  const auto url_arg = string_arg(arguments, "url");
  const auto endpoint_arg = string_arg(arguments, "endpoint");
  const auto body_arg = string_arg(arguments, "body");
  // These three pointers refer into arguments, which must therefore stay unchanged until the
  // request is built.
  const json* headers_arg = arg(arguments, "headers");
  const json* query_arg = arg(arguments, "query");
  const json* json_arg = arg(arguments, "json");
  const auto call_timeout = non_negative(arguments, "timeout_seconds");

  // The copy keeps one call consistent if configure runs meanwhile. The server pointer below
  // refers into it, so it has to live as long as that pointer is used.
  const HttpCallConfig c = config();

  const std::string wanted = trimmed(server_arg.value_or(""));
  const HttpCallServerConfig* server = nullptr;
  // A named server must exist, and the first of that name is taken. Without a name a single server
  // is chosen by itself, but several are an error, even when the call gives a full address.
  if (!c.servers.empty()) {
    if (!wanted.empty()) {
      for (const auto& s : c.servers) {
        if (s.name == wanted) {
          server = &s;
          break;
        }
      }
      if (!server) return Error::runtime("Unknown HTTP call server '" + wanted + "'");
    } else if (c.servers.size() == 1) {
      server = &c.servers.front();
    } else {
      return Error::runtime("Multiple HTTP call servers configured; specify server name");
    }
  } else if (!wanted.empty()) {
    return Error::runtime("No HTTP call servers configured");
  }

  // A non-blank url wins over endpoint. An endpoint with its own scheme is used whole; another is
  // joined to the server's address with exactly one slash, so /v1// and //items give /v1/items.
  std::string url = trimmed(url_arg.value_or(""));
  if (url.empty()) {
    const std::string endpoint = trimmed(endpoint_arg.value_or(""));
    if (endpoint.empty()) return Error::runtime("Missing url or endpoint");
    if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
      url = endpoint;
    } else {
      std::string base = server ? trimmed(server->url) : std::string();
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (base.empty()) return Error::runtime("Missing server for endpoint; configure tools.http_call.servers");
      std::string_view path = endpoint;
      while (!path.empty() && path.front() == '/') path.remove_prefix(1);
      url = base + "/" + std::string(path);
    }
  }

  std::map<std::string, std::string> headers;  // lower-cased names
  if (server) {
    // A call may name a server and still give an address elsewhere. Sensitive headers of that
    // server are then held back, while its ordinary ones are sent along.
    const bool own_origin = same_origin(url, server->url);
    for (const auto& [name, value] : server->headers) {
      const std::string lower = ascii_lower(name);
      if (!sensitive_header(lower) || own_origin) headers[lower] = value;
    }
  }
  if (headers_arg && headers_arg->is_object()) {
    for (const auto& [name, value] : headers_arg->items()) {
      // Lower-casing makes the caller's Accept replace a configured accept, where two entries
      // would otherwise be sent.
      if (value.is_string()) headers[ascii_lower(name)] = value.get<std::string>();
    }
  }
  // Runs after merging, so configured headers and those of the caller meet the same checks.
  for (const auto& [name, value] : headers) {
    if (net::header_name_problem(name)) return Error::runtime("invalid HTTP header name");
    if (net::header_value_problem(value)) return Error::runtime("failed to parse header value");
  }

  // A text body that reads as JSON is labelled so and sent as the caller wrote
  // it; the test builds no value, so no depth matters here.
  if (!json_arg && body_arg && !headers.contains("content-type") && json::accept(*body_arg)) {
    headers["content-type"] = "application/json";
  }

  if (!is_method_token(method)) return Error::runtime("Invalid method");

  net::Request request;
  request.method = method;
  request.url = with_query(url, query_arg);
  // A proxy would resolve the host itself, and the addresses pinned below would no longer decide
  // where the request goes.
  request.use_env_proxy = false;
  request.max_body = static_cast<std::size_t>(std::min<std::uint64_t>(c.max_response_bytes, SIZE_MAX));
  // The call's timeout comes before the configured one, and that before the default: 5 in the call
  // and 30 in the configuration give 5. The upper bound applies to each of them.
  const std::uint64_t seconds = std::min(call_timeout.value_or(c.timeout_seconds.value_or(kDefaultTimeoutSeconds)),
                                         kLongestTimeoutSeconds);
  request.total = std::chrono::seconds(seconds);
  // Connecting may not take longer than the whole call is allowed to.
  request.connect = std::min<std::chrono::milliseconds>(request.connect, request.total);
  // A json object wins over body. A json argument of another kind is not sent, and body is used if
  // there is one.
  if (json_arg && json_arg->is_object()) {
    if (!headers.contains("content-type")) headers["content-type"] = "application/json";
    request.body = json_arg->dump();
  } else if (body_arg) {
    request.body = *body_arg;
  }
  // Copied only now, because the content type may have been added just above.
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});

  // Made from the address before the query argument is added, so those values appear neither in
  // the log lines nor in the messages that use it.
  const std::string shown = guardrails::redact_string(url);
  logging::info(kLogTarget, "HTTP call request",
                {{"method", method}, {"url", shown}, {"headers", http_call::redacted_headers(headers).dump()}});

  const auto parts = net::parse_url(request.url);
  if (!parts) return Error::http("URL using bad/illegal format or missing URL: " + shown);
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Error::http("Unsupported protocol '" + parts->scheme + "': only http and https are allowed");
  }
  // Any configured server counts, not just the chosen one. Its origin was set in the configuration
  // and may lie on a private network, so it is exempt from the public address check.
  const bool configured = std::any_of(c.servers.begin(), c.servers.end(),
                                      [&](const HttpCallServerConfig& s) { return same_origin(request.url, s.url); });
  if (!configured) request.pinned.push_back(QM_TRY(vetted_pin(*parts, shown)));

  auto outcome = net::perform(request);
  // The transport's message may quote the address, so it is redacted as well.
  if (auto* failure = std::get_if<net::Failure>(&outcome)) return Error::http(guardrails::redact_string(failure->message));
  auto& response = std::get<net::Response>(outcome);
  logging::info(kLogTarget, "HTTP call response",
                {{"method", method}, {"url", shown}, {"status", std::to_string(response.status)}});

  json response_headers = json::object();
  // A repeated header name keeps only its last value, and unprintable values become empty.
  for (const auto& h : response.headers) response_headers[h.name] = visible(h.value) ? h.value : "";
  std::string text = decode_body(response.body, response.content_type);
  // Parsed before text is moved into the reply. A body that is not JSON gives null in the json
  // member and is still returned as text.
  json parsed = json_text::parse_or_discarded(text);
  // The ok means that a response arrived; a 404 or 500 is reported this way too, and the caller
  // has to look at http_status.
  return json{{"status", "ok"},
              {"server", server ? json(server->name) : json(nullptr)},
              {"http_status", response.status},
              {"headers", std::move(response_headers)},
              {"text", std::move(text)},
              {"json", parsed.is_discarded() ? json(nullptr) : std::move(parsed)}};
}

}  // namespace qm::tools
