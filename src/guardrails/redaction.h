// Secret redaction of what is logged, audited or shown about a tool call, and
// the check that an outgoing e-mail mentions secret-like things. The tool and
// the model always get the unredacted values.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::guardrails {

// A copy with every member under a secret-like key replaced by "[REDACTED]"
// and every string passed through redact_string.
nlohmann::json redact_value(const nlohmann::json& value);

// A copy with bearer credentials, provider API keys and access tokens, URL
// user-info and secret-named URL query values masked.
std::string redact_string(std::string_view text);

// Whether a member name reads like a secret ("Api-Key", "session_cookie", ...).
bool is_secret_key(std::string_view key);

// Whether the arguments, as compact JSON text, mention a secret-like phrase.
bool outbound_content_has_secret_leak_risk(const nlohmann::json& arguments);

}  // namespace qm::guardrails
