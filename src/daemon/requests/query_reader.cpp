// Query strings: form decoding of name=value pairs, then the same field table
// as the body records, with the integer and flag conversions' own messages.
#include <limits>

#include "core/text.h"
#include "daemon/requests/reading.h"

namespace qm::daemon {
namespace {

// Length of the valid UTF-8 sequence at s[i], or, when it is broken, minus the
// length of its longest valid beginning (which becomes one U+FFFD).
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len;
  // Bounds for the second byte only, narrowed for some first bytes to shut out overlong forms (E0
  // 80), surrogates (ED A0) and code points above U+10FFFF (F4 90). Later bytes get the full range
  // back.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
  else return -1;
  for (int k = 1; k < len; ++k) {
    // The text ended inside a sequence: E2 82 at the end gives -2, so both bytes become a single
    // U+FFFD.
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return -k;
    lo = 0x80, hi = 0xBF;
  }
  return len;
}

// "+" is a space, "%" and two hex digits a byte (any other "%" stays), and
// broken UTF-8 becomes U+FFFD.
std::string decode_component(std::string_view raw) {
  const std::string bytes = text::form_decode_bytes(raw);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t k = 0; k < bytes.size();) {
    const int n = utf8_sequence(bytes, k);
    if (n > 0) {
      out.append(bytes, k, n);
      k += n;
    } else {
      out += "\xEF\xBF\xBD";
      // n is at least one byte either way, so the loop always moves on. In E2 82 41 the first two
      // bytes are replaced and the `A` is kept.
      k += -n;
    }
  }
  return out;
}

// The conversion messages of integer parsing; nullptr when it fits.
template <class T>
const char* parse_integer(std::string_view s, T& out) {
  constexpr bool is_signed = std::numeric_limits<T>::is_signed;
  if (s.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return "invalid digit found in string";
  if (s[0] == '+') {
    // For an unsigned type the minus stays in place and is refused below as an invalid digit.
    s.remove_prefix(1);
  } else if (s[0] == '-' && is_signed) {
    negative = true;
    s.remove_prefix(1);
  }
  T value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const int d = c - '0';
    // Negative values are built downwards so that the type's minimum can be reached without
    // overflow. For int32, -214748364 followed by 8 meets the bound exactly, while a 9 moves the
    // bound to -214748363 and is refused.
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + d) / 10) return "number too small to fit in target type";
      value = value * 10 - d;
    } else {
      // Checked digit by digit, so a number that is too long is reported as too large even if a
      // stray letter follows later.
      if (value > (std::numeric_limits<T>::max() - d) / 10) return "number too large to fit in target type";
      value = value * 10 + d;
    }
  }
  out = value;
  return nullptr;
}

// As in the body reader, T alone decides what is written at the untyped address, so it must be the
// field's own type.
template <class T>
void store_converted(void* at, bool optional, T value) {
  if (optional) static_cast<std::optional<T>*>(at)->emplace(std::move(value));
  else *static_cast<T*>(at) = std::move(value);
}

template <class T>
const char* convert_integer(std::string_view text, const Field& f, void* at) {
  T v{};
  if (const char* message = parse_integer(text, v)) return message;
  store_converted(at, f.optional, v);
  return nullptr;
}

// Values are taken exactly as decoded, without trimming. An empty one is a present, empty string
// for a text field but an error for an integer or a flag.
const char* convert(std::string value, const Field& f, void* at) {
  switch (f.kind) {
    case Kind::text: store_converted(at, f.optional, std::move(value)); return nullptr;
    case Kind::int64: return convert_integer<std::int64_t>(value, f, at);
    case Kind::int32: return convert_integer<std::int32_t>(value, f, at);
    case Kind::uint64: return convert_integer<std::uint64_t>(value, f, at);
    case Kind::flag:
      if (value != "true" && value != "false") return "provided string was not `true` or `false`";
      store_converted(at, f.optional, value == "true");
      return nullptr;
    default: break;  // query records carry no lists or floats (checked at registration)
  }
  return "invalid type";
}

Refusal refuse(std::string message) {
  return Refusal{400, "Failed to deserialize query string: " + message};
}

}  // namespace

std::optional<Refusal> read_query_string(const Schema& schema, std::string_view query, void* out) {
  // One bit per field of the table, which limits a table to 64 fields.
  std::uint64_t seen = 0;
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(pos, end - pos);
    // May land one past the end after the last piece, which simply ends the loop.
    pos = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Names are decoded before they are compared, so `user%5Fid` matches user_id. Without a `=`
    // the whole piece is the name.
    const std::string key = decode_component(piece.substr(0, eq));
    std::size_t index = 0;
    while (index < schema.fields.size() && schema.fields[index].key != key) ++index;
    // Unknown names are ignored, and their values are not even decoded.
    if (index == schema.fields.size()) continue;
    if (seen >> index & 1) return refuse("duplicate field `" + key + "`");
    seen |= std::uint64_t{1} << index;
    const Field& f = schema.fields[index];
    // Split at the first `=` only, so later ones belong to the value. A bare name reads as an
    // empty value.
    const std::string value = eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1));
    if (const char* message = convert(value, f, f.at(out))) return refuse(key + ": " + message);
  }
  // Comes after all pairs, so a bad or repeated value is reported ahead of a missing field.
  for (std::size_t k = 0; k < schema.fields.size(); ++k) {
    if (!schema.fields[k].optional && !(seen >> k & 1)) {
      return refuse("missing field `" + std::string(schema.fields[k].key) + "`");
    }
  }
  return std::nullopt;
}

}  // namespace qm::daemon
