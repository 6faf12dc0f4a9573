/*
 * Turns the loose texts of statement lines into the exact values that storage and matching need,
 * and refuses or returns none for what it cannot read. The normalisers and the hash serve a line
 * on its way in: the hash takes format and currency as given, so they have to be normalised before
 * it is computed. The reference functions share one prefix, which one writes and the others find
 * or parse. Amount parsing works on digit strings and integers, with the currency's scale deciding
 * where the minor unit lies. Nothing is kept between calls.
 */
#include "finance/statement.h"

#include <array>
#include <charconv>
#include <limits>

#include "core/hashing.h"
#include "core/json_text.h"
#include "core/text.h"

namespace qm::finance {
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length in front keeps neighbouring values apart whatever they contain: "a|" is written as
// 2:a|, so a separator inside a value cannot pass for a real one.
void put(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

}  // namespace

// The order of the values, the separators and the way absent ones are written are all part of the
// hash. Changing any of them gives the same line a different hash, and a re-import would no longer
// match what is stored.
std::string compute_statement_line_hash(const StatementLineKey& k) {
  std::string out;
  auto text = [&](const std::optional<std::string_view>& v) { put(out, v.value_or(std::string_view())); };
  put(out, k.user_id);
  out += '|';
  put(out, k.source_format);
  out += '|';
  text(k.source_ref);
  out += '|';
  text(k.line_ref);
  out += '|';
  put(out, std::to_string(k.posted_at.value_or(0)));
  out += '|';
  text(k.description);
  out += '|';
  put(out, std::to_string(k.amount_minor));
  out += '|';
  put(out, k.currency);
  out += '|';
  text(k.tx_signature);
  out += '|';
  text(k.raw_payload);
  return hashing::sha256_hex(out);
}

Result<std::string> normalize_statement_currency(std::string_view currency) {
  std::string code(text::trim(currency));
  // Only ASCII letters change, whatever the locale; other bytes stay as they are and fail the
  // check below.
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  bool valid = code.size() >= 3 && code.size() <= 10;
  for (char c : code) valid = valid && ((c >= 'A' && c <= 'Z') || is_digit(c));
  if (!valid) return Error::refusal("statement line currency must be a 3-10 char uppercase symbol");
  return code;
}

Result<std::string> normalize_statement_source_format(std::string_view format) {
  const std::string_view t = text::trim(format);
  if (t.empty()) return Error::refusal("statement source_format is required");
  std::string word = text::ascii_lower(t);
  if (word == "csv" || word == "ofx" || word == "camt" || word == "manual") return word;
  return Error::refusal("Unsupported statement source_format");
}

std::string request_to_pay_ref(std::int32_t intent_id) {
  return std::string(kRequestToPayPrefix) + std::to_string(intent_id);
}

std::optional<std::int32_t> parse_request_to_pay_intent_id(std::string_view reference) {
  std::string_view t = text::trim(reference);
  // A bare prefix is refused here, so front() below has a character to read.
  if (!t.starts_with(kRequestToPayPrefix) || t.size() == kRequestToPayPrefix.size()) return std::nullopt;
  t.remove_prefix(kRequestToPayPrefix.size());
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    // A minus sign is read like a plus, but its value then fails the range check at the end; "+7"
    // gives 7.
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : t) {
    value = value * 10 + (c - '0');
    // Stops while the value is still close to the 32-bit range, so a long run of digits cannot
    // overflow the 64-bit sum. The exact range is checked once the sign is applied.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

namespace {
std::optional<std::string> find_reference(std::string_view text) {
  std::size_t at = 0;
  // A prefix with no digit after it is passed over and the search goes on one character later, so
  // "qm:r2p:v1:x qm:r2p:v1:42" yields the second reference. The number is not range-checked here;
  // parse_request_to_pay_intent_id does that.
  while ((at = text.find(kRequestToPayPrefix, at)) != std::string_view::npos) {
    std::size_t end = at + kRequestToPayPrefix.size();
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end > at + kRequestToPayPrefix.size()) return std::string(text.substr(at, end - at));
    at += 1;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> extract_request_ref_from_statement(const std::optional<std::string>& description,
                                                              const std::optional<std::string>& raw_payload) {
  if (description) {
    if (auto r = find_reference(*description)) return r;
  }
  if (raw_payload) return find_reference(*raw_payload);
  return std::nullopt;
}

std::string_view classify_statement_line_exception_reason(const StatementLine& line) {
  // Money in, or zero, is judged by its status alone; the texts are searched only for negative
  // amounts.
  if (line.amount_minor >= 0) {
    return line.status == "partial_match" ? "statement_line_partial_match" : "statement_line_unmatched";
  }
  const std::string t = text::ascii_lower(line.description.value_or("")) + " " +
                        text::ascii_lower(line.raw_payload.value_or(""));
  // The first matching word decides, so the order of the tests matters: "returned debit fee" is a
  // bank_fee, and "chargeback reversal" without a signature is chargeback_external_rail, not
  // refund.
  if (contains(t, "fee")) return "bank_fee";
  if (contains(t, "return debit") || (contains(t, "returned") && contains(t, "debit"))) return "returned_debit";
  if (contains(t, "chargeback")) return line.tx_signature ? "refund" : "chargeback_external_rail";
  if (contains(t, "refund") || contains(t, "reversal")) return "refund";
  return "reversal_correction";
}

std::optional<std::string> extract_memo_uuid(const std::optional<std::string>& raw_payload) {
  if (!raw_payload) return std::nullopt;
  // Broken JSON, a non-object, a missing key and a wrong type all end as none, so callers need no
  // error path for foreign payloads.
  const auto doc = json_text::parse_or_discarded(*raw_payload);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("memo_uuid");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const std::string_view memo = text::trim(it->get_ref<const std::string&>());
  if (memo.empty()) return std::nullopt;
  return std::string(memo);
}

std::optional<std::int32_t> parse_exception_payload_intent_id(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  const auto doc = json_text::parse_or_discarded(*payload);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("intent_id");
  if (it == doc.end()) return std::nullopt;
  // nlohmann keeps 5.0 and 1e3 as floating numbers, apart from integer literals.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // Compared as unsigned 64-bit before the cast, so 2147483648 is refused instead of turning
    // into a negative id.
    if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;  // negative integers, fractions, strings, booleans, null
}

int currency_minor_unit_scale(std::string_view currency) {
  struct Scale {
    std::string_view code;
    int digits;
  };
  // The array size has to equal the number of rows. With fewer rows the rest would be empty codes
  // with scale 0, which a blank currency would match.
  static constexpr std::array<Scale, 32> kScales{{
      {"BIF", 0}, {"CLP", 0}, {"DJF", 0}, {"GNF", 0}, {"ISK", 0}, {"JPY", 0}, {"KMF", 0}, {"KRW", 0},
      {"PYG", 0}, {"RWF", 0}, {"UGX", 0}, {"VND", 0}, {"VUV", 0}, {"XAF", 0}, {"XOF", 0}, {"XPF", 0},
      {"BHD", 3}, {"IQD", 3}, {"JOD", 3}, {"KWD", 3}, {"LYD", 3}, {"OMR", 3}, {"TND", 3}, {"CLF", 4},
      {"UYW", 4}, {"USDC", 6}, {"USDT", 6}, {"PYUSD", 6}, {"EURC", 6}, {"BTC", 8}, {"SOL", 9}, {"ETH", 18},
  }};
  std::string code(text::trim(currency));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& s : kScales) {
    if (s.code == code) return s.digits;
  }
  return 2;
}

// "1,234.565" in USD gives the digits 1234565 with 3 after the point. The shift is 0 - 3 + 2 = -1,
// so the last digit is cut; being a 5 it rounds up, and the result is 123457.
Result<std::int64_t> parse_decimal_amount_minor(std::string_view raw, std::string_view currency) {
  const auto invalid = [] { return Error::refusal("statement amount is not a valid decimal"); };
  std::string_view t = text::trim(raw);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Mantissa digits (grouping commas dropped) and how many follow the point.
  std::string digits;
  std::int64_t fraction = 0;
  bool point = false, any_digit = false;
  std::size_t i = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      any_digit = true;
      // Leading zeros are dropped so that they do not use up the 19-digit limit, yet they still
      // count in `fraction`: "0.05" keeps the digit 5 with fraction 2.
      if (!(digits.empty() && c == '0')) digits += c;
      if (point) ++fraction;
    } else if (c == ',' && !point) {
      continue;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return invalid();
  std::int64_t exponent = 0;
  if (i < t.size()) {
    if (t[i] != 'e' && t[i] != 'E') return invalid();
    std::string_view e = t.substr(i + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    // The length bound keeps the exponent small enough for the 64-bit sum below.
    if (e.empty() || e.size() > 6) return invalid();
    const auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), exponent);
    if (ec != std::errc() || end != e.data() + e.size()) return invalid();
  }
  // value = digits * 10^(exponent - fraction + scale)
  const std::int64_t shift = exponent - fraction + currency_minor_unit_scale(currency);
  const auto too_large = [] { return Error::refusal("statement amount is out of range"); };
  // Zero stays zero whatever the exponent, so "0e99999" is not refused as too large.
  if (digits.empty()) return std::int64_t{0};
  std::string integer = digits;
  bool round_up = false;
  if (shift >= 0) {
    // Checked before the zeros are appended, so a large exponent cannot build a huge string. 2^63
    // has 19 digits.
    if (integer.size() + static_cast<std::size_t>(shift) > 19) return too_large();
    integer.append(static_cast<std::size_t>(shift), '0');
  } else {
    const std::size_t cut = static_cast<std::size_t>(-shift);
    // Here no digit is left. When as many are cut as there are, the first decides: "0.005" USD has
    // the digit 5 and cut 1, which gives 1. When more are cut, as in "0.0005", the value is below
    // a half and gives 0.
    if (cut >= integer.size()) {
      round_up = cut == integer.size() && integer.front() >= '5';
      integer.clear();
    } else {
      round_up = integer[integer.size() - cut] >= '5';
      integer.erase(integer.size() - cut);
    }
  }
  if (integer.size() > 19) return too_large();
  // 128 bits hold any 19 digits and the rounding step, so the limit is compared with the true
  // value.
  unsigned __int128 value = 0;
  for (char c : integer) value = value * 10 + static_cast<unsigned>(c - '0');
  if (round_up) value += 1;
  // The negative side reaches one further, to -2^63. Negating in 128 bits before narrowing keeps
  // that value intact.
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (value > limit) return too_large();
  if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(value));
  return static_cast<std::int64_t>(value);
}

}  // namespace qm::finance
