// The daemon's router: every row of the route table behind one policy layer,
// which refuses the finance paths before anything else.
#pragma once
#include <memory>
#include <optional>

#include "daemon/app_state.h"
#include "daemon/http/router.h"

namespace qm::daemon {

inline constexpr std::string_view kFinancePrefix = "/crm/finance/";
inline constexpr std::string_view kFinanceDisabledMessage = "Finance settlement endpoints are disabled by product policy.";

// 403 {"error": "Finance settlement endpoints are disabled by product policy."}
// for every path under /crm/finance/; nullopt lets the request through.
std::optional<http::HttpResponse> enforce_policy_restrictions(const http::HttpRequest& request);

std::shared_ptr<http::Router> build_router(AppState state);

}  // namespace qm::daemon
