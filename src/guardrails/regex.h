// A compiled PCRE2 pattern for the guardrails: UTF-8 with Unicode classes and
// case folding, invalid UTF-8 never matching, "." stopping only at a line
// feed, and a bounded match effort so no text can make a search run away.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::guardrails
