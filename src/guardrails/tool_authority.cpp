#include "guardrails/tool_authority.h"

#include <algorithm>
#include <array>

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

std::size_t array_size(const json& args, const char* key) {
  const json* v = member(args, key);
  return v && v->is_array() ? v->size() : 0;
}

template <std::size_t N>
bool any_array_longer_than(const json& args, const std::array<const char*, N>& keys, std::size_t n) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return array_size(args, k) > n; });
}

constexpr std::array<const char*, 4> kRecipientLists = {"recipients", "to", "emails", "contact_emails"};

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

  if (any_array_longer_than(arguments, kRecipientLists, 1)) {
    return deny(d, "EMAIL_BULK_SEND_REQUIRES_EXPLICIT_USER_TURN");
  }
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
  return array_size(arguments, "attachments") > 0 || member(arguments, "attachment") != nullptr ||
         array_size(arguments, "attachment_ids") > 0;
}

bool has_direct_email_recipient(const json& arguments) {
  for (const char* key : {"to", "recipient", "email", "recipient_email", "contact_email"}) {
    if (const std::string* s = string_member(arguments, key); s && s->find('@') != std::string::npos) return true;
  }
  return any_array_longer_than(arguments, kRecipientLists, 0);
}

bool has_thread_reply_grounding(const json& arguments) {
  for (const char* key : {"thread_id", "message_id", "in_reply_to", "reply_to_message_id"}) {
    if (const std::string* s = string_member(arguments, key); s && !text::trim(*s).empty()) return true;
  }
  return false;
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
  static constexpr std::array<const char*, 5> kTargetLists = {"items", "ids", "contact_emails", "contact_ids",
                                                              "recipients"};
  return any_array_longer_than(arguments, kTargetLists, 1);
}

bool is_sensitive_call(std::string_view tool_name, const interfaces::ToolMetadata& metadata) {
  if (tool_name == "http_call") return true;
  if (metadata.bulk_operation || metadata.opaque_effect || metadata.side_effect != SideEffect::None) return true;
  const auto op = metadata.email_operation;
  return op.has_value() && *op != EmailOperation::ReadMetadata;
}

}  // namespace qm::guardrails
