#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace qm {

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  escaped(k);
  out_ += ':';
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
  out_ += b ? "true" : "false";
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) {
  separate();
  out_ += "null";
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
  separate();
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t n) {
  separate();
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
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

}  // namespace

void JsonWriter::escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out_.size();
  out_ += '"';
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
        out_.resize(start);
        out_ += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false,
                                                             nlohmann::ordered_json::error_handler_t::replace);
        return;
      }
      i += n;
      continue;
    }
    out_.append(s.data() + plain, i - plain);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
    plain = ++i;
  }
  out_.append(s.data() + plain, s.size() - plain);
  out_ += '"';
}

}  // namespace qm
