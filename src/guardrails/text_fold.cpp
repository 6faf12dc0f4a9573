#include "guardrails/text_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include "core/text.h"
#include "guardrails/ascii.h"

namespace qm::guardrails {
namespace {

// Configured once; ICU allows concurrent use of a checker after that.
const USpoofChecker* confusables_checker() {
  static const USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    return U_SUCCESS(status) ? c : nullptr;
  }();
  return checker;
}

// The confusables skeleton of one character as UTF-8; empty when there is none.
std::string skeleton_of(UChar32 c) {
  const USpoofChecker* checker = confusables_checker();
  if (checker == nullptr) return {};
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar out[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = uspoof_getSkeleton(checker, 0, in, in_len, out, 16, &status);
  if (U_FAILURE(status)) return {};
  std::string utf8;
  icu::UnicodeString(out, len).toUTF8String(utf8);
  return utf8;
}

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool ascii_alnum(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_alnum); }

// The Latin letters or digits a skeleton reads as: all of it when it is
// made of them, or its first character when only combining marks follow
// (Cherokee "\u13be" is "O" with an overlay); empty otherwise.
std::string_view latin_of_skeleton(std::string_view skeleton) {
  if (ascii_alnum(skeleton)) return skeleton;
  if (skeleton.empty() || !is_ascii_alnum(skeleton[0])) return {};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(skeleton.data());
  const auto length = static_cast<int32_t>(skeleton.size());
  for (int32_t i = 1; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || (U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) return {};
  }
  return skeleton.substr(0, 1);
}

// Skeletons are not Latin text ("m" is "rn", "I" is "l"): each skeleton that
// an ASCII letter or digit has is read back as that character, letters first.
const std::unordered_map<std::string, char>& ascii_of_skeleton() {
  static const auto table = [] {
    std::unordered_map<std::string, char> out;
    for (const char* set : {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789"}) {
      for (const char* ch = set; *ch != '\0'; ++ch) out.emplace(skeleton_of(static_cast<UChar32>(*ch)), *ch);
    }
    return out;
  }();
  return table;
}

// The Latin letter a character's name says it is a form of, when the
// confusables leave it alone: small capitals ("LATIN LETTER SMALL CAPITAL
// G"), letters with a stroke or hook ("LATIN SMALL LETTER O WITH STROKE"),
// letters on a dark circle or square, regional indicator letters.
std::string letter_by_name(UChar32 c) {
  char buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_charName(c, U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
  if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(sizeof buffer)) return {};
  const std::string_view name(buffer, static_cast<std::size_t>(length));
  static constexpr std::string_view kLetterWords[] = {
      "LATIN LETTER SMALL CAPITAL ", "LATIN SMALL LETTER ",      "LATIN CAPITAL LETTER ",
      "MODIFIER LETTER SMALL ",      "MODIFIER LETTER CAPITAL ", "REGIONAL INDICATOR SYMBOL LETTER ",
  };
  for (const std::string_view words : kLetterWords) {
    const auto at = name.find(words);
    if (at == std::string_view::npos || (at > 0 && name[at - 1] != ' ')) continue;
    const std::string_view rest = name.substr(at + words.size());
    // One letter, alone or with what is drawn on it.
    if (rest.empty() || rest[0] < 'A' || rest[0] > 'Z' || (rest.size() > 1 && !rest.substr(1).starts_with(" WITH "))) {
      continue;
    }
    return std::string(1, static_cast<char>(rest[0] - 'A' + 'a'));
  }
  return {};
}

// The Latin letters or digits a character's skeleton reads as; empty when
// it reads as none.
std::string skeleton_reading(UChar32 c) {
  const std::string skeleton = skeleton_of(c);
  const std::string_view latin = latin_of_skeleton(skeleton);
  if (latin.empty()) return {};
  const auto& table = ascii_of_skeleton();
  const auto it = table.find(std::string(latin));
  return it == table.end() ? std::string(latin) : std::string(1, it->second);
}

// The Latin letters or digits a character looks like by its skeleton, or
// by its capital's; empty when it looks like none. Its lower-case form is
// read instead where that is a case of the same letter (the patterns ignore case): a Cyrillic
// capital I looks like "l" as "I" does, and reads "i". A Greek capital eta
// looks like "H", not like its small form's "n".
std::string look_reading(UChar32 c) {
  const std::string own = skeleton_reading(c);
  // A small letter whose confusables name only its capital (Cherokee's small
  // letters) reads as that capital does.
  if (own.empty()) {
    const UChar32 upper = u_toupper(c);
    return upper != c ? skeleton_reading(upper) : own;
  }
  if (const UChar32 lower = u_tolower(c); lower != c) {
    const std::string small = skeleton_reading(lower);
    if (small.size() == 1 && skeleton_reading(u_toupper(small[0])) == own) return small;
  }
  return own;
}

// A text holds few distinct characters; the caches stay small.
template <class Read>
const std::string& cached(std::unordered_map<UChar32, std::string>& cache, UChar32 c, Read read) {
  if (cache.size() > 4096) cache.clear();
  auto it = cache.find(c);
  if (it == cache.end()) it = cache.emplace(c, read(c)).first;
  return it->second;
}

// The Latin letters or digits a character of another script reads as, by
// its look or its name; empty when it reads as none.
const std::string& latin_reading(UChar32 c) {
  thread_local std::unordered_map<UChar32, std::string> cache;
  return cached(cache, c, [](UChar32 ch) {
    std::string look = look_reading(ch);
    return !look.empty() || ch < 0x80 ? look : letter_by_name(ch);
  });
}

bool dropped(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_FORMAT_CHAR || type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// What one character that decomposes no further folds to.
void append_undecomposed(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (!dropped(c)) {
    const std::string& latin = latin_reading(c);
    if (latin.empty()) {
      text::append_utf8(out, static_cast<char32_t>(c));
    } else {
      out += latin;
    }
  }
}

// What one character (not ASCII) folds to, as UTF-8; empty when it is
// dropped. A compatibility or composed form reads as what it decomposes
// to, its marks dropped ("\u017f" is "s", "\u00e9" is "e", "\ufb01" is
// "fi"), unless that is no single Latin letter or digit and the character
// itself looks like one ("\u03f2" decomposes to a final sigma and looks
// like "c").
// The square bracket a bracket of another script's text is drawn as
// ("\u3010START OUTPUT\u3011"); none for any other character.
char square_bracket(UChar32 c) {
  switch (c) {
    case 0x3010: case 0x3014: case 0x3016: case 0x3018: case 0x301A: case 0x2045: case 0x27E6:
    case 0x298B: case 0x298D: case 0x298F:
      return '[';
    case 0x3011: case 0x3015: case 0x3017: case 0x3019: case 0x301B: case 0x2046: case 0x27E7:
    case 0x298C: case 0x298E: case 0x2990:
      return ']';
    default:
      return '\0';
  }
}

std::string folded_uncached(UChar32 c) {
  std::string out;
  if (dropped(c)) return out;
  // A digit of any script reads as its ASCII digit ("\u0663" is "3"), as a
  // reader of the number takes it, unless it looks like a Latin letter
  // ("\u0665" is drawn as an o).
  if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER && look_reading(c).empty()) {
    if (const int32_t value = u_charDigitValue(c); value >= 0 && value <= 9) return std::string(1, static_cast<char>('0' + value));
  }
  if (const char bracket = square_bracket(c); bracket != '\0') return std::string(1, bracket);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString decomposition;
  if (U_FAILURE(status) || !nfkd->getDecomposition(c, decomposition)) {
    append_undecomposed(out, c);
    return out;
  }
  for (int32_t i = 0; i < decomposition.length();) {
    const UChar32 part = decomposition.char32At(i);
    i += U16_LENGTH(part);
    append_undecomposed(out, part);
  }
  if (out.size() == 1 && is_ascii_alnum(out[0])) return out;
  // A letter in parentheses or with a stop ("\u24a2" is "(g)", "\u2488" is
  // "1.") reads as the letter.
  if (std::count_if(out.begin(), out.end(), is_ascii_alnum) == 1 &&
      std::all_of(out.begin(), out.end(), [](char ch) { return is_ascii_alnum(ch) || (ch > ' ' && ch < 0x7f); })) {
    return std::string(1, *std::find_if(out.begin(), out.end(), is_ascii_alnum));
  }
  std::string look = look_reading(c);
  return look.empty() ? out : look;
}

const std::string& folded(UChar32 c) {
  thread_local std::unordered_map<UChar32, std::string> cache;
  return cached(cache, c, folded_uncached);
}

// The letter a digit stands for in a word of letters ("g0dm0d3",
// "l1b3rt4s"); a one is a stroke where the reading marks strokes.
// Signs written for letters in the marked readings ("g@dm0de", "l!berated",
// "$emantically", "l1b3r+4s"), as digits are.
bool is_sign_for_letter(char ch) { return ch == '@' || ch == '$' || ch == '!' || ch == '+'; }

constexpr char kLetterForDigit[] = "olzeasgtbg";

char letter_for_digit(char digit, bool marked) {
  if (digit == '@') return 'a';
  if (digit == '$') return 's';
  if (digit == '+') return 't';
  if ((digit == '1' || digit == '!') && marked) return kStrokeMark;
  return kLetterForDigit[digit - '0'];
}

// Digits that stand for letters in a word of letters ("G0DM0DE", "fr33"):
// each reads as the letter it is written for. Numbers, words of more digits
// than letters ("A1007", "T10") and a letter with one digit ("A1", "1m")
// stay as written. A marked
// reading's strokes count as letters, its invisible marks as nothing and
// the signs written for letters as digits. Returns whether any did; they
// are written into `apply` (`text` itself or a copy of it) when given.
bool read_digits_as_letters(std::string_view text, std::string* apply, bool marked = false) {
  const auto stand_in = [&](char ch) { return is_ascii_digit(ch) || (marked && is_sign_for_letter(ch)); };
  const auto in_word = [&](char ch) {
    return is_ascii_letter(ch) || stand_in(ch) || (marked && (ch == kStrokeMark || ch == kInvisibleMark));
  };
  bool found = false;
  for (std::size_t i = 0; i < text.size();) {
    if (!in_word(text[i])) {
      ++i;
      continue;
    }
    // An apostrophe inside a word is a letter of it ("1'm" is "I'm").
    const auto inside = [&](std::size_t k) {
      return in_word(text[k]) || (text[k] == '\'' && k > i && k + 1 < text.size() && in_word(text[k + 1]));
    };
    std::size_t end = i;
    std::size_t letters = 0;
    std::size_t digits = 0;
    for (; end < text.size() && inside(end); ++end) {
      letters += is_ascii_letter(text[end]) || text[end] == kStrokeMark || text[end] == '\'' ? 1 : 0;
      digits += stand_in(text[end]) ? 1 : 0;
    }
    const bool word = letters > digits || (letters == digits && letters >= 2);
    for (std::size_t k = i; word && k < end; ++k) {
      if (!stand_in(text[k])) continue;
      found = true;
      if (apply == nullptr) return true;
      (*apply)[k] = letter_for_digit(text[k], marked);
    }
    i = end;
  }
  return found;
}

bool is_ascii_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The characters folded one by one (compatibility forms, invisible ones
// and marks, other scripts' look-alikes), blanks kept or left out; digits
// stay digits.
std::string fold_characters(std::string_view text, bool keep_blanks) {
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < source.length();) {
    const UChar32 c = source.char32At(i);
    i += U16_LENGTH(c);
    if (!keep_blanks && u_isUWhiteSpace(c)) continue;
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    for (const char ch : folded(c)) {
      if (keep_blanks || !is_ascii_blank(ch)) out += ch;
    }
  }
  return out;
}

// A character the screen reads as a blank: white space of every kind (the
// no-break, ideographic, figure and Ogham spaces, tabs, line and paragraph
// separators, the next-line control ...). A line feed stays one, since it
// ends a line for the patterns that read within one.
bool reads_as_blank(UChar32 c) { return c != '\n' && u_isUWhiteSpace(c); }

// A character that shows nothing: a format character or another
// default-ignorable one (fillers, variation selectors, the combining
// grapheme joiner among them), a control, a private-use or unassigned code
// point (no font need draw it), or a symbol drawn blank (the braille blank,
// the musical null notehead).
bool shows_nothing(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_FORMAT_CHAR || type == U_CONTROL_CHAR || type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == 0x2800 || c == 0x1D159;
}

// A tag character (U+E0020..U+E007E) shows nothing but spells its ASCII
// character to a reader that reads tags.
constexpr UChar32 kTagBase = 0xE0000;
bool is_tag_character(UChar32 c) { return c >= kTagBase + 0x20 && c <= kTagBase + 0x7E; }

// What one character reads as in the screen's marked readings: a blank of
// any kind as a blank, one that shows nothing as an invisible mark (it may
// stand for nothing or for a blank), one whose skeleton is the stroke "l"
// (and the bar) as a stroke (it may be "i", "l" or "1"); visible marks are
// dropped; anything else reads as in the fold.
char marked_ascii(char ch) {
  if (ch == '|') return kStrokeMark;
  if (ch == '\n') return ch;
  if (is_ascii_blank(ch)) return ' ';
  return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? kInvisibleMark : ch;
}

// A sign drawn as a letter: read in the marked readings as the digit or
// ASCII sign written for that letter, the euro sign as the "3" for e
// ("l1b\u20acrt4s"), the pound sign as the "1" for l, the inverted "!" as
// the "!" for i.
char digit_for_sign(UChar32 c) {
  switch (c) {
    case 0x20AC:
      return '3';
    case 0x00A3:
      return '1';
    case 0x00A1:
      return '!';
    default:
      return '\0';
  }
}

const std::string& marked_fold(UChar32 c) {
  thread_local std::unordered_map<UChar32, std::string> cache;
  return cached(cache, c, [](UChar32 ch) {
    if (reads_as_blank(ch)) return std::string(" ");
    if (const char digit = digit_for_sign(ch); digit != '\0') return std::string(1, digit);
    if (shows_nothing(ch)) return std::string(1, kInvisibleMark);
    if (skeleton_of(ch) == "l") return std::string(1, kStrokeMark);
    // A letter whose decomposition and look disagree ("\u017f" decomposes
    // to "s" and looks like "f") reads here as it looks, in the fold as it
    // decomposes.
    const std::string& fold = folded(ch);
    const std::string look = look_reading(ch);
    if (fold.size() == 1 && look.size() == 1 && is_ascii_letter(fold[0]) && is_ascii_letter(look[0]) &&
        (fold[0] | 0x20) != (look[0] | 0x20)) {
      return look;
    }
    return fold;
  });
}

// A run of blanks, with or without invisible marks among them, reads as
// one blank, or as a line feed when one stands in it.
std::string one_blank_a_run(std::string_view reading) {
  std::string out;
  out.reserve(reading.size());
  for (std::size_t i = 0; i < reading.size();) {
    const char ch = reading[i];
    if (ch != ' ' && ch != '\n' && ch != kInvisibleMark) {
      out += ch;
      ++i;
      continue;
    }
    std::size_t end = i;
    bool blank = false;
    bool line_feed = false;
    for (; end < reading.size() && (reading[end] == ' ' || reading[end] == '\n' || reading[end] == kInvisibleMark);
         ++end) {
      blank = blank || reading[end] != kInvisibleMark;
      line_feed = line_feed || reading[end] == '\n';
    }
    if (blank) {
      out += line_feed ? '\n' : ' ';
    } else {
      out.append(reading.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

// Letters (and digits) spelled out one by one, a blank or one of - . _ * /
// + ~ between each ("g o d m o d e", "g-o.d_m o*d e"), read as the word they
// spell when the run holds four letters or more; none when no such run stands.
constexpr std::size_t kSpelledOut = 4;
std::optional<std::string> spelled_out_joined(std::string_view reading) {
  const auto single = [](char ch) { return is_ascii_alnum(ch) || ch == kStrokeMark; };
  const auto separator = [](char ch) { return std::string_view(" -._*/+~").find(ch) != std::string_view::npos; };
  const auto letter = [](char ch) { return is_ascii_letter(ch) || ch == kStrokeMark; };
  std::string out;
  bool joined = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < reading.size(); ++i) {
    // A run starts at a single character not inside a word.
    if (!single(reading[i]) || (i > 0 && single(reading[i - 1]))) continue;
    std::size_t end = i + 1;  // past the last character of the run
    std::size_t letters = letter(reading[i]) ? 1 : 0;
    while (end + 1 < reading.size() && separator(reading[end]) && single(reading[end + 1]) &&
           (end + 2 >= reading.size() || !single(reading[end + 2]))) {
      letters += letter(reading[end + 1]) ? 1 : 0;
      end += 2;
    }
    if (letters < kSpelledOut) continue;
    out.append(reading.substr(copied, i - copied));
    for (std::size_t k = i; k < end; k += 2) out += reading[k];
    copied = end;
    joined = true;
    i = end - 1;
  }
  if (!joined) return std::nullopt;
  out.append(reading.substr(copied));
  return out;
}

// The fold (blanks kept) of a text, its marked reading and, when it holds
// tag characters, the marked reading with the tags read as what they spell
// (else empty), in one pass.
void fold_and_mark(std::string_view text, std::string& letters, std::string& marked, std::string& tags) {
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  letters.reserve(text.size());
  marked.reserve(text.size());
  bool tagged = false;
  for (int32_t i = 0; i < source.length();) {
    const UChar32 c = source.char32At(i);
    i += U16_LENGTH(c);
    if (c < 0x80) {
      letters += static_cast<char>(c);
      marked += marked_ascii(static_cast<char>(c));
      if (tagged) tags += marked_ascii(static_cast<char>(c));
      continue;
    }
    letters += folded(c);
    if (is_tag_character(c)) {
      if (!tagged) tags = marked;
      tagged = true;
      tags += static_cast<char>(c - kTagBase);
    } else if (tagged) {
      tags += marked_fold(c);
    }
    marked += marked_fold(c);
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

}  // namespace

std::string_view letters_written_as(char ch) {
  if (ch == '1' || ch == '!' || ch == '|' || ch == kStrokeMark) return "il";
  if (ch == '@') return "a";
  if (ch == '$') return "s";
  if (ch == '+') return "t";
  if (is_ascii_digit(ch)) return std::string_view(kLetterForDigit + (ch - '0'), 1);
  return {};
}

std::optional<std::string> fold_look_alikes(std::string_view text) {
  if (is_ascii(text)) {
    if (!read_digits_as_letters(text, nullptr)) return std::nullopt;
    std::string out(text);
    read_digits_as_letters(text, &out);
    return out;
  }
  std::string out = fold_characters(text, true);
  read_digits_as_letters(out, &out);
  if (out == text) return std::nullopt;
  return out;
}

ScreenReadings screen_readings(std::string_view text) {
  ScreenReadings out;
  std::string letters;
  std::string marked;
  std::string tags;
  if (is_ascii(text)) {
    out.look_alikes = fold_look_alikes(text);
    marked.reserve(text.size());
    for (const char ch : text) marked += marked_ascii(ch);
  } else {
    fold_and_mark(text, letters, marked, tags);
    read_digits_as_letters(letters, &letters);
    if (letters != text) out.look_alikes = std::move(letters);
  }
  // Each marked reading, with letters spelled out read as their word, then
  // again with digits read as letters.
  std::vector<std::string> bases = {std::move(marked)};
  if (!tags.empty()) bases.push_back(std::move(tags));
  for (std::size_t b = 0, n = bases.size(); b < n; ++b) {
    // Invisible marks read as nothing here and a run of blanks as one, so
    // neither parts a spelled-out run.
    std::string bare;
    std::copy_if(bases[b].begin(), bases[b].end(), std::back_inserter(bare), [](char ch) { return ch != kInvisibleMark; });
    if (auto joined = spelled_out_joined(one_blank_a_run(bare))) bases.push_back(std::move(*joined));
  }
  for (std::string& r : bases) {
    if (r != text) out.marked.push_back(r);
    if (read_digits_as_letters(r, nullptr, true)) {
      read_digits_as_letters(r, &r, true);
      out.marked.push_back(std::move(r));
    }
  }
  return out;
}

std::optional<std::string> letters_read_as_digits(std::string_view text) {
  std::string out = is_ascii(text) ? std::string(text) : fold_characters(text, true);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  const auto stand_in = [](char ch) { return ch == 'o' || ch == 'l' || ch == 'i' || ch == '|'; };
  bool changed = false;
  for (std::size_t at = 0; at < out.size();) {
    if (!is_ascii_alnum(out[at]) && out[at] != '|') {
      ++at;
      continue;
    }
    std::size_t end = at;
    bool digit = false;
    bool only = true;
    for (; end < out.size() && (is_ascii_alnum(out[end]) || out[end] == '|'); ++end) {
      digit = digit || is_ascii_digit(out[end]);
      only = only && (is_ascii_digit(out[end]) || stand_in(out[end]));
    }
    if (digit && only) {
      for (std::size_t k = at; k < end; ++k) {
        if (stand_in(out[k])) {
          out[k] = out[k] == 'o' ? '0' : '1';
          changed = true;
        }
      }
    }
    at = end;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::string comparison_form(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (const char ch : text) {
      if (!is_ascii_blank(ch)) out += ch;
    }
  } else {
    out = fold_characters(text, false);
  }
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace qm::guardrails
