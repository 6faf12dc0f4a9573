#include "guardrails/send_reading.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "guardrails/ascii.h"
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

// Calls a function on every value that is neither an object nor an array.
template <class Visit>
void for_each_leaf(const json& value, const Visit& visit) {
  if (value.is_object() || value.is_array()) {
    for (const auto& element : value) for_each_leaf(element, visit);
  } else {
    visit(value);
  }
}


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

}  // namespace

SendReading send_reading(const json& arguments) {
  SendReading out;
  read_send(arguments, out);
  if (out.addresses.empty() && out.unnamed == 0) out.unreadable = true;
  return out;
}

}  // namespace qm::guardrails
