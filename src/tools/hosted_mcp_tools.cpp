/*
 * Works out address and credential for two hosted MCP endpoints and passes list_tools and
 * call_tool on to them. Each configure builds a complete HostedMcpConfig from the document and
 * swaps it in through store; each execute takes a copy through config, fills a missing credential
 * from the secret source, and calls forward. GitHub's credential travels as an Authorization
 * header, while Zapier's can sit in the address, in the header or in both, which is why the zapier
 * helpers check the two places together. Configured credentials come before the secret source,
 * which is asked only when they are missing.
 */
#include "tools/hosted_mcp_tools.h"

#include <mutex>

#include "core/text.h"
#include "tools/connector_metadata.h"
#include "tools/lenient_args.h"
#include "tools/mcp_tool.h"
#include "vault/vault.h"

namespace qm::tools {
namespace {

using nlohmann::json;

// An empty std::function converts to false, so a tool built without a source reads the vault,
// while a caller can still pass a source of its own.
SecretSource or_vault(SecretSource s) {
  if (s) return s;
  return [](std::string_view name) { return vault::get_secret(name); };
}

// Null stands alike for a missing tools object, a missing entry and an entry that is not an
// object, so callers need a single check.
const json* section(const json& document, std::string_view name) {
  const json* tools = arg(document, "tools");
  const json* s = tools ? arg(*tools, name) : nullptr;
  return s && s->is_object() ? s : nullptr;
}

// Blank text counts as not set. The value itself comes back untrimmed; trimming serves the test
// alone.
std::optional<std::string> non_blank_text(const json& object, std::string_view key) {
  auto v = string_arg(object, key);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

// Members that are not texts are dropped without an error. Names and values are taken over as
// written.
HeaderMap text_members(const json& object, std::string_view key) {
  HeaderMap out;
  if (const json* h = arg(object, key); h && h->is_object()) {
    for (const auto& [k, v] : h->items()) {
      if (v.is_string()) out[k] = v.get<std::string>();
    }
  }
  return out;
}

// Folds only the letters A to Z, whatever the locale; other bytes must match exactly.
bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

HostedMcpTool::HostedMcpTool(std::string_view label, std::string_view default_url, SecretSource secrets)
    : label_(label), default_url_(default_url), secrets_(or_vault(std::move(secrets))) {
  // Gives a tool that was never configured an address to use; its credential then has to come from
  // the secret source.
  config_.url = default_url_;
}

json HostedMcpTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"action", {{"type", "string"}, {"enum", {"list_tools", "call_tool"}}}},
            {"tool", {{"type", "string"}, {"description", label_ + " MCP tool name"}}},
            {"arguments", {{"type", "object"}, {"description", "Arguments for the " + label_ + " MCP tool"}}}}},
          {"required", {"action"}},
          {"additionalProperties", false}};
}

interfaces::ToolMetadata HostedMcpTool::metadata(const json& arguments) const {
  return classify_external_connector_metadata(name(), arguments);
}

// Returns a copy, so the lock is released before a secret is read or the endpoint is called, and
// execute may add a credential to its copy without touching the shared one.
HostedMcpConfig HostedMcpTool::config() const {
  std::shared_lock guard(lock_);
  return config_;
}

// A change of configuration fails at once instead of waiting for the lock. The old configuration
// then stays as it was and the caller has to try again.
Result<void> HostedMcpTool::store(HostedMcpConfig next) const {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return Error::runtime(label_ + " tool lock busy");
  config_ = std::move(next);
  return {};
}

// The input for the McpTool is built afresh with the server name filled in, so other members of
// the caller's arguments are not passed on. A missing action becomes empty text and ends as
// unsupported.
Result<json> HostedMcpTool::forward(const std::string& server, const HostedMcpConfig& c, const json& arguments) const {
  McpTool mcp;
  QM_TRY(mcp.configure(single_mcp_server_document(server, c.url, c.headers, c.max_response_bytes)));
  const std::string action = string_arg(arguments, "action").value_or("");
  json input;
  if (action == "call_tool") {
    const auto tool = string_arg(arguments, "tool");
    if (!tool) return Error::runtime("Missing tool name");
    const json* a = arg(arguments, "arguments");
    // The tool name is required but its arguments are not: without them null is sent.
    input = {{"action", "call_tool"}, {"server", server}, {"tool", *tool}, {"arguments", a ? *a : json(nullptr)}};
  } else if (action == "list_tools") {
    input = {{"action", "list_tools"}, {"server", server}};
  } else {
    return Error::runtime("Unsupported action");
  }
  return mcp.execute(std::move(input));
}

void insert_pat_header(HeaderMap& headers, const std::string& pat) {
  if (headers.contains("Authorization")) return;
  headers["Authorization"] = "Bearer " + pat;
}

// ---- github ----

GitHubTool::GitHubTool(SecretSource secrets) : HostedMcpTool("GitHub", kGitHubDefaultUrl, std::move(secrets)) {}

std::string_view GitHubTool::description() const { return "Access GitHub MCP tools with a single GitHub PAT."; }

// Asks for nothing when the document has no github section. With one, a pat text or a text
// Authorization header is enough to do without the vault secret.
std::vector<interfaces::ToolSecret> GitHubTool::required_secrets_for_config(const json& document) const {
  const json* s = section(document, "github");
  if (!s) return {};
  if (string_arg(*s, "pat")) return {};
  if (const json* h = arg(*s, "headers"); h && h->is_object()) {
    if (const auto it = h->find("Authorization"); it != h->end() && it->is_string()) return {};
  }
  return {interfaces::ToolSecret("github_pat", "GitHub PAT (for MCP GitHub tool)")};
}

Result<void> GitHubTool::configure(const json& document) const {
  HostedMcpConfig next{default_url_, std::nullopt, {}, mcp_max_response_bytes(document)};
  if (const json* s = section(document, "github")) {
    if (auto url = non_blank_text(*s, "url")) next.url = *url;
    next.token = non_blank_text(*s, "pat");
    next.headers = text_members(*s, "headers");
  }
  // This must follow the assignment of the headers, which would otherwise wipe the new entry. A
  // configured Authorization header wins over the pat.
  if (next.token) insert_pat_header(next.headers, *next.token);
  return store(std::move(next));
}

Result<json> GitHubTool::execute(json arguments) const {
  HostedMcpConfig c = config();
  // The secret goes into the local copy and not into config_, so the next call without a
  // configured header asks the source again.
  if (!c.headers.contains("Authorization")) {
    const auto secret = QM_TRY(secrets_("github_pat"));
    if (secret && !text::trim(*secret).empty()) insert_pat_header(c.headers, *secret);
  }
  if (!c.headers.contains("Authorization")) {
    return Error::runtime("Missing GitHub PAT (set tools.github.pat or vault github_pat)");
  }
  return forward("github", c, arguments);
}

// ---- zapier ----

namespace zapier {

// Blank text and three sample words count as no token, in any letter case: MY_TOKEN is a
// placeholder too.
bool is_placeholder_token(std::string_view token) {
  const std::string_view t = text::trim(token);
  return t.empty() || same_ascii_ignoring_case(t, "token") || same_ascii_ignoring_case(t, "my_token") ||
         same_ascii_ignoring_case(t, "your_zapier_token");
}

// Walks the query pair by pair and returns the first token with a non-blank value, without
// percent-decoding it. For ?a=1&token=abc the pair a=1 is passed over and abc returned; in
// ?token=&token=abc the blank first value is skipped.
std::optional<std::string> token_from_url(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view value = pair.substr(eq + 1);
    if (pair.substr(0, eq) == "token" && !text::trim(value).empty()) return std::string(value);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// An address that already contains token= comes back unchanged. Otherwise the separator depends on
// whether there is a query: /mcp becomes /mcp?token=t, and /mcp?a=1 becomes /mcp?a=1&token=t.
std::string url_with_token(const std::string& url, const std::string& token) {
  if (url.find("token=") != std::string::npos) return url;
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "token=" + token;
}

bool has_authorization_header(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    if (same_ascii_ignoring_case(name, "authorization")) return true;
  }
  return false;
}

// Leaves an existing entry alone however its name is cased, so a header from the configuration
// keeps its value.
void set_bearer_header(HeaderMap& headers, const std::string& token) {
  if (has_authorization_header(headers)) return;
  headers["Authorization"] = "Bearer " + token;
}

}  // namespace zapier

namespace {

bool usable(const std::optional<std::string>& token) { return token && !zapier::is_placeholder_token(*token); }

}  // namespace

ZapierTool::ZapierTool(SecretSource secrets) : HostedMcpTool("Zapier", kZapierDefaultUrl, std::move(secrets)) {}

std::string_view ZapierTool::description() const {
  return "Access Zapier MCP tools through a dedicated MCP endpoint wrapper.";
}

// A token entry decides first: a real one needs nothing more, a placeholder needs the vault unless
// the address carries a usable token. The headers count only when there is no token entry.
std::vector<interfaces::ToolSecret> ZapierTool::required_secrets_for_config(const json& document) const {
  const json* s = section(document, "zapier");
  if (!s) return {};
  const std::string url = string_arg(*s, "url").value_or(std::string(kZapierDefaultUrl));
  const bool url_lacks_token = !usable(zapier::token_from_url(url));
  bool needed = false;
  if (const auto token = string_arg(*s, "token")) {
    needed = zapier::is_placeholder_token(*token) && url_lacks_token;
  } else {
    bool auth_header = false;
    if (const json* h = arg(*s, "headers"); h && h->is_object()) {
      for (const auto& [k, v] : h->items()) auth_header = auth_header || same_ascii_ignoring_case(k, "authorization");
    }
    needed = url_lacks_token && !auth_header;
  }
  if (!needed) return {};
  return {interfaces::ToolSecret("zapier_token", "Zapier MCP token")};
}

Result<void> ZapierTool::configure(const json& document) const {
  HostedMcpConfig next{default_url_, std::nullopt, {}, mcp_max_response_bytes(document)};
  if (const json* s = section(document, "zapier")) {
    if (auto url = non_blank_text(*s, "url")) next.url = *url;
    // A placeholder is dropped as if no token were set, so that the address or the vault can still
    // supply one.
    if (auto token = string_arg(*s, "token"); usable(token)) next.token = token;
    next.headers = text_members(*s, "headers");
  }
  // A configured token goes to the address and to the header. Without one, a real token found in
  // the address is copied to the header, while a placeholder there makes the whole address give
  // way to the default.
  if (next.token) {
    next.url = zapier::url_with_token(next.url, *next.token);
    zapier::set_bearer_header(next.headers, *next.token);
  } else {
    const auto from_url = zapier::token_from_url(next.url);
    if (from_url && zapier::is_placeholder_token(*from_url)) {
      next.url = default_url_;
    } else if (from_url) {
      zapier::set_bearer_header(next.headers, *from_url);
    }
  }
  // An address left with neither a usable token nor a non-blank Authorization entry is not kept.
  // The default replaces it, and a token that execute later gets from the vault is then added to
  // that default.
  const auto auth = next.headers.find("Authorization");
  const bool auth_set = auth != next.headers.end() && !text::trim(auth->second).empty();
  if (!usable(zapier::token_from_url(next.url)) && !auth_set) next.url = default_url_;
  return store(std::move(next));
}

Result<json> ZapierTool::execute(json arguments) const {
  HostedMcpConfig c = config();
  if (!usable(zapier::token_from_url(c.url)) && !zapier::has_authorization_header(c.headers)) {
    const auto secret = QM_TRY(secrets_("zapier_token"));
    if (usable(secret)) {
      c.url = zapier::url_with_token(c.url, *secret);
      zapier::set_bearer_header(c.headers, *secret);
    }
  }
  // The same test as before the vault was asked. A placeholder stored in the vault was not
  // applied, so it ends in this error and no request is made.
  if (!usable(zapier::token_from_url(c.url)) && !zapier::has_authorization_header(c.headers)) {
    return Error::runtime(
        "Missing Zapier token (set tools.zapier.token, tools.zapier.headers.Authorization, tools.zapier.url with "
        "token=..., or vault zapier_token)");
  }
  return forward("zapier", c, arguments);
}

}  // namespace qm::tools
