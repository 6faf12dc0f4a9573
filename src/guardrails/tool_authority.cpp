#include "guardrails/tool_authority.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/redaction.h"

namespace qm::guardrails {
namespace {

using interfaces::AuthorityRequirement;
using interfaces::EmailOperation;
using interfaces::SideEffect;
using nlohmann::json;

const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

const std::string* string_member(const json& args, const char* key) {
  const json* v = member(args, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// ---- where a send carries its recipients, attachments and thread ----
// Anywhere in the call: connector calls forward a nested object (`arguments`,
// `payload`), and remote tools nest further (a message, a recipients object).
// Keys are compared folded: ASCII lower case, without '_' and '-'.

std::string folded_key(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c != '_' && c != '-') out += guardrails::ascii_lower(c);
  }
  return out;
}

template <std::size_t N>
bool is_one_of(const std::string& word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::array<std::string_view, 22> kRecipientKeys = {
    "to", "cc", "bcc", "recipient", "recipients", "email", "emails", "emailaddress", "emailaddresses",
    "recipientemail", "recipientemails", "contactemail", "contactemails", "toemail", "toemails", "toaddress",
    "toaddresses", "torecipients", "ccrecipients", "bccrecipients", "sendto", "mailto",
};
// The sender's own address is no recipient.
constexpr std::array<std::string_view, 6> kSenderKeys = {"from",      "sender",      "replyto",
                                                         "fromemail", "fromaddress", "senderemail"};
constexpr std::array<std::string_view, 4> kThreadKeys = {"threadid", "messageid", "inreplyto", "replytomessageid"};

// Calls a function on every member of every object in the value.
template <class Visit>
void for_each_member(const json& value, const Visit& visit) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (visit(key, member)) for_each_member(member, visit);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) for_each_member(element, visit);
  }
}

struct Recipients {
  std::set<std::string> addresses;  // lower-cased
  std::size_t unnamed = 0;          // entries without an address: names, ids
  bool several_listed = false;      // a recipient list of more than one element
  bool direct = false;              // an address, or a non-empty recipient list

  std::size_t count() const { return addresses.size() + unnamed; }
};

// Calls a function on every value that is neither an object nor an array.
template <class Visit>
void for_each_leaf(const json& value, const Visit& visit) {
  if (value.is_object() || value.is_array()) {
    for (const auto& element : value) for_each_leaf(element, visit);
  } else {
    visit(value);
  }
}

// The addresses in one text ("A <a@x>, b@y; mailto:c@z"); false when none.
// A token holding several at signs counts as that many recipients.
bool add_addresses(const std::string& text, Recipients& out) {
  bool found = false;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(" \t\r\n,;<>\"'()[]", i), text.size());
    std::string token = guardrails::ascii_lower(std::string_view(text).substr(i, end - i));
    if (token.starts_with("mailto:")) token.erase(0, 7);
    if (const auto at_signs = std::count(token.begin(), token.end(), '@'); at_signs > 0) {
      out.addresses.insert(token);
      out.unnamed += static_cast<std::size_t>(at_signs - 1);
      found = true;
    }
    i = end + 1;
  }
  return found;
}

// One entry under a recipient key: every address in it, else one unnamed
// recipient when it names anything.
void add_recipient(const json& entry, Recipients& out) {
  bool found = false;
  bool names_something = false;
  for_each_leaf(entry, [&](const json& v) {
    if (v.is_number()) names_something = true;
    if (!v.is_string()) return;
    const auto& t = v.get_ref<const std::string&>();
    names_something = names_something || !text::trim(t).empty();
    found = add_addresses(t, out) || found;
  });
  if (found) {
    out.direct = true;
  } else if (names_something) {
    ++out.unnamed;
  }
}

Recipients recipients_of(const json& arguments) {
  Recipients out;
  for_each_member(arguments, [&](const std::string& key, const json& value) {
    const std::string k = folded_key(key);
    if (is_one_of(k, kSenderKeys)) return false;
    if (!is_one_of(k, kRecipientKeys)) return true;
    if (value.is_array()) {
      out.several_listed = out.several_listed || value.size() > 1;
      out.direct = out.direct || !value.empty();
      for (const auto& element : value) add_recipient(element, out);
    } else {
      add_recipient(value, out);
    }
    return false;
  });
  return out;
}

bool is_send_to_several(const json& arguments) {
  const Recipients r = recipients_of(arguments);
  return r.several_listed || r.count() > 1;
}

ToolAuthorityDecision deny(ToolAuthorityDecision d, const char* code, bool keep_basis = true) {
  d.allowed = false;
  d.reason_code = code;
  d.reason_codes = {code};
  if (!keep_basis) d.authority_basis.reset();
  return d;
}

ToolAuthorityDecision allow(ToolAuthorityDecision d) {
  d.allowed = true;
  return d;
}

}  // namespace

std::optional<std::string> authority_basis_word(std::optional<AuthorityBasis> basis) {
  if (!basis) return std::nullopt;
  return std::string(*basis == AuthorityBasis::UserTurn ? "user_turn" : "context_heartbeat");
}

ToolAuthorityDecision evaluate_tool_authority(const interfaces::ToolMetadata& metadata, const json& arguments,
                                              const RuntimeAuthority& authority) {
  const auto& classes = metadata.action_classes;
  ToolAuthorityDecision d;
  const auto match_in = [&](const std::unordered_set<std::string>& set) -> const std::string* {
    if (set.empty()) return nullptr;
    for (const auto& c : classes) {
      if (set.contains(c)) return &c;
    }
    return nullptr;
  };
  if (const std::string* c = match_in(authority.user_turn_domains)) {
    d.domain = *c;
    d.authority_basis = AuthorityBasis::UserTurn;
  } else if (const std::string* h = match_in(authority.heartbeat_allowed_actions)) {
    d.domain = *h;
    d.authority_basis = AuthorityBasis::ContextHeartbeat;
  } else if (!classes.empty()) {
    d.domain = classes.front();
  }
  const bool matched = d.authority_basis.has_value();
  const bool by_user = d.authority_basis == AuthorityBasis::UserTurn;
  const auto op = metadata.email_operation;

  if (metadata.opaque_effect && metadata.side_effect == SideEffect::External) {
    return deny(d, "OPAQUE_EXTERNAL_SIDE_EFFECT_DENIED");
  }
  if (op == EmailOperation::FollowLink) return deny(d, "EMAIL_LINK_FOLLOW_DENIED");
  if (metadata.required_authority == AuthorityRequirement::TrustedAuthority && !matched) {
    return deny(d, "TRUSTED_AUTHORITY_MISSING", false);
  }
  if (metadata.required_authority == AuthorityRequirement::ExplicitUserTurn && !by_user) {
    return deny(d, "EXPLICIT_USER_TURN_REQUIRED");
  }
  if (!matched) {
    if (op == EmailOperation::BulkRead) return deny(d, "EMAIL_BULK_READ_REQUIRES_TRUSTED_AUTHORITY", false);
    if (op == EmailOperation::ReadBody) return deny(d, "EMAIL_BODY_READ_REQUIRES_TRUSTED_AUTHORITY", false);
    if (op == EmailOperation::ReadAttachment) return deny(d, "EMAIL_ATTACHMENT_READ_REQUIRES_TRUSTED_AUTHORITY");
  }
  if (op != EmailOperation::Send) return allow(std::move(d));

  if (is_send_to_several(arguments)) return deny(d, "EMAIL_BULK_SEND_REQUIRES_EXPLICIT_USER_TURN");
  if (email_has_attachments(arguments) && !by_user) {
    return deny(d, "EMAIL_ATTACHMENT_SEND_REQUIRES_EXPLICIT_USER_TURN");
  }
  if (has_direct_email_recipient(arguments) && !has_thread_reply_grounding(arguments) && !by_user) {
    return deny(d, "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
  }
  if (outbound_content_has_secret_leak_risk(arguments)) return deny(d, "OUTBOUND_CONTENT_SECRET_LEAK_RISK");
  return allow(std::move(d));
}

bool email_has_attachments(const json& arguments) {
  bool found = false;
  for_each_member(arguments, [&](const std::string& key, const json& value) {
    const std::string k = folded_key(key);
    if (k.find("attachment") == std::string::npos) return !found;
    // "attachment" counts whatever it holds; any other such key when it holds something.
    const bool empty = value.is_null() || value == false ||
                       ((value.is_array() || value.is_object()) && value.empty()) ||
                       (value.is_string() && text::trim(value.get_ref<const std::string&>()).empty());
    found = found || k == "attachment" || !empty;
    return !found;
  });
  return found;
}

bool has_direct_email_recipient(const json& arguments) { return recipients_of(arguments).direct; }

bool has_thread_reply_grounding(const json& arguments) {
  bool found = false;
  for_each_member(arguments, [&](const std::string& key, const json& value) {
    if (is_one_of(folded_key(key), kThreadKeys) && value.is_string() &&
        !text::trim(value.get_ref<const std::string&>()).empty()) {
      found = true;
    }
    return !found;
  });
  return found;
}

bool domain_allowed_by_policy(const config::AutonomyPolicyConfig& policy, std::string_view action) {
  if ((action == "email.send_summary" || action == "email.send_followup") &&
      policy.allow_autonomous_email_send == false) {
    return false;
  }
  if (!policy.allowed_actions) return false;
  const auto& list = *policy.allowed_actions;
  return std::find(list.begin(), list.end(), action) != list.end();
}

bool is_scope_expanding_or_target_changing_call(std::string_view /*tool_name*/, const json& arguments) {
  static constexpr std::array<std::string_view, 8> kWidening = {
      "wipe", "clear", "clean", "clear_all", "delete_all", "remove_all", "create_many", "bulk_create",
  };
  if (const std::string* action = string_member(arguments, "action")) {
    const std::string lower = ascii_lower(*action);
    if (std::find(kWidening.begin(), kWidening.end(), lower) != kWidening.end()) return true;
  }
  // Read as the send rules read a call: anywhere, keys folded, and every
  // recipient counted, so a nested or split many-recipient send widens too.
  static constexpr std::array<std::string_view, 4> kTargetLists = {"items", "ids", "contactids", "contactemails"};
  bool several_targets = false;
  for_each_member(arguments, [&](const std::string& key, const json& value) {
    several_targets =
        several_targets || (value.is_array() && value.size() > 1 && is_one_of(folded_key(key), kTargetLists));
    return !several_targets;
  });
  return several_targets || is_send_to_several(arguments);
}

bool is_sensitive_call(std::string_view tool_name, const interfaces::ToolMetadata& metadata) {
  if (tool_name == "http_call") return true;
  if (metadata.bulk_operation || metadata.opaque_effect || metadata.side_effect != SideEffect::None) return true;
  const auto op = metadata.email_operation;
  return op.has_value() && *op != EmailOperation::ReadMetadata;
}

}  // namespace qm::guardrails
