// What every finance handler shares: the mapping of a failure message to a
// stable finance code and HTTP status, and the finance error answer.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "daemon/http/message.h"

namespace qm::daemon::routes {

// A finance failure's answer: {"code": ..., "error": message}.
struct FinanceErrorResponse {
  std::string code;
  std::string error;
};
template <class F>
void each_field(const FinanceErrorResponse& r, F&& f) {
  f("code", r.code);
  f("error", r.error);
}

struct FinanceErrorCode {
  std::string_view phrase;  // empty: any message no other row names
  std::string_view code;
  int status;
};
// The mapping, in test order, ending with the row every other message gets.
std::span<const FinanceErrorCode> finance_error_codes();

// The first phrase the message contains decides (case-sensitive substring):
// transitions 409, ownership 403, evidence / signature / linkage 422, and
// "finance.invalid_request" 400 for anything else.
std::pair<std::string_view, int> finance_error_code_and_status(std::string_view message);

// {"code": ..., "error": message} under the mapped status.
http::HttpResponse finance_error_response(std::string_view message);
// The same for an error; a failure of the daemon's own storage is 500
// "finance.storage_failure" whatever its text.
http::HttpResponse finance_error_response(const Error& error);

}  // namespace qm::daemon::routes
