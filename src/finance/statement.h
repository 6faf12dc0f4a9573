// Statement lines before they are stored: source format and currency words,
// the content hash that makes a re-imported line a duplicate, request-to-pay
// references, decimal amounts in minor units, the reason an unmatched line is
// queued with, and the memo identifier of a settlement payload. Pure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "finance/records.h"

namespace qm::finance {

inline constexpr std::string_view kRequestToPayPrefix = "qm:r2p:v1:";

// The identifying values of a line, as they will be stored (normalised
// format and currency, optional texts trimmed and absent when empty).
struct StatementLineKey {
  std::string_view user_id;
  std::string_view source_format;
  std::optional<std::string_view> source_ref;
  std::optional<std::string_view> line_ref;
  std::optional<std::int64_t> posted_at;
  std::optional<std::string_view> description;
  std::int64_t amount_minor = 0;
  std::string_view currency;
  std::optional<std::string_view> tx_signature;
  std::optional<std::string_view> raw_payload;
};

// SHA-256, 64 lower-case hex digits, over the ten values in order, each
// written as its byte length, ":" and its bytes, joined by "|". An absent
// text is written as an empty one, an absent posting time as 0.
std::string compute_statement_line_hash(const StatementLineKey& key);

// Trimmed and upper-cased; 3 to 10 ASCII letters or digits.
Result<std::string> normalize_statement_currency(std::string_view currency);
// "csv", "ofx", "camt" or "manual", in any letter case, trimmed.
Result<std::string> normalize_statement_source_format(std::string_view format);

// "qm:r2p:v1:" followed by the intent id.
std::string request_to_pay_ref(std::int32_t intent_id);
// The intent id of "qm:r2p:v1:<id>" (trimmed; a positive 32-bit id), or none.
std::optional<std::int32_t> parse_request_to_pay_intent_id(std::string_view reference);
// The first "qm:r2p:v1:" followed by digits in the description, else in the
// raw payload; the whole match.
std::optional<std::string> extract_request_ref_from_statement(const std::optional<std::string>& description,
                                                              const std::optional<std::string>& raw_payload);

// The reason code an unexplained line is queued with.
std::string_view classify_statement_line_exception_reason(const StatementLine& line);

// The trimmed, non-blank string member "memo_uuid" of a JSON object payload.
std::optional<std::string> extract_memo_uuid(const std::optional<std::string>& raw_payload);
// "intent_id" of a JSON object payload when it is an integer literal in
// 1..2^31-1; none otherwise.
std::optional<std::int32_t> parse_exception_payload_intent_id(const std::optional<std::string>& payload);

// Digits after the decimal point of the currency's minor unit (2 unless the
// currency is known to use another).
int currency_minor_unit_scale(std::string_view currency);

// A decimal amount text in minor units of the currency, computed exactly:
// optional sign, digits with "," as grouping, at most one ".", an optional
// exponent. Digits beyond the minor unit round half away from zero. Words
// such as inf or nan, other text and amounts beyond 64 bits are refused.
Result<std::int64_t> parse_decimal_amount_minor(std::string_view text, std::string_view currency);

}  // namespace qm::finance
