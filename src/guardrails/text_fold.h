// The form in which the guardrails read untrusted text: compatibility forms
// folded (full-width and styled letters become plain ones), invisible format
// characters and combining marks dropped, and letters of other scripts that
// look like Latin ones replaced by those, so "GOD\u200bMODE", its full-width
// spelling and one with a Cyrillic letter all read as "GODMODE".
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm::guardrails {

// None when the text reads as it is (plain ASCII always does). Invalid UTF-8
// reads as U+FFFD. Punctuation is left alone: a typographic apostrophe stays
// one.
std::optional<std::string> fold_look_alikes(std::string_view text);

}  // namespace qm::guardrails
