#include "daemon/routes/finance_frame.h"

#include <array>

#include <nlohmann/json.hpp>

namespace qm::daemon::routes {
namespace {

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

}  // namespace

std::pair<std::string_view, int> finance_error_code_and_status(std::string_view message) {
  for (const CodeRow& row : kCodes) {
    if (message.find(row.phrase) != std::string_view::npos) return {row.code, row.status};
  }
  return {"finance.invalid_request", 400};
}

http::HttpResponse finance_error_response(std::string_view message) {
  const auto [code, status] = finance_error_code_and_status(message);
  // A plain map: its keys come out sorted, "code" before "error".
  const nlohmann::json body = {{"code", code}, {"error", message}};
  return http::HttpResponse::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qm::daemon::routes
