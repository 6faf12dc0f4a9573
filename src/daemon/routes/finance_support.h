// Pieces the finance handler files share: opening the finance store of a
// request and the answer to a store's failure.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "daemon/app_state.h"
#include "daemon/routes/finance_frame.h"
#include "daemon/routes/finance.h"
#include "daemon/http/message.h"
#include "daemon/responses.h"
#include "finance/records.h"
#include "finance/store.h"

namespace qm::daemon::routes::finance_routes {

using nlohmann::ordered_json;

// The request's own finance store, or the 500 answer when it cannot be opened.
struct OpenedFinance {
  std::optional<finance::FinanceStore> store;
  std::optional<http::HttpResponse> refusal;
};

inline OpenedFinance open_finance(const std::string& path) {
  auto store = finance::FinanceStore::open(path);
  if (!store.ok()) return {std::nullopt, error_response(500, store.error())};
  return {std::move(store).value(), std::nullopt};
}

inline OpenedFinance open_finance(const AppState& state) {
  return open_finance(config::stored_store_file(state.db_path, db::Store::Finance));
}

inline http::HttpResponse store_error(const Error& e) { return finance_error_response(e); }

// An unsigned query limit as the signed count the store takes.
inline std::int64_t signed_limit(std::optional<std::uint64_t> limit, std::int64_t fallback) {
  if (!limit) return fallback;
  return *limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(*limit);
}

inline constexpr std::string_view kIntentNotOwned = "Intent does not belong to user";

}  // namespace qm::daemon::routes::finance_routes
