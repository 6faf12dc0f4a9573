/*
 * Lists the other texts that a given text may stand for, so a caller can search each of them.
 * Escapes and quoted-printable are undone over the whole text, while the radix encodings go
 * through two stages: runs_of turns stretches of alphabet symbols into digit values, and the add_
 * functions pack those digits into bytes from each possible starting offset. Escapes in a text are
 * decoded in repeated passes, since one pass may uncover another escape. The alphabet tables are
 * built on first use and only read afterwards.
 */
#include "guardrails/encoded_forms.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/text.h"

namespace qm::guardrails {
namespace {

// Runs shorter than this encode too little of a value to tell.
constexpr std::size_t kMinRun = 8;
// An escape escaped again is decoded again, this many times at most.
constexpr int kUnescapeRounds = 4;

// Gives -1 for a character that is no hex digit, so callers test for a negative before they
// combine digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number of up to `max` hex (or decimal) digits at `at`; moves `at` past them.
std::int64_t number_at(std::string_view text, std::size_t& at, std::size_t max, int base) {
  // Callers ask for eight digits at most, and even 0xFFFFFFFF fits in 64 bits, so the sum cannot
  // overflow and -1 stays free to mean that no digit was read.
  std::int64_t value = 0;
  std::size_t read = 0;
  while (at < text.size() && read < max) {
    const int d = base == 16 ? hex_value(text[at]) : (text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1);
    if (d < 0) break;
    value = value * base + d;
    ++at;
    ++read;
  }
  return read == 0 ? -1 : value;
}

// A value above 0x10FFFF is no code point and adds nothing, though the caller still consumes the
// escape that spelled it.
void append_code_point(std::string& out, std::int64_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp <= 0x10FFFF) {
    text::append_utf8(out, static_cast<char32_t>(cp));
  }
}

// One escape at `at` ("\u0071", "\\u{71}", "\x71", "&#113;", "&#x71", "&amp;",
// "%71"), decoded into `out`; false when none starts there.
bool decode_escape(std::string_view text, std::size_t& at, std::string& out) {
  // Work on a copy: `at` moves only on success, so after a refusal the caller can copy the
  // character unchanged.
  std::size_t i = at;
  if (text[i] == '\\') {
    while (i < text.size() && text[i] == '\\') ++i;
    if (i + 1 >= text.size()) return false;
    const char kind = text[i++];
    // Stays negative for a kind that is not handled, such as "\n", which is then refused below.
    std::int64_t cp = -1;
    if (kind == 'u' && i < text.size() && text[i] == '{') {
      ++i;
      cp = number_at(text, i, 8, 16);
      if (i < text.size() && text[i] == '}') ++i;
    } else if (kind == 'u' || kind == 'U' || kind == 'x') {
      cp = number_at(text, i, kind == 'U' ? 8 : kind == 'u' ? 4 : 2, 16);
    }
    if (cp < 0) return false;
    append_code_point(out, cp);
    at = i;
    return true;
  }
  if (text[i] == '&') {
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed = {
        {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
    for (const auto& [name, c] : kNamed) {
      if (text.substr(i).starts_with(name)) {
        out += c;
        at = i + name.size();
        return true;
      }
    }
    // Guarantees a character after "&#", which the test for 'x' reads.
    if (i + 2 >= text.size() || text[i + 1] != '#') return false;
    i += 2;
    const bool hex = text[i] == 'x' || text[i] == 'X';
    if (hex) ++i;
    const std::int64_t cp = number_at(text, i, 8, hex ? 16 : 10);
    if (cp < 0) return false;
    if (i < text.size() && text[i] == ';') ++i;
    append_code_point(out, cp);
    at = i;
    return true;
  }
  if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
    // Appended as a raw byte, not as a code point, so the bytes of a percent-encoded UTF-8
    // sequence join up again: "%C3%A9" becomes the two bytes of one letter.
    out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
    at = i + 3;
    return true;
  }
  return false;
}

// Quoted-printable: "=40" is "@", "=" at a line's end joins the lines.
std::string quoted_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // The loop's own step passes the '=', so only the two digits are skipped here.
      i += 2;
    } else if (text.substr(i + 1).starts_with("\r\n")) {
      i += 2;
    } else if (text.substr(i + 1).starts_with("\n")) {
      i += 1;
    } else {
      // An '=' that starts neither form is kept as text.
      out += text[i];
    }
  }
  return out;
}

std::string rot13(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The result stays a small letter, so the next test cannot turn it a second time. 'q' is 16,
    // and (16 + 13) % 26 is 3, which gives 'd'.
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return out;
}

// The digit values of an alphabet of 2^bits symbols (or 85), -1 outside it.
using Alphabet = std::array<int, 256>;
Alphabet alphabet_of(std::string_view symbols, bool fold_case) {
  Alphabet a;
  // Zero is a real digit value, so absence needs -1.
  a.fill(-1);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto c = static_cast<unsigned char>(symbols[i]);
    a[c] = static_cast<int>(i);
    if (fold_case && c >= 'A' && c <= 'Z') a[c - 'A' + 'a'] = static_cast<int>(i);
  }
  return a;
}

// The maximal runs of a text's symbols in an alphabet (and, when given,
// the characters that may stand between them), as their digit values.
template <class Skip>
std::vector<std::vector<int>> runs_of(std::string_view text, const Alphabet& alphabet, Skip skip) {
  std::vector<std::vector<int>> out;
  std::vector<int> run;
  const auto close = [&] {
    // The clear that follows also returns a moved-from run to a known empty state.
    if (run.size() >= kMinRun) out.push_back(std::move(run));
    run.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = alphabet[static_cast<unsigned char>(text[i])];
    // Asked before the digit test, or the '0' of a "0x" prefix would be taken as a digit. A
    // skipped separator leaves the run open, so "69 6e" yields 6, 9, 6, 14 in one run.
    if (const std::size_t skipped = skip(text, i); skipped > 0) {
      i += skipped - 1;
    } else if (v >= 0) {
      run.push_back(v);
    } else {
      close();
    }
  }
  // A run may reach the end of the text with no outside character to close it.
  close();
  return out;
}

std::size_t no_skip(std::string_view, std::size_t) { return 0; }

// Hex pairs may stand apart: "69 6e", "69:6e", "0x69,0x6e", "\x69\x6e".
std::size_t hex_separator(std::string_view text, std::size_t i) {
  const std::string_view rest = text.substr(i);
  // The two-character prefixes go first: if only the backslash of "\x" were skipped, the 'x' would
  // end the run.
  if (rest.starts_with("0x") || rest.starts_with("0X") || rest.starts_with("\\x")) return 2;
  const char c = text[i];
  return c == ' ' || c == ':' || c == ',' || c == '-' || c == '\\' ? 1 : 0;
}

// Runs of digits of `bits` bits each read as bytes from every symbol offset
// that may start a byte; the decodings of all runs, one line each.
void add_bit_readings(const std::vector<std::vector<int>>& runs, int bits, std::size_t offsets,
                      std::vector<std::string>& out) {
  // Unrelated symbols may be glued to the front of a run and shift its grouping. Alignment repeats
  // after 2 hex, 8 Base32 or 4 Base64 symbols, so that many offsets cover each case.
  for (std::size_t offset = 0; offset < offsets; ++offset) {
    std::string reading;
    for (const auto& run : runs) {
      std::uint32_t acc = 0;
      int held = 0;
      for (std::size_t i = offset; i < run.size(); ++i) {
        // Old bits may fall off the top, since fewer than 8 are pending before each step. Base64
        // "aW" is 26 and 22: 26 * 64 + 22 is 1686, 12 bits are held, and 1686 >> 4 is 105, the
        // letter 'i'.
        acc = (acc << bits) | static_cast<std::uint32_t>(run[i]);
        held += bits;
        if (held >= 8) {
          held -= 8;
          reading += static_cast<char>((acc >> held) & 0xFF);
        }
      }
      // Keeps the bytes of neighbouring runs from reading as one value.
      reading += '\n';
    }
    if (!runs.empty()) out.push_back(std::move(reading));
  }
}

// Base85 groups of five symbols, four bytes each, from every offset.
void add_base85_readings(const std::vector<std::vector<int>>& runs, std::vector<std::string>& out) {
  for (std::size_t offset = 0; offset < 5; ++offset) {
    std::string reading;
    for (const auto& run : runs) {
      for (std::size_t i = offset; i + 5 <= run.size(); i += 5) {
        // Five symbols can reach 85^5 - 1, or 4437053124, which is more than 32 bits hold; the
        // shifts below keep the low four bytes.
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < 5; ++k) v = v * 85 + static_cast<std::uint64_t>(run[i + k]);
        for (int shift = 24; shift >= 0; shift -= 8) reading += static_cast<char>((v >> shift) & 0xFF);
      }
      reading += '\n';
    }
    if (!runs.empty()) out.push_back(std::move(reading));
  }
}

const Alphabet& hex_alphabet() {
  static const Alphabet a = alphabet_of("0123456789abcdef", true);
  return a;
}
// Small letters count as their capitals, so 'b' and 'B' are both 1.
const Alphabet& base32_alphabet() {
  static const Alphabet a = alphabet_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true);
  return a;
}
const Alphabet& base64_alphabet() {
  // Both Base64 alphabets share one table, as '+' and '-' are both 62. The padding '=' has no
  // value and so ends a run.
  static const Alphabet a = [] {
    Alphabet out = alphabet_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false);
    out['-'] = 62;  // the URL-safe alphabet
    out['_'] = 63;
    return out;
  }();
  return a;
}
const Alphabet& ascii85_alphabet() {
  static const Alphabet a = [] {
    Alphabet out;
    out.fill(-1);
    // The symbols are consecutive in ASCII, from '!' as 0 to 'u' as 84.
    for (int c = '!'; c <= 'u'; ++c) out[static_cast<std::size_t>(c)] = c - '!';
    return out;
  }();
  return a;
}
const Alphabet& rfc1924_alphabet() {
  static const Alphabet a =
      alphabet_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~", false);
  return a;
}

// Base64 runs may be wrapped over lines.
std::size_t line_break(std::string_view text, std::size_t i) { return text[i] == '\n' || text[i] == '\r' ? 1 : 0; }

}  // namespace

std::string unescaped(std::string_view text) {
  std::string out(text);
  for (int round = 0; round < kUnescapeRounds && out.find_first_of("\\&%") != std::string::npos; ++round) {
    std::string next;
    next.reserve(out.size());
    for (std::size_t i = 0; i < out.size();) {
      // On success decode_escape has already moved `i`. What it writes is not scanned again in
      // this round: "%2540" gives "%40" first, and "@" in the next round.
      if ((out[i] == '\\' || out[i] == '&' || out[i] == '%') && decode_escape(out, i, next)) continue;
      next += out[i++];
    }
    // A round that changes nothing would only repeat itself.
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> encoded_readings(std::string_view text) {
  std::vector<std::string> out;
  if (text.size() < kMinRun) return out;
  out.emplace_back(text.rbegin(), text.rend());
  // A text without ASCII letters is its own rot13 and adds no reading.
  if (std::string r = rot13(text); r != text) out.push_back(std::move(r));
  for (std::string& r : decoded_readings(text)) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> decoded_readings(std::string_view text) {
  std::vector<std::string> out;
  if (text.size() < kMinRun) return out;
  const std::string u = unescaped(text);
  if (u != text) out.push_back(u);
  if (text.find('=') != std::string_view::npos) {
    // Quoted-printable, and what its escapes decode to after.
    if (std::string q = quoted_printable(u); q != u) {
      // Compared with `q` before the line below moves it away. "=2540" gives "%40" here, and then
      // "@".
      if (std::string qu = unescaped(q); qu != q) out.push_back(std::move(qu));
      out.push_back(std::move(q));
    }
  }
  // The runs come from the text as given, not from `u`, where "\x69\x6e" would already be bytes.
  // The two numbers are the bits per symbol and the symbols after which byte alignment repeats.
  add_bit_readings(runs_of(text, hex_alphabet(), hex_separator), 4, 2, out);
  add_bit_readings(runs_of(text, base32_alphabet(), no_skip), 5, 8, out);
  add_bit_readings(runs_of(text, base64_alphabet(), line_break), 6, 4, out);
  add_base85_readings(runs_of(text, ascii85_alphabet(), no_skip), out);
  add_base85_readings(runs_of(text, rfc1924_alphabet(), no_skip), out);
  return out;
}

}  // namespace qm::guardrails
