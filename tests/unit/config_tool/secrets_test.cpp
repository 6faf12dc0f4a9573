// Every kind of secret-bearing field is masked for display and hidden behind
// a placeholder for editing; the other values stay as they are.
#include "config_tool/secrets.h"

#include <gtest/gtest.h>

namespace qm::config_tool {
namespace {

struct SecretCase {
  const char* path;
  OJson value;
  const char* secret;  // the part that must never show
};

// One of each kind: model API keys, PATs, tokens, header values under any
// name, credentials in addresses, and secret-named keys no tool reads yet.
std::vector<SecretCase> secret_cases() {
  return {
      {"openai.api_key", "sk-main-key-1", "main-key-1"},
      {"memory.openai.api_key", "sk-memory-key-1", "memory-key-1"},
      {"openai.base_url", "https://user:base-pass-1@proxy.example/v1", "base-pass-1"},
      {"memory.openai.base_url", "https://proxy.example/v1?api_key=memory-url-1", "memory-url-1"},
      {"prompt_source", {{"type", "url"}, {"url", "https://docs.example/p.md?token=prompt-url-1"}}, "prompt-url-1"},
      {"heartbeat_source", {{"type", "url"}, {"url", "https://u:heart-pass-1@docs.example/h.md"}}, "heart-pass-1"},
      {"tools.github.pat", "github-pat-1", "github-pat-1"},
      {"tools.github.headers.Authorization", "Bearer github-header-1", "github-header-1"},
      {"tools.zapier.token", "zapier-token-1", "zapier-token-1"},
      {"tools.zapier.url", "https://mcp.zapier.example/api/mcp?token=zapier-url-1", "zapier-url-1"},
      {"tools.zapier.headers.X-Custom", "zapier-header-1", "zapier-header-1"},
      {"tools.mcp.servers",
       OJson::array({{{"name", "a"}, {"url", "https://user:mcp-pass-1@mcp.example/"}, {"headers", {{"X-Api-Key", "mcp-key-1"}}}}}),
       "mcp-pass-1"},
      {"tools.mcp.servers", OJson::array({{{"name", "a"}, {"headers", {{"X-Api-Key", "mcp-key-1"}}}}}), "mcp-key-1"},
      {"tools.http_call.servers",
       OJson::array({{{"name", "b"}, {"url", "https://api.example/"}, {"headers", {{"Cookie", "http-cookie-1"}}}}}),
       "http-cookie-1"},
      {"tools.http_call.custom_headers.Authorization", "Basic http-custom-1", "http-custom-1"},
      {"tools.http_call.default_headers.X-Trace", "http-default-1", "http-default-1"},
      {"tools.http_call.base_url", "https://admin:http-base-1@api.example", "http-base-1"},
      {"tools.http_call.base_urls", OJson::array({"https://api.example/?access_token=http-urls-1"}), "http-urls-1"},
      {"tools.search_internet.api_key", "search-key-1", "search-key-1"},
      {"tools.settings.password", "settings-password-1", "settings-password-1"},
      {"tools.other.note", "use Bearer note-bearer-1 here", "note-bearer-1"},
      {"brains", OJson::array({{{"name", "abstraction_extraction"}, {"config", {{"openai", {{"api_key", "brain-key-1"}}}}}}}),
       "brain-key-1"},
  };
}

OJson with(const char* path, const OJson& value) {
  OJson doc = OJson::object();
  EXPECT_TRUE(assign_value(doc, *parse_path(path), value).ok()) << path;
  return doc;
}

TEST(Secrets, EveryKindIsMaskedForDisplay) {
  for (const auto& c : secret_cases()) {
    const OJson doc = with(c.path, c.value);
    const std::string shown = masked(doc).dump();
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << c.path << ": " << shown;
    EXPECT_NE(shown.find(kMask), std::string::npos) << c.path << ": " << shown;
  }
}

TEST(Secrets, AddressesKeepWhatIsNotSecret) {
  const OJson shown = masked(with("tools.zapier.url", "https://mcp.zapier.example/api/mcp?token=t1&a=b"));
  EXPECT_EQ(shown["tools"]["zapier"]["url"], "https://mcp.zapier.example/api/mcp?token=[REDACTED]&a=b");
  const OJson base = masked(with("openai.base_url", "https://u:p@proxy.example/v1"));
  EXPECT_EQ(base["openai"]["base_url"], "https://[REDACTED]@proxy.example/v1");
}

TEST(Secrets, OtherValuesStayAsTheyAre) {
  OJson doc = OJson::parse(R"({
    "openai": {"api_key": "", "model": "gpt-4.1-mini", "base_url": "http://127.0.0.1:8080/v1"},
    "memory": {"openai": {"api_key": "   "}, "sqlite_path": "/data/memory.db"},
    "prompt_source": {"type": "database", "markdown": "The bearer of news writes [REDACTED] for secrets."},
    "llm": {"rate_limits": {"tokens_per_minute": 1000}, "pricing": {"standard": {"cached_input_per_1m_tokens_usd": 0.1}}},
    "tools": {"todo": {"sqlite_path": "/data/todo.db"}, "settings": {"audit_log_path": "a.log"},
              "github": {"url": "https://api.example/mcp/"}, "mcp": {"servers": [{"name": "a", "url": "https://m/"}]}},
    "brains": {"settings": {"tick_seconds": 60, "patterns": ["x"]}}
  })");
  EXPECT_EQ(masked(doc), doc);
  EXPECT_EQ(find_masked_field(doc), std::nullopt);
}

TEST(Secrets, MaskedDocumentsAreKnownAgain) {
  for (const auto& c : secret_cases()) {
    const auto field = find_masked_field(masked(with(c.path, c.value)));
    ASSERT_TRUE(field.has_value()) << c.path;
    EXPECT_EQ(field->rfind(c.path, 0), 0u) << *field;
  }
  SecretPlaceholders placeholders;
  EXPECT_EQ(find_masked_field(placeholders.hide(with("openai.api_key", "sk-x"))), "openai.api_key");
}

TEST(Secrets, PlaceholdersHideEverySecretAndPutItBack) {
  OJson doc = OJson::object();
  for (const auto& c : secret_cases()) ASSERT_TRUE(assign_value(doc, *parse_path(c.path), c.value).ok());
  SecretPlaceholders placeholders;
  const OJson hidden = placeholders.hide(doc);
  const std::string text = hidden.dump();
  for (const auto& c : secret_cases()) EXPECT_EQ(text.find(c.secret), std::string::npos) << c.path;
  EXPECT_EQ(hidden["openai"]["api_key"], "[secret #1]");
  EXPECT_EQ(placeholders.restore(hidden).value(), doc);
}

TEST(Secrets, APlaceholderTakesItsSecretWhereverItIsMoved) {
  const OJson doc = OJson::parse(R"({"tools":{"mcp":{"servers":[
      {"name":"a","url":"https://a/","headers":{"Authorization":"Bearer token-a"}},
      {"name":"b","url":"https://b/","headers":{"Authorization":"Bearer token-b"}}]}}})");
  SecretPlaceholders placeholders;
  OJson edited = placeholders.hide(doc);
  auto& servers = edited["tools"]["mcp"]["servers"];
  std::swap(servers[0], servers[1]);
  servers.push_back({{"name", "c"}, {"url", "https://c/"}, {"headers", {{"Authorization", "Bearer token-c"}}}});
  const OJson restored = placeholders.restore(edited).value();
  EXPECT_EQ(restored["tools"]["mcp"]["servers"][0], doc["tools"]["mcp"]["servers"][1]);
  EXPECT_EQ(restored["tools"]["mcp"]["servers"][1], doc["tools"]["mcp"]["servers"][0]);
  EXPECT_EQ(restored["tools"]["mcp"]["servers"][2]["headers"]["Authorization"], "Bearer token-c");
}

TEST(Secrets, AlteredPlaceholdersAreRefusedInSecretFieldsOnly) {
  const OJson doc = OJson::parse(R"({"openai":{"api_key":"sk-1"},"tools":{"github":{"pat":"p"}}})");
  SecretPlaceholders placeholders;
  for (const char* altered : {"[secret #1] ", "Bearer [secret #2]", "[secret #99]"}) {
    OJson edited = placeholders.hide(doc);
    edited["tools"]["github"]["pat"] = altered;
    auto restored = placeholders.restore(edited);
    ASSERT_FALSE(restored.ok()) << altered;
    EXPECT_EQ(restored.error().message().rfind("tools.github.pat ", 0), 0u) << restored.error().message();
  }
  OJson edited = placeholders.hide(doc);
  edited["prompt_source"] = {{"type", "database"}, {"markdown", "write [secret #7] in examples"}};
  EXPECT_EQ(placeholders.restore(edited).value()["prompt_source"]["markdown"], "write [secret #7] in examples");
}

}  // namespace
}  // namespace qm::config_tool
