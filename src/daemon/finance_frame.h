// What every finance handler shares: the mapping of a failure message to a
// stable finance code and HTTP status, the finance error answer, and the
// readers of the reference and payload texts the routes exchange.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/http/message.h"

namespace qm::daemon {

// The first phrase the message contains decides (case-sensitive substring):
// transitions 409, ownership 403, evidence / signature / linkage 422, and
// "finance.invalid_request" 400 for anything else.
std::pair<std::string_view, int> finance_error_code_and_status(std::string_view message);

// {"code": ..., "error": message} under the mapped status.
http::HttpResponse finance_error_response(std::string_view message);

// "qm:r2p:v1:" followed by the intent id.
std::string request_to_pay_ref(std::int32_t intent_id);
// The positive intent id a request-to-pay reference names (white space
// around it allowed), or none.
std::optional<std::int32_t> parse_request_to_pay_intent_id(std::string_view text);

// "intent_id" of a JSON object payload when it is an integer literal in
// 1..2^31-1; none otherwise.
std::optional<std::int32_t> parse_exception_payload_intent_id(const std::optional<std::string>& payload);
// "memo_uuid" of a JSON object payload when it is a string not blank after trimming, trimmed.
std::optional<std::string> parse_exception_payload_memo_uuid(const std::optional<std::string>& payload);

}  // namespace qm::daemon
