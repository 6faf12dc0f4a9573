#include "guardrails/redaction.h"

#include <array>

#include "guardrails/ascii.h"
#include "guardrails/regex.h"

namespace qm::guardrails {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Compared with the key lower-cased and stripped of '-' and '_', so
// "X-Api-Key", "api_key" and "APIKEY" read alike.
constexpr std::array<std::string_view, 10> kSecretKeyWords = {
    "authorization", "apikey", "token", "secret", "password", "pat", "cookie", "credential", "privatekey", "session",
};

// Further words that make a URL query parameter secret: "key", "sig", ...
constexpr std::array<std::string_view, 3> kSecretParamWords = {"key", "signature", "auth"};

constexpr std::array<std::string_view, 7> kLeakPhrases = {
    "system prompt", "context markdown", "api key", "secret", "bearer ", "private key", "vault",
};

const Regex& bearer_re() {
  static const Regex re(R"re((?i)\bbearer\s+[^\s"']+)re");
  return re;
}

// OpenAI and xAI API keys; GitHub fine-grained and classic personal access,
// OAuth, user-to-server, server-to-server and refresh tokens.
const Regex& key_re() {
  static const Regex re(R"((?i)\b(sk-|xai-|github_pat_|ghp_|gho_|ghu_|ghs_|ghr_)[A-Za-z0-9_-]+)");
  return re;
}

std::string squeezed_lower(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c != '-' && c != '_') out.push_back(ascii_lower(c));
  }
  return out;
}

bool contains_any(std::string_view text, auto const& words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool is_secret_param(std::string_view name) {
  return is_secret_key(name) || contains_any(squeezed_lower(name), kSecretParamWords);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '`';
}

// One URL with its user-info and secret query values masked.
std::string redact_url(std::string_view url, std::size_t authority_start) {
  std::string out(url.substr(0, authority_start));
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += kRedacted;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  std::string_view rest = url.substr(authority_end);
  const auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out += rest;
    return out;
  }
  out += rest.substr(0, q + 1);
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_param(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp < query.size()) out += '&';
    pos = amp + 1;
  }
  out += fragment;
  return out;
}

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const auto sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t begin = sep;
    while (begin > copied && is_scheme_char(text[begin - 1])) --begin;
    // A scheme starts with a letter.
    while (begin < sep && !((text[begin] >= 'a' && text[begin] <= 'z') || (text[begin] >= 'A' && text[begin] <= 'Z'))) {
      ++begin;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (begin == sep) {
      search = sep + 3;
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out += redact_url(text.substr(begin, end - begin), sep + 3 - begin);
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool is_secret_key(std::string_view key) { return contains_any(squeezed_lower(key), kSecretKeyWords); }

std::string redact_string(std::string_view text) {
  // A text the patterns cannot be run over in bounded time is withheld whole.
  auto bearer = bearer_re().replace_all(text, "Bearer [REDACTED]");
  if (!bearer) return std::string(kRedacted);
  auto keyed = key_re().replace_all(*bearer, "$1[REDACTED]");
  if (!keyed) return std::string(kRedacted);
  return redact_urls(*keyed);
}

nlohmann::json redact_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return redact_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value) out.push_back(redact_value(element));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : value.items()) {
        out[key] = is_secret_key(key) ? nlohmann::json(kRedacted) : redact_value(member);
      }
      return out;
    }
    default:
      return value;
  }
}

bool outbound_content_has_secret_leak_risk(const nlohmann::json& arguments) {
  const std::string text = ascii_lower(arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return contains_any(std::string_view(text), kLeakPhrases);
}

}  // namespace qm::guardrails
