// One pass over the body, driven by the record's field table: values are
// converted as they are met, so the first failure in reading order is the one
// reported, with the path and the byte position clients see.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/json_text.h"
#include "core/text.h"
#include "daemon/requests/reading.h"

namespace qm::daemon {
namespace {

// The same bound as every other reader of outside JSON.
constexpr int kMaxDepth = static_cast<int>(json_text::kMaxDepth);
constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// One step of the path to the value being read. `key` is only a view, into the field table, the
// body or a key buffer, so that text must outlive the segment.
struct Segment {
  enum Type : std::uint8_t { named, position, unknown } type;
  std::string_view key;
  std::size_t index = 0;
};

// Only the member that `type` selects holds the value. scan_number uses i64 for negative integers
// alone, and the range checks in read_number rely on that.
struct Number {
  enum Type : std::uint8_t { u64, i64, f64 } type = u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Takes an int so that the -1 peek() gives at the end of input can be passed in and counts as no
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) { text::append_utf8(out, static_cast<char32_t>(cp)); }

// The shortest digits that read back as the same double, written out without
// an exponent (padded with zeros) and always with a decimal point.
std::string format_float(double v) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer cannot run out.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, ec == std::errc() ? end - buf : 0);
  const std::size_t e = sci.find('e');
  // Text without an exponent, such as `inf`, has no digits to lay out and is returned as it is.
  if (e == std::string_view::npos) return std::string(sci);
  std::string out = sci[0] == '-' ? "-" : "";
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (is_digit(c)) digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp >= 0) {
    // The exponent is one less than the number of digits before the point. 1.5e+02 has digits 15
    // and int_len 3, so it is padded to 150.0; 1.2345e+02 is split after three digits into 123.45.
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // 2.5e-03 needs 3 - 1 = 2 zeros after the point before its digits, giving 0.0025.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

// Debug form of a string: quoted, with quotes, backslashes and controls escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        std::uint32_t cp = c;
        if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) < 0xA0) {
          cp = static_cast<unsigned char>(s[k + 1]);  // C1 control, U+0080..U+009F
        }
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
          if (cp >= 0x80) ++k;
        } else {
          out += static_cast<char>(c);
        }
      }
    }
  }
  return out + "\"";
}

// Names a number the way both the wrong-type and the out-of-range messages show it, for example
// integer `-5` or floating point `1.5`.
std::string describe(const Number& n) {
  switch (n.type) {
    case Number::u64: return "integer `" + std::to_string(n.u) + "`";
    case Number::i64: return "integer `" + std::to_string(n.i) + "`";
    case Number::f64: break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

// Rough decimal magnitude of a number text, only to tell overflow from underflow.
bool magnitude_is_large(std::string_view t) {
  std::size_t p = t.empty() || t[0] != '-' ? 0 : 1;
  // Counts the digits before the point from the first nonzero one, or, when there are none, minus
  // the zeros that follow the point: 123.4 gives 3 and 0.001 gives -2.
  long long mag = 0;
  bool nonzero = false;
  for (; p < t.size() && is_digit(t[p]); ++p) {
    if (nonzero || t[p] != '0') nonzero = true, ++mag;
  }
  if (p < t.size() && t[p] == '.') {
    for (++p; p < t.size() && is_digit(t[p]); ++p) {
      if (!nonzero) {
        if (t[p] == '0') --mag;
        else nonzero = true;
      }
    }
  }
  long long exp = 0;
  bool neg_exp = false;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) neg_exp = t[p++] == '-';
    // Capped at each step so that a very long run of exponent digits cannot overflow the
    // accumulator.
    for (; p < t.size() && is_digit(t[p]); ++p) exp = std::min(exp * 10 + (t[p] - '0'), 1000000000LL);
  }
  // 1e400 gives 1 + 400 and is large; 0.001e-400 gives -2 - 400 and is not.
  return mag + (neg_exp ? -exp : exp) > 0;
}

// The words are part of the message clients see, so an optional unsigned field says `usize` where
// a required one says `u64`. A nested record has no word here because read_record takes its text
// from the schema.
const char* word_for(const Field& f) {
  switch (f.kind) {
    case Kind::text: return "a string";
    case Kind::int64: return "i64";
    case Kind::int32: return "i32";
    case Kind::uint64: return f.optional ? "usize" : "u64";
    case Kind::float64: return "f64";
    case Kind::flag: return "a boolean";
    case Kind::text_list:
    case Kind::record_list: return "a sequence";
    case Kind::record: break;
  }
  return "";
}

// `at` is untyped, so the type of `value` alone decides what is written there. Callers must pass
// exactly the field's C++ type, which is why they convert first, for example to std::int32_t or
// std::string.
template <class T>
void store(void* at, bool optional, T&& value) {
  using V = std::decay_t<T>;
  if (optional) static_cast<std::optional<V>*>(at)->emplace(std::forward<T>(value));
  else *static_cast<V*>(at) = std::forward<T>(value);
}

// A cursor for a single read of one body, which it only views. Failures travel up as false without
// unwinding path_ or depth_, so after one the reader is good only for refusal().
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : s_(body) {}

  // Values go into `out` as they are met, so a failed read can leave it partly filled. After the
  // record only whitespace may follow.
  bool read(const Schema& schema, void* out) {
    if (!read_record(schema, out)) return false;
    if (skip_ws() >= 0) return fail_peek("trailing characters");
    return true;
  }

  Refusal refusal() const {
    std::size_t line = 1, column = 0;
    if (pos_ != kNoPosition) {
      std::size_t line_start = 0;
      for (std::size_t k = 0; k < pos_; ++k) {
        if (s_[k] == '\n') ++line, line_start = k + 1;
      }
      column = pos_ - line_start + 1;
    }
    std::string text = syntax_ ? "Failed to parse the request body as JSON: "
                               : "Failed to deserialize the JSON body into the target type: ";
    if (!path_text_.empty()) text += path_text_ + ": ";
    text += message_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
    // 400 means the text is not acceptable JSON; 422 means it could be read so far but does not
    // fit the record.
    return Refusal{syntax_ ? 400 : 422, std::move(text)};
  }

 private:
  // --- failures -----------------------------------------------------------

  bool fail(bool syntax, std::string message, std::size_t pos) {
    syntax_ = syntax;
    message_ = std::move(message);
    pos_ = pos;
    // The path is turned into text right here because its segments view key buffers that are local
    // to read_object and skip_value and are gone once those calls return.
    bool only_unknown = true;
    std::string path;
    for (const Segment& seg : path_) {
      // A dot goes before names and unknown keys but not before an index, giving forms such as
      // `items[2].name`.
      if (seg.type != Segment::position && !path.empty()) path += '.';
      if (seg.type == Segment::named) path += seg.key;
      else if (seg.type == Segment::position) path += "[" + std::to_string(seg.index) + "]";
      else path += '?';
      only_unknown = only_unknown && seg.type == Segment::unknown;
    }
    // With no named or indexed step there is nothing useful to show, so a failure between the
    // members of the outermost object gets no prefix; the same failure one level down, under `a`,
    // shows as `a.?`.
    path_text_ = only_unknown ? std::string() : std::move(path);
    return false;
  }
  // At the byte not yet taken, or at the last byte when input ended.
  bool fail_peek(const char* message) {
    const std::size_t pos = i_ < s_.size() ? i_ : (s_.empty() ? kNoPosition : s_.size() - 1);
    return fail(true, message, pos);
  }
  // At the last byte taken.
  bool fail_taken(bool syntax, std::string message) {
    return fail(syntax, std::move(message), i_ == 0 ? kNoPosition : i_ - 1);
  }
  // For strings cut short: moving the cursor to the end makes the last byte of the body the
  // reported position, wherever in the string the shortage was noticed.
  bool fail_at_end(const char* message) {
    i_ = s_.size();
    return fail_taken(true, message);
  }

  // --- bytes --------------------------------------------------------------

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  // Returns the next byte without taking it, or -1 at the end. Only the four whitespace characters
  // of JSON count.
  int skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  // Called once the first letter of null, true or false is taken. The differing byte is taken
  // before it is compared, so it is the one reported. What follows the word is left to the caller:
  // in `nullx` the `x` fails as bad punctuation.
  bool ident(const char* rest) {
    for (; *rest; ++rest) {
      if (i_ >= s_.size()) return fail_taken(true, "EOF while parsing a value");
      if (s_[i_++] != *rest) return fail_taken(true, "expected ident");
    }
    return true;
  }

  // Takes the opening bracket; whoever calls this must lower depth_ again at the closing one. The
  // limit is checked before descending, which bounds how deep the recursive readers can go, and
  // the refusal points at the bracket that went too far.
  bool enter() {
    if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
    ++i_;
    return true;
  }

  // --- punctuation of objects and lists ------------------------------------

  // Before a member: 1 with a key's quote next, 0 at the closing brace (not
  // taken), -1 after a failure. The caller's path ends in an unknown segment.
  int next_member(bool& first) {
    int c = skip_ws();
    // Also ends an empty object. A closing brace right after a comma does not come through here
    // but is met below as a trailing comma.
    if (c == '}') return 0;
    if (!first) {
      if (c == ',') {
        ++i_;
        c = skip_ws();
      } else {
        return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`"), -1;
      }
    } else if (c < 0) {
      return fail_peek("EOF while parsing an object"), -1;
    }
    first = false;
    if (c == '"') return 1;
    // Reached only after a comma, since a brace without one has already returned 0.
    if (c == '}') return fail_peek("trailing comma"), -1;
    if (c < 0) return fail_peek("EOF while parsing a value"), -1;
    return fail_peek("key must be a string"), -1;
  }

  // Before an element: 1 with a value next, 0 at the closing bracket (not taken).
  int next_element(bool& first) {
    int c = skip_ws();
    if (c == ']') return 0;
    if (!first) {
      if (c != ',') return fail_peek(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`"), -1;
      ++i_;
      c = skip_ws();
      if (c == ']') return fail_peek("trailing comma"), -1;
      if (c < 0) return fail_peek("EOF while parsing a value"), -1;
    } else if (c < 0) {
      return fail_peek("EOF while parsing a list"), -1;
    }
    first = false;
    // A leading comma as in `[,1]` also gets this far; the value reader then refuses it with
    // "expected value".
    return 1;
  }

  bool colon() {
    const int c = skip_ws();
    if (c == ':') return ++i_, true;
    return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
  }

  // --- scalars ------------------------------------------------------------

  // After the opening quote. `out` views the body or `scratch`.
  bool scan_string(std::string& scratch, std::string_view& out) {
    // A later scan with the same scratch overwrites what an earlier `out` may view, so a caller
    // must copy or finish with the text before scanning again.
    scratch.clear();
    bool escaped = false;
    // Start of the current run of plain bytes. Runs are copied to scratch only once an escape
    // appears; a string without escapes is returned as a view of the body, uncopied.
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) return fail_at_end("EOF while parsing a string");
      const char c = s_[i_];
      if (c == '"') {
        if (escaped) {
          scratch.append(s_.substr(start, i_ - start));
          out = scratch;
        } else {
          out = s_.substr(start, i_ - start);
        }
        ++i_;
        // Checked after the closing quote is taken, so badly encoded text is reported at that
        // quote and not at the broken byte.
        if (!text::is_valid_utf8(out)) return fail_taken(true, "invalid unicode code point");
        return true;
      }
      if (c != '\\') {
        // Taken first so that the reported position is the control character itself.
        ++i_;
        return fail_taken(true, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      // The plain run before the backslash must be saved before the escape is decoded, or the two
      // would end up out of order.
      scratch.append(s_.substr(start, i_ - start));
      escaped = true;
      ++i_;
      if (!scan_escape(scratch)) return false;
      start = i_;
    }
  }

  bool scan_escape(std::string& out) {
    if (i_ >= s_.size()) return fail_at_end("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail_taken(true, "invalid escape");
    }
    std::uint32_t lead = 0;
    if (!hex4(lead)) return false;
    // The second half of a surrogate pair cannot come first.
    if (lead >= 0xDC00 && lead <= 0xDFFF) return fail_taken(true, "lone leading surrogate in hex escape");
    if (lead < 0xD800 || lead > 0xDBFF) return append_utf8(out, lead), true;
    for (const char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return fail_at_end("EOF while parsing a string");
      if (s_[i_++] != expected) return fail_taken(true, "unexpected end of hex escape");
    }
    std::uint32_t trail = 0;
    if (!hex4(trail)) return false;
    if (trail < 0xDC00 || trail > 0xDFFF) return fail_taken(true, "lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00));
    return true;
  }

  bool hex4(std::uint32_t& v) {
    // The cursor never passes the end of the body, so the subtraction cannot wrap.
    if (s_.size() - i_ < 4) return fail_at_end("EOF while parsing a string");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = text::hex_digit_value(s_[i_ + k]);
      // All four bytes are taken whichever one is bad, so the reported position is the fourth.
      if (h < 0) return i_ += 4, fail_taken(true, "invalid escape");
      v = v * 16 + h;
    }
    i_ += 4;
    return true;
  }

  // At a minus sign or digit.
  bool scan_number(Number& n) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail_taken(true, "EOF while parsing a value");
    const char first = s_[i_++];
    std::uint64_t sig = 0;
    bool is_float = false;
    // A leading zero must stand alone: 0 and 0.5 are read, 01 is refused.
    if (first == '0') {
      if (is_digit(peek())) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
      sig = first - '0';
      while (is_digit(peek())) {
        const unsigned d = s_[i_] - '0';
        // Tests whether sig * 10 + d would pass the u64 maximum without computing it. For
        // 18446744073709551615 the last digit 5 leaves a bound of 1844674407370955161, which sig
        // just meets; a last digit of 6 lowers the bound by one and the number becomes floating
        // point.
        if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          is_float = true;  // beyond u64: read as floating point
          while (is_digit(peek())) ++i_;
          break;
        }
        sig = sig * 10 + d;
        ++i_;
      }
    } else {
      return fail_taken(true, "invalid number");
    }
    if (peek() == '.') {
      is_float = true;
      ++i_;
      // A point needs at least one digit after it, so `1.` is refused.
      if (!is_digit(peek())) return fail_peek(i_ < s_.size() ? "invalid number" : "EOF while parsing a value");
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) return fail_taken(true, "EOF while parsing a value");
      if (!is_digit(s_[i_++])) return fail_taken(true, "invalid number");
      while (is_digit(peek())) ++i_;
    }
    if (!is_float) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        n = {Number::u64, sig, 0, 0};
        return true;
      }
      // The lowest i64 is set directly because its magnitude has no positive i64 to negate. Since
      // -0 falls through to floating point, an integer field refuses it as `-0.0`.
      if (sig != 0 && sig <= kMinMagnitude) {  // -0 and below i64 read as floating point
        n = {Number::i64, 0, sig == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(sig), 0};
        return true;
      }
    }
    const std::string_view text = s_.substr(start, i_ - start);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    (void)ptr;
    // from_chars gives the same error for too large and too small and leaves v untouched, so the
    // text decides: 1e400 is refused, while 1e-400 becomes zero with its sign kept.
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_is_large(text)) return fail_taken(true, "number out of range");
      v = negative ? -0.0 : 0.0;
    }
    n = {Number::f64, 0, 0, v};
    return true;
  }

  // The value at the cursor is of the wrong kind: read it whole, then refuse.
  bool invalid_type(std::string_view expected) {
    // Reading the wrong value first lets broken JSON win over a wrong type: an unterminated string
    // where a number belongs is a 400, a complete one a 422.
    std::string found;
    switch (peek()) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string_view v;
        if (!scan_string(scratch_, v)) return false;
        found = "string " + quote(v);
        break;
      }
      // Lists and objects are named by their bracket alone and not read. The bracket is not taken
      // either, so the position reported is the byte before it.
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (peek() != '-' && !is_digit(peek())) return fail_peek("expected value");
        Number n;
        if (!scan_number(n)) return false;
        found = describe(n);
      }
    }
    return fail_taken(false, "invalid type: " + found + ", expected " + std::string(expected));
  }

  // --- values by kind -----------------------------------------------------

  bool read_field(const Field& f, void* at) {
    int c = skip_ws();
    // Null counts as a value only for optional fields; for the rest it goes on to the switch below
    // and is refused there as a wrong type.
    if (f.optional && c == 'n') {
      ++i_;
      if (!ident("ull")) return false;
      return true;  // stays none
    }
    if (c < 0) return fail_peek("EOF while parsing a value");
    switch (f.kind) {
      case Kind::text: {
        if (c != '"') return invalid_type("a string");
        ++i_;
        std::string_view v;
        if (!scan_string(scratch_, v)) return false;
        store(at, f.optional, std::string(v));
        return true;
      }
      case Kind::flag:
        if (c == 't' || c == 'f') {
          ++i_;
          if (!ident(c == 't' ? "rue" : "alse")) return false;
          store(at, f.optional, c == 't');
          return true;
        }
        return invalid_type("a boolean");
      case Kind::int64:
      case Kind::int32:
      case Kind::uint64:
      case Kind::float64: return read_number(f, at, c);
      case Kind::text_list: {
        std::vector<std::string> list;
        // Collected apart and stored at the end, so a list that fails halfway leaves the field as
        // it was.
        if (!read_list(f, [&](std::size_t) {
              const int e = skip_ws();
              if (e < 0) return fail_peek("EOF while parsing a value");
              if (e != '"') return invalid_type("a string");
              ++i_;
              std::string_view v;
              if (!scan_string(scratch_, v)) return false;
              list.emplace_back(v);
              return true;
            })) {
          return false;
        }
        store(at, f.optional, std::move(list));
        return true;
      }
      case Kind::record_list: {
        const Schema& element = f.nested();
        // Elements are read directly into the place append_to gives, so those met before a failure
        // stay in the record.
        return read_list(f, [&](std::size_t) { return read_record(element, element.append_to(at)); });
      }
      case Kind::record: {
        const Schema& nested = f.nested();
        return read_record(nested, nested.emplace_in(at));
      }
    }
    return false;
  }

  bool read_number(const Field& f, void* at, int c) {
    if (c != '-' && !is_digit(c)) return invalid_type(word_for(f));
    Number n;
    if (!scan_number(n)) return false;
    // A floating-point field takes whole numbers too: 5 is stored as 5.0.
    if (f.kind == Kind::float64) {
      store(at, f.optional, n.type == Number::u64   ? static_cast<double>(n.u)
                            : n.type == Number::i64 ? static_cast<double>(n.i)
                                                    : n.f);
      return true;
    }
    // The reverse is not allowed: 5.0 and 1e2 are refused for integer fields although their values
    // are whole.
    if (n.type == Number::f64) {
      return fail_taken(false, "invalid type: " + describe(n) + ", expected " + word_for(f));
    }
    bool fits;
    switch (f.kind) {
      case Kind::int32:
        // Each form needs one bound only, as u64 is never negative and i64 never positive.
        // 2147483648 fits neither and is refused as an invalid value, not an invalid type.
        fits = n.type == Number::u64 ? n.u <= std::numeric_limits<std::int32_t>::max()
                                     : n.i >= std::numeric_limits<std::int32_t>::min();
        if (fits) store(at, f.optional, static_cast<std::int32_t>(n.type == Number::u64 ? std::int64_t(n.u) : n.i));
        break;
      case Kind::int64:
        fits = n.type == Number::i64 || n.u <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
        if (fits) store(at, f.optional, n.type == Number::u64 ? std::int64_t(n.u) : n.i);
        break;
      default:
        // An i64 here is below zero, so there is nothing to convert.
        fits = n.type == Number::u64;
        if (fits) store(at, f.optional, n.u);
    }
    if (!fits) return fail_taken(false, "invalid value: " + describe(n) + ", expected " + word_for(f));
    return true;
  }

  // `element` must take exactly one value. Its index is on the path while it runs and stays there
  // if it fails, which is how the message gets to name the element.
  template <class Element>
  bool read_list(const Field& f, Element&& element) {
    const int c = skip_ws();
    if (c != '[') return invalid_type(word_for(f));
    if (!enter()) return false;
    bool first = true;
    for (std::size_t index = 0;; ++index) {
      const int next = next_element(first);
      if (next < 0) return false;
      if (next == 0) break;
      path_.push_back({Segment::position, {}, index});
      if (!element(index)) return false;
      path_.pop_back();
    }
    // next_element leaves the closing bracket in place, so it is taken here.
    ++i_;
    --depth_;
    return true;
  }

  // --- records ------------------------------------------------------------

  bool read_record(const Schema& schema, void* out) {
    const int c = skip_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    // A record may come as an object with keys or as an array of its values in table order; this
    // holds for nested records as well.
    if (c != '{' && c != '[') return invalid_type(schema.struct_text);
    if (!enter()) return false;
    const bool ok = c == '{' ? read_object(schema, out) : read_array(schema, out);
    --depth_;
    return ok;
  }

  bool read_object(const Schema& schema, void* out) {
    // One bit per field of the table, set once its value has been read, so a table may have at
    // most 64 fields.
    std::uint64_t seen = 0;
    // Separate from scratch_ because the path views this key while its value, which may be a
    // string using scratch_, is being read.
    std::string key_scratch;
    bool first = true;
    for (;;) {
      // Stands in for a key not yet known, so a failure in the punctuation or in the key itself
      // shows as `?`. It is dropped once the key is read; a duplicate or a missing colon is
      // therefore reported under the object's own path.
      path_.push_back({Segment::unknown, {}, 0});
      const int next = next_member(first);
      if (next < 0) return false;
      if (next == 0) break;
      ++i_;
      std::string_view key;
      if (!scan_string(key_scratch, key)) return false;
      path_.pop_back();
      const Field* field = nullptr;
      std::size_t index = 0;
      for (; index < schema.fields.size(); ++index) {
        if (schema.fields[index].key == key) {
          field = &schema.fields[index];
          break;
        }
      }
      // Only keys the table names are tracked, so an unknown key may repeat. A null counts as the
      // first use, so a second value after it is still refused.
      if (field && (seen >> index & 1)) {
        return fail_taken(false, "duplicate field `" + std::string(key) + "`");
      }
      if (!colon()) return false;
      path_.push_back({Segment::named, field ? field->key : key, 0});
      if (!(field ? read_field(*field, field->at(out)) : skip_value())) return false;
      path_.pop_back();
      if (field) seen |= std::uint64_t{1} << index;
    }
    // Drops the unknown segment pushed for the member that turned out to be the closing brace.
    path_.pop_back();
    ++i_;
    // Runs after the brace is taken, so the position is that brace. Only the first missing field
    // in table order is reported.
    for (std::size_t k = 0; k < schema.fields.size(); ++k) {
      if (!schema.fields[k].optional && !(seen >> k & 1)) {
        return fail_taken(false, "missing field `" + std::string(schema.fields[k].key) + "`");
      }
    }
    return true;
  }

  bool read_array(const Schema& schema, void* out) {
    const std::size_t count = schema.fields.size();
    bool first = true;
    for (std::size_t k = 0; k < count; ++k) {
      const int next = next_element(first);
      if (next < 0) return false;
      if (next == 0) {
        bool rest_defaulted = true;
        // Being optional is not enough to be left out here; such a field must be sent as null. For
        // SigningIntent seven values pass because the remaining four are defaulted, while six are
        // refused with "invalid length 6".
        for (std::size_t j = k; j < count; ++j) rest_defaulted = rest_defaulted && schema.fields[j].defaulted;
        if (rest_defaulted) break;
        ++i_;
        return fail_taken(false, "invalid length " + std::to_string(k) + ", expected " + schema.length_text);
      }
      path_.push_back({Segment::position, {}, k});
      if (!read_field(schema.fields[k], schema.fields[k].at(out))) return false;
      path_.pop_back();
    }
    // A short array that was accepted above also comes here to have its closing bracket taken.
    int c = skip_ws();
    if (c == ']') return ++i_, true;
    // There is already a value for every field, so whatever follows this comma is refused, with a
    // message of its own if it is just the bracket.
    if (c == ',') {
      ++i_;
      c = skip_ws();
      return fail_peek(c == ']' ? "trailing comma" : "trailing characters");
    }
    return fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
  }

  // A value under a key the record does not name: checked, then dropped.
  // Failures inside it carry their path like those of a field's value.
  bool skip_value() {
    const int c = skip_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    switch (c) {
      case 'n': return ++i_, ident("ull");
      case 't': return ++i_, ident("rue");
      case 'f': return ++i_, ident("alse");
      case '"': {
        ++i_;
        std::string_view v;
        return scan_string(scratch_, v);
      }
      case '[': {
        if (!enter()) return false;
        bool first = true;
        for (std::size_t index = 0;; ++index) {
          const int next = next_element(first);
          if (next < 0) return false;
          if (next == 0) break;
          // Indexes and keys are tracked here as in the record readers, so the path stays exact
          // below an unknown key.
          path_.push_back({Segment::position, {}, index});
          if (!skip_value()) return false;
          path_.pop_back();
        }
        ++i_;
        --depth_;
        return true;
      }
      case '{': {
        if (!enter()) return false;
        std::string key_scratch;  // the key stays in the path while its value is read
        bool first = true;
        for (;;) {
          path_.push_back({Segment::unknown, {}, 0});
          const int next = next_member(first);
          if (next < 0) return false;
          if (next == 0) break;
          ++i_;
          std::string_view key;
          if (!scan_string(key_scratch, key)) return false;
          path_.pop_back();
          if (!colon()) return false;
          path_.push_back({Segment::named, key, 0});
          if (!skip_value()) return false;
          path_.pop_back();
        }
        path_.pop_back();
        ++i_;
        --depth_;
        return true;
      }
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        Number n;
        // Range still counts in a dropped value: 1e400 under an unknown key refuses the whole
        // body.
        return scan_number(n);
      }
    }
  }

  // Only a view; the body must outlive the reader.
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::vector<Segment> path_;
  // Shared by all string values, and valid only until the next one is scanned.
  std::string scratch_;

  // These four are set together by fail() and mean nothing until a read has returned false.
  bool syntax_ = false;
  std::string message_;
  std::size_t pos_ = kNoPosition;
  std::string path_text_;
};

}  // namespace

// Returns nothing on success. On a refusal the caller should not use `out`, which may hold the
// values read before the failure.
std::optional<Refusal> read_json_body(const Schema& schema, std::string_view body, void* out) {
  BodyReader reader(body);
  if (reader.read(schema, out)) return std::nullopt;
  return reader.refusal();
}

}  // namespace qm::daemon
