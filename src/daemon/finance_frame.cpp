/*
 * Translates between the finance code's plain texts and what the HTTP side needs. Error messages
 * are matched by phrase to a stable code and status, which finance_error_response puts into a JSON
 * body. The other functions write and read the request-to-pay reference and pull an intent id or
 * memo UUID out of an exception's stored JSON payload, where a missing, malformed or unsuitable
 * value gives nullopt, not an error.
 */
#include "daemon/finance_frame.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/text.h"
#include "finance/statement.h"

namespace qm::daemon {
namespace {

// Ties a phrase of the error text to its answer, so rewording a message elsewhere can silently
// turn its status into the general 400.
struct CodeRow {
  std::string_view phrase;
  std::string_view code;
  int status;
};

// Tested in order; the first phrase found wins.
constexpr std::array<CodeRow, 8> kCodes{{
    {"Invalid payment intent transition", "finance.invalid_intent_transition", 409},
    {"Invalid settlement transition", "finance.invalid_settlement_transition", 409},
    {"does not belong to user", "finance.not_owner", 403},
    {"evidence_id is required", "finance.evidence_required", 422},
    {"tx_signature is required", "finance.tx_signature_required", 422},
    {"contact_id is required", "finance.missing_linkage", 422},
    {"deal_id is required", "finance.missing_linkage", 422},
    {"orphan", "finance.missing_linkage", 422},
}};

// The payload must be a JSON object: absent text, broken JSON and valid JSON such as "[1]" all
// give nullopt, so callers can search by key at once.
std::optional<nlohmann::json> payload_object(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  nlohmann::json parsed = json_text::parse_or_discarded(*payload);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

std::pair<std::string_view, int> finance_error_code_and_status(std::string_view message) {
  // The search is case-sensitive and matches anywhere in the message. A text holding both "does
  // not belong to user" and "orphan" gets 403, since the ownership row stands earlier.
  for (const CodeRow& row : kCodes) {
    if (message.find(row.phrase) != std::string_view::npos) return {row.code, row.status};
  }
  return {"finance.invalid_request", 400};
}

http::HttpResponse finance_error_response(std::string_view message) {
  const auto [code, status] = finance_error_code_and_status(message);
  // A plain map: its keys come out sorted, "code" before "error".
  const nlohmann::json body = {{"code", code}, {"error", message}};
  // The replace handler matters because a message may hold bytes that are not UTF-8: dump would
  // throw on them by default, and here writes U+FFFD instead.
  return http::HttpResponse::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string request_to_pay_ref(std::int32_t intent_id) {
  return std::string(finance::kRequestToPayPrefix) + std::to_string(intent_id);
}

std::optional<std::int32_t> parse_request_to_pay_intent_id(std::string_view text) {
  return finance::parse_request_to_pay_intent_id(text);
}

std::optional<std::int32_t> parse_exception_payload_intent_id(const std::optional<std::string>& payload) {
  const auto object = payload_object(payload);
  if (!object) return std::nullopt;
  const auto it = object->find("intent_id");
  if (it == object->end()) return std::nullopt;
  // nlohmann keeps 5.0 and 1e3 as floating numbers, apart from integer literals.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // Ids run from 1 to 2147483647; 0 and 2147483648 are both refused, so the cast below cannot
    // overflow.
    if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;  // negative integers, fractions, strings, booleans, null
}

std::optional<std::string> parse_exception_payload_memo_uuid(const std::optional<std::string>& payload) {
  const auto object = payload_object(payload);
  if (!object) return std::nullopt;
  const auto it = object->find("memo_uuid");
  if (it == object->end() || !it->is_string()) return std::nullopt;
  // The view points into the parsed object, which dies with this call, so the result is copied
  // into a string of its own. A value of blanks only counts as absent.
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace qm::daemon
