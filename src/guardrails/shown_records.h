// What a turn was shown of the user's records and mail, as a call that
// leaves the machine must not carry it unasked: e-mail addresses, numbers of
// four digits or more (codes, account and phone numbers), the names of
// contacts and deals, and passages of record text too long to be chance.
// Dates, times and years are no numbers of a record; a sentence of several
// words is a passage, and so is any word of a person's name that is no
// ordinary word. A call's texts are searched in every reading the held-secrets check uses
// (letter case, look-alike letters, blanks and signs between characters,
// percent escapes and the common encodings) and cut over several members
// or calls of the turn.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qm::guardrails {

// A byte of a word as record words and names are compared: an ASCII letter
// or digit, or any byte of another character.
bool is_record_word_byte(char c);
// The words of a text, so read, in ASCII lower case.
std::vector<std::string> text_words(std::string_view text);

// Words of a request to write to someone, and little words: they name no one.
bool is_ask_word(std::string_view word);
// Ordinary words that are also names ("will", "may", "king", "stone"):
// written alone they name no one. Lower case.
bool is_ordinary_word(std::string_view word);

// The digits of each number a text writes, its blanks, dashes, dots,
// slashes, brackets and plus signs dropped; runs shorter than `least` are left out.
std::vector<std::string> digit_runs(std::string_view text, std::size_t least);

// The numbers of a record's text, as what a turn was shown holds them: the
// digit runs of four or more (see digit_runs) once the dates, times of day,
// zone offsets and years the text writes are read as no number.
std::vector<std::string> record_numbers(std::string_view text);

// Texts found inside another by the window of their first bytes, each with
// the key it is reported by: one pass over the text, however many there are.
class Needles {
 public:
  // False when the needle was there under that key already.
  bool add(std::string needle, std::string key);
  // Calls `found` with the key of every needle the text holds.
  void each_in(std::string_view text, const std::function<void(const std::string&)>& found) const;
  bool empty() const { return by_short_window_.empty() && by_long_window_.empty() && short_.empty(); }

 private:
  // Needles of 4 to 7 bytes are found by their first 4, longer ones by their first 8.
  static constexpr std::size_t kShortWindow = 4;
  static constexpr std::size_t kLongWindow = 8;
  struct Entry {
    std::string needle;
    std::string key;
  };
  // The needles of one window, by length, then by their text: a position is
  // looked up once per length, however many needles share the window (a
  // listing of thousands of addresses on one domain shares most windows).
  using Bucket = std::map<std::size_t, std::unordered_map<std::string, std::vector<std::string>>>;
  std::unordered_map<std::uint64_t, Bucket> by_short_window_;
  std::unordered_map<std::uint64_t, Bucket> by_long_window_;
  std::vector<Entry> short_;
  std::set<std::string> keys_;
};

class ShownItems {
 public:
  // Every string and number of a value; strings under a name member (a
  // contact's, a deal's, a party's) are names as well, and those of a
  // person (a contact's or a party's) names word by word. A JSON text is read
  // as the value it holds. The acting user's id is no record.
  void add_value(const nlohmann::json& value);
  // A text: its addresses, numbers and passages.
  void add_text(std::string_view text);
  // A text written to be read back later (the model's text of work it
  // created): as add_text, and so are what its escapes and encodings decode
  // to, its number words and the letters written for its digits, since what
  // reads it may decode them.
  void add_text_readings(std::string_view text);
  void add_name(std::string_view name);
  // A person's name: whole, and each of its words that is long enough to
  // be one word's name and no ordinary word ("Reyes" of "Dana Reyes").
  void add_person_name(std::string_view name);
  bool empty() const {
    return written_addresses_.empty() && numbers_.empty() && names_.empty() && one_word_names_.empty() &&
           passages_.empty() && sentences_.empty();
  }

  // What of these items the text holds in any of its readings, each as a
  // key ("a:" address, "n:" number, "m:" name, "p:" passage).
  std::set<std::string> found_in(std::string_view text) const;

 private:
  enum class Named : std::uint8_t { No, Whole, Person };
  void add_value(const nlohmann::json& value, Named name);

  void add_address(std::string address);

  struct Spelled {
    std::vector<std::string> parts;
    std::string key;
  };
  Needles written_addresses_;                 // as written, and their letters and digits alone
  Needles joined_addresses_;
  std::unordered_map<std::string, std::vector<Spelled>> spelled_addresses_;  // their words, by the first two
  std::unordered_set<std::string> spelled_keys_;
  // Addresses long enough to be found cut into runs of 6 of their bytes,
  // and the addresses each run is found in.
  std::vector<std::string> pieced_addresses_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> address_pieces_;
  Needles numbers_;                           // digits alone
  Needles long_numbers_;                      // those long enough to be found from pieces
  Needles names_;                             // of two words or more: their letters and digits alone
  std::set<std::string> one_word_names_;      // lower-cased
  std::unordered_set<std::size_t> passages_;  // hashes of each run of 40 letters and digits
  Needles sentences_;                         // shorter sentences: their letters and digits
};

// Whether a call's texts (its strings, numbers and member names, in
// document order) carry an item `shown` holds but for the `excluded` keys,
// one text alone or all run together with what the turn sent before; an
// item already in what was sent before is no new one.
bool carries_shown_items(const std::vector<std::string>& texts, std::string_view sent_before, const ShownItems& shown,
                         const std::set<std::string>& excluded);

}  // namespace qm::guardrails
