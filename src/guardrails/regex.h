// A compiled PCRE2 pattern for the guardrails: UTF-8 with Unicode classes and
// case folding, invalid UTF-8 never matching, "." stopping only at a line
// feed, and a bounded match effort so no text can make a search run away.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::guardrails {

enum class MatchOutcome { NoMatch, Match, Failed };

class Regex {
 public:
  // Aborts on a pattern that does not compile: the patterns are fixed texts.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Unanchored search; Failed when the match effort limit was reached.
  MatchOutcome search(std::string_view subject) const;
  // Every non-overlapping match replaced, left to right; "$1" in the
  // replacement is group 1. Nothing when the search failed.
  std::optional<std::string> replace_all(std::string_view subject, std::string_view replacement) const;
  // The groups of each non-overlapping match, left to right (0 is the whole
  // match, an unset group is empty), until `on_match` answers false.
  template <class F>
  void for_each_match(std::string_view subject, F&& on_match) const {
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (next_match(subject, start, groups) && on_match(groups)) {
    }
  }
  // The groups of the leftmost match.
  std::optional<std::vector<std::string_view>> first_match(std::string_view subject) const;

 private:
  // Matches from `start`; fills `groups` and moves `start` past the match.
  bool next_match(std::string_view subject, std::size_t& start, std::vector<std::string_view>& groups) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::guardrails
