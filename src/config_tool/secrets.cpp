/*
 * Decides which values of a document are secret and swaps them out or back. secrecy_of judges a
 * path alone, and visit_tree brings each value together with its path. replace_secrets joins the
 * two: masked uses it to write display text, hide to write numbered placeholders while storing the
 * originals. restore reads those stored values, so it must follow hide on the same object.
 */
#include "config_tool/secrets.h"

#include <algorithm>
#include <array>
#include <functional>

#include "core/text.h"
#include "guardrails/redaction.h"

namespace qm::config_tool {
namespace {

constexpr std::string_view kPlaceholderStart = "[secret #";

// The path is matched whole against the output of join_path, so an entry does not cover the
// members below it.
struct SecretField {
  std::string_view path;
  Secrecy secrecy;
};

// The typed sections' secrets; the older source keys are read as the current ones.
constexpr std::array<SecretField, 12> kTypedFields = {{
    {"openai.api_key", Secrecy::Whole},
    {"memory.openai.api_key", Secrecy::Whole},
    {"openai.base_url", Secrecy::Text},
    {"memory.openai.base_url", Secrecy::Text},
    {"prompt_source", Secrecy::Text},
    {"prompt_source.url", Secrecy::Text},
    {"prompt_file", Secrecy::Text},
    {"prompt_file.url", Secrecy::Text},
    {"heartbeat_source", Secrecy::Text},
    {"heartbeat_source.url", Secrecy::Text},
    {"heartbeat_file", Secrecy::Text},
    {"heartbeat_file.url", Secrecy::Text},
}};

// A secret-like key ("api_key", "pat", "X-Auth-Token"); the "pat" in
// "sqlite_path" or "patterns" names no token.
bool secret_like_key(const std::string& key) {
  std::string k = text::ascii_lower(key);
  for (std::string_view harmless : {"pattern", "path"}) {
    // Each occurrence is cut out before the key is judged: "sqlite_path" is judged as "sqlite_",
    // while "pat_path" keeps its "pat_".
    for (auto at = k.find(harmless); at != std::string::npos; at = k.find(harmless)) k.erase(at, harmless.size());
  }
  return guardrails::is_secret_key(k);
}

// Null and blank texts count as no value. False, 0 and empty containers do count, so under a whole
// secret they are replaced too.
bool has_value(const OJson& v) {
  return !v.is_null() && !(v.is_string() && text::trim(v.get_ref<const std::string&>()).empty());
}

// Calls `visit(node, path)` on every value, outermost first; a visit that
// answers false keeps the walk out of that value's members.
template <class J, class Visit>
void visit_tree(J& node, std::vector<std::string>& path, const Visit& visit) {
  // The visit may replace the node, so its type is looked at only afterwards. The shared path is
  // pushed and popped around each member and is back to its old state on return.
  if (!visit(node, path)) return;
  if (node.is_object()) {
    for (auto& [key, member] : node.items()) {
      path.push_back(key);
      visit_tree(member, path, visit);
      path.pop_back();
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      path.push_back(std::to_string(i));
      visit_tree(node[i], path, visit);
      path.pop_back();
    }
  }
}

using Replace = std::function<OJson(const OJson& value, Secrecy secrecy)>;

// Calls `replace` for every value with a secret in it and puts its answer there.
void replace_secrets(OJson& document, const Replace& replace) {
  std::vector<std::string> path;
  visit_tree(document, path, [&](OJson& node, const std::vector<std::string>& at) {
    const Secrecy secrecy = secrecy_of(at);
    // A whole secret is replaced as one value even when it is an object or a list. Answering false
    // keeps the walk out of what was just put there.
    if (secrecy == Secrecy::Whole && has_value(node)) {
      node = replace(node, secrecy);
      return false;
    }
    if (node.is_string() && secrecy == Secrecy::Text) {
      const auto& text = node.get_ref<const std::string&>();
      // A text is replaced only when redaction would change it, so ordinary texts stay readable
      // and use up no placeholder number.
      if (guardrails::redact_string(text) != text) node = replace(node, secrecy);
    }
    return true;
  });
}

OJson display_form(const OJson& value, Secrecy secrecy) {
  // Text secrecy reaches this only for strings, which get_ref requires; a whole secret may be of
  // another type.
  if (secrecy == Secrecy::Text) return guardrails::redact_string(value.get_ref<const std::string&>());
  return std::string(kMask);
}

// The value may carry a secret itself, or stands inside a whole secret.
bool within_secret(const std::vector<std::string>& path) {
  if (secrecy_of(path) != Secrecy::None) return true;
  std::vector<std::string> prefix;
  // The prefixes matter for the typed sections: "openai.api_key.x" is not listed itself, but its
  // prefix "openai.api_key" is a whole secret.
  for (const auto& segment : path) {
    prefix.push_back(segment);
    if (secrecy_of(prefix) == Secrecy::Whole) return true;
  }
  return false;
}

std::string placeholder(std::size_t number) { return std::string(kPlaceholderStart) + std::to_string(number) + "]"; }

// The number of an exact placeholder, or 0.
std::size_t placeholder_number(const std::string& text) {
  if (!text.starts_with(kPlaceholderStart) || !text.ends_with("]")) return 0;
  const std::string digits = text.substr(kPlaceholderStart.size(), text.size() - kPlaceholderStart.size() - 1);
  // Nine digits at most keep stoul within range. "[secret #12]" gives 12; "[secret #]" and
  // "[secret #x]" give 0, which is never handed out because numbering starts at 1.
  if (!is_list_index(digits) || digits.size() > 9) return 0;
  return static_cast<std::size_t>(std::stoul(digits));
}

}  // namespace

Secrecy secrecy_of(const std::vector<std::string>& path) {
  if (path.empty()) return Secrecy::None;
  if (path[0] != "tools" && path[0] != "brains") {
    const std::string joined = join_path(path);
    for (const auto& field : kTypedFields) {
      if (field.path == joined) return field.secrecy;
    }
    return Secrecy::None;
  }
  if (path.size() == 1) return Secrecy::None;
  const std::string& key = path.back();
  const std::string& parent = path[path.size() - 2];
  // A header's value is secret whatever its name, so the parent key decides there. List entries
  // are excluded: "tools.x.headers.0" is judged as text, "tools.x.headers.Accept" as a whole
  // secret.
  if (!is_list_index(key) && (text::ascii_lower(parent).ends_with("headers") || secret_like_key(key))) {
    return Secrecy::Whole;
  }
  return Secrecy::Text;
}

OJson masked(const OJson& document) {
  OJson copy = document;
  replace_secrets(copy, display_form);
  return copy;
}

std::optional<std::string> find_masked_field(const OJson& document) {
  std::optional<std::string> found;
  std::vector<std::string> path;
  visit_tree(document, path, [&](const OJson& node, const std::vector<std::string>& at) {
    // The walk cannot be stopped, so once a field is found the remaining visits do nothing and the
    // first one stands.
    if (found) return false;
    if (!node.is_string()) return true;
    const auto& text = node.get_ref<const std::string&>();
    // The marker counts anywhere in the text, since masking an address may leave it in the middle.
    // Outside secret fields it is accepted as ordinary text.
    const bool marked = text.find(kMask) != std::string::npos || text.find(kPlaceholderStart) != std::string::npos;
    if (marked && within_secret(at)) found = join_path(at);
    return false;
  });
  return found;
}

OJson SecretPlaceholders::hide(const OJson& document) {
  // Numbers refer to the latest hide only; placeholders from an earlier one no longer match.
  values_.clear();
  OJson copy = document;
  replace_secrets(copy, [this](const OJson& value, Secrecy) {
    // Stored before the number is taken, so the first value is number 1 and sits at index 0.
    values_.push_back(value);
    return OJson(placeholder(values_.size()));
  });
  return copy;
}

Result<OJson> SecretPlaceholders::restore(const OJson& edited) const {
  OJson out = edited;
  std::optional<std::string> altered;
  std::vector<std::string> path;
  visit_tree(out, path, [&](OJson& node, const std::vector<std::string>& at) {
    if (!node.is_string()) return true;
    const auto& text = node.get_ref<const std::string&>();
    const std::size_t number = placeholder_number(text);
    // With three stored values, "[secret #4]" is out of range and falls to the check for altered
    // placeholders, which reports it only in a secret field.
    if (number >= 1 && number <= values_.size()) {
      node = values_[number - 1];
    } else if (!altered && text.find(kPlaceholderStart) != std::string::npos && within_secret(at)) {
      altered = join_path(at);
    }
    // False also keeps the walk out of a restored object or list, so text inside a secret is never
    // taken for a placeholder.
    return false;
  });
  if (altered) {
    return Error::config(*altered + " holds an altered placeholder: leave \"[secret #N]\" exactly as it is to keep "
                         "that secret, or write the new value in its place");
  }
  return out;
}

}  // namespace qm::config_tool
