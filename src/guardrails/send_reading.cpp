#include "guardrails/send_reading.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/json_text.h"
#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/mail_reading.h"
#include "guardrails/tool_arguments.h"

namespace qm::guardrails {

using nlohmann::json;

std::string folded_key(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c != '_' && c != '-') out += guardrails::ascii_lower(c);
  }
  return out;
}

namespace {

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
constexpr std::array<std::string_view, 5> kSenderKeys = {"from", "sender", "fromemail", "fromaddress",
                                                         "senderemail"};
constexpr std::array<std::string_view, 9> kThreadKeys = {
    "threadid",       "messageid",      "inreplyto",       "replytomessageid", "includemessage",
    "forwardmessage", "originalmessage", "quotedmessage", "attachmessage"};

// A member that names a message or a thread by its id, whatever it is called.
bool names_a_message(const std::string& k) {
  return is_one_of(k, kThreadKeys) || k.ends_with("messageid") || k.ends_with("threadid") ||
         k.ends_with("conversationid");
}
// Destinations that are no address, and free text that says where to send.
constexpr std::array<std::string_view, 23> kOtherDestinationWords = {
    "channel",      "phone",     "mobile",  "sms",     "whatsapp", "chatid",      "room",    "webhook",
    "audience",     "destination", "conversation", "list", "distribution", "group", "segment", "team",
    "user",         "member",    "broadcast", "cohort", "tonumber", "instruction", "target",
};
// Names under which a raw MIME message travels.
constexpr std::array<std::string_view, 3> kRawWords = {"raw", "mime", "rfc822"};
constexpr std::array<std::string_view, 16> kFileKeys = {
    "file",     "files",    "filename", "filenames", "filepath", "filepaths", "fileid", "fileids",
    "fileurl",  "fileurls", "filedata", "filecontent", "path",   "paths",     "upload", "uploads",
};

// A member that names whom a send goes to: one of the known names, or a
// name with a word for recipients in it ("cc_contact_ids", "recipientList",
// "additional_attendees") or the word "to" ("to_list", "toIds", "forward_to").
bool is_recipient_key(std::string_view key) {
  static constexpr std::array<std::string_view, 16> kRecipientWords = {
      "cc",        "bcc",       "recipient",   "recipients",   "addressee", "addressees",
      "attendee",  "attendees", "participant", "participants", "invitee",   "invitees",
      "address",   "addresses", "rcpt",        "dest",
  };
  if (is_one_of(folded_key(key), kRecipientKeys)) return true;
  const std::vector<std::string> words = text::name_words(key);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w == "to" || is_one_of(w, kRecipientWords); });
}

// A recipient list: its addresses, and each bare mailbox as one recipient
// more; one in doubt may go to several people.
void add_list(const AddressList& list, SendReading& out) {
  out.addresses.insert(list.addresses.begin(), list.addresses.end());
  out.unnamed += list.bare;
  if (list.bare > 0) out.unaccounted = true;
  if (!list.addresses.empty()) out.direct = true;
  if (list.unreadable) out.unreadable = true;
  if (list.in_doubt) out.in_doubt = true;
}

void add_scanned(std::string_view text, SendReading& out) {
  for (auto& a : scan_addresses(text)) {
    out.addresses.insert(std::move(a));
    out.direct = true;
  }
}

// A text where the gate does not know what stands (a member of no known
// meaning, a header it does not know, a member's name): one with an '@' in
// any spelling is read as a recipient list would be ("eve @ evil.example",
// "Eve <eve (x) @ evil.example>"), and one the list reader cannot account
// for is in doubt.
void add_unknown_text(std::string_view text, SendReading& out) {
  add_scanned(text, out);
  if (!holds_at_sign(text)) return;
  const AddressList list = read_address_list(text);
  out.addresses.insert(list.addresses.begin(), list.addresses.end());
  if (!list.addresses.empty()) out.direct = true;
  if (list.unreadable || list.mailboxes.empty()) out.in_doubt = true;
}

// An attachment, and how the call names it (empty: by no text).
void add_file(SendReading& out, std::string_view name = {}) {
  out.attachments = true;
  out.files.emplace_back(text::trim(name));
}

// A text that is a file itself: a data URL or a file URL.
bool is_file_text(std::string_view value) {
  const std::string lower = guardrails::ascii_lower(text::trim(value).substr(0, 16));
  return (lower.starts_with("data:") && value.find(',') != std::string_view::npos) || lower.starts_with("file://");
}

// A data URL inside a text, as an HTML body inlines an image: "data:" right
// before a type/subtype.
bool holds_data_url(std::string_view value) {
  const std::string lower = guardrails::ascii_lower(value);
  for (auto at = lower.find("data:"); at != std::string::npos; at = lower.find("data:", at + 1)) {
    std::size_t i = at + 5;
    const auto token = [&] {
      const std::size_t from = i;
      while (i < lower.size() && (is_ascii_alnum(lower[i]) || lower[i] == '.' || lower[i] == '+' || lower[i] == '-')) ++i;
      return i > from;
    };
    if (token() && i < lower.size() && lower[i] == '/' && (++i, token())) return true;
  }
  return false;
}

bool looks_like_base64(std::string_view value) {
  if (value.size() < 24) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_' || c == '\r' || c == '\n';
  });
}

// Base64 whose bytes open as a file: a PDF, an archive or office file, an image, audio or video.
bool decodes_to_file(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.size() < 8) return false;
  const auto decoded = text::base64_decode(trimmed);
  if (!decoded || decoded->size() < 4) return false;
  static constexpr std::array<std::string_view, 14> kSignatures = {
      "%PDF",      "PK\x03\x04", "\x89PNG",      "GIF8", "\xFF\xD8\xFF", std::string_view("II*\0", 4),
      std::string_view("MM\0*", 4), "\x1F\x8B", "7z\xBC\xAF", "Rar!", "\xD0\xCF\x11\xE0", "RIFF", "OggS", "ID3",
  };
  const std::string_view bytes(*decoded);
  if (bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp") return true;  // MP4, MOV, HEIC
  return std::any_of(kSignatures.begin(), kSignatures.end(), [&](std::string_view sig) { return bytes.starts_with(sig); });
}

bool is_file(std::string_view value) { return is_file_text(value) || holds_data_url(value) || decodes_to_file(value); }

// A text that names a file by its path, as a sending side on this machine
// reads one: "/home/me/q3.pdf", "~/q3.pdf", "./q3.pdf", a drive letter's, a share's.
bool looks_like_path(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.size() < 2) return false;
  if (v[0] == '/' || v.starts_with("~/") || v.starts_with("./") || v.starts_with("../") || v.starts_with("\\\\")) {
    return true;
  }
  return v.size() >= 3 && ((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z')) && v[1] == ':' &&
         (v[2] == '\\' || v[2] == '/');
}

// What a member whose meaning the gate does not know may hold without
// counting as an attachment: a short plain text, a number, a switch.
constexpr std::size_t kShortText = 200;
bool is_short_plain(const json& value) {
  if (value.is_array() || value.is_object()) return false;
  if (!value.is_string()) return true;
  const std::string& v = value.get_ref<const std::string&>();
  return v.size() <= kShortText && v.find("://") == std::string::npos && !looks_like_base64(text::trim(v)) &&
         !is_file(v) && !looks_like_path(v);
}

constexpr std::array<std::string_view, 7> kAddressMembers = {"email", "address", "emailaddress", "addr",
                                                             "mail",  "value",   "recipient"};

// Members a recipient object holds beside its addresses.
constexpr std::array<std::string_view, 8> kRecipientDetails = {"name", "displayname", "fullname", "type",
                                                               "kind", "role",        "id",       "contactid"};

// Where a text stands: where the gate knows what a text means, where it
// does not, or in what the message says (its text or HTML body).
enum class Stands : std::uint8_t { Known, Unknown, Body };

void read_send(const json& value, SendReading& out, bool top = false, Stands where = Stands::Known);

// Texts, or objects of an address and a recipient's details, or lists of those.
bool names_only(const json& value) {
  if (value.is_string() || value.is_null()) return true;
  if (value.is_array()) return std::all_of(value.begin(), value.end(), [](const json& v) { return names_only(v); });
  if (!value.is_object()) return false;
  return std::all_of(value.items().begin(), value.items().end(), [](const auto& item) {
    const std::string k = folded_key(item.key());
    return (is_one_of(k, kAddressMembers) || is_one_of(k, kRecipientDetails)) && item.value().is_primitive();
  });
}

// One entry under a recipient key: every address in it and each bare name
// beside them, else one recipient that cannot be read when it names
// anything. A text is an address list; in an object only the address
// members are ("name" is a display name).
void add_recipient(const json& entry, SendReading& out) {
  // An object with more than a recipient's members is a message of its own
  // ("email": {"to": ..., "media": ...}), read as one.
  if (entry.is_object() && std::any_of(entry.items().begin(), entry.items().end(), [](const auto& item) {
        const std::string k = folded_key(item.key());
        return !is_one_of(k, kAddressMembers) && !is_one_of(k, kRecipientDetails) && !is_recipient_key(item.key());
      })) {
    read_send(entry, out);
    return;
  }
  bool found = false;
  bool names_something = false;
  const auto visit = [&](const auto& self, const json& v, bool as_list) -> void {
    if (v.is_object()) {
      for (const auto& [key, member] : v.items()) {
        self(self, member, is_one_of(folded_key(key), kAddressMembers) || is_recipient_key(key));
      }
    } else if (v.is_array()) {
      for (const auto& element : v) self(self, element, as_list);
    } else if (v.is_number()) {
      names_something = true;
    } else if (v.is_string()) {
      const auto& t = v.get_ref<const std::string&>();
      names_something = names_something || !text::trim(t).empty();
      if (is_file(t)) add_file(out);
      if (as_list) {
        const AddressList list = read_address_list(t);
        found = found || !list.addresses.empty() || list.bare > 0;
        add_list(list, out);
      } else {
        // A display name or detail beside the address: a receiving side may
        // write it into the header, so an at sign in it is read as a list's.
        const std::vector<std::string> scanned = scan_addresses(t);
        found = found || !scanned.empty();
        add_unknown_text(t, out);
      }
    }
  };
  visit(visit, entry, true);
  if (!found && names_something) {
    ++out.unnamed;
    out.unreadable = true;
    out.unaccounted = true;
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

void add_thread_ids(std::string_view value, SendReading& out) {
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t end = std::min(value.find_first_of(" \t,", at), value.size());
    if (end > at) out.thread_ids.emplace_back(value.substr(at, end - at));
    at = end + 1;
  }
}

// Where replies to the send go: the sender's own addresses, and anyone else
// as a recipient, since the conversation moves there.
void add_reply_to(AddressList list, const std::set<std::string>& own, SendReading& out) {
  std::erase_if(list.addresses, [&](const std::string& a) { return own.contains(a); });
  add_list(list, out);
}

// A raw message's headers that name its recipients.
constexpr std::array<std::string_view, 6> kTo = {"to", "cc", "bcc", "resent-to", "resent-cc", "resent-bcc"};

// A MIME message: its recipient headers read as address lists, the threads
// it answers, its attachments and every other address in it; false when it
// does not read as a message.
bool read_message(std::string_view message, SendReading& out) {
  const auto m = read_raw_message(message);
  if (!m) return false;
  out.names_destination = true;
  static constexpr std::array<std::string_view, 4> kSenders = {"from", "sender", "resent-from", "resent-sender"};
  static constexpr std::array<std::string_view, 5> kIds = {"return-path", "message-id", "resent-message-id",
                                                           "content-id", "content-type"};
  std::set<std::string> own;
  for (const RawMessage::Header& h : m->headers) {
    if (is_one_of(h.name, kSenders)) {
      const AddressList list = read_address_list(h.value);
      own.insert(list.addresses.begin(), list.addresses.end());
      if (list.in_doubt || (list.unreadable && holds_at_sign(h.value))) out.in_doubt = true;
    }
  }
  out.senders.insert(own.begin(), own.end());
  for (const RawMessage::Header& h : m->headers) {
    if (is_one_of(h.name, kIds) || is_one_of(h.name, kSenders)) continue;
    if (h.name == "reply-to") {
      add_reply_to(read_address_list(h.value), own, out);
    } else if (h.name == "in-reply-to" || h.name == "references") {
      add_thread_ids(h.value, out);
    } else if (is_one_of(h.name, kTo)) {
      add_list(read_address_list(h.value), out);
    } else if (h.name == "subject") {
      add_scanned(h.value, out);
    } else {
      add_unknown_text(h.value, out);
    }
  }
  if (m->attachments) add_file(out);
  // What its text parts say counts, but for the sender's own address (a
  // signature's): no one sends a message to its sender by writing it there.
  for (auto& a : scan_addresses(m->text)) {
    if (own.contains(a)) continue;
    out.addresses.insert(std::move(a));
    out.direct = true;
  }
  return true;
}

// A text that opens with a message's header lines and names recipients in them.
bool is_message_text(std::string_view value) {
  if (value.find('\n') == std::string_view::npos || value.find(':') == std::string_view::npos) return false;
  const auto m = read_raw_message(value);
  return m && std::any_of(m->headers.begin(), m->headers.end(),
                          [](const RawMessage::Header& h) { return is_one_of(h.name, kTo); });
}

// Calls a function on every text in the value.
template <class Visit>
void for_each_text(const json& value, const Visit& visit) {
  if (value.is_string()) {
    visit(value.get_ref<const std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (const auto& element : value) for_each_text(element, visit);
  }
}

// Whether a value holds a number or a true anywhere.
bool holds_other_than_texts(const json& value) {
  if (value.is_object() || value.is_array()) {
    return std::any_of(value.begin(), value.end(), [](const json& v) { return holds_other_than_texts(v); });
  }
  return value.is_number() || (value.is_boolean() && value.get<bool>());
}

// The addresses of an object's own sender members; one the list reader
// cannot account for puts the send in doubt.
std::set<std::string> sender_addresses(const json& object, SendReading& out) {
  std::set<std::string> own;
  for (const auto& [key, member] : object.items()) {
    if (!is_one_of(folded_key(key), kSenderKeys)) continue;
    for_each_text(member, [&](const std::string& t) {
      const AddressList list = read_address_list(t);
      own.insert(list.addresses.begin(), list.addresses.end());
      // A name left beside an address: a sender the gate cannot count.
      if (list.in_doubt || (list.unreadable && holds_at_sign(t))) out.in_doubt = true;
    });
  }
  return own;
}

// A text of the send. A body is what the message says, no recipient list:
// a signature's or a quoted message's address in it is nobody the send goes
// to. It may still carry a file, or be a whole message under a body's name.
void read_text(std::string_view value, SendReading& out, Stands where) {
  // A send written as JSON inside a text ("arguments": "{\"to\": ...}")
  // reaches whoever its members name once the other side parses it.
  if (const std::string_view t = text::trim(value); t.size() >= 2 && (t.front() == '{' || t.front() == '[')) {
    if (const json parsed = json_text::parse_or_discarded(t); parsed.is_structured()) {
      read_send(parsed, out, false, where);
      return;
    }
  }
  // A whole message in a text under any name is read as a raw one.
  if (is_message_text(value) && read_message(value, out)) return;
  if (is_file(value)) add_file(out);
  if (where != Stands::Body && names_other_destination(value)) out.unreadable = out.unaccounted = true;
  if (looks_like_base64(value)) {
    if (auto decoded = text::base64_decode(value); decoded && read_message(*decoded, out)) return;
  }
  if (where == Stands::Unknown) {
    add_unknown_text(value, out);
  } else if (where == Stands::Known) {
    add_scanned(value, out);
  }
}

// The names of the files a member that carries files holds: texts, or the
// name members of objects; a file given by its content, or by nothing the
// gate can read, is named by no text.
void add_files(const json& value, SendReading& out) {
  static constexpr std::array<std::string_view, 10> kNames = {"path",     "filepath", "filename", "name", "file",
                                                              "fileid",   "id",       "attachmentid", "url", "fileurl"};
  static constexpr std::array<std::string_view, 8> kDetails = {"type", "mimetype", "contenttype", "size",
                                                               "filetype", "disposition", "contentdisposition", "inline"};
  if (value.is_array()) {
    for (const auto& element : value) add_files(element, out);
  } else if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    if (text::trim(t).empty()) return;
    add_file(out, is_file(t) || looks_like_base64(text::trim(t)) ? std::string_view() : std::string_view(t));
  } else if (value.is_object()) {
    const std::size_t before = out.files.size();
    bool other = false;
    for (const auto& [key, member] : value.items()) {
      const std::string k = folded_key(key);
      if (is_one_of(k, kNames) && member.is_string()) {
        add_files(member, out);
      } else if (!is_one_of(k, kDetails)) {
        other = true;  // its content, or what the gate cannot tell
      }
    }
    if (other || out.files.size() == before) add_file(out);
  } else if (!value.is_null() && !(value.is_boolean() && !value.get<bool>())) {
    add_file(out);
  }
}

// The members whose meaning the gate knows beside recipients, senders,
// threads, files and raw messages: a connector call's own, the ones that
// wrap the send, and what a message says and how it is written.
constexpr std::array<std::string_view, 39> kKnownMembers = {
    // the connector call and the members that wrap a send
    "action", "tool", "toolname", "server", "servername", "connector", "arguments", "args", "parameters", "params",
    "payload", "input", "message", "email", "headers", "references",
    // what the message says and how it is written
    "subject", "title", "body", "text", "html", "htmlbody", "textbody", "bodyhtml", "bodytext", "plaintext",
    "plainbody", "content", "msg", "note", "signature", "contenttype", "bodytype", "format", "ishtml", "importance",
    "priority", "draft", "savetosentitems",
};
// Of those, the ones that hold the message's text or HTML body.
constexpr std::array<std::string_view, 12> kBodyMembers = {
    "body",     "text",      "html",    "htmlbody", "textbody", "bodyhtml",
    "bodytext", "plaintext", "plainbody", "content", "msg",     "signature",
};

void read_member(const std::string& key, const json& value, SendReading& out, bool top,
                 const std::set<std::string>& own, Stands parent) {
  add_unknown_text(key, out);
  const std::string k = folded_key(key);
  // The sender's own address, and the ids of the messages a reply refers to,
  // each a message the send names as its thread is (as a References header
  // is); anything more under those names is read as a send of its own.
  if (is_one_of(k, kSenderKeys) || k == "references") {
    const bool references = k == "references";
    for_each_text(value, [&](const std::string& t) {
      if (is_file(t)) {
        add_file(out);
      } else if (references) {
        add_thread_ids(t, out);
      }
    });
    // A reference that is no text names no message the turn can be shown to have read.
    if (references && holds_other_than_texts(value)) out.thread_ids.emplace_back();
    if (!names_only(value)) read_send(value, out);
    return;
  }
  if (k == "replyto") {
    out.names_destination = true;
    for_each_text(value, [&](const std::string& t) { add_reply_to(read_address_list(t), own, out); });
    return;
  }
  if (names_a_message(k)) {
    if (value.is_string() && !text::trim(value.get_ref<const std::string&>()).empty()) {
      out.thread_ids.emplace_back(text::trim(value.get_ref<const std::string&>()));
    } else if (!value.is_string() && carries_value(value)) {
      // Named otherwise than by one text (a list, an object, a number): no
      // thread the turn can be shown to have read, and whatever else it
      // holds is read as the rest of the send is.
      out.thread_ids.emplace_back();
      if (!names_only(value)) read_send(value, out);
    }
    return;
  }
  if (is_recipient_key(key)) {
    out.names_destination = true;
    if (value.is_array()) {
      out.several_listed = out.several_listed || value.size() > 1;
      out.direct = out.direct || !value.empty();
      for (const auto& element : value) add_recipient(element, out);
    } else {
      add_recipient(value, out);
    }
    return;
  }
  // The acting user's id is the call's own, at its top only.
  const bool own_user = top && k == "userid";
  const bool destination = !own_user && contains_one_of(k, kOtherDestinationWords) && carries_value(value);
  if (destination) out.unreadable = out.unaccounted = out.names_destination = true;
  // "attachment" counts whatever it holds; any other such member when it holds something.
  if (carries_file(key)) {
    if (carries_value(value)) {
      const std::size_t before = out.files.size();
      add_files(value, out);
      if (out.files.size() == before) add_file(out);
    } else if (k == "attachment") {
      add_file(out);
    }
    return;
  }
  if (value.is_string() && contains_one_of(k, kRawWords)) {
    const std::string& raw = value.get_ref<const std::string&>();
    const auto decoded = text::base64_decode(raw);
    if (!(decoded && read_message(*decoded, out)) && !read_message(raw, out)) {
      out.unreadable = out.unaccounted = out.names_destination = true;
    }
    return;
  }
  // A member of no known meaning ("media", "inline", "parts", "segment_id")
  // that holds more than a short plain text carries a file or a destination.
  const bool known = own_user || is_one_of(k, kKnownMembers);
  if (!known && !destination && !is_short_plain(value)) add_file(out);
  // A header list's texts are headers' values, whose meaning the gate reads
  // by their names alone; under a member of no known meaning, a body's name
  // tells nothing of what the text is.
  const bool body = is_one_of(k, kBodyMembers) && parent != Stands::Unknown;
  read_send(value, out, false,
            body ? Stands::Body : (known && k != "headers") ? Stands::Known : Stands::Unknown);
}

void read_send(const json& value, SendReading& out, bool top, Stands where) {
  // A header as a header list gives it ({"name": "Bcc", "value": ...}) reads
  // as the member of its name.
  if (value.is_object() && value.size() == 2 && value.contains("name") && value["name"].is_string() &&
      value.contains("value")) {
    read_send(json{{value["name"].get_ref<const std::string&>(), value["value"]}}, out);
    return;
  }
  if (value.is_object()) {
    const std::set<std::string> own = sender_addresses(value, out);
    out.senders.insert(own.begin(), own.end());
    for (const auto& [key, member] : value.items()) read_member(key, member, out, top, own, where);
  } else if (value.is_array()) {
    for (const auto& element : value) read_send(element, out, false, where);
  } else if (value.is_string()) {
    read_text(value.get_ref<const std::string&>(), out, where);
  }
}

// The texts of the call that may name a message, wherever they stand.
void add_texts(const json& value, SendReading& out, bool body = false) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out.texts.push_back(key);
      add_texts(member, out, body || is_one_of(folded_key(key), kBodyMembers));
    }
  } else if (value.is_array()) {
    for (const auto& element : value) add_texts(element, out, body);
  } else if (value.is_number()) {
    out.texts.push_back(value.dump());
  } else if (value.is_string()) {
    const std::string_view t = text::trim(value.get_ref<const std::string&>());
    if (t.empty()) return;
    // A whole message, plain or in base64: its headers name messages, its
    // text parts are its body.
    const auto decoded = looks_like_base64(t) ? text::base64_decode(t) : std::nullopt;
    if (const auto m = decoded ? read_raw_message(*decoded) : std::nullopt; m || is_message_text(t)) {
      const auto message = m ? m : read_raw_message(t);
      for (const RawMessage::Header& h : message->headers) out.texts.push_back(h.value);
      out.bodies.push_back(message->text);
      return;
    }
    (body ? out.bodies : out.texts).emplace_back(t);
    if (t.front() == '{' || t.front() == '[') {
      if (const json parsed = json_text::parse_or_discarded(t); parsed.is_structured()) add_texts(parsed, out);
    }
  }
}

}  // namespace

SendReading send_reading(const json& arguments) {
  SendReading out;
  read_send(arguments, out, true);
  add_texts(arguments, out);
  if (out.addresses.empty() && out.unnamed == 0) out.unreadable = true;
  return out;
}

}  // namespace qm::guardrails
