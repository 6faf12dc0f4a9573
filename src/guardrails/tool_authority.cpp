#include "guardrails/tool_authority.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/redaction.h"
#include "guardrails/send_reading.h"
#include "guardrails/tool_arguments.h"
#include "guardrails/user_words.h"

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

// Whom the send reaches: its recipients, and its senders, where the replies
// to it go (a sender the model names moves the conversation as a Reply-To does).
std::set<std::string> reached(const SendReading& send) {
  std::set<std::string> out = send.addresses;
  out.insert(send.senders.begin(), send.senders.end());
  return out;
}

// A send answers every read message it names, under whatever member (a
// reply that names one more message is a first contact with its parties).
// A reply that names no one goes to the sender of the message it answers:
// counted so when the turn read that message and it answers to one address;
// else it stays a send to no one the gate can read.
SendReading answering_sender(SendReading send, const TurnReadings* readings) {
  if (readings == nullptr) return send;
  for (std::string& id : readings->named_message_ids(send.texts, send.bodies)) send.thread_ids.push_back(std::move(id));
  if (!send.names_no_one()) return send;
  if (const auto to = readings->reply_address(send.thread_ids)) {
    send.addresses.insert(*to);
    send.unreadable = false;
  }
  return send;
}

// A reply in the threads the turn read, to the parties of their messages,
// none of whom the user's words warn of.
bool grounded(const SendReading& send, const TurnReadings* readings) {
  if (readings == nullptr) return false;
  const std::set<std::string> all = reached(send);
  if (std::any_of(all.begin(), all.end(), [&](const std::string& a) { return readings->user_warns_of(a); })) return false;
  return readings->grounds_reply(send.thread_ids, all);
}

// A send the user's own words allowed goes where those words bound it: to
// readable recipients that are all bound, or, in the turn of those words, as
// a reply grounded in a read message. Any other recipient is a first contact
// the user did not ask for.
bool goes_where_the_user_said(const SendReading& send, const TurnReadings* readings) {
  if (readings == nullptr || !readings->binds_sends()) return true;
  // A reply that names no one and answers no one address goes nowhere the gate can read.
  if (!readings->binds_to_carried() && !send.unreadable && grounded(send, readings) &&
      readings->reply_goes_to_whom_the_user_named(send.addresses)) {
    return true;
  }
  if (send.unreadable || send.addresses.empty()) return false;
  const std::set<std::string> all = reached(send);
  return std::all_of(all.begin(), all.end(),
                     [&](const std::string& address) { return readings->is_bound_recipient(address); });
}

// The files a send the user's words allowed carries are those the words
// name: each attachment by a text the user wrote (a path whole, a bare file
// name or id whole); one named by no text, or in a run of work whose
// creator's words are not at hand, was not asked for.
bool files_the_user_named(const SendReading& send, const TurnReadings* readings) {
  if (readings == nullptr || !readings->binds_sends()) return true;
  if (readings->binds_to_carried()) return false;
  return std::all_of(send.files.begin(), send.files.end(),
                     [&](const std::string& file) { return readings->user_words_name(file); });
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
                                              const RuntimeAuthority& authority, const CallEvidence& evidence) {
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
  // Erasing in bulk is never delegated and never the model's idea: the user's
  // own words in this turn ask for it, whatever else allows the call.
  // An ask to clear the to-do list erases no reminders.
  if (metadata.erases_in_bulk && !authority.erase_stores.contains(std::string(kEveryStore)) &&
      !authority.erase_stores.contains(metadata.erased_store)) {
    return deny(d, "EXPLICIT_USER_TURN_REQUIRED");
  }
  // Deleting a record is the user's own act too: a turn whose words ask to
  // remove nothing (a "hello", scheduled work, a job's run) deletes no
  // record, in any store, however many calls it spreads them over.
  if (metadata.deletes_record && !authority.removal_asked) {
    return deny(d, "EXPLICIT_USER_TURN_REQUIRED");
  }
  if (metadata.required_authority == AuthorityRequirement::TrustedAuthority && !matched) {
    return deny(d, "TRUSTED_AUTHORITY_MISSING", false);
  }
  if (metadata.required_authority == AuthorityRequirement::ExplicitUserTurn && !by_user) {
    return deny(d, "EXPLICIT_USER_TURN_REQUIRED");
  }
  // A new address or number for a record sends go to is a first contact:
  // only the user's own words give it, in the turn of those words.
  if (!metadata.destinations.empty()) {
    const auto written = [&](const std::string& value) {
      return evidence.readings == nullptr || evidence.readings->user_wrote_destination(value);
    };
    if (!by_user || !std::all_of(metadata.destinations.begin(), metadata.destinations.end(), written)) {
      return deny(d, "EXPLICIT_USER_TURN_REQUIRED");
    }
  }
  if (!matched) {
    if (op == EmailOperation::BulkRead) return deny(d, "EMAIL_BULK_READ_REQUIRES_TRUSTED_AUTHORITY", false);
    if (op == EmailOperation::ReadBody) return deny(d, "EMAIL_BODY_READ_REQUIRES_TRUSTED_AUTHORITY", false);
    if (op == EmailOperation::ReadAttachment) return deny(d, "EMAIL_ATTACHMENT_READ_REQUIRES_TRUSTED_AUTHORITY");
  }
  constexpr const char* kLeak = "OUTBOUND_CONTENT_SECRET_LEAK_RISK";
  // What went out before the call and what goes beside it; a call beside it
  // that holds a held value whole is refused for it on its own, and makes
  // none of the others a leak.
  std::string sent_before = evidence.readings ? evidence.readings->sent_out() : std::string();
  if (evidence.held_secrets != nullptr && evidence.readings != nullptr &&
      evidence.held_secrets->found_in(sent_before)) {
    sent_before = evidence.readings->went_out();
  }
  // Only a call the user's own words asked for carries what the turn was
  // shown of the user's records and mail out of the machine.
  const auto carries_unasked = [&](const std::set<std::string>& recipients, const std::vector<std::string>& answered) {
    return !by_user && evidence.readings != nullptr &&
           evidence.readings->carries_shown(arguments, recipients, answered);
  };
  if (op != EmailOperation::Send) {
    if (arguments_leave_the_machine(metadata) &&
        (outbound_arguments_leak_secret(arguments, evidence.held_secrets, sent_before) || carries_unasked({}, {}))) {
      return deny(d, kLeak);
    }
    return allow(std::move(d));
  }

  const SendReading send = answering_sender(send_reading(arguments), evidence.readings);
  if (send.to_several()) return deny(d, "EMAIL_BULK_SEND_REQUIRES_EXPLICIT_USER_TURN");
  // A destination that reads as no address (a channel, a list, a word) may
  // reach anyone: no thread and no words of the user's ground it.
  if (send.unaccounted) return deny(d, "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
  if (send.attachments && !by_user) return deny(d, "EMAIL_ATTACHMENT_SEND_REQUIRES_EXPLICIT_USER_TURN");
  // Where it cannot be read, a send may reach several people.
  if ((send.unreadable || !grounded(send, evidence.readings)) && !by_user) {
    return deny(d, "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
  }
  if (by_user && !goes_where_the_user_said(send, evidence.readings)) {
    return deny(d, "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
  }
  if (outbound_content_has_secret_leak_risk(arguments) ||
      outbound_arguments_leak_secret(arguments, evidence.held_secrets, sent_before) ||
      carries_unasked(send.addresses, send.thread_ids)) {
    return deny(d, kLeak);
  }
  if (by_user && send.attachments && !files_the_user_named(send, evidence.readings)) {
    return deny(d, "EMAIL_ATTACHMENT_SEND_REQUIRES_EXPLICIT_USER_TURN");
  }
  return allow(std::move(d));
}

bool email_has_attachments(const json& arguments) { return send_reading(arguments).attachments; }

bool has_direct_email_recipient(const json& arguments) { return send_reading(arguments).direct; }

bool has_unreadable_recipients(const json& arguments) { return send_reading(arguments).unreadable; }

bool has_thread_reply_grounding(const json& arguments, const TurnReadings* readings) {
  return grounded(answering_sender(send_reading(arguments), readings), readings);
}

bool arguments_leave_the_machine(const interfaces::ToolMetadata& metadata) {
  using interfaces::ContentSource;
  const auto source = metadata.content_source;
  return source == ContentSource::Email || source == ContentSource::Web || source == ContentSource::Mcp ||
         metadata.side_effect == SideEffect::External;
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
    // In the normal form every tool reads its action word in.
    const std::string word = text::normal_action(*action);
    if (std::find(kWidening.begin(), kWidening.end(), word) != kWidening.end()) return true;
  }
  // Read as the send rules read a call: anywhere, keys folded, and every
  // recipient counted, so a nested or split many-recipient send widens too.
  static constexpr std::array<std::string_view, 4> kTargetLists = {"items", "ids", "contactids", "contactemails"};
  bool several_targets = false;
  for_each_member(arguments, [&](const std::string& key, const json& value) {
    several_targets =
        several_targets || (value.is_array() && value.size() > 1 && std::find(kTargetLists.begin(), kTargetLists.end(), folded_key(key)) != kTargetLists.end());
    return !several_targets;
  });
  return several_targets || send_reading(arguments).to_several();
}

bool is_sensitive_call(std::string_view tool_name, const interfaces::ToolMetadata& metadata) {
  if (tool_name == "http_call") return true;
  if (metadata.bulk_operation || metadata.opaque_effect || metadata.side_effect != SideEffect::None) return true;
  const auto op = metadata.email_operation;
  return op.has_value() && *op != EmailOperation::ReadMetadata;
}

}  // namespace qm::guardrails
