// A contact's financial summary, read from the finance ledger's tables on
// `finance_conn`. Totals are kept per currency: amounts of different
// currencies are never added into one figure. The top-level totals are those
// of the contact's one currency, and null when its records use several (see
// totals_by_currency). A total beyond the 64-bit range is refused rather
// than wrapped or clamped.
#pragma once
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/connection.h"

namespace qm::contacts {

Result<nlohmann::ordered_json> contact_financial_summary(db::Connection& finance_conn, std::string_view user_id,
                                                         std::int32_t contact_id);

}  // namespace qm::contacts
