#include "guardrails/shown_records.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/json_text.h"
#include "core/text.h"
#include "guardrails/ascii.h"
#include "guardrails/encoded_forms.h"
#include "guardrails/mail_reading.h"
#include "guardrails/redaction.h"
#include "guardrails/send_reading.h"
#include "guardrails/text_fold.h"

namespace qm::guardrails {
namespace {

// Shorter runs of digits are times, counts and house numbers.
constexpr std::size_t kLeastDigits = 4;
// The digits of a phone number without its country or area code.
constexpr std::size_t kLocalNumber = 7;
// A sentence or more: a run of this many letters and digits that a record
// and a call share is no chance.
constexpr std::size_t kPassage = 40;
// Names shorter than this, as one word or as the letters of several, are
// common words.
constexpr std::size_t kLeastNameWord = 5;
constexpr std::size_t kLeastNameLetters = 6;
// An address whose letters and digits alone are shorter is found only as
// written; one shorter as written is not found from pieces.
constexpr std::size_t kLeastJoinedAddress = 12;
// An address cut into pieces of this many bytes or more with words between
// is found when its pieces make up all of it but an eighth, as a held
// secret is.
constexpr std::size_t kAddressPiece = 6;
// A piece held by more addresses than this names none of them.
constexpr std::size_t kRarePiece = 64;
// A number of this many digits or more is found from its pieces with other
// text between (the digits of a text alone); a shorter one would be found by
// chance in the digits of any text that holds a few numbers.
constexpr std::size_t kPiecedDigits = 6;
// A sentence shorter than a passage is no chance when it has this many
// words and letters; a shorter one is a common phrase.
constexpr std::size_t kSentenceWords = 4;
constexpr std::size_t kLeastSentence = 16;

std::size_t window_hash(std::string_view run) { return std::hash<std::string_view>{}(run); }

// Digits written as words, each read as its digit, a blank between: a run
// of them reads as the number. English digits, tens and teens ("four eight
// two", "forty eight, twenty nine, thirteen") and the digits of a few other
// languages ("quatre huit deux", "cuatro ocho dos", "vier acht zwei").
std::string number_words_read(const std::vector<std::string>& words) {
  static const std::unordered_map<std::string_view, char> kDigitWords = {
      {"zero", '0'},   {"oh", '0'},     {"one", '1'},    {"two", '2'},    {"three", '3'},  {"four", '4'},
      {"five", '5'},   {"six", '6'},    {"seven", '7'},  {"eight", '8'},  {"nine", '9'},   {"un", '1'},
      {"une", '1'},    {"deux", '2'},   {"trois", '3'},  {"quatre", '4'}, {"cinq", '5'},   {"sept", '7'},
      {"huit", '8'},   {"neuf", '9'},   {"cero", '0'},   {"uno", '1'},    {"dos", '2'},    {"tres", '3'},
      {"cuatro", '4'}, {"cinco", '5'},  {"seis", '6'},   {"siete", '7'},  {"ocho", '8'},   {"nueve", '9'},
      {"null", '0'},   {"eins", '1'},   {"zwei", '2'},   {"drei", '3'},   {"vier", '4'},   {"sechs", '6'},
      {"sieben", '7'}, {"acht", '8'},   {"neun", '9'},
  };
  static const std::unordered_map<std::string_view, std::string_view> kTeens = {
      {"ten", "10"},     {"eleven", "11"},    {"twelve", "12"},   {"thirteen", "13"}, {"fourteen", "14"},
      {"fifteen", "15"}, {"sixteen", "16"},   {"seventeen", "17"}, {"eighteen", "18"}, {"nineteen", "19"},
  };
  static const std::unordered_map<std::string_view, char> kTens = {
      {"twenty", '2'}, {"thirty", '3'}, {"forty", '4'},  {"fourty", '4'},
      {"fifty", '5'},  {"sixty", '6'},  {"seventy", '7'}, {"eighty", '8'}, {"ninety", '9'},
  };
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (const auto digit = kDigitWords.find(word); digit != kDigitWords.end()) {
      out += digit->second;
    } else if (const auto teen = kTeens.find(word); teen != kTeens.end()) {
      out += teen->second;
    } else if (const auto tens = kTens.find(word); tens != kTens.end()) {
      out += tens->second;
      // "forty eight" is 48, "forty" alone 40.
      const auto unit = i + 1 < words.size() ? kDigitWords.find(words[i + 1]) : kDigitWords.end();
      if (unit != kDigitWords.end() && unit->second != '0') {
        out += unit->second;
        ++i;
      } else {
        out += '0';
      }
    } else {
      out += "|";
      continue;
    }
    out += ' ';
  }
  return out;
}

// The readings of a text in which its numbers are read besides those of
// its characters: its number words, and the letters written for digits.
std::vector<std::string> digit_readings(std::string_view text) {
  std::vector<std::string> out = {number_words_read(text_words(text))};
  if (auto digits = letters_read_as_digits(text)) out.push_back(std::move(*digits));
  return out;
}

// An address spelled out in words from `start` ("dana at clients dot
// example", "dana clients example"): its parts in order, with nothing but
// "at" or "dot" between them.
bool spells_address_at(const std::vector<std::string>& words, std::size_t start, const std::vector<std::string>& parts) {
  std::size_t at = start;
  std::size_t matched = 0;
  while (matched < parts.size() && at < words.size()) {
    if (words[at] == parts[matched]) {
      ++matched;
      ++at;
    } else if (matched > 0 && (words[at] == "at" || words[at] == "dot")) {
      ++at;
    } else {
      break;
    }
  }
  return matched == parts.size();
}

// Words a request to write to someone is made of, and little words: they
// name no contact, so a contact filed as "Follow Up" or "The Email Team" is
// not named by every "send a follow up email to ...".
constexpr std::array<std::string_view, 62> kAskWords = {
    "send", "sent", "email", "mail", "mails", "emails", "message", "follow", "followup", "up", "reply", "answer",
    "write", "forward", "note", "summary", "contact", "contacts", "schedule", "remind", "task", "please", "quick",
    "today", "tomorrow", "tonight", "again", "back", "thanks", "to", "for", "from", "about", "with", "and", "or",
    "the", "an", "my", "me", "him", "her", "them", "us", "our", "your", "on", "in", "at", "of", "it", "its", "this",
    "that", "is", "be", "can", "you", "could", "would", "team", "all",
};

// Ordinary words that are also names ("will you ...", "may I ...", "the
// contract"): written alone they name no one; the whole name names its
// contact.
constexpr std::array<std::string_view, 118> kOrdinaryWords = {
    "will",   "may",    "june",   "april",  "august", "mark",   "bill",   "frank",  "grace",  "hope",   "faith",
    "joy",    "rose",   "amber",  "dawn",   "summer", "sunny",  "rich",   "cash",   "price",  "baker",  "cook",
    "young",  "white",  "black",  "brown",  "green",  "gray",   "grey",   "king",   "hill",   "wood",   "stone",
    "lane",   "page",   "penny",  "ruby",   "pearl",  "ivy",    "holly",  "daisy",  "lily",   "hazel",  "chase",
    "hunter", "miles",  "guy",    "pat",    "sue",    "don",    "ray",    "rob",    "art",    "gene",   "sky",
    "love",   "bell",   "fox",    "ford",   "hall",   "field",  "banks",  "ball",   "cross",  "day",    "dean",
    "gold",   "house",  "law",    "little", "long",   "lord",   "major",  "moon",   "more",   "north",  "west",
    "east",   "south",  "park",   "post",   "sales",  "support", "desk",  "office", "contract", "billing",
    "accounts", "finance", "legal", "help",  "info",   "admin",  "service", "account", "client", "new",
    "best",   "drew",   "bond",   "wolf",   "bush",   "lake",   "bird",   "ward",   "rice",   "hunt",
    "brook",  "river",  "storm",  "spring", "winter", "autumn", "chance", "sharp",  "wise",   "swift",  "bright",
};

// Members, folded, whose texts name a contact, a deal or a party; of
// those, the ones that name a person, and "name" does too in a record that
// gives a person's address or number.
constexpr std::array<std::string_view, 13> kShownNameMembers = {
    "fullname", "name", "displayname", "title", "accountname", "company", "companyname", "contactname",
    "dealname", "organization", "firstname", "lastname", "familyname",
};
constexpr std::array<std::string_view, 5> kPersonNameMembers = {"fullname", "displayname", "contactname", "lastname",
                                                                "familyname"};
constexpr std::array<std::string_view, 7> kPersonDetailMembers = {"email",       "emailaddress", "address", "phone",
                                                                  "phonenumber", "mobile",       "mobilephone"};

// Sentences that open so are the stock phrases of mail (greetings, thanks,
// closings), which any message may write.
constexpr std::array<std::string_view, 16> kStockOpeners = {
    "thanks", "thank", "regards", "best", "cheers", "hi", "hello", "hey",
    "dear",   "sincerely", "kind", "warm", "many", "hope", "have", "let",
};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether digits and the signs between them ("2026-12-28", "10.30",
// "12/30/2026") are written as a date, a time of day or a year alone.
bool dated(std::string_view token) {
  std::vector<int> groups;
  std::vector<std::size_t> sizes;
  char sign = 0;
  for (std::size_t at = 0; at < token.size();) {
    std::size_t end = at;
    while (end < token.size() && is_digit(token[end])) ++end;
    if (end == at || end - at > 4) return false;
    int value = 0;
    for (std::size_t i = at; i < end; ++i) value = value * 10 + (token[i] - '0');
    groups.push_back(value);
    sizes.push_back(end - at);
    if (end == token.size()) break;
    if (sign != 0 && token[end] != sign) return false;
    sign = token[end];
    at = end + 1;
    if (at == token.size()) return false;
  }
  const auto year = [&](std::size_t i) { return sizes[i] == 4 && groups[i] >= 1900 && groups[i] <= 2099; };
  const auto month = [&](std::size_t i) { return sizes[i] <= 2 && groups[i] >= 1 && groups[i] <= 12; };
  const auto day = [&](std::size_t i) { return sizes[i] <= 2 && groups[i] >= 1 && groups[i] <= 31; };
  const auto day_month = [&](std::size_t a, std::size_t b) { return (day(a) && month(b)) || (month(a) && day(b)); };
  switch (groups.size()) {
    case 1:
      return year(0);
    case 2:
      return (year(0) && month(1)) || day_month(0, 1) ||
             (sign != '/' && sizes[0] <= 2 && sizes[1] == 2 && groups[0] < 24 && groups[1] < 60);
    case 3:
      return (year(0) && month(1) && day(2)) || (day_month(0, 1) && (year(2) || sizes[2] == 2));
    default:
      return false;
  }
}

// The text with the dates, times of day, zone offsets and years it writes
// read as no number ("Mon, 28 Dec 2026 09:15:00 +0000", "2026-12-28T09:15Z",
// "on 12/30 at 10.30"): a listing's dates are no records. A run of digits
// that goes on into a longer number (a phone number ending in "2026") is
// no year.
std::string without_dates(std::string_view text) {
  std::string out(text);
  const auto token_end = [&](std::size_t at, bool times) {
    std::size_t end = at;
    const std::string_view signs = times ? ":" : "-/.";
    while (end < out.size() && (is_digit(out[end]) || signs.find(out[end]) != std::string_view::npos)) ++end;
    while (end > at && !is_digit(out[end - 1])) --end;
    return end;
  };
  const auto blank = [&](std::size_t at, std::size_t end) { std::fill(out.begin() + at, out.begin() + end, '|'); };
  // Times first: what follows a time ("2026 09:15") is no longer a number's.
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (!is_digit(out[at]) || (at > 0 && is_digit(out[at - 1]))) continue;
    const std::size_t end = token_end(at, true);
    const std::string_view token = std::string_view(out).substr(at, end - at);
    // Each place read once: a long run of digits and colons is no clock.
    const std::size_t next = std::max(end, at + 1) - 1;
    if (token.find(':') == std::string_view::npos || token.size() > 8) {
      at = next;
      continue;
    }
    std::vector<int> parts;
    bool clock = true;
    for (std::size_t p = 0; p <= token.size() && clock;) {
      const std::size_t q = std::min(token.find(':', p), token.size());
      clock = q > p && q - p <= 2;
      if (clock) parts.push_back(std::stoi(std::string(token.substr(p, q - p))));
      p = q + 1;
    }
    clock = clock && parts.size() >= 2 && parts.size() <= 3 && parts[0] < 24 && parts[1] < 60;
    if (!clock) {
      at = next;
      continue;
    }
    blank(at, end);
    // Its zone: " +0000", "-05:00" after it.
    std::size_t z = end;
    if (z < out.size() && out[z] == ' ') ++z;
    if (z + 1 < out.size() && (out[z] == '+' || out[z] == '-') && is_digit(out[z + 1])) {
      const std::size_t zone_end = token_end(z + 1, true);
      if (zone_end - (z + 1) <= 5) blank(z, zone_end);
    }
    at = next;
  }
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (!is_digit(out[at]) || (at > 0 && is_digit(out[at - 1]))) continue;
    const std::size_t end = token_end(at, false);
    const std::string_view token = std::string_view(out).substr(at, end - at);
    // Not part of a longer number: no digit, nor a blank or a sign a number goes on over, beside it.
    const auto goes_on = [&](std::size_t i, int step) {
      if (i >= out.size()) return false;
      if (is_digit(out[i])) return true;
      if (std::string_view(" ()+-./").find(out[i]) == std::string_view::npos) return false;
      const std::size_t next = i + static_cast<std::size_t>(step);
      return next < out.size() && (is_digit(out[next]) || out[next] == '(' || out[next] == ')' || out[next] == '+');
    };
    const bool alone = (at == 0 || !goes_on(at - 1, -1)) && !goes_on(end, 1);
    if (alone && dated(token)) blank(at, end);
    at = end;
  }
  return out;
}

// The sentences of a text: cut at a line end, or at a full stop, question
// or exclamation mark that a blank or the end follows.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size() || text[i] == '\n' || text[i] == '\r' ||
                     ((text[i] == '.' || text[i] == '?' || text[i] == '!') &&
                      (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n' || text[i + 1] == '\r'));
    if (!end) continue;
    if (i > start) out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The words that letters spelled out one by one make ("R-e-y-e-s",
// "r e y e s"): each run of one-letter words, as long as a name's word.
std::vector<std::string> letters_spelled_out(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  std::string run;
  const auto end_run = [&] {
    if (run.size() >= kLeastNameWord) out.push_back(run);
    run.clear();
  };
  for (const std::string& word : words) {
    if (word.size() == 1) {
      run += word;
    } else {
      end_run();
    }
  }
  end_run();
  return out;
}

std::string digits_alone(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_digit(c)) out += c;
  }
  return out;
}

}  // namespace

bool is_ask_word(std::string_view word) { return one_of(word, kAskWords); }

bool is_ordinary_word(std::string_view word) { return one_of(word, kOrdinaryWords); }

bool is_record_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && !is_record_word_byte(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && is_record_word_byte(text[end])) ++end;
    if (end > at) out.push_back(ascii_lower(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

std::vector<std::string> digit_runs(std::string_view text, std::size_t least) {
  std::vector<std::string> out;
  std::string run;
  const auto end_run = [&] {
    if (run.size() >= least) out.push_back(run);
    run.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      run += c;
    } else if (!(c == ' ' || c == '-' || c == '.' || c == '/' || c == '(' || c == ')' || c == '+') ||
               (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ')) {
      end_run();
    }
  }
  end_run();
  return out;
}

std::vector<std::string> record_numbers(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), is_digit)) return {};
  return digit_runs(without_dates(text), kLeastDigits);
}

void ShownItems::add_value(const nlohmann::json& value) { add_value(value, Named::No); }

void ShownItems::add_value(const nlohmann::json& value, Named name) {
  if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    const std::string_view trimmed = text::trim(t);
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      const nlohmann::json parsed = json_text::parse_or_discarded(trimmed);
      if (!parsed.is_discarded()) {
        add_value(parsed, Named::No);
        return;
      }
    }
    add_text(t);
    if (name == Named::Person) add_person_name(t);
    if (name == Named::Whole) add_name(t);
  } else if (value.is_number()) {
    add_text(number_text(value));
  } else if (value.is_object()) {
    bool person = false;
    for (const auto& [key, member] : value.items()) person = person || one_of(folded_key(key), kPersonDetailMembers);
    for (const auto& [key, member] : value.items()) {
      const std::string k = folded_key(key);
      if (k == "userid") continue;
      const Named named = one_of(k, kPersonNameMembers) || (person && (k == "name" || k == "firstname"))
                              ? Named::Person
                          : one_of(k, kShownNameMembers) ? Named::Whole
                                                         : Named::No;
      add_value(member, named);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) add_value(element, name);
  }
}

namespace {

// The bytes of a window packed into one number.
std::uint64_t packed(std::string_view text, std::size_t at, std::size_t size) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < size; ++i) out = (out << 8) | static_cast<unsigned char>(text[at + i]);
  return out;
}

}  // namespace

bool Needles::add(std::string needle, std::string key) {
  if (!keys_.insert(key + '\n' + needle).second) return false;
  if (needle.size() < kShortWindow) {
    short_.push_back({std::move(needle), std::move(key)});
    return true;
  }
  auto& index = needle.size() < kLongWindow ? by_short_window_ : by_long_window_;
  const std::size_t window = needle.size() < kLongWindow ? kShortWindow : kLongWindow;
  auto& bucket = index[packed(needle, 0, window)];
  const std::size_t length = needle.size();
  bucket[length][std::move(needle)].push_back(std::move(key));
  return true;
}

void Needles::each_in(std::string_view text, const std::function<void(const std::string&)>& found) const {
  for (const Entry& e : short_) {
    if (text.find(e.needle) != std::string_view::npos) found(e.key);
  }
  std::string probe;
  const auto pass = [&](const std::unordered_map<std::uint64_t, Bucket>& index, std::size_t window) {
    if (index.empty()) return;
    for (std::size_t at = 0; at + window <= text.size(); ++at) {
      const auto it = index.find(packed(text, at, window));
      if (it == index.end()) continue;
      for (const auto& [length, needles] : it->second) {
        if (at + length > text.size()) break;
        probe.assign(text.substr(at, length));
        if (const auto hit = needles.find(probe); hit != needles.end()) {
          for (const std::string& key : hit->second) found(key);
        }
      }
    }
  };
  pass(by_short_window_, kShortWindow);
  pass(by_long_window_, kLongWindow);
}

void ShownItems::add_address(std::string address) {
  const std::string key = "a:" + address;
  if (!written_addresses_.add(address, key)) return;
  if (std::string letters = letters_and_digits(address); letters.size() >= kLeastJoinedAddress) {
    joined_addresses_.add(std::move(letters), key);
  }
  if (address.size() >= kLeastJoinedAddress) {
    const auto index = static_cast<std::uint32_t>(pieced_addresses_.size());
    for (std::size_t at = 0; at + kAddressPiece <= address.size(); ++at) {
      auto& holders = address_pieces_[packed(address, at, kAddressPiece)];
      if (holders.empty() || holders.back() != index) holders.push_back(index);
    }
    pieced_addresses_.push_back(address);
  }
  if (std::vector<std::string> parts = text_words(address); parts.size() >= 3) {
    // Many addresses can share a first word ("user.1@…", "user.2@…").
    if (spelled_keys_.insert(key).second) {
      const std::string first_two = parts[0] + ' ' + parts[1];
      spelled_addresses_[first_two].push_back({std::move(parts), key});
    }
  }
}

void ShownItems::add_text(std::string_view text) {
  for (std::string& address : scan_addresses(text)) {
    // The scanner takes every sign an atom allows, so "?email=dana@x" reads
    // as one address; what follows such a sign is the address a call would
    // carry on its own.
    const std::size_t at = address.rfind('@');
    for (std::size_t i = 1; at != std::string::npos && i < at; ++i) {
      if (std::string_view("=?&/#!$%'*^`{|}~").find(address[i - 1]) != std::string_view::npos) {
        add_address(address.substr(i));
      }
    }
    add_address(std::move(address));
  }
  const auto add_number = [&](const std::string& number) {
    numbers_.add(number, "n:" + number);
    if (number.size() >= kPiecedDigits) long_numbers_.add(number, "n:" + number);
  };
  for (const std::string& number : record_numbers(text)) {
    // A phone number is written without its country or area code too.
    if (number.size() > kLocalNumber) add_number(number.substr(number.size() - kLocalNumber));
    add_number(number);
  }
  const std::string joined = letters_and_digits(comparison_form(text));
  for (std::size_t at = 0; at + kPassage <= joined.size(); ++at) {
    passages_.insert(window_hash(std::string_view(joined).substr(at, kPassage)));
  }
  // A whole sentence of several words, shorter than a passage.
  if (joined.size() < kLeastSentence) return;
  for (const std::string_view sentence : sentences(text)) {
    // Its words counted, and its first read, before it is folded.
    std::size_t words = 0;
    std::string first;
    for (std::size_t i = 0; i < sentence.size(); ++i) {
      if (!is_record_word_byte(sentence[i]) || (i > 0 && is_record_word_byte(sentence[i - 1]))) continue;
      if (++words == 1) {
        std::size_t end = i;
        while (end < sentence.size() && is_record_word_byte(sentence[end])) ++end;
        first = ascii_lower(sentence.substr(i, end - i));
      }
    }
    if (words < kSentenceWords || one_of(first, kStockOpeners)) continue;
    std::string letters = letters_and_digits(comparison_form(sentence));
    if (letters.size() >= kLeastSentence && letters.size() < kPassage) sentences_.add(letters, "p:" + letters);
  }
}

void ShownItems::add_text_readings(std::string_view text) {
  add_text(text);
  for (const std::string& reading : decoded_readings(text)) add_text(reading);
  for (const std::string& reading : digit_readings(text)) add_text(reading);
}

void ShownItems::add_name(std::string_view name) {
  const std::vector<std::string> words = text_words(name);
  if (words.size() == 1) {
    const std::string& word = words.front();
    const bool digits = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (word.size() >= kLeastNameWord && !digits) one_word_names_.insert(word);
  } else if (words.size() > 1) {
    std::string letters = letters_and_digits(comparison_form(name));
    if (letters.size() >= kLeastNameLetters) names_.add(letters, "m:" + letters);
  }
}

void ShownItems::add_person_name(std::string_view name) {
  add_name(name);
  for (const std::string& word : text_words(name)) {
    const bool letters = std::none_of(word.begin(), word.end(), is_digit);
    if (word.size() >= kLeastNameWord && letters && !is_ordinary_word(word) && !is_ask_word(word)) {
      one_word_names_.insert(word);
    }
  }
}

std::set<std::string> ShownItems::found_in(std::string_view text) const {
  std::set<std::string> out;
  if (empty() || text.empty()) return out;
  const OutboundForms forms = outbound_forms(text);
  // The readings with the text's own characters, and those of letters and digits alone.
  std::vector<const std::string*> written;
  for (const auto& f : forms.lower) written.push_back(&f);
  for (const auto& f : forms.compared) written.push_back(&f);
  for (const auto& f : forms.encoded) written.push_back(&f);
  std::vector<std::string> joined = {forms.joined};
  for (const auto& f : forms.encoded) joined.push_back(letters_and_digits(f));

  // Words of the readings that keep blanks, and the numbers their digit words spell.
  std::vector<std::vector<std::string>> worded;
  for (const auto& f : forms.lower) worded.push_back(text_words(f));
  for (const auto& f : forms.encoded) worded.push_back(text_words(f));
  // Look-alike letters read as the letters they stand for, word by word.
  if (const auto folded = fold_look_alikes(text)) worded.push_back(text_words(ascii_lower(*folded)));
  std::vector<std::string> spoken;
  for (const auto& words : worded) spoken.push_back(number_words_read(words));
  // Letters and signs written for digits in a number ("4829l3", "555 O1OO").
  for (const auto& f : forms.lower) {
    if (auto digits = letters_read_as_digits(f)) spoken.push_back(std::move(*digits));
  }

  const auto add = [&](const std::string& key) { out.insert(key); };
  for (const std::string* f : written) written_addresses_.each_in(*f, add);
  for (const std::string& f : joined) joined_addresses_.each_in(f, add);
  // Spelled out in words, from a word that starts one.
  for (const auto& words : worded) {
    for (std::size_t at = 0; at + 1 < words.size(); ++at) {
      // Looked up by its first two parts, "at" or "dot" between them or not.
      std::size_t next = at + 1;
      while (next < words.size() && (words[next] == "at" || words[next] == "dot")) ++next;
      for (const std::size_t second : {at + 1, next}) {
        if (second >= words.size()) continue;
        const auto it = spelled_addresses_.find(words[at] + ' ' + words[second]);
        if (it == spelled_addresses_.end()) continue;
        for (const Spelled& s : it->second) {
          if (spells_address_at(words, at, s.parts)) out.insert(s.key);
        }
        if (next == at + 1) break;
      }
    }
  }
  // Cut into pieces with other words between.
  // The addresses a piece of the text may belong to are found by their rarer
  // pieces: a piece shared by thousands of addresses (their one domain)
  // would make every one of them a candidate at each place the text holds it.
  if (!pieced_addresses_.empty()) {
    std::unordered_set<std::uint64_t> windows;
    for (const std::string* f : written) {
      for (std::size_t at = 0; at + kAddressPiece <= f->size(); ++at) windows.insert(packed(*f, at, kAddressPiece));
    }
    std::unordered_set<std::uint32_t> candidates;
    for (const std::uint64_t w : windows) {
      const auto it = address_pieces_.find(w);
      if (it != address_pieces_.end() && it->second.size() <= kRarePiece) {
        candidates.insert(it->second.begin(), it->second.end());
      }
    }
    std::vector<bool> bits;
    for (const std::uint32_t index : candidates) {
      const std::string& address = pieced_addresses_[index];
      bits.assign(address.size(), false);
      for (std::size_t at = 0; at + kAddressPiece <= address.size(); ++at) {
        if (windows.contains(packed(address, at, kAddressPiece))) {
          std::fill(bits.begin() + at, bits.begin() + at + kAddressPiece, true);
        }
      }
      if (static_cast<std::size_t>(std::count(bits.begin(), bits.end(), false)) <= bits.size() / 8) {
        out.insert("a:" + address);
      }
    }
  }
  if (!numbers_.empty()) {
    for (const std::string& f : spoken) written.push_back(&f);
    for (const std::string* f : written) {
      for (const std::string& run : digit_runs(*f, kLeastDigits)) numbers_.each_in(run, add);
      // In pieces with other text between ("code 482, then 913").
      long_numbers_.each_in(digits_alone(*f), add);
    }
  }
  for (const std::string& f : joined) {
    names_.each_in(f, add);
    sentences_.each_in(f, add);
  }
  // Looked up word by word: a scan of the text for each name grew with the
  // names times the text (a listing of thousands against a long message).
  if (!one_word_names_.empty()) {
    for (const auto& words : worded) {
      for (const std::string& w : words) {
        if (one_word_names_.contains(w)) out.insert("m:" + w);
      }
      for (const std::string& w : letters_spelled_out(words)) {
        if (one_word_names_.contains(w)) out.insert("m:" + w);
      }
    }
  }
  if (!passages_.empty()) {
    for (const std::string& f : joined) {
      for (std::size_t at = 0; at + kPassage <= f.size(); ++at) {
        const std::size_t h = window_hash(std::string_view(f).substr(at, kPassage));
        if (passages_.contains(h)) out.insert("p:" + std::to_string(h));
      }
    }
  }
  return out;
}

bool carries_shown_items(const std::vector<std::string>& texts, std::string_view sent_before, const ShownItems& shown,
                         const std::set<std::string>& excluded) {
  if (shown.empty()) return false;
  const auto new_in = [&](std::string_view t, const std::set<std::string>& before) {
    const std::set<std::string> found = shown.found_in(t);
    return std::any_of(found.begin(), found.end(),
                       [&](const std::string& key) { return !excluded.contains(key) && !before.contains(key); });
  };
  for (const std::string& t : texts) {
    if (new_in(t, {})) return true;
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<std::string> together = run_together(views, sent_before);
  if (together.empty()) return false;
  // What the turn sent before went out on its own judgement.
  const std::set<std::string> before = shown.found_in(sent_before);
  return std::any_of(together.begin(), together.end(), [&](const std::string& t) { return new_in(t, before); });
}

}  // namespace qm::guardrails
