// What every finance handler shares: the mapping of a failure message to a
// stable finance code and HTTP status, and the finance error answer.
#pragma once
#include <string_view>
#include <utility>

#include "daemon/http/message.h"

namespace qm::daemon::routes {

// The first phrase the message contains decides (case-sensitive substring):
// transitions 409, ownership 403, evidence / signature / linkage 422, and
// "finance.invalid_request" 400 for anything else.
std::pair<std::string_view, int> finance_error_code_and_status(std::string_view message);

// {"code": ..., "error": message} under the mapped status.
http::HttpResponse finance_error_response(std::string_view message);

}  // namespace qm::daemon::routes
