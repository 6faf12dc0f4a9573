/*
 * Lower-cases text and encodes bytes as Base64. The Unicode path walks the input one sequence at a
 * time: it decodes, maps and re-encodes, copying a byte that starts no valid sequence and moving
 * on by one. It also remembers whether the previous character was a letter, which the Greek sigma
 * rule needs.
 */
#include "providers/openai/text_util.h"

#include <locale.h>
#include <openssl/evp.h>
#include <wctype.h>

#include "core/text.h"

namespace qm::providers::openai {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and the first bits of the code point. For C3 A9 the length is
  // 2, cp starts as 3, and (3 << 6) | 0x29 gives E9.
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point allowed for each length, which refuses overlong forms: C0 AF would decode
  // to 2F, below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void encode(char32_t cp, std::string& out) { text::append_utf8(out, cp); }

// glibc's built-in C.UTF-8 carries the Unicode simple case mappings.
locale_t utf8_locale() {
  // Created once and kept for the life of the process. It is null when the locale is unavailable;
  // then only ASCII and the two special cases below change.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  const locale_t loc = utf8_locale();
  auto is_letter = [loc](char32_t c) { return loc != nullptr && iswalpha_l(static_cast<wint_t>(c), loc) != 0; };
  std::string out;
  out.reserve(text.size());
  bool after_letter = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(text, i, cp);
    if (n == 0) {
      out += text[i++];
      after_letter = false;
      continue;
    }
    i += n;
    const bool preceded = after_letter;
    after_letter = is_letter(cp);
    if (cp == 0x130) {
      // The one unconditional mapping to two code points: i and a combining dot.
      encode(U'i', out);
      encode(0x307, out);
      continue;
    }
    // Final form only after a letter and with no letter following, so the last sigma of a word
    // differs from one standing alone or inside it.
    if (cp == 0x3A3) {
      // Capital sigma ends a word as the final form.
      char32_t next = 0;
      const bool followed = i < text.size() && decode(text, i, next) > 0 && is_letter(next);
      encode(preceded && !followed ? char32_t{0x3C2} : char32_t{0x3C3}, out);
      continue;
    }
    if (cp < 0x80) {
      encode(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp, out);
    } else if (loc != nullptr) {
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      encode(cp, out);
    }
  }
  return out;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace qm::providers::openai
