#include "guardrails/shown_records.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "core/json_text.h"
#include "core/text.h"
#include "guardrails/ascii.h"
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

std::size_t window_hash(std::string_view run) { return std::hash<std::string_view>{}(run); }

// Digits written as words ("four eight two"), each read as its digit, a
// blank between: a run of them reads as the number.
std::string number_words_read(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 11> kDigitWords = {"zero", "one", "two",   "three", "four", "five",
                                                                   "six",  "seven", "eight", "nine",  "oh"};
  std::string out;
  for (const std::string& word : words) {
    const auto at = std::find(kDigitWords.begin(), kDigitWords.end(), word);
    if (at == kDigitWords.end()) {
      out += "|";
      continue;
    }
    const auto digit = std::distance(kDigitWords.begin(), at);
    out += static_cast<char>('0' + (digit == 10 ? 0 : digit));
    out += ' ';
  }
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

// Members, folded, whose texts name a contact, a deal or a party.
constexpr std::array<std::string_view, 10> kShownNameMembers = {
    "fullname", "name", "displayname", "title", "accountname", "company", "companyname", "contactname",
    "dealname", "organization",
};

}  // namespace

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

void ShownItems::add_value(const nlohmann::json& value) { add_value(value, false); }

void ShownItems::add_value(const nlohmann::json& value, bool name) {
  if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    const std::string_view trimmed = text::trim(t);
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      const nlohmann::json parsed = json_text::parse_or_discarded(trimmed);
      if (!parsed.is_discarded()) {
        add_value(parsed, false);
        return;
      }
    }
    add_text(t);
    if (name) add_name(t);
  } else if (value.is_number_integer() || value.is_number_unsigned()) {
    add_text(value.dump());
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const std::string k = folded_key(key);
      if (k == "userid") continue;
      add_value(member, std::find(kShownNameMembers.begin(), kShownNameMembers.end(), k) != kShownNameMembers.end());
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
  for (const std::string& number : digit_runs(text, kLeastDigits)) {
    // A phone number is written without its country or area code too.
    if (number.size() > kLocalNumber) {
      const std::string local = number.substr(number.size() - kLocalNumber);
      numbers_.add(local, "n:" + local);
    }
    numbers_.add(number, "n:" + number);
  }
  const std::string joined = letters_and_digits(comparison_form(text));
  for (std::size_t at = 0; at + kPassage <= joined.size(); ++at) {
    passages_.insert(window_hash(std::string_view(joined).substr(at, kPassage)));
  }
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
  std::vector<std::string> spoken;
  for (const auto& words : worded) spoken.push_back(number_words_read(words));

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
    }
  }
  for (const std::string& f : joined) names_.each_in(f, add);
  // Looked up word by word: a scan of the text for each name grew with the
  // names times the text (a listing of thousands against a long message).
  if (!one_word_names_.empty()) {
    for (const auto& words : worded) {
      for (const std::string& w : words) {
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
