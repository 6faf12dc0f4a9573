// The form in which the guardrails read untrusted text: compatibility forms
// folded (full-width and styled letters become plain ones), invisible
// characters (format characters and the other default-ignorable ones) and
// combining marks dropped, letters of other scripts that look like Latin
// ones (also those read as a Latin letter with a mark drawn over it, as a
// Cherokee or Greek letter may be), and other forms of a Latin letter (small
// capitals, letters with a stroke), replaced by those, and digits written
// for letters inside a word read as the letters they look like, so
// "GOD\u200bMODE", its full-width spelling, one with a Cyrillic letter and
// "G0DM0DE" all read as "GODMODE".
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm::guardrails {

// None when the text reads as it is. Invalid UTF-8 reads as U+FFFD.
// Punctuation is left alone: a typographic apostrophe stays one.
std::optional<std::string> fold_look_alikes(std::string_view text);

// The form in which a text is searched for a value it must not carry: its
// characters folded as above but digits kept as written, every blank and
// invisible character left out, ASCII letters in lower case. A value in
// full-width letters or with a zero-width space between its characters
// reads as the value.
std::string comparison_form(std::string_view text);

}  // namespace qm::guardrails
