/*
 * Checks, repairs, trims and decodes text byte by byte, independent of the C locale. The helpers
 * that read UTF-8 rest on decode, whose 0 for invalid bytes each handles in its own way: the check
 * fails, the lossy copy writes a replacement, trimming stops. env_trimmed chains the check and the
 * trimming, and normal_action joins what name_words splits. No state is kept between calls. What
 * trim returns is a view into its input, which must outlive it.
 */
#include "core/text.h"
#include "core/utf8.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace qm::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // The lead byte gives the length, its own payload bits and the smallest code point that length
  // may carry. Each later byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past Unicode's end and surrogates. C0 80, for example, decodes
  // to 0, below the minimum of 0x80 for two bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// cp is not checked: a surrogate such as 0xD800 would come out as three bytes that decode refuses,
// so callers must pass a real code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) { return decode(s, i, cp); }

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a bad byte is not lost. E2 82
      // at the end of the text gives two replacements, one for each byte, and the result can
      // outgrow the room reserved.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  char32_t cp;
  while (begin < s.size()) {
    const std::size_t n = decode(s, begin, cp);
    // An invalid byte counts as text: it ends the trimming and stays in the result.
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = decode(s, start, cp);
    // The code point must end exactly at end. With a space followed by a stray 0x80, the step back
    // lands on the space, whose length of 1 falls short of end, so nothing is cut.
    if (n == 0 || start + n != end || !is_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> env_trimmed(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  const std::string_view t = trim(raw);
  if (t.empty()) return std::nullopt;
  // Copied, since t points into the environment's own storage, which a later setenv may change.
  return std::string(t);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode_bytes(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const char c = raw[k];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && k + 2 < raw.size() && hex_digit_value(raw[k + 1]) >= 0 &&
               hex_digit_value(raw[k + 2]) >= 0) {
      // A decoded byte is not looked at again, so "%2B" gives a plus sign and not a space.
      // "a+b%20c%4" gives "a b c%4", its last "%" having only one digit after it.
      bytes += static_cast<char>(hex_digit_value(raw[k + 1]) * 16 + hex_digit_value(raw[k + 2]));
      k += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

std::optional<std::string> base64_decode(std::string_view encoded) {
  std::string standard;
  standard.reserve(encoded.size() + 3);
  bool padding = false;
  for (const char c : encoded) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Once a "=" is met, only more of them or white space may follow. Their number is not compared
    // with the length, as the padding is built anew below.
    padding = padding || c == '=';
    if (padding) {
      if (c != '=') return std::nullopt;
      continue;
    }
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (letter || c == '+' || c == '/') {
      standard += c;
    } else if (c == '-' || c == '_') {
      standard += c == '-' ? '+' : '/';
    } else {
      return std::nullopt;
    }
  }
  const std::size_t tail = standard.size() % 4;
  // One character left over carries six bits, too few for a byte.
  if (tail == 1) return std::nullopt;
  const std::size_t pad = tail == 0 ? 0 : 4 - tail;
  standard.append(pad, '=');
  if (standard.empty()) return std::string();
  std::string out(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes, which are cut off here. "QQ" becomes "QQ==",
  // decodes to 3 bytes and, less a pad of 2, leaves the single byte "A".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<std::string> name_words(std::string_view name) {
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto is_lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::vector<std::string> words;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    // A moved-from string has no specified value, so it is emptied before the next word.
    current.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_upper(c) && !is_lower_or_digit(c) && static_cast<unsigned char>(c) < 0x80) {
      flush();
      continue;
    }
    if (is_upper(c) && !current.empty()) {
      // i is at least 1 here, since current already holds a character.
      const char before = name[i - 1];
      const bool lower_follows = i + 1 < name.size() && is_lower_or_digit(name[i + 1]);
      // Splits after a lower-case letter or digit, or before the last capital of a run when a word
      // starts there: "HTTPGet" breaks at "G", giving "http", "get". A digit counts as lower case,
      // so "AB2" gives "a", "b2".
      if (is_lower_or_digit(before) || (is_upper(before) && lower_follows)) flush();
    }
    current += is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  flush();
  return words;
}

std::string normal_action(std::string_view word) {
  std::string out;
  for (const std::string& w : name_words(word)) {
    if (!out.empty()) out += '_';
    out += w;
  }
  return out;
}

}  // namespace qm::text
