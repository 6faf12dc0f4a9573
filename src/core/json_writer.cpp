#include "core/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace qm {

std::string JsonWriter::take() && {
  buf_.resize(len_);
  std::string text = std::move(buf_);
  buf_.clear();
  len_ = 0;
  after_value_ = false;
  return text;
}

void JsonWriter::reserve(std::size_t n) { buf_.reserve(n); }

// Resizing writes zeros over the new room, so within what is reserved the
// room grows by doubling, and by at most kStep once large, rather than to
// all of it: a guess at the size of a whole answer is neither written over
// nor made resident before the text needs it. Past the reserve it doubles
// (each time a copy).
void JsonWriter::grow(std::size_t n) {
  constexpr std::size_t kStep = 1 << 20;
  const std::size_t need = len_ + n;
  std::size_t next = std::max({need, buf_.size() * 2, std::size_t{256}});
  if (need <= buf_.capacity()) next = std::min({next, buf_.capacity(), std::max(need, buf_.size() + kStep)});
  buf_.resize(next);
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  put('{');
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  put('}');
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  put('[');
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  put(']');
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  escaped(k);
  put(':');
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  escaped(s);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  put(b ? std::string_view("true") : std::string_view("false"));
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) {
  separate();
  put(std::string_view("null"));
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  put(json);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
  separate();
  char* at = room(24);
  len_ = static_cast<std::size_t>(std::to_chars(at, at + 24, n).ptr - buf_.data());
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t n) {
  separate();
  char* at = room(24);
  len_ = static_cast<std::size_t>(std::to_chars(at, at + 24, n).ptr - buf_.data());
  after_value_ = true;
  return *this;
}

namespace {

// What a byte needs inside a string: 0 copied as is, 1 escaped, 2 the start
// (or rest) of a UTF-8 sequence to check.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Whether any of the eight bytes at p is a control byte, a quote, a
// backslash or above 0x7f: each test sets the high bit of the bytes it
// finds (the zero-byte and less-than word tricks, exact as to whether any
// byte matches).
bool needs_a_look(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v; };
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  return ((w | control | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) & highs) != 0;
}

// Whether no byte of s needs a look: word by word, the last word
// overlapping the one before it, a text shorter than a word padded with
// spaces.
bool all_plain(std::string_view s) {
  if (s.size() < 8) {
    char w[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    if (!s.empty()) std::memcpy(w, s.data(), s.size());
    return !needs_a_look(w);
  }
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (needs_a_look(s.data() + i)) return false;
  }
  return i == s.size() || !needs_a_look(s.data() + s.size() - 8);
}

}  // namespace

void JsonWriter::escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (all_plain(s)) {
    char* at = room(s.size() + 2);
    at[0] = '"';
    if (!s.empty()) std::memcpy(at + 1, s.data(), s.size());
    at[s.size() + 1] = '"';
    len_ += s.size() + 2;
    return;
  }
  const std::size_t start = len_;
  put('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size();) {
    // Eight plain bytes at a time, most text being plain ASCII.
    while (i + 8 <= s.size() && !needs_a_look(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const std::uint8_t kind = kByteClass[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      char32_t cp;
      const std::size_t n = text::utf8_sequence(s, i, cp);
      if (n == 0) {
        // Invalid UTF-8 is rare here; nlohmann's own replacement keeps the
        // text the same as dump() would give.
        len_ = start;
        put(nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false,
                                                          nlohmann::ordered_json::error_handler_t::replace));
        return;
      }
      i += n;
      continue;
    }
    put(s.substr(plain, i - plain));
    // The escape, and room again for the rest as it is.
    char* at = room(6 + (s.size() - i) + 1);
    std::size_t n = 2;
    at[0] = '\\';
    switch (c) {
      case '"': at[1] = '"'; break;
      case '\\': at[1] = '\\'; break;
      case '\b': at[1] = 'b'; break;
      case '\f': at[1] = 'f'; break;
      case '\n': at[1] = 'n'; break;
      case '\r': at[1] = 'r'; break;
      case '\t': at[1] = 't'; break;
      default:
        std::memcpy(at + 1, "u00", 3);
        at[4] = kHex[c >> 4];
        at[5] = kHex[c & 0xF];
        n = 6;
    }
    len_ += n;
    plain = ++i;
  }
  put(s.substr(plain));
  put('"');
}

}  // namespace qm
