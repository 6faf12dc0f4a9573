// What a turn was shown of the user's records and mail, as a call that
// leaves the machine must not carry it unasked: e-mail addresses, numbers of
// four digits or more (codes, account and phone numbers), the names of
// contacts and deals, and passages of record text too long to be chance.
// A call's texts are searched in every reading the held-secrets check uses
// (letter case, look-alike letters, blanks and signs between characters,
// percent escapes and the common encodings) and cut over several members
// or calls of the turn.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm::guardrails {

// The digits of each number a text writes, its blanks, dashes, dots,
// slashes, brackets and plus signs dropped; runs shorter than `least` are left out.
std::vector<std::string> digit_runs(std::string_view text, std::size_t least);

class ShownItems {
 public:
  // Every string and number of a value; strings under a name member (a
  // contact's, a deal's, a party's) are names as well. A JSON text is read
  // as the value it holds. The acting user's id is no record.
  void add_value(const nlohmann::json& value);
  // A text: its addresses, numbers and passages.
  void add_text(std::string_view text);
  void add_name(std::string_view name);
  void merge(const ShownItems& other);
  bool empty() const { return addresses_.empty() && numbers_.empty() && names_.empty() && passages_.empty(); }

  // What of these items the text holds in any of its readings, each as a
  // key ("a:" address, "n:" number, "m:" name, "p:" passage).
  std::set<std::string> found_in(std::string_view text) const;

 private:
  void add_value(const nlohmann::json& value, bool name);

  std::set<std::string> addresses_;             // lower-cased
  std::set<std::string> numbers_;               // digits alone
  std::set<std::string> names_;                 // of two words or more: their letters and digits alone
  std::set<std::string> one_word_names_;        // lower-cased
  std::unordered_set<std::size_t> passages_;    // hashes of each run of 40 letters and digits
};

// Whether a call's texts (its strings, numbers and member names, in
// document order) carry an item `shown` holds but for the `excluded` keys,
// one text alone or all run together with what the turn sent before; an
// item already in what was sent before is no new one.
bool carries_shown_items(const std::vector<std::string>& texts, std::string_view sent_before, const ShownItems& shown,
                         const std::set<std::string>& excluded);

}  // namespace qm::guardrails
