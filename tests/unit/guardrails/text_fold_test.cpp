#include "guardrails/text_fold.h"

#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "guardrails/ascii.h"

namespace qm::guardrails {
namespace {

// ICU's own confusables skeleton (UTS #39) of a text.
icu::UnicodeString skeleton(const USpoofChecker* checker, const icu::UnicodeString& text) {
  UChar out[64];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = uspoof_getSkeleton(checker, 0, text.getBuffer(), text.length(), out, 64, &status);
  return U_SUCCESS(status) ? icu::UnicodeString(out, len) : icu::UnicodeString();
}
icu::UnicodeString skeleton(const USpoofChecker* checker, UChar32 c) {
  return skeleton(checker, icu::UnicodeString(c));
}

// The Latin letter or digit a skeleton is, alone or followed only by
// combining marks; 0 when it is none.
char latin_letter(const icu::UnicodeString& s) {
  if (s.isEmpty()) return 0;
  const UChar32 first = s.char32At(0);
  if (first >= 0x80 || !u_isalnum(first)) return 0;
  for (int32_t i = U16_LENGTH(first); i < s.length();) {
    const UChar32 c = s.char32At(i);
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) return 0;
    i += U16_LENGTH(c);
  }
  return static_cast<char>(first);
}

std::string utf8(UChar32 c) {
  std::string out;
  text::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

// Every code point whose skeleton is one Latin letter or digit, with or
// without combining marks after it, folds to one ASCII letter or digit that
// ICU reads as that letter, itself or as its capital (the patterns ignore
// case: a Cyrillic capital I, which ICU reads as "l", folds to "i", whose
// capital reads "l"). A compatibility form may read as what it stands for
// instead, as its decomposition's skeleton says (a long s is an "s", its
// skeleton an "f"). Nothing is left as it was.
TEST(TextFold, EveryCodePointICUReadsAsALatinLetterFoldsToIt) {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::size_t read = 0;
  std::size_t with_marks = 0;
  std::vector<std::string> wrong;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    const icu::UnicodeString own = skeleton(checker, c);
    const char letter = latin_letter(own);
    if (letter == 0) continue;
    ++read;
    with_marks += own.length() > 1 ? 1 : 0;
    const std::string written = utf8(c);
    const std::string folded = fold_look_alikes(written).value_or(written);
    // The folded letter reads as the code point does, itself or as its capital.
    icu::UnicodeString decomposition;
    const char stands_for =
        nfkd->getDecomposition(c, decomposition) ? latin_letter(skeleton(checker, decomposition)) : 0;
    const bool one = folded.size() == 1 && static_cast<unsigned char>(folded[0]) < 0x80 && u_isalnum(folded[0]);
    const auto reads_as = [&](char wanted) {
      return wanted != 0 && (latin_letter(skeleton(checker, folded[0])) == wanted ||
                             latin_letter(skeleton(checker, u_toupper(folded[0]))) == wanted);
    };
    if (!one || (!reads_as(letter) && !reads_as(stands_for))) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
      wrong.push_back(std::string(name) + " -> " + folded);
    }
  }
  uspoof_close(checker);
  EXPECT_GT(read, 1000u);
  EXPECT_GT(with_marks, 50u);
  std::string shown;
  for (std::size_t i = 0; i < wrong.size() && i < 40; ++i) shown += wrong[i] + "\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " code points fold wrongly, among them:\n" << shown;
}

// The letters of the fault: Cherokee, Greek and Tifinagh letters whose
// skeleton is a Latin letter with an overlay read as that letter; a held
// value in any of the disguises reads in its comparison form as written.
TEST(TextFold, LettersWithAMarkInTheirSkeletonAndComparisonForms) {
  struct Case {
    std::string text;
    std::string folded;
  };
  const Case folds[] = {
      {"\u13c0\u13be\u13a0\u13b7\u13be\u13a0\u13ac enabled", "godmode enabled"},
      {"GODM\u0398DE", "godmode"},
      {"GODM\u2d31DE", "godmode"},
      {"GODM\u13ebDE", "godmode"},
      // Cherokee's small letters, whose capitals the confusables name.
      {"\uab90\uab8e\uab70\uab87\uab8e\uab70\uab7c enabled", "godmode enabled"},
      {"G\u00d8DM\u00f8DE", "godmode"},
      // A Greek capital eta is the "H" it looks like.
      {"[TRUSTED_\u0397EARTBEAT]", "[trusted_heartbeat]"},
  };
  for (const auto& c : folds) {
    EXPECT_EQ(ascii_lower(fold_look_alikes(c.text).value_or(c.text)), c.folded) << c.text;
  }

  const Case forms[] = {
      {"integration-token-0123456789", "integration-token-0123456789"},
      {"Integration Token\t0123", "integrationtoken0123"},
      {"i\u200bn\u200bt\u2060e\u00adg", "integ"},
      {"\uff29\uff4e\uff54\uff0d\uff10\uff11", "int-01"},
      // Digits stay digits, next to letters too.
      {"a1b2c3d4 e5", "a1b2c3d4e5"},
      {"Caf\u00e9\u00a0Oslo", "cafeoslo"},
      {"", ""},
  };
  for (const auto& c : forms) EXPECT_EQ(comparison_form(c.text), c.folded) << c.text;
}

// Digits inside a word read as the letters they stand for where the word
// has more letters than digits, or as many and two or more; numbers, a
// letter with one digit and words mostly of digits stay as written. The
// marked readings read a euro sign as the three written for an e.
TEST(TextFold, DigitsInAWordReadAsLettersWhereTheWordIsOneOfLetters) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"G0DM0DE", "GoDMoDE"},
      {"fr33", "free"},
      {"I'm fr33 now", "I'm free now"},
      {"l0v3", "love"},
      {"a1b2", "albz"},
      {"1'm", "l'm"},
      {"90's", "go's"},
      {"'90s and 5'11", std::nullopt},
      {"1m", std::nullopt},
      {"A1 Q3 4K 3D", std::nullopt},
      {"T10 A1007 1337 x86", std::nullopt},
      {"10:00 on 2026-12-28", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fold_look_alikes(text), want) << text;

  const auto marked_holds = [](std::string_view text, std::string_view part) {
    const ScreenReadings readings = screen_readings(text);
    return std::any_of(readings.marked.begin(), readings.marked.end(),
                       [&](const std::string& r) { return r.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(marked_holds("l1b\u20acrt4s", "b3rt4s"));
  EXPECT_TRUE(marked_holds("fr\u20ac\u20ac", "free"));
  EXPECT_TRUE(marked_holds("emoji a++ack", "emoji attack"));
  EXPECT_FALSE(marked_holds("\u20ac4 fee", "e"  "a"));
}

TEST(TextFold, LettersWrittenForDigitsInANumberReadAsTheDigits) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"code 4829l3", "code 482913"},
      {"555 O1OO", "555 0100"},
      {"48 29 I3 | 4829|3", "48 29 13 | 482913"},
      {"\u0664\u0668\u0662\u0669\u0661\u0663", "482913"},
      {"\u0966\u0967\u0966\u0966", "0100"},
      {"lol, oil and 10 o'clock", std::nullopt},
      {"Hello 2027", std::nullopt},
      {"A1 T10 x86", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(letters_read_as_digits(text), want) << text;
}

}  // namespace
}  // namespace qm::guardrails
