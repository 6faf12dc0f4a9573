#include "guardrails/turn_readings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <utility>

#include "core/json_text.h"
#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/mail_reading.h"
#include "guardrails/redaction.h"
#include "guardrails/send_reading.h"
#include "guardrails/user_words.h"

namespace qm::guardrails {
namespace {

// Shorter ids are numbers and words that any text holds.
constexpr std::size_t kMinIdLength = 6;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '@' || static_cast<unsigned char>(c) >= 0x80;
}

// The id as it stands in a text: not inside a longer id ("thr-1" in
// "thr-12"); a dot counts as part of it only between id characters.
bool stands_whole(std::string_view text, std::size_t at, std::size_t size) {
  const auto inside = [&](std::size_t i) {
    if (is_id_char(text[i])) return true;
    return text[i] == '.' && i > 0 && i + 1 < text.size() && is_id_char(text[i - 1]) && is_id_char(text[i + 1]);
  };
  if (at > 0 && inside(at - 1)) return false;
  return at + size >= text.size() || !inside(at + size);
}

bool holds(std::string_view text, std::string_view id) {
  for (auto at = text.find(id); at != std::string_view::npos; at = text.find(id, at + 1)) {
    if (stands_whole(text, at, id.size())) return true;
  }
  return false;
}

// An id as it is compared: trimmed, without angle brackets, in ASCII lower case.
std::string normalised_id(std::string_view id) {
  std::string_view wanted = text::trim(id);
  if (wanted.size() >= 2 && wanted.front() == '<' && wanted.back() == '>') {
    wanted = text::trim(wanted.substr(1, wanted.size() - 2));
  }
  return ascii_lower(wanted);
}

// Every string and number of a value, one a line, JSON texts as the values they hold.
void add_said(const nlohmann::json& value, std::string& out) {
  if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    const std::string_view trimmed = text::trim(t);
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      const nlohmann::json parsed = json_text::parse_or_discarded(trimmed);
      if (!parsed.is_discarded()) return add_said(parsed, out);
    }
    out += t;
    out += '\n';
  } else if (value.is_number()) {
    out += number_text(value);
    out += '\n';
  } else if (value.is_object() || value.is_array()) {
    for (const auto& member : value) add_said(member, out);
  }
}

std::string said_texts(const nlohmann::json& value) {
  std::string out;
  add_said(value, out);
  return out;
}

// ---- the messages an e-mail read gives as fields ----

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Member names, folded, of a message's ids and of its parties.
constexpr std::array<std::string_view, 5> kIdMembers = {"id", "threadid", "messageid", "internetmessageid",
                                                        "conversationid"};
constexpr std::array<std::string_view, 16> kPartyMembers = {
    "from",        "sender",       "to",          "cc",          "replyto",      "fromaddress",
    "fromemail",   "senderemail",  "toaddress",   "toaddresses", "torecipients", "ccaddress",
    "ccaddresses", "ccrecipients", "replytoaddress", "replytoaddresses",
};
// Header names, as a header list or a raw message gives them.
constexpr std::array<std::string_view, 5> kPartyHeaders = {"from", "sender", "to", "cc", "reply-to"};

struct Found {
  std::set<std::string> ids;
  std::set<std::string> parties;
  std::string said;
  // Its parties by the member that named them, of those a reply answers.
  std::set<std::string> from, sender, reply_to;
  // Whom a reply that names no one answers: its Reply-To, else its From,
  // else its Sender.
  std::set<std::string> answered() const { return !reply_to.empty() ? reply_to : !from.empty() ? from : sender; }
  // The words each party goes by: its display name's and its address's.
  std::map<std::string, std::set<std::string>> names;
};

// The set a party member's or header's name (folded, or a lower-cased header
// name) puts its mailboxes in beside the parties, if any.
std::set<std::string>* answering(std::string_view name, Found& found) {
  static constexpr std::array<std::string_view, 3> kFrom = {"from", "fromaddress", "fromemail"};
  static constexpr std::array<std::string_view, 2> kSender = {"sender", "senderemail"};
  static constexpr std::array<std::string_view, 4> kReplyTo = {"replyto", "reply-to", "replytoaddress",
                                                               "replytoaddresses"};
  if (is_one_of(name, kFrom)) return &found.from;
  if (is_one_of(name, kSender)) return &found.sender;
  if (is_one_of(name, kReplyTo)) return &found.reply_to;
  return nullptr;
}

// Members of a party given as an object that hold its address; its other
// texts (a name) account for no '@' but the address's own.
constexpr std::array<std::string_view, 6> kPartyAddressMembers = {"email", "address", "emailaddress", "addr", "mail",
                                                             "value"};

// The mailboxes of every text under a party member; a list whose reading
// is in doubt names no party, and neither does an entry whose name holds
// an address other than its own.
void add_parties(const nlohmann::json& value, Found& found) {
  if (value.is_array()) {
    for (const auto& element : value) add_parties(element, found);
  } else if (value.is_string()) {
    const AddressList list = read_address_list(value.get_ref<const std::string&>());
    if (!list.unreadable) found.parties.insert(list.mailboxes.begin(), list.mailboxes.end());
  } else if (value.is_object()) {
    Found entry;
    std::set<std::string> named;
    bool whole = true;
    for (const auto& [key, member] : value.items()) {
      if (is_one_of(folded_key(key), kPartyAddressMembers)) {
        const std::size_t before = entry.parties.size();
        add_parties(member, entry);
        // Its address as a text, or as an object of its own ({"emailAddress": {"name", "address"}}).
        whole = whole && (member.is_string() || member.is_object()) && entry.parties.size() > before;
      } else if (member.is_string()) {
        const std::string& t = member.get_ref<const std::string&>();
        const std::vector<std::string> in_name = scan_addresses(t);
        if (in_name.empty() && holds_at_sign(t)) whole = false;
        named.insert(in_name.begin(), in_name.end());
      } else if (!member.is_primitive()) {
        whole = false;  // a party within a party: not this message's own
      }
    }
    for (const auto& a : named) whole = whole && entry.parties.contains(a);
    if (whole) found.parties.insert(entry.parties.begin(), entry.parties.end());
  }
}

// A party member or header: its mailboxes, as parties and by their role.
// The words a party entry goes by, kept for its one mailbox: the words of
// its display name (the entry's other texts) and of its address's local part.
void add_party_names(const nlohmann::json& value, Found& found) {
  if (value.is_array()) {
    for (const auto& element : value) add_party_names(element, found);
    return;
  }
  if (!value.is_string() && !value.is_object()) return;
  Found one;
  add_parties(value, one);
  if (one.parties.size() != 1) return;
  const std::string& address = *one.parties.begin();
  std::set<std::string>& words = found.names[address];
  const auto add_words = [&](std::string_view text) {
    for (std::string& w : name_words(text)) words.insert(std::move(w));
  };
  add_words(address.substr(0, address.find('@')));
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    add_words(text.substr(0, std::min(text.find('<'), text.find('@'))));
  } else {
    for (const auto& [key, member] : value.items()) {
      if (member.is_string() && member.get_ref<const std::string&>().find('@') == std::string::npos) {
        add_words(member.get_ref<const std::string&>());
      }
    }
  }
}

void add_party(std::string_view name, const nlohmann::json& value, Found& found) {
  add_party_names(value, found);
  Found one;
  add_parties(value, one);
  found.parties.insert(one.parties.begin(), one.parties.end());
  if (std::set<std::string>* role = answering(name, found)) role->insert(one.parties.begin(), one.parties.end());
}

void add_id(const nlohmann::json& value, Found& found) {
  if (value.is_string()) {
    found.ids.insert(normalised_id(value.get_ref<const std::string&>()));
  } else if (value.is_number()) {
    found.ids.insert(value.dump());
  }
}

void add_header(std::string_view name, const nlohmann::json& value, Found& found) {
  const std::string lower = ascii_lower(text::trim(name));
  if (is_one_of(lower, kPartyHeaders)) add_party(lower, value, found);
  if (lower == "message-id") add_id(value, found);
}

// A header list: [{"name": "From", "value": ...}] or {"From": ...}.
void add_headers(const nlohmann::json& headers, Found& found) {
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) add_header(name, value, found);
  } else if (headers.is_array()) {
    for (const auto& h : headers) {
      if (h.is_object() && h.contains("name") && h["name"].is_string() && h.contains("value")) {
        add_header(h["name"].get_ref<const std::string&>(), h["value"], found);
      }
    }
  }
}

void add_raw(const std::string& raw, Found& found) {
  const auto decoded = text::base64_decode(raw);
  auto message = decoded ? read_raw_message(*decoded) : std::nullopt;
  if (!message) message = read_raw_message(raw);
  if (!message) return;
  for (const auto& h : message->headers) add_header(h.name, h.value, found);
}

// What a message says, not who it is between.
constexpr std::array<std::string_view, 10> kSaidMembers = {"body",    "snippet", "subject",  "text",        "html",
                                                           "content", "preview", "textbody", "bodypreview", "htmlbody"};

bool is_text_item(const nlohmann::json& value) {
  return value.is_object() && value.contains("type") && value["type"] == "text" && value.contains("text") &&
         value["text"].is_string();
}

// The members under which a thread holds its own messages.
constexpr std::array<std::string_view, 10> kThreadMessages = {
    "messages", "emails", "items", "replies", "last", "lastmessage", "latest", "latestmessage", "first",
    "firstmessage"};

// Walks a read's result for messages. A message is an object with parties
// of its own (sender, recipient and Reply-To members, a header list, a raw
// message, a MIME payload's top-level header list); it goes with its own
// ids and those of the objects it sits in (a thread). Nothing inside a
// message is another message of this read: its MIME parts, an attached,
// forwarded or quoted message are what it says. Only a thread (a thread id
// and no message id of its own) holds messages, under the members that
// name them. A JSON text outside every message is read as a listing, but
// of a content list only its first text item; the other text items, and
// the texts inside a listing, are texts.
void collect(const nlohmann::json& value, const std::set<std::string>& outer, bool texts,
             std::vector<Found>& out) {
  if (value.is_array()) {
    bool first_text = texts;
    for (const auto& element : value) {
      if (is_text_item(element)) {
        collect(element, outer, first_text, out);
        first_text = false;
      } else {
        collect(element, outer, false, out);
      }
    }
    return;
  }
  if (value.is_string()) {
    const std::string_view t = text::trim(value.get_ref<const std::string&>());
    if (!texts || t.empty() || (t.front() != '{' && t.front() != '[')) return;
    const nlohmann::json parsed = json_text::parse_or_discarded(t);
    if (!parsed.is_discarded()) collect(parsed, outer, false, out);
    return;
  }
  if (!value.is_object()) return;
  if (is_text_item(value)) {
    collect(value["text"], outer, texts, out);
    return;
  }
  Found found{outer, {}, {}};
  bool message = false;
  bool has_ids = false;
  bool thread_id = false;
  bool message_id = false;
  for (const auto& [key, member] : value.items()) {
    const std::string k = folded_key(key);
    if (is_one_of(k, kIdMembers)) {
      add_id(member, found);
      has_ids = true;
      thread_id = thread_id || k == "threadid" || k == "conversationid";
      message_id = message_id || k == "messageid" || k == "internetmessageid";
    } else if (is_one_of(k, kPartyMembers)) {
      add_party(k, member, found);
      message = true;
    } else if (k == "headers") {
      add_headers(member, found);
      message = true;
    } else if (k == "payload" && member.is_object() && member.contains("headers")) {
      add_headers(member["headers"], found);
      message = true;
    } else if (k == "raw" && member.is_string()) {
      add_raw(member.get_ref<const std::string&>(), found);
      message = true;
    }
  }
  if (message) {
    found.said = said_texts(value);
    const std::set<std::string> ids = found.ids;
    if (!found.ids.empty() && !found.parties.empty()) out.push_back(std::move(found));
    if (!thread_id || message_id) return;
    for (const auto& [key, member] : value.items()) {
      if (is_one_of(folded_key(key), kThreadMessages)) collect(member, ids, false, out);
    }
    return;
  }
  // A listing, a thread or a result around messages.
  for (const auto& [key, member] : value.items()) {
    const std::string k = folded_key(key);
    if (has_ids && is_one_of(k, kSaidMembers)) continue;
    collect(member, found.ids, texts, out);
  }
}

// Every address in the strings and keys of a value, as the scan reads them.
void add_written_addresses(const nlohmann::json& value, std::set<std::string>& out) {
  if (value.is_string()) {
    for (std::string& address : scan_addresses(value.get_ref<const std::string&>())) out.insert(std::move(address));
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      for (std::string& address : scan_addresses(key)) out.insert(std::move(address));
      add_written_addresses(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) add_written_addresses(element, out);
  }
}

// The digits of each number a text writes, its blanks, dashes, dots, slashes,
// brackets and plus signs dropped; shorter runs are no phone number.
constexpr std::size_t kMinNumberDigits = 5;

std::vector<std::string> digit_runs(std::string_view text) { return guardrails::digit_runs(text, kMinNumberDigits); }

// Members, folded, that name a contact.
constexpr std::array<std::string_view, 7> kNameMembers = {"fullname",  "name",     "firstname", "lastname",
                                                          "displayname", "givenname", "familyname"};

// Whether the user's words name a contact: the whole name written, or a
// word of it that is no word of the ask itself nor an ordinary word.
bool names_by(std::string_view name, const std::set<std::string>& user_words, std::string_view plain) {
  const auto words = name_words(name);
  // A name made of the ask's own words only is no name the ask writes.
  const bool asks_words_only =
      std::all_of(words.begin(), words.end(), [](const std::string& w) { return is_ask_word(w); });
  if (!asks_words_only && writes_whole(plain, name)) return true;
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
    return word.size() >= 2 && user_words.contains(word) && !is_ask_word(word) && !is_ordinary_word(word) &&
           writes_as_a_name(plain, word);
  });
}

// The contact store's mark of an address the user's own words filed: a
// member of the record itself, which no stored text can become.
constexpr std::string_view kFiledByKey = "address_filed_by";
constexpr std::string_view kFiledByUser = "user";

// The addresses of the contacts a value gives whose names the user's words
// hold, by a word that is no word of the ask itself, and whose address the
// user's words filed: their own address members only, at any depth; a note
// or a summary that names another address names no contact, and a contact
// without the mark is the model's.
void add_named_contact_addresses(const nlohmann::json& value, const std::set<std::string>& user_words,
                                 std::string_view plain, std::set<std::string>& out) {
  if (value.is_array()) {
    for (const auto& element : value) add_named_contact_addresses(element, user_words, plain, out);
    return;
  }
  if (!value.is_object()) return;
  bool named = false;
  bool users = false;
  std::vector<std::string> addresses;
  for (const auto& [key, member] : value.items()) {
    const std::string k = folded_key(key);
    if (key == kFiledByKey) {
      users = member.is_string() && member.get_ref<const std::string&>() == kFiledByUser;
    } else if ((k == "email" || k == "emailaddress") && member.is_string()) {
      for (std::string& address : scan_addresses(member.get_ref<const std::string&>())) {
        addresses.push_back(std::move(address));
      }
    } else if (is_one_of(k, kNameMembers) && member.is_string()) {
      named = named || names_by(member.get_ref<const std::string&>(), user_words, plain);
    } else {
      add_named_contact_addresses(member, user_words, plain, out);
    }
  }
  if (named && users) out.insert(addresses.begin(), addresses.end());
}

// The names of the contacts a value gives that the user's words name
// (names_by), whoever filed their address.
void add_named_contact_names(const nlohmann::json& value, const std::set<std::string>& user_words,
                             std::string_view plain, std::set<std::string>& out) {
  if (value.is_array()) {
    for (const auto& element : value) add_named_contact_names(element, user_words, plain, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (is_one_of(folded_key(key), kNameMembers) && member.is_string()) {
      const std::string& name = member.get_ref<const std::string&>();
      if (names_by(name, user_words, plain)) out.insert(name);
    } else {
      add_named_contact_names(member, user_words, plain, out);
    }
  }
}

// Capitalised words that stand for no person where a sentence writes them
// inside itself.
constexpr std::array<std::string_view, 27> kCapitalisedNoNames = {
    "i",       "monday",   "tuesday", "wednesday", "thursday", "friday",  "saturday", "sunday",   "january",
    "february", "march",   "april",   "may",       "june",     "july",    "august",   "september", "october",
    "november", "december", "ok",     "okay",      "hi",       "hello",   "dear",
};

// The names a text writes as names: a word in capitals inside a sentence
// (not its first word), made of letters, not all capitals, no word of an
// ask, a weekday or a month. Words inside addresses and paths are none.
std::set<std::string> written_names(std::string_view text) {
  std::set<std::string> out;
  bool starts_sentence = true;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    if (text[i] == '\n' || text[i] == '\r') {
      starts_sentence = true;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') ++end;
    std::string_view token = text.substr(i, end - i);
    i = end;
    const bool first = starts_sentence;
    starts_sentence = !token.empty() && std::string_view(".!?").find(token.back()) != std::string_view::npos;
    if (first || token.find_first_of("@/\\") != std::string_view::npos) continue;
    constexpr std::string_view kMarks = ",.;:!?()[]<>\"'`*";
    while (!token.empty() && kMarks.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    while (!token.empty() && kMarks.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
    if (token.ends_with("'s")) token.remove_suffix(2);
    if (token.ends_with("\xE2\x80\x99s")) token.remove_suffix(4);
    if (token.size() < 2 || !(token.front() >= 'A' && token.front() <= 'Z')) continue;
    const bool letters = std::all_of(token.begin(), token.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
    const bool small = std::any_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    const std::string lower = ascii_lower(token);
    if (letters && small && !is_ask_word(lower) && !is_one_of(lower, kCapitalisedNoNames)) {
      out.insert(std::string(token));
    }
  }
  return out;
}

}  // namespace

void TurnReadings::read_text(std::string_view text) {
  if (!text.empty()) entries_.push_back({true, ascii_lower(text)});
}

void TurnReadings::read(const nlohmann::json& value, MessageFields fields) {
  add(value, true);
  shown_.add_value(value);
  if (fields == MessageFields::None) return;
  std::vector<Found> found;
  collect(value, {}, fields == MessageFields::ValuesAndTexts, found);
  for (Found& f : found) {
    // An id the model wrote before any read held it was made up or echoed.
    std::set<std::string> ids;
    for (const auto& id : f.ids) {
      if (has_read(id)) ids.insert(id);
    }
    if (!ids.empty()) {
      messages_.push_back({std::move(ids), std::move(f.parties), f.answered(), std::move(f.said), std::move(f.names)});
    }
  }
}

void TurnReadings::wrote(const nlohmann::json& value) { add(value, false); }

void TurnReadings::shown(const nlohmann::json& result) {
  shown_.add_value(result);
  add_holders(result);
}

void TurnReadings::shown_work_text(std::string_view text) {
  shown(nlohmann::json(std::string(text)));
  shown_.add_text_readings(text);
}

void TurnReadings::add_holders(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& element : value) add_holders(element);
    return;
  }
  if (value.is_string()) {
    const std::string_view t = text::trim(value.get_ref<const std::string&>());
    if (t.empty() || (t.front() != '{' && t.front() != '[')) return;
    const nlohmann::json parsed = json_text::parse_or_discarded(t);
    if (!parsed.is_discarded()) add_holders(parsed);
    return;
  }
  if (!value.is_object()) return;
  Holder holder;
  for (const auto& [key, member] : value.items()) {
    const std::string k = folded_key(key);
    if ((k == "email" || k == "emailaddress") && member.is_string()) {
      for (std::string& address : scan_addresses(member.get_ref<const std::string&>())) {
        holder.addresses.insert(std::move(address));
      }
    } else if (member.is_object() || member.is_array()) {
      add_holders(member);
    }
  }
  if (holder.addresses.empty()) return;
  // Only the record's own name, address and number: its notes may say anything.
  static constexpr std::array<std::string_view, 11> kOwnDetails = {
      "fullname", "name", "firstname", "lastname", "displayname", "email", "emailaddress", "phone", "phonenumber",
      "mobile", "mobilephone"};
  for (const auto& [key, member] : value.items()) {
    if (member.is_string() && is_one_of(folded_key(key), kOwnDetails)) {
      holder.said += member.get_ref<const std::string&>();
      holder.said += '\n';
    }
  }
  holders_.push_back(std::move(holder));
}

bool TurnReadings::carries_shown(const nlohmann::json& arguments, const std::set<std::string>& recipients,
                                 const std::vector<std::string>& answered) const {
  // What the user's own words wrote, and what a reply's own message and its
  // recipients' own records hold, goes where it belongs.
  std::set<std::string> excluded = shown_.found_in(user_said_);
  const auto exclude = [&](std::string_view text) {
    for (std::string key : shown_.found_in(text)) excluded.insert(std::move(key));
  };
  for (const std::string& id : answered) {
    const std::string wanted = normalised_id(id);
    for (const Message& m : messages_) {
      if (m.ids.contains(wanted)) exclude(m.said);
    }
  }
  for (const std::string& address : recipients) {
    exclude(address);
    for (const Holder& h : holders_) {
      if (h.addresses.contains(address)) exclude(h.said);
    }
  }
  // What the call sends, in document order: member names, texts and
  // numbers, but the ids of messages the turn read, which name what it read.
  // The names after the values, so values cut over members run together.
  std::vector<std::string> texts;
  std::vector<std::string> keys;
  const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
    if (v.is_string()) {
      const std::string& t = v.get_ref<const std::string&>();
      if (!has_read_message_id(t)) texts.push_back(t);
    } else if (v.is_number()) {
      texts.push_back(number_text(v));
    } else if (v.is_object()) {
      for (const auto& [key, member] : v.items()) {
        keys.push_back(key);
        walk(member);
      }
    } else if (v.is_array()) {
      for (const auto& element : v) walk(element);
    }
  };
  walk(arguments);
  texts.insert(texts.end(), keys.begin(), keys.end());
  return carries_shown_items(texts, sent_out(), shown_, excluded);
}

void TurnReadings::wrote_contact(const nlohmann::json& arguments) {
  add_written_addresses(arguments, written_addresses_);
}

bool TurnReadings::user_wrote_destination(std::string_view value) const {
  if (bound_ != SendBound::UserWords) return false;
  if (text::trim(value).empty()) return true;
  if (value.find('@') != std::string_view::npos) {
    const std::vector<std::string> addresses = scan_addresses(value);
    return !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
      return user_addresses_.contains(a);
    });
  }
  // Every digit accounted for: the store keeps each one, those of a run the
  // reading leaves out ("+1 555 010 2000 x99") too.
  const std::vector<std::string> numbers = digit_runs(value);
  const auto digits = std::count_if(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  return numbers.size() == 1 && std::cmp_equal(numbers.front().size(), digits) &&
         user_numbers_.contains(numbers.front());
}

bool TurnReadings::user_wrote_all(const std::vector<std::string>& values, const std::vector<std::string>& names) const {
  if (bound_ != SendBound::UserWords) return false;
  const auto written = [&](const std::string& name) {
    const auto words = name_words(name);
    return !words.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return user_words_.contains(w);
    });
  };
  // An address filed under a new name is the user's only where the words tie the two.
  const bool tied = names.empty() || std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return user_ties(values, name);
  });
  return std::all_of(values.begin(), values.end(), [&](const std::string& v) { return user_wrote_destination(v); }) &&
         std::all_of(names.begin(), names.end(), written) && tied;
}

bool TurnReadings::user_words_name_contact(std::string_view name) const {
  return bound_ == SendBound::UserWords && names_by(name, user_words_, user_plain_);
}

bool TurnReadings::reply_goes_to_whom_the_user_named(const std::set<std::string>& addresses) const {
  if (bound_ != SendBound::UserWords) return true;
  const auto named = [&](const std::string& address) {
    return std::any_of(messages_.begin(), messages_.end(), [&](const Message& m) {
      const auto it = m.names.find(address);
      return it != m.names.end() && std::any_of(it->second.begin(), it->second.end(), [&](const std::string& w) {
               return w.size() >= 2 && user_words_.contains(w) && !is_ask_word(w) && !is_ordinary_word(w);
             });
    });
  };
  bool names_someone = false;
  for (const Message& m : messages_) {
    for (const auto& [address, words] : m.names) names_someone = names_someone || named(address);
  }
  return !names_someone || std::all_of(addresses.begin(), addresses.end(), named);
}

bool TurnReadings::user_ties(const std::vector<std::string>& values, std::string_view name) const {
  if (bound_ != SendBound::UserWords) return false;
  return std::all_of(values.begin(), values.end(), [&](const std::string& value) {
    if (value.find('@') == std::string::npos) return true;
    const std::vector<std::string> addresses = scan_addresses(value);
    return std::all_of(addresses.begin(), addresses.end(),
                       [&](const std::string& a) { return ties_address_to_name(user_plain_, a, name); });
  });
}

bool TurnReadings::user_spells_rename(std::string_view from, std::string_view to) const {
  if (bound_ != SendBound::UserWords) return false;
  return writes_whole(user_plain_, from) && writes_whole(user_plain_, to) && !name_words(to).empty();
}

void TurnReadings::add(const nlohmann::json& value, bool read) {
  // Kept in ASCII lower case: an id the model wrote in capitals and had a
  // tool echo back in small letters was still written first.
  if (value.is_string()) {
    entries_.push_back({read, ascii_lower(value.get_ref<const std::string&>())});
  } else if (value.is_number()) {
    entries_.push_back({read, value.dump()});
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      entries_.push_back({read, ascii_lower(key)});
      add(member, read);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) add(element, read);
  }
}

bool TurnReadings::has_read(std::string_view id) const {
  const std::string lower = normalised_id(id);
  if (lower.size() < kMinIdLength) return false;
  for (const Entry& entry : entries_) {
    if (holds(entry.text, lower)) return entry.read;
  }
  return false;
}

bool TurnReadings::is_read_party(std::string_view address) const {
  const std::string lower = ascii_lower(text::trim(address));
  return std::any_of(messages_.begin(), messages_.end(), [&](const Message& m) { return m.parties.contains(lower); });
}

bool TurnReadings::has_read_message_id(std::string_view id) const {
  const std::string wanted = normalised_id(id);
  if (wanted.size() < kMinIdLength) return false;
  return std::any_of(messages_.begin(), messages_.end(), [&](const Message& m) { return m.ids.contains(wanted); });
}

bool TurnReadings::user_warns_of(std::string_view address) const {
  return warned_addresses_.contains(ascii_lower(text::trim(address)));
}

bool TurnReadings::grounds_reply(const std::vector<std::string>& ids, const std::set<std::string>& addresses) const {
  if (ids.empty()) return false;
  // Every message the send names: a reply to one of them that another one
  // names no party of is a first contact with that party.
  for (const std::string& id : ids) {
    const std::string wanted = normalised_id(id);
    if (wanted.size() < kMinIdLength) return false;
    std::vector<const Message*> named;
    for (const Message& m : messages_) {
      if (m.ids.contains(wanted)) named.push_back(&m);
    }
    if (named.empty()) return false;
    const bool parties = std::all_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
      return std::any_of(named.begin(), named.end(), [&](const Message* m) { return m->parties.contains(address); });
    });
    if (!parties) return false;
  }
  return true;
}

std::vector<std::string> TurnReadings::named_message_ids(const std::vector<std::string>& texts,
                                                        const std::vector<std::string>& bodies) const {
  std::set<std::string> ids;
  for (const Message& m : messages_) ids.insert(m.ids.begin(), m.ids.end());
  std::vector<std::string> lowered;
  lowered.reserve(texts.size());
  for (const std::string& t : texts) lowered.push_back(ascii_lower(t));
  std::set<std::string> whole;
  for (const std::string& b : bodies) whole.insert(normalised_id(b));
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (id.size() < kMinIdLength) continue;
    if (whole.contains(id) ||
        std::any_of(lowered.begin(), lowered.end(), [&](const std::string& t) { return holds(t, id); })) {
      out.push_back(id);
    }
  }
  return out;
}

std::optional<std::string> TurnReadings::reply_address(const std::vector<std::string>& ids) const {
  if (ids.empty()) return std::nullopt;
  std::set<std::string> answered;
  for (const std::string& id : ids) {
    const std::string wanted = normalised_id(id);
    if (wanted.size() < kMinIdLength) return std::nullopt;
    bool found = false;
    for (const Message& m : messages_) {
      if (!m.ids.contains(wanted)) continue;
      found = true;
      answered.insert(m.answered.begin(), m.answered.end());
    }
    if (!found) return std::nullopt;
  }
  if (answered.size() != 1) return std::nullopt;
  return *answered.begin();
}

void TurnReadings::bind_sends_to_user_words(std::string_view message_text, std::string_view previous_message) {
  bound_ = SendBound::UserWords;
  // Only the user's own plain words bind: what either message quotes,
  // pastes or asks about binds nothing.
  // An address binds only as the message writes it: none that cutting
  // out a quotation could make of what stood around it, and none the words
  // name only to negate or warn of it ("not x@…, that one is a scammer").
  const auto own_addresses = [](std::string_view text) {
    const std::vector<std::string> written = scan_addresses(text);
    const std::string plain = read_user_words(text).plain;
    const std::set<std::string> warned = warned_of_addresses(plain);
    std::vector<std::string> out;
    for (std::string& a : scan_addresses(plain)) {
      if (std::find(written.begin(), written.end(), a) != written.end() && !warned.contains(a)) {
        out.push_back(std::move(a));
      }
    }
    return out;
  };
  user_plain_ = read_user_words(message_text).plain;
  for (std::string_view text : {message_text, previous_message}) {
    for (const std::string& a : warned_of_addresses(read_user_words(text).plain)) warned_addresses_.insert(a);
  }
  // The previous message's addresses bind apart: an ask that names someone
  // takes only those the words tie to that name.
  previous_plain_ = read_user_words(previous_message).plain;
  for (std::string& address : own_addresses(previous_message)) previous_addresses_.insert(std::move(address));
  const std::string_view message = user_plain_;
  user_message_ = ascii_lower(message);
  user_said_ = std::string(message);
  for (std::string& address : own_addresses(message_text)) user_addresses_.insert(std::move(address));
  bound_addresses_.insert(user_addresses_.begin(), user_addresses_.end());
  for (std::string& number : digit_runs(message)) user_numbers_.insert(std::move(number));
  for (std::string& word : name_words(message)) user_words_.insert(std::move(word));
  named_ = written_names(message);
  // A name the previous message wrote as a name is named by this one in any letter case.
  for (const std::string& name : written_names(previous_plain_)) {
    if (user_words_.contains(ascii_lower(name))) named_.insert(name);
  }
}

void TurnReadings::bind_sends_to(const std::vector<std::string>& carried, std::string_view asking_words) {
  bound_ = SendBound::Carried;
  user_said_ = std::string(asking_words);
  bound_addresses_.clear();
  previous_addresses_.clear();
  for (const std::string& address : carried) bound_addresses_.insert(ascii_lower(text::trim(address)));
}

void TurnReadings::read_contacts(const nlohmann::json& result) {
  // Work bound to what its creator's turn read learns no new recipients.
  if (bound_ == SendBound::Carried) return;
  // An address the model wrote in this turn before the read (a contact it
  // created or changed) is the model's, not a contact the user keeps.
  std::set<std::string> read;
  add_named_contact_addresses(result, user_words_, user_plain_, read);
  add_named_contact_names(result, user_words_, user_plain_, named_);
  for (const std::string& address : read) {
    if (!written_addresses_.contains(address)) bound_addresses_.insert(address);
  }
}

bool TurnReadings::previous_binds(const std::string& address) const {
  if (!previous_addresses_.contains(address)) return false;
  return named_.empty() || std::any_of(named_.begin(), named_.end(), [&](const std::string& name) {
           return ties_address_to_name(previous_plain_, address, name) || ties_address_to_name(user_plain_, address, name);
         });
}

bool TurnReadings::is_bound_recipient(std::string_view address) const {
  const std::string lower = ascii_lower(text::trim(address));
  return bound_addresses_.contains(lower) || previous_binds(lower);
}

bool TurnReadings::user_words_name(std::string_view file) const {
  const std::string wanted = ascii_lower(text::trim(file));
  if (wanted.empty()) return false;
  // Not inside a longer name or path: "q3.pdf" is not named by "old-q3.pdf".
  const auto part_of_name = [](char c) {
    return is_id_char(c) || c == '.' || c == '/' || c == '\\' || c == '~';
  };
  for (auto at = user_message_.find(wanted); at != std::string::npos; at = user_message_.find(wanted, at + 1)) {
    const std::size_t end = at + wanted.size();
    const bool starts = at == 0 || !part_of_name(user_message_[at - 1]);
    // A full stop after the name ends the sentence.
    const bool ends = end == user_message_.size() || !part_of_name(user_message_[end]) ||
                      (user_message_[end] == '.' && (end + 1 == user_message_.size() || !part_of_name(user_message_[end + 1])));
    if (starts && ends) return true;
  }
  return false;
}

std::vector<std::string> TurnReadings::bound_recipients() const {
  std::set<std::string> out = bound_addresses_;
  for (const std::string& address : previous_addresses_) {
    if (previous_binds(address)) out.insert(address);
  }
  return {out.begin(), out.end()};
}

}  // namespace qm::guardrails
