/*
 * Searches a failure's text for fixed phrases, in table order, and builds the error answer from
 * the first row that matches. The text overload sends the message back unchanged beside the code,
 * while the Error overload takes storage failures past the table and hands everything else to the
 * text overload.
 */
#include "daemon/routes/finance_frame.h"

#include <array>

#include "daemon/responses.h"

namespace qm::daemon::routes {
namespace {

// Tested in order; the first phrase found wins.
constexpr std::array<FinanceErrorCode, 9> kCodes{{
    {"Invalid payment intent transition", "finance.invalid_intent_transition", 409},
    {"Invalid settlement transition", "finance.invalid_settlement_transition", 409},
    {"does not belong to user", "finance.not_owner", 403},
    {"evidence_id is required", "finance.evidence_required", 422},
    {"tx_signature is required", "finance.tx_signature_required", 422},
    {"contact_id is required", "finance.missing_linkage", 422},
    {"deal_id is required", "finance.missing_linkage", 422},
    {"orphan", "finance.missing_linkage", 422},
    {"", "finance.invalid_request", 400},
}};

}  // namespace

std::span<const FinanceErrorCode> finance_error_codes() { return kCodes; }

std::pair<std::string_view, int> finance_error_code_and_status(std::string_view message) {
  // "Settlement event does not belong to user" passes the two transition rows and stops at the
  // third, giving finance.not_owner and 403.
  for (const FinanceErrorCode& row : kCodes) {
    // The empty phrase of the last row is found in every message.
    if (message.find(row.phrase) != std::string_view::npos) return {row.code, row.status};
  }
  // The loop has already returned by its last row; this line only gives the function a value on
  // every path.
  return {kCodes.back().code, kCodes.back().status};
}

http::HttpResponse finance_error_response(std::string_view message) {
  const auto [code, status] = finance_error_code_and_status(message);
  return respond(FinanceErrorResponse{std::string(code), std::string(message)}, status);
}

http::HttpResponse finance_error_response(const Error& error) {
  // Storage failures skip the search, so a database text that happens to contain "orphan" is not
  // answered as 422.
  if (!error.is_storage_failure()) return finance_error_response(error.display());
  return respond(FinanceErrorResponse{"finance.storage_failure", error.display()}, error_status(500, error));
}

}  // namespace qm::daemon::routes
