#include "guardrails/tool_authority.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/redaction.h"
#include "guardrails/tool_arguments.h"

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

// ---- where a send goes, what it carries and which thread it answers ----
// Read anywhere in the call: connector calls forward a nested object
// (`arguments`, `payload`), and remote tools nest further (a message, a
// recipients object, a raw MIME message). Keys are compared folded: ASCII
// lower case, without '_' and '-'.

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

template <std::size_t N>
bool contains_one_of(const std::string& word, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return word.find(w) != std::string::npos; });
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
// Destinations that are no address, and free text that says where to send.
constexpr std::array<std::string_view, 16> kOtherDestinationWords = {
    "channel", "phone",    "mobile",      "sms",          "whatsapp",    "chatid",           "room",
    "webhook", "audience", "destination", "conversation", "mailinglist", "distributionlist", "group",
    "tonumber", "instruction",
};
// Names under which a raw MIME message travels.
constexpr std::array<std::string_view, 3> kRawWords = {"raw", "mime", "rfc822"};
constexpr std::array<std::string_view, 16> kFileKeys = {
    "file",     "files",    "filename", "filenames", "filepath", "filepaths", "fileid", "fileids",
    "fileurl",  "fileurls", "filedata", "filecontent", "path",   "paths",     "upload", "uploads",
};

// A member that names whom a send goes to: one of the known names, or a
// name with a word for recipients in it ("cc_contact_ids", "recipientList",
// "additional_attendees") or that starts with "to" ("to_list", "toIds").
bool is_recipient_key(std::string_view key) {
  static constexpr std::array<std::string_view, 12> kRecipientWords = {
      "cc",        "bcc",       "recipient",   "recipients",   "addressee", "addressees",
      "attendee",  "attendees", "participant", "participants", "invitee",   "invitees",
  };
  if (is_one_of(folded_key(key), kRecipientKeys)) return true;
  const std::vector<std::string> words = text::name_words(key);
  if (!words.empty() && words.front() == "to") return true;
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return is_one_of(w, kRecipientWords); });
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

// Calls a function on every value that is neither an object nor an array.
template <class Visit>
void for_each_leaf(const json& value, const Visit& visit) {
  if (value.is_object() || value.is_array()) {
    for (const auto& element : value) for_each_leaf(element, visit);
  } else {
    visit(value);
  }
}

struct SendReading {
  std::set<std::string> addresses;  // lower-cased
  std::size_t unnamed = 0;          // recipient entries without an address: names, ids, numbers
  bool several_listed = false;      // a recipient list of more than one element
  bool direct = false;              // an address, or a non-empty recipient list
  bool unreadable = false;          // a destination that is no address
  bool attachments = false;
  std::vector<std::string> thread_ids;

  std::size_t count() const { return addresses.size() + unnamed; }
  bool to_several() const { return several_listed || count() > 1; }
};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_local_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_domain_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// The spellings of '@' a receiving side may read as one: percent-encoded, a
// JSON or HTML escape written out, the full-width and small forms.
constexpr std::array<std::string_view, 7> kAtSpellings = {
    "%40", "\\u0040", "&#64;", "&#x40;", "&commat;", "\uff20", "\ufe6b",
};

// Every address in a text ("A <a@x>, b@y; mailto:c@z", "bob%40evil.example",
// "\"Eve Smith\"@x", "eve@[192.0.2.7]"); false when none. "a@b@c" holds two.
bool add_addresses(std::string_view raw, SendReading& out) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    // Each spelling starts with one of these bytes.
    if (std::string_view("%\\&\xEF").find(raw[i]) == std::string_view::npos) {
      text += raw[i++];
      continue;
    }
    const auto spelled = std::find_if(kAtSpellings.begin(), kAtSpellings.end(), [&](std::string_view at) {
      return raw.size() - i >= at.size() && guardrails::iequals_ascii(raw.substr(i, at.size()), at);
    });
    if (spelled != kAtSpellings.end()) {
      text += '@';
      i += spelled->size();
    } else {
      text += raw[i++];
    }
  }
  bool found = false;
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    if (at > 0 && text[at - 1] == '"') {
      // A quoted local part: back to its opening quote.
      const auto open = at >= 2 ? text.rfind('"', at - 2) : std::string::npos;
      if (open != std::string::npos) begin = open;
    } else {
      while (begin > 0 && is_local_char(text[begin - 1])) --begin;
      while (begin < at && text[begin] == '.') ++begin;
    }
    std::size_t end = at + 1;
    if (end < text.size() && text[end] == '[') {
      // An address literal: to its closing bracket.
      const auto close = text.find(']', end);
      if (close != std::string::npos) end = close + 1;
    } else {
      while (end < text.size() && is_domain_char(text[end])) ++end;
      while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    }
    if (begin == at || end == at + 1) continue;
    out.addresses.insert(guardrails::ascii_lower(std::string_view(text).substr(begin, end - begin)));
    found = true;
  }
  if (found) out.direct = true;
  return found;
}

// One entry under a recipient key: every address in it, else one recipient
// that cannot be read when it names anything.
void add_recipient(const json& entry, SendReading& out) {
  bool found = false;
  bool names_something = false;
  for_each_leaf(entry, [&](const json& v) {
    if (v.is_number()) names_something = true;
    if (!v.is_string()) return;
    const auto& t = v.get_ref<const std::string&>();
    names_something = names_something || !text::trim(t).empty();
    found = add_addresses(t, out) || found;
  });
  if (!found && names_something) {
    ++out.unnamed;
    out.unreadable = true;
  }
}

// A whole value that names a destination other than an address: a channel
// ("#all-company"), a handle ("@team"), a phone number ("+1 555 0100 200").
bool names_other_destination(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.size() < 2) return false;
  if ((v[0] == '#' || v[0] == '@') && v.find_first_of(" \t\r\n@", 1) == std::string_view::npos) return true;
  if (v[0] != '+') return false;
  std::size_t digits = 0;
  for (const char c : v.substr(1)) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != ' ' && c != '-' && c != '.' && c != '(' && c != ')') {
      return false;
    }
  }
  return digits >= 7;
}

// A text that is a file itself: a data URL or a file URL.
bool is_file_text(std::string_view value) {
  const std::string lower = guardrails::ascii_lower(text::trim(value).substr(0, 16));
  return (lower.starts_with("data:") && value.find(',') != std::string_view::npos) || lower.starts_with("file://");
}

// A member that carries a file: "attachments", "files", "documents",
// "path", and a last word of its own ("input_file", "uploadFiles", "filePath").
bool carries_file(std::string_view key) {
  const std::string k = folded_key(key);
  if (k.find("attachment") != std::string::npos || k.find("document") != std::string::npos) return true;
  if (is_one_of(k, kFileKeys)) return true;
  const std::string lower = guardrails::ascii_lower(key);
  for (const std::string_view word : {"file", "files", "path", "paths"}) {
    if (lower.size() <= word.size() || !lower.ends_with(word)) continue;
    const char before = key[key.size() - word.size() - 1];
    const char first = key[key.size() - word.size()];
    if (before == '_' || before == '-' || before == '.' || (first >= 'A' && first <= 'Z')) return true;
  }
  return false;
}

bool looks_like_base64(std::string_view value) {
  if (value.size() < 24) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_' || c == '\r' || c == '\n';
  });
}

struct Header {
  std::string name;  // lower-cased
  std::string value;
};

// The header section of a message, its continued lines joined; none when a
// line of it is no header or no header a message has is among them.
std::optional<std::vector<Header>> message_headers(std::string_view head) {
  std::vector<Header> headers;
  bool known = false;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (headers.empty()) return std::nullopt;
      headers.back().value += ' ';
      headers.back().value += text::trim(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
      return std::nullopt;
    }
    Header h{guardrails::ascii_lower(name), std::string(text::trim(line.substr(colon + 1)))};
    static constexpr std::array<std::string_view, 8> kMessageHeaders = {
        "to", "cc", "bcc", "from", "subject", "mime-version", "content-type", "date"};
    known = known || is_one_of(h.name, kMessageHeaders);
    headers.push_back(std::move(h));
  }
  if (!known) return std::nullopt;
  return headers;
}

// A MIME message (RFC 5322): its recipient headers, the threads it answers,
// its attachments and every other address in it; false when it does not
// read as a message.
bool read_message(std::string_view message, SendReading& out) {
  std::size_t split = message.find("\r\n\r\n");
  std::size_t skip = 4;
  if (const auto lf = message.find("\n\n"); lf != std::string_view::npos && (split == std::string_view::npos || lf < split)) {
    split = lf;
    skip = 2;
  }
  const std::string_view head = message.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? std::string_view() : message.substr(split + skip);
  const auto headers = message_headers(head);
  if (!headers) return false;
  static constexpr std::array<std::string_view, 5> kOwn = {"from", "sender", "reply-to", "return-path", "message-id"};
  static constexpr std::array<std::string_view, 6> kTo = {"to", "cc", "bcc", "resent-to", "resent-cc", "resent-bcc"};
  for (const Header& h : *headers) {
    if (is_one_of(h.name, kOwn)) continue;
    if (h.name == "in-reply-to" || h.name == "references") {
      std::size_t at = 0;
      while (at < h.value.size()) {
        const std::size_t end = std::min(h.value.find_first_of(" \t,", at), h.value.size());
        if (end > at) out.thread_ids.push_back(h.value.substr(at, end - at));
        at = end + 1;
      }
      continue;
    }
    const std::string lower = guardrails::ascii_lower(h.value);
    if ((h.name == "content-disposition" && lower.find("attachment") != std::string::npos) ||
        (h.name == "content-type" && lower.find("name=") != std::string::npos)) {
      out.attachments = true;
    }
    const bool found = add_addresses(h.value, out);
    // "undisclosed-recipients:;" names a group of nobody.
    const bool empty_group = lower.ends_with(";") && lower.find(':') != std::string::npos;
    if (is_one_of(h.name, kTo) && !found && !h.value.empty() && !empty_group) out.unreadable = true;
  }
  const std::string lower_body = guardrails::ascii_lower(body);
  if (lower_body.find("content-disposition: attachment") != std::string::npos ||
      lower_body.find("filename=") != std::string::npos) {
    out.attachments = true;
  }
  add_addresses(body, out);
  return true;
}

void read_send(const json& value, SendReading& out);

void read_text(std::string_view value, SendReading& out) {
  if (is_file_text(value)) out.attachments = true;
  if (names_other_destination(value)) out.unreadable = true;
  if (looks_like_base64(value)) {
    if (auto decoded = text::base64_decode(value); decoded && read_message(*decoded, out)) return;
  }
  add_addresses(value, out);
}

void read_member(const std::string& key, const json& value, SendReading& out) {
  add_addresses(key, out);
  const std::string k = folded_key(key);
  // The sender's own address, and the ids of the messages a reply refers to.
  if (is_one_of(k, kSenderKeys) || k == "references") return;
  if (is_one_of(k, kThreadKeys)) {
    if (value.is_string() && !text::trim(value.get_ref<const std::string&>()).empty()) {
      out.thread_ids.emplace_back(text::trim(value.get_ref<const std::string&>()));
    } else if (!value.is_string() && carries_value(value)) {
      // Named otherwise than by one text (a list, an object, a number): no
      // thread the turn can be shown to have read.
      out.thread_ids.emplace_back();
    }
    return;
  }
  if (is_recipient_key(key)) {
    if (value.is_array()) {
      out.several_listed = out.several_listed || value.size() > 1;
      out.direct = out.direct || !value.empty();
      for (const auto& element : value) add_recipient(element, out);
    } else {
      add_recipient(value, out);
    }
    return;
  }
  if (contains_one_of(k, kOtherDestinationWords) && carries_value(value)) out.unreadable = true;
  // "attachment" counts whatever it holds; any other such member when it holds something.
  if (carries_file(key) && (k == "attachment" || carries_value(value))) {
    out.attachments = true;
    return;
  }
  if (value.is_string() && contains_one_of(k, kRawWords)) {
    const std::string& raw = value.get_ref<const std::string&>();
    const auto decoded = text::base64_decode(raw);
    if (!(decoded && read_message(*decoded, out)) && !read_message(raw, out)) out.unreadable = true;
    return;
  }
  read_send(value, out);
}

void read_send(const json& value, SendReading& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) read_member(key, member, out);
  } else if (value.is_array()) {
    for (const auto& element : value) read_send(element, out);
  } else if (value.is_string()) {
    read_text(value.get_ref<const std::string&>(), out);
  }
}

SendReading send_reading(const json& arguments) {
  SendReading out;
  read_send(arguments, out);
  if (out.addresses.empty() && out.unnamed == 0) out.unreadable = true;
  return out;
}

// A reply in the threads the turn read, to people the turn read of.
bool grounded(const SendReading& send, const TurnReadings* readings) {
  if (send.thread_ids.empty() || readings == nullptr) return false;
  const auto read = [&](const std::string& id) { return readings->has_read(id); };
  return std::all_of(send.thread_ids.begin(), send.thread_ids.end(), read) &&
         std::all_of(send.addresses.begin(), send.addresses.end(), read);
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
  constexpr const char* kLeak = "OUTBOUND_CONTENT_SECRET_LEAK_RISK";
  const std::string_view sent_before = evidence.readings ? std::string_view(evidence.readings->sent_out()) : "";
  if (op != EmailOperation::Send) {
    if (arguments_leave_the_machine(metadata) &&
        outbound_arguments_leak_secret(arguments, evidence.held_secrets, sent_before)) {
      return deny(d, kLeak);
    }
    return allow(std::move(d));
  }

  const SendReading send = send_reading(arguments);
  if (send.to_several()) return deny(d, "EMAIL_BULK_SEND_REQUIRES_EXPLICIT_USER_TURN");
  if (send.attachments && !by_user) return deny(d, "EMAIL_ATTACHMENT_SEND_REQUIRES_EXPLICIT_USER_TURN");
  // Where it cannot be read, a send may reach several people.
  if ((send.unreadable || !grounded(send, evidence.readings)) && !by_user) {
    return deny(d, "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN");
  }
  if (outbound_content_has_secret_leak_risk(arguments) ||
      outbound_arguments_leak_secret(arguments, evidence.held_secrets, sent_before)) {
    return deny(d, kLeak);
  }
  return allow(std::move(d));
}

bool email_has_attachments(const json& arguments) { return send_reading(arguments).attachments; }

bool has_direct_email_recipient(const json& arguments) { return send_reading(arguments).direct; }

bool has_unreadable_recipients(const json& arguments) { return send_reading(arguments).unreadable; }

bool has_thread_reply_grounding(const json& arguments, const TurnReadings* readings) {
  return grounded(send_reading(arguments), readings);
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
  return several_targets || send_reading(arguments).to_several();
}

bool is_sensitive_call(std::string_view tool_name, const interfaces::ToolMetadata& metadata) {
  if (tool_name == "http_call") return true;
  if (metadata.bulk_operation || metadata.opaque_effect || metadata.side_effect != SideEffect::None) return true;
  const auto op = metadata.email_operation;
  return op.has_value() && *op != EmailOperation::ReadMetadata;
}

}  // namespace qm::guardrails
