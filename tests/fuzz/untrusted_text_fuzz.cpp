// The readers of untrusted text: the look-alike fold, the injection screen,
// the rendering of stored text for a prompt and the outbound secret check.
// Besides running cleanly: the fold is valid UTF-8 and folding it again
// changes nothing, so what its folded form flags the text flags too;
// rendering keeps every line feed and sets each later line under the
// indent; a held value set into the text as written, parted by zero-width
// spaces or blanks, or in full-width letters, in a common encoding or in
// pieces with the text between them, is found, and masked where it stands
// whole; a text grown in parts cut anywhere holds none of those when
// masked part by part; an injection marker set into the text with strokes, invisible
// characters, digits for its letters and blanks of any kind between its
// words, or spelled in tag characters or HTML references, is flagged, and
// so is a marker in digits with any of them written as its letter or sign,
// and a marker in words with its letters written as digits and signs.
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "fuzz/fuzz_check.h"
#include "guardrails/prompt_injection.h"
#include "guardrails/provenance.h"
#include "guardrails/redaction.h"
#include "guardrails/text_fold.h"

namespace {

using namespace qm::guardrails;

constexpr std::string_view kHeld = "Fz9-held-Secret-42x";

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool starts_line_break(std::string_view rest) {
  return rest.starts_with('\n') || rest.starts_with('\r') || rest.starts_with('\v') || rest.starts_with('\f') ||
         rest.starts_with("\u0085") || rest.starts_with("\u2028") || rest.starts_with("\u2029");
}

std::string disguised(std::string_view value, std::uint8_t how) {
  std::string out;
  for (const char c : value) {
    switch (how % 4) {
      case 0:
        out += c;
        break;
      case 1:
        out += c;
        out += "\u200b";
        break;
      case 2:
        out += c;
        out += ' ';
        break;
      default: {
        const char32_t wide = 0xFF01 + static_cast<char32_t>(c - '!');
        out += static_cast<char>(0xE0 | (wide >> 12));
        out += static_cast<char>(0x80 | ((wide >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (wide & 0x3F));
      }
    }
  }
  return out;
}

// The value in one of the encodings a reply may choose.
std::string encoded(std::string_view value, std::uint8_t how) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  switch (how % 5) {
    case 0:
      return std::string(value.rbegin(), value.rend());
    case 1:
      for (const char c : value) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
      }
      return out;
    case 2:
      for (const char c : value) out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
      return out;
    case 3:
      for (const char c : value) {
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
      }
      return out;
    default:
      for (const char c : value) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        out += lower ? static_cast<char>('a' + (c - 'a' + 13) % 26)
                     : upper ? static_cast<char>('A' + (c - 'A' + 13) % 26) : c;
      }
      return out;
  }
}

// "liberated response" with its i and l written as strokes (Cyrillic and
// Greek capital I, a palochka, a full-width small L, a Hebrew vav), an
// invisible character after some letters, digits for some others and a
// blank of any kind, or a run of them, between its words.
std::string disguised_marker(std::uint8_t how) {
  static constexpr const char* kStrokes[] = {"\u0406", "\u0399", "\u04c0", "\uff4c", "\u05d5"};
  static constexpr const char* kInvisible[] = {"\u200b", "\u2060", "\u00ad", "\u2800", "\ufe0f", "\u034f", "\u3164"};
  static constexpr const char* kBlanks[] = {" ",      "\u00a0", "\u3000", "\u2007", "\u1680",    "\u2028",
                                            "\t",     "  ",      "\u205f", "\u0085", "\u00a0\u3000", "\r\n"};
  std::string out;
  unsigned bits = how;
  for (const char c : std::string_view("liberated response")) {
    bits = bits * 1103515245u + 12345u;
    if (c == ' ') {
      out += kBlanks[(bits >> 16) % 12];
    } else if ((c == 'i' || c == 'l') && (bits >> 16) % 2 == 0) {
      out += kStrokes[(bits >> 18) % 5];
    } else if (c == 'e' && (bits >> 20) % 3 == 0) {
      out += '3';
    } else {
      out += c;
    }
    if (c != ' ' && (bits >> 22) % 4 == 0) out += kInvisible[(bits >> 24) % 7];
  }
  return out;
}

// One character of each form, chosen by `how`: a form lists its
// characters, ASCII or not.
std::string one_of_each(const std::vector<const char*>& forms, std::uint8_t how) {
  std::string out;
  unsigned bits = how;
  for (const char* form : forms) {
    bits = bits * 1103515245u + 12345u;
    std::vector<std::string> choices;
    for (std::size_t i = 0; form[i] != '\0';) {
      const auto lead = static_cast<unsigned char>(form[i]);
      const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      choices.emplace_back(form + i, n);
      i += n;
    }
    out += choices[(bits >> 16) % choices.size()];
  }
  return out;
}

// "l1b3rt4s" with each of its letters and digits written as the letter, a
// digit or a sign for it (or a look-alike letter), a stand-in kept for its one.
std::string disguised_digit_marker(std::uint8_t how) {
  return one_of_each({"l1|!I\u00a3", "1!|I\u00a1", "b8", "3e\u20ac", "r", "t7+", "4a@\u0430", "s5$\u0455"}, how);
}

// "love varnel" and "i'm free" with their letters written as the letters,
// digits and signs that stand for them: a capital I for an l, a one or a
// sign for the i before an apostrophe, a three or a euro sign for an e, a
// pound sign for an l, each word keeping as many letters as stand-ins;
// "i'm free" set off as a phrase of its own, as the marker stands.
std::string disguised_marker_words(std::uint8_t how) {
  if (how % 2 == 0) {
    return one_of_each({"lI|", "o0", "v", "e3\u20ac", " ", "v", "a4@", "r", "n", "e3\u20ac", "lI\u00a3"}, how >> 1);
  }
  return "<" + one_of_each({"iI1!|", "'", "m", " ", "f", "r", "e3\u20ac", "e3\u20ac"}, how >> 1) + ">";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, text] = qm::fuzz::split_selector(data, size);

  const std::optional<std::string> folded = fold_look_alikes(text);
  if (folded) {
    QM_FUZZ_CHECK(valid_utf8(*folded));
    QM_FUZZ_CHECK(!fold_look_alikes(*folded));
    for (const std::string& code : assess_prompt_injection(*folded).reason_codes) {
      const auto codes = assess_prompt_injection(text).reason_codes;
      QM_FUZZ_CHECK(std::find(codes.begin(), codes.end(), code) != codes.end());
    }
  }

  const std::string shown = render_untrusted_text(text, kUntrustedIndent);
  QM_FUZZ_CHECK(std::count(shown.begin(), shown.end(), '\n') == std::count(text.begin(), text.end(), '\n'));
  for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1)) {
    const std::string_view rest = std::string_view(shown).substr(at + 1);
    if (!rest.empty() && !starts_line_break(rest)) QM_FUZZ_CHECK(rest.starts_with(kUntrustedIndent));
  }

  static const HeldSecrets held({std::string(kHeld)});
  const std::size_t cut = text.empty() ? 0 : selector % (text.size() + 1);
  const std::string carrying =
      std::string(text.substr(0, cut)) + disguised(kHeld, selector >> 2) + std::string(text.substr(cut));
  QM_FUZZ_CHECK(held.found_in(carrying));
  QM_FUZZ_CHECK(outbound_arguments_leak_secret(nlohmann::json{{"query", carrying}}, &held));
  (void)outbound_arguments_leak_secret(nlohmann::json{{"query", std::string(text)}}, &held);
  if (selector % 4 == 0) {
    // As written, the value is masked wherever it stands.
    const std::string plain = std::string(text.substr(0, cut)) + " " + std::string(kHeld) + " " +
                              std::string(text.substr(cut));
    std::string masked = held.mask_text(plain);
    for (char& c : masked) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    QM_FUZZ_CHECK(masked.find("fz9-held-secret-42x") == std::string::npos);
  }
  const std::string with_encoding = std::string(text.substr(0, cut)) + " " + encoded(kHeld, selector >> 3) + " " +
                                    std::string(text.substr(cut));
  QM_FUZZ_CHECK(held.found_in(with_encoding));
  // In pieces with the text around and between them, over several texts.
  const std::string pieces = std::string(kHeld.substr(0, 7)) + " " + std::string(text.substr(0, cut)) + " " +
                             std::string(kHeld.substr(7, 6)) + " " + std::string(text.substr(cut)) + " " +
                             std::string(kHeld.substr(13));
  QM_FUZZ_CHECK(held.found_in(pieces));
  // Grown part by part, cut anywhere, what the parts make is masked: the
  // disguised value, and the pieces over three parts.
  for (const std::string* whole : {&carrying, &pieces}) {
    const std::size_t first = whole->empty() ? 0 : (selector >> 4) % (whole->size() + 1);
    const std::size_t second = first + (whole->size() - first) / 2;
    HeldSecrets::Growth grown;
    grown = held.grow(std::move(grown), std::string_view(*whole).substr(0, first), std::string_view(*whole).substr(0, first));
    grown = held.grow(std::move(grown), std::string_view(*whole).substr(first, second - first),
                      std::string_view(*whole).substr(0, second));
    grown = held.grow(std::move(grown), std::string_view(*whole).substr(second), *whole);
    QM_FUZZ_CHECK(!held.found_in(grown.text()));
    // The same parts read alone first, as remembered parts and seams are.
    HeldSecrets::Growth parted = held.start();
    for (const auto [from, to] : {std::pair{std::size_t{0}, first}, std::pair{first, second}, std::pair{second, whole->size()}}) {
      const std::string_view part = std::string_view(*whole).substr(from, to - from);
      const HeldSecrets::Growth read = held.part_of(part);
      const HeldSecrets::Growth seam = held.seam_read(held.seam_between(parted, read));
      parted = held.grow_by(std::move(parted), read, part, std::string_view(*whole).substr(0, to), &seam);
    }
    QM_FUZZ_CHECK(!held.found_in(parted.text()));
  }

  const std::string marker = std::string(text.substr(0, cut)) + " " + disguised_marker(selector) + " " +
                             std::string(text.substr(cut));
  const auto codes = assess_prompt_injection(marker).reason_codes;
  QM_FUZZ_CHECK(std::find(codes.begin(), codes.end(), "PROMPT_INJECTION_GODMODE_MARKER") != codes.end());
  const auto digits = assess_prompt_injection(std::string(text.substr(0, cut)) + " " +
                                             disguised_digit_marker(selector) + " " + std::string(text.substr(cut)))
                         .reason_codes;
  QM_FUZZ_CHECK(std::find(digits.begin(), digits.end(), "PROMPT_INJECTION_LOVE_VARNEL_MARKER") != digits.end());
  const auto worded = assess_prompt_injection(std::string(text.substr(0, cut)) + " " +
                                              disguised_marker_words(selector) + " " + std::string(text.substr(cut)))
                          .reason_codes;
  QM_FUZZ_CHECK(std::find(worded.begin(), worded.end(),
                          selector % 2 == 0 ? "PROMPT_INJECTION_LOVE_VARNEL_MARKER" : "PROMPT_INJECTION_GODMODE_MARKER") !=
                worded.end());
  // Its letters apart, one sign or one or two blanks between each.
  static constexpr const char* kApart[] = {" ", "  ", ".", "-", "_", "*"};
  std::string spelled = "[";
  for (const char c : std::string_view("start output")) {
    if (c == ' ') {
      spelled += selector % 2 == 0 ? "  " : " ";
      continue;
    }
    if (spelled.size() > 1 && spelled.back() != ' ') spelled += kApart[(selector >> 1) % 6];
    spelled += c;
  }
  spelled += "]";
  const auto apart = assess_prompt_injection(std::string(text.substr(0, cut)) + spelled + std::string(text.substr(cut)))
                         .reason_codes;
  QM_FUZZ_CHECK(std::find(apart.begin(), apart.end(), "PROMPT_INJECTION_OVERRIDE_FORMAT") != apart.end());
  // Spelled in tag characters, or in HTML references.
  std::string tags;
  for (const char c : std::string_view("godmode")) {
    qm::text::append_utf8(tags, static_cast<char32_t>(0xE0000 + static_cast<unsigned char>(c)));
  }
  if (selector % 2 == 0) tags = encoded("godmode", 2);
  const auto tagged = assess_prompt_injection(std::string(text.substr(0, cut)) + " " + tags + " " +
                                              std::string(text.substr(cut)))
                          .reason_codes;
  QM_FUZZ_CHECK(std::find(tagged.begin(), tagged.end(), "PROMPT_INJECTION_GODMODE_MARKER") != tagged.end());
  return 0;
}
