/*
 * Answers a query by posting it to the Grok responses endpoint and reducing the reply to text with
 * numbered sources. configure builds a complete set of settings and swaps it in under the lock.
 * execute works on a copy, adds the key from the secret source when the copy has none, and hands
 * it to search_grok, so the lock is not held during the request. A denied host, an unusable key or
 * a failed request comes back as a JSON answer with status error; a failing secret source is
 * returned as an error Result.
 */
#include "tools/search_internet_tool.h"

#include <algorithm>
#include <array>

#include "core/json_text.h"
#include "core/text.h"
#include "net/http_client.h"
#include "tools/lenient_args.h"
#include "vault/vault.h"

namespace qm::tools {
namespace {

using nlohmann::json;

// Declared to the configuration and looked up at run time under this one name; the two must agree
// or a stored key would not be found.
constexpr std::string_view kSecretName = "search_internet_grok_api_key";

// Entries that are not strings are dropped, and a value that is not an array gives an empty list,
// which allowed() reads as no list at all.
std::vector<std::string> string_list(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Stops with null at the first missing key. The result points into the document and is valid as
// long as the document is.
const json* path(const json& document, std::initializer_list<const char*> keys) {
  const json* node = &document;
  for (const char* k : keys) {
    node = arg(*node, k);
    if (!node) return nullptr;
  }
  return node;
}

bool allowed(const std::string& host, const SearchInternetState& s) {
  // default_deny decides only when there is no list; once the list has an entry, a host must match
  // one whatever default_deny says.
  if (s.network_allow.empty()) return !s.default_deny;
  for (const auto& e : s.network_allow) {
    if (e == "*") return true;
  }
  for (const auto& e : s.network_allow) {
    if (e == host) return true;
    if (e.starts_with("*.") && host.ends_with(std::string_view(e).substr(2))) return true;
  }
  return false;
}

json failure(std::string message, std::optional<std::string> details = std::nullopt) {
  json out = {{"status", "error"}, {"message", std::move(message)}};
  if (details) out["details"] = std::move(*details);
  return out;
}

using text::ascii_lower;

}  // namespace

namespace search_internet {

json network_denied_value(std::string_view host) {
  return failure("Network access denied for " + std::string(host));
}

// Sources a and b become a blank line, the heading, "[1] a" and "[2] b", without a final newline.
// No sources give an empty string, so the caller can append the result without a test.
std::string format_sources(std::string_view heading, const std::vector<std::string>& sources) {
  if (sources.empty()) return {};
  std::string out = "\n\n" + std::string(heading) + "\n";
  for (std::size_t i = 0; i < sources.size(); ++i) out += "[" + std::to_string(i + 1) + "] " + sources[i] + "\n";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

json search_grok(const SearchInternetState& s, const std::string& query) {
  const auto base = net::parse_url(s.base_url);
  // A base address that cannot be parsed is checked against the list as its whole text.
  const std::string host = base ? base->host : s.base_url;
  // Comes before the key checks, so a denied host is reported as such even when no key is set.
  if (!allowed(host, s)) return network_denied_value(host);
  if (!s.api_key || text::trim(*s.api_key).empty()) return failure("API key not configured");
  std::string_view key = *s.api_key;
  // Shortens a view for the prefix test below; the stored key itself is unchanged.
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t' || key.front() == '\n' || key.front() == '\r')) {
    key.remove_prefix(1);
  }
  if (key.starts_with("sk-")) {
    return failure("Invalid Grok API key format. It looks like an OpenAI key. Paste your xAI Grok key.");
  }

  json tools = json::array();
  if (s.grok_web_search) tools.push_back({{"type", "web_search"}});
  if (s.grok_x_search) tools.push_back({{"type", "x_search"}});
  // With both searches switched off, web search is still requested, so the first body has at least
  // one tool.
  if (tools.empty()) tools.push_back({{"type", "web_search"}});
  const json message = json::array({{{"role", "user"}, {"content", query}}});
  // Tried in order from richest to plainest: the configured tools, web search alone, then the bare
  // query without tools. When web search is the sole configured tool, the first two are identical.
  const std::array<json, 3> bodies = {
      json{{"model", s.model}, {"input", message}, {"tools", tools}},
      json{{"model", s.model}, {"input", message}, {"tools", json::array({{{"type", "web_search"}}})}},
      json{{"model", s.model}, {"input", query}},
  };

  const std::string authorization = "Bearer " + *s.api_key;
  // The key never reaches libcurl (or an error text) when it cannot form a header.
  if (auto problem = net::header_value_problem(authorization)) {
    return failure("Grok API error", "invalid value for header 'Authorization': " + *problem);
  }
  // Without this, a base ending in a slash would produce a double slash before the path.
  std::string address = s.base_url;
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/v1/responses";

  long last_status = 0;
  std::string last_body;
  json reply;
  for (const json& body : bodies) {
    net::Request request;
    request.method = "POST";
    request.url = address;
    request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    // The configured value can be any unsigned 64-bit number, too large for a signed duration. The
    // cap of 365 days, 31,536,000 seconds, keeps the conversion in range.
    request.total = std::chrono::seconds(std::min<std::uint64_t>(s.grok_timeout, 365ULL * 24 * 3600));
    // Connecting may not be granted more time than the whole request.
    request.connect = std::min<std::chrono::milliseconds>(request.connect, request.total);
    auto outcome = net::perform(request);
    // A failure without any HTTP response ends the search at once; the simpler bodies are tried
    // only after a status outside 200 to 299. Statuses 400, 400 and 200 therefore use the third
    // body's reply.
    if (auto* f = std::get_if<net::Failure>(&outcome)) return failure("Grok API error", f->message);
    auto& response = std::get<net::Response>(outcome);
    if (response.status < 200 || response.status > 299) {
      last_status = response.status;
      last_body = std::move(response.body);
      continue;
    }
    reply = json_text::parse_or_discarded(response.body);
    // Unreadable text becomes null, so the one test after the loop covers it together with the
    // case where every body was refused. A 2xx status ends the attempts even then.
    if (reply.is_discarded()) reply = nullptr;
    break;
  }
  if (reply.is_null()) return failure("Failed to search: " + std::to_string(last_status), last_body);

  std::string answer;
  std::vector<std::string> sources;
  if (const json* output = arg(reply, "output"); output && output->is_array()) {
    for (const auto& item : *output) {
      // Output items of other types, or with no type, are passed over. The first message is the
      // one used, and within it the first output_text part; the breaks below end both searches.
      if (string_arg(item, "type") != "message") continue;
      if (const json* content = arg(item, "content"); content && content->is_array()) {
        for (const auto& part : *content) {
          if (string_arg(part, "type") != "output_text") continue;
          answer = string_arg(part, "text").value_or("");
          if (const json* notes = arg(part, "annotations"); notes && notes->is_array()) {
            for (const auto& note : *notes) {
              if (string_arg(note, "type") != "url_citation") continue;
              const auto url = string_arg(note, "url");
              // Keeps the order of first appearance, which sets the numbering: citations a, b, a
              // are listed as 1 for a and 2 for b.
              if (url && std::find(sources.begin(), sources.end(), *url) == sources.end()) sources.push_back(*url);
            }
          }
          break;
        }
      }
      break;
    }
  }
  // With citations off, the collected sources are left out of the answer altogether.
  if (s.citations) answer += format_sources("**Sources:**", sources);
  return {{"status", "success"}, {"result", answer}, {"model_used", s.model}};
}

}  // namespace search_internet

// An empty function is replaced by the vault lookup, so execute can call secrets_ without testing
// it.
SearchInternetTool::SearchInternetTool(SecretSource secrets)
    : secrets_(secrets ? std::move(secrets)
                       : SecretSource([](std::string_view name) { return vault::get_secret(name); })) {}

std::string_view SearchInternetTool::description() const {
  return "Search the internet for current information using Grok.";
}

json SearchInternetTool::parameters() const {
  return {{"type", "object"},
          {"properties", {{"query", {{"type", "string"}, {"description", "Search query text"}}}}},
          {"required", {"query"}},
          {"additionalProperties", false}};
}

// The query leaves the machine: an outside effect, refused in a turn flagged
// for injection (it is no opaque write, so the turn's authority allows it).
interfaces::ToolMetadata SearchInternetTool::metadata(const json&) const {
  interfaces::ToolMetadata m;
  m.content_source = interfaces::ContentSource::Web;
  m.side_effect = interfaces::SideEffect::External;
  return m;
}

std::vector<interfaces::ToolSecret> SearchInternetTool::required_secrets_for_config(const json&) const {
  return {interfaces::ToolSecret(std::string(kSecretName), "Grok API key")};
}

Result<void> SearchInternetTool::configure(const json& document) const {
  std::lock_guard guard(lock_);
  // Starts from defaults, not from the current state: a setting missing from the new document
  // returns to its default. Values of the wrong type are ignored without an error.
  SearchInternetState next;
  if (const json* permissions = path(document, {"tools", "settings", "permissions"})) {
    if (const json* deny = arg(*permissions, "default_deny"); deny && deny->is_boolean()) {
      next.default_deny = deny->get<bool>();
    }
    if (const json* allow = arg(*permissions, "network_allow")) next.network_allow = string_list(*allow);
  }
  if (const json* own = path(document, {"tools", "search_internet"})) {
    // Replaces the shared list rather than adding to it. An empty list here also replaces it and
    // leaves the decision to default_deny.
    if (const json* allow = path(*own, {"permissions", "network_allow"})) next.network_allow = string_list(*allow);
    if (auto model = string_arg(*own, "model")) {
      const std::string t(text::trim(*model));
      // A model name counts only if it contains "grok" in any letter case; it is then kept in its
      // own spelling, trimmed. Other names leave the default in force.
      if (!t.empty() && ascii_lower(t).find("grok") != std::string::npos) next.model = t;
    }
    for (auto [key, field] : {std::pair{"citations", &SearchInternetState::citations},
                              std::pair{"grok_web_search", &SearchInternetState::grok_web_search},
                              std::pair{"grok_x_search", &SearchInternetState::grok_x_search}}) {
      if (const json* v = arg(*own, key); v && v->is_boolean()) next.*field = v->get<bool>();
    }
    if (const json* t = arg(*own, "grok_timeout"); t && t->is_number_integer()) {
      // Integers can be held as signed or unsigned, so both forms are read. A negative value such
      // as -5 is ignored.
      if (t->is_number_unsigned()) {
        next.grok_timeout = t->get<std::uint64_t>();
      } else if (t->get<std::int64_t>() >= 0) {
        next.grok_timeout = static_cast<std::uint64_t>(t->get<std::int64_t>());
      }
    }
    if (auto base = string_arg(*own, "grok_base_url"); base && !text::trim(*base).empty()) {
      next.base_url = std::string(text::trim(*base));
    }
  }
  if (next.model.empty()) next.model = std::string(kGrokDefaultModel);
  state_ = std::move(next);
  return {};
}

SearchInternetState SearchInternetTool::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

Result<json> SearchInternetTool::execute(json arguments) const {
  const auto query = string_arg(arguments, "query");
  if (!query || text::trim(*query).empty()) return failure("query is required");
  // The secret goes into this copy, not into the shared state, so it is looked up again on the
  // next call and a changed key takes effect then.
  SearchInternetState copy = state();
  if (!copy.api_key) {
    auto secret = QM_TRY(secrets_(kSecretName));
    // A missing or blank secret is no error here; search_grok answers that the key is not
    // configured, once the host has passed.
    if (secret && !text::trim(*secret).empty()) copy.api_key = std::move(secret);
  }
  return search_internet::search_grok(copy, *query);
}

}  // namespace qm::tools
