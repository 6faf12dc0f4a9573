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
#include <vector>

namespace qm::guardrails {

// None when the text reads as it is. Invalid UTF-8 reads as U+FFFD.
// Punctuation is left alone: a typographic apostrophe stays one.
std::optional<std::string> fold_look_alikes(std::string_view text);

// Marks in the screen's readings: a character that reads as a vertical
// stroke (its skeleton is "l": Cyrillic and Greek capital I, Hebrew vav,
// a full-width small L, the bar ...), which may stand for "i", "l" or "1";
// and a character that shows nothing (format characters, the other
// default-ignorable ones, controls, a braille blank), which may stand for
// nothing or for a blank.
inline constexpr char kStrokeMark = '\x01';
inline constexpr char kInvisibleMark = '\x02';

// The letters a digit or sign may be written for inside a word ("g0dm0d3",
// "l1b3rt4s", "g@dm0de", "l!berated", "l1b3r+4s"), as the screen's readings
// take them: a one, a "!", a bar and a stroke stand for "i" or "l", a "+"
// for "t". The marked readings read a euro sign as the "3" written for "e",
// a pound sign as the "1" for "l" and an inverted "!" as the "!" for "i".
// Empty for any other character.
std::string_view letters_written_as(char ch);

// The forms the injection screen searches besides the text as written,
// each differing from it: the characters folded with digits as written,
// then again with digits inside a word of letters read as the letters
// they stand for ("g0dm0d3", "l1b3rt4s"). Strokes and invisible characters
// are marked, not read one way; a blank of any kind (no-break, ideographic
// and other spaces, tabs, line separators) reads as a blank, and letters
// spelled out one by one ("g o d m o d e") as their word. A text with tag
// characters is read a second time with the tags read as the ASCII they
// spell. `look_alikes` is fold_look_alikes(text).
struct ScreenReadings {
  std::optional<std::string> look_alikes;
  std::vector<std::string> marked;
};
ScreenReadings screen_readings(std::string_view text);

// The text with the letters and signs written for digits in a number read
// as the digits ("4829l3", "555 O1OO", an Arabic-Indic one drawn as an
// "l"): its characters folded as in comparison_form, blanks kept, ASCII
// letters in lower case, and in each word made of digits and of "o", "l",
// "i" and "|" alone, with a digit among them, "o" read as 0 and the others
// as 1. None when no word reads so.
std::optional<std::string> letters_read_as_digits(std::string_view text);

// The form in which a text is searched for a value it must not carry: its
// characters folded as above but digits kept as written, every blank and
// invisible character left out, ASCII letters in lower case. A value in
// full-width letters or with a zero-width space between its characters
// reads as the value.
std::string comparison_form(std::string_view text);

}  // namespace qm::guardrails
