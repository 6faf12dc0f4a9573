// Pieces the finance handler files share: opening the finance store of a
// request and the JSON forms of the answers.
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
  if (!store.ok()) return {std::nullopt, error_response(500, store.error().display())};
  return {std::move(store).value(), std::nullopt};
}

inline OpenedFinance open_finance(const AppState& state) {
  return open_finance(config::stored_store_file(state.db_path, db::Store::Finance));
}

template <class R>
ordered_json json_of(const R& record) {
  ordered_json j;
  finance::to_json(j, record);
  return j;
}

template <class R>
ordered_json json_of(const std::optional<R>& record) {
  return record ? json_of(*record) : ordered_json(nullptr);
}

template <class R>
ordered_json json_list(const std::vector<R>& records) {
  ordered_json out = ordered_json::array();
  for (const R& r : records) out.push_back(json_of(r));
  return out;
}

inline http::HttpResponse respond_json(const ordered_json& body, int status = 200) {
  return http::HttpResponse::json(status, body.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

inline http::HttpResponse store_error(const Error& e) { return finance_error_response(e.display()); }

// An unsigned query limit as the signed count the store takes.
inline std::int64_t signed_limit(std::optional<std::uint64_t> limit, std::int64_t fallback) {
  if (!limit) return fallback;
  return *limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(*limit);
}

inline constexpr std::string_view kIntentNotOwned = "Intent does not belong to user";

}  // namespace qm::daemon::routes::finance_routes
