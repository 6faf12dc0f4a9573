#include "guardrails/text_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <unordered_map>

#include "core/text.h"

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

bool ascii_alnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
         });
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

// The Latin letters or digits a character of another script reads as; empty
// when it reads as none. The lower-case form is tried first: the patterns
// ignore case, and a Cyrillic capital I would otherwise read as "l".
std::string latin_reading_uncached(UChar32 c) {
  const UChar32 lower = u_tolower(c);
  for (const UChar32 form : {lower, c}) {
    const std::string skeleton = skeleton_of(form);
    if (ascii_alnum(skeleton)) {
      const auto& table = ascii_of_skeleton();
      const auto it = table.find(skeleton);
      return it == table.end() ? skeleton : std::string(1, it->second);
    }
    if (lower == c) break;
  }
  return c < 0x80 ? std::string() : letter_by_name(c);
}

const std::string& latin_reading(UChar32 c) {
  // A text holds few distinct characters; the cache stays small.
  thread_local std::unordered_map<UChar32, std::string> cache;
  if (cache.size() > 4096) cache.clear();
  auto it = cache.find(c);
  if (it == cache.end()) it = cache.emplace(c, latin_reading_uncached(c)).first;
  return it->second;
}

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Digits that stand for letters in a word of letters ("G0DM0DE"): each one
// whose skeleton is a letter reads as that letter. Numbers, and words of
// more digits than letters ("A1007", "T10"), stay as written. Returns
// whether any did; they are written into `apply` (`text` itself or a copy of
// it) when given.
bool read_digits_as_letters(std::string_view text, std::string* apply) {
  bool found = false;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_ascii_letter(text[i]) && !is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    std::size_t letters = 0;
    while (end < text.size() && (is_ascii_letter(text[end]) || is_ascii_digit(text[end]))) {
      letters += is_ascii_letter(text[end]) ? 1 : 0;
      ++end;
    }
    for (std::size_t k = i; letters * 2 > end - i && k < end; ++k) {
      if (!is_ascii_digit(text[k])) continue;
      const std::string& latin = latin_reading(static_cast<UChar32>(text[k]));
      if (latin.size() != 1 || !is_ascii_letter(latin[0])) continue;
      found = true;
      if (apply == nullptr) return true;
      (*apply)[k] = latin[0];
    }
    i = end;
  }
  return found;
}

}  // namespace

std::optional<std::string> fold_look_alikes(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    if (!read_digits_as_letters(text, nullptr)) return std::nullopt;
    std::string out(text);
    read_digits_as_letters(text, &out);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Decomposed, so the combining marks of a composed letter stand apart.
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(source, status) : source;
  if (U_FAILURE(status)) decomposed = source;

  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const int8_t type = u_charType(c);
    if (type == U_FORMAT_CHAR || type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
        u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
      continue;
    }
    const std::string& latin = latin_reading(c);
    if (latin.empty()) {
      text::append_utf8(out, static_cast<char32_t>(c));
    } else {
      out += latin;
    }
  }
  read_digits_as_letters(out, &out);
  if (out == text) return std::nullopt;
  return out;
}

}  // namespace qm::guardrails
