/*
 * Puts the route table behind the finance policy and ties the capacity signals to the same state.
 * The listener is installed after the routes, once for each router built.
 */
#include "daemon/routes.h"

#include "daemon/routes/crm.h"
#include "daemon/routes/capacity.h"
#include "daemon/responses.h"
#include "daemon/route_table.h"
#include "tools/capacity_tool.h"

namespace qm::daemon {

std::optional<http::HttpResponse> enforce_policy_restrictions(const http::HttpRequest& request) {
  // A path shorter than the prefix, such as /crm, compares unequal and passes.
  if (request.path.compare(0, kFinancePrefix.size(), kFinancePrefix) == 0) {
    return error_response(403, std::string(kFinanceDisabledMessage));
  }
  return std::nullopt;
}

std::shared_ptr<http::Router> build_router(AppState state) {
  auto router = std::make_shared<http::Router>();
  add_table_routes(*router, state, routes::CrmServices{tools::capacity_for_deals()});
  router->set_policy(enforce_policy_restrictions);
  routes::install_capacity_signal_listener(state);
  return router;
}

}  // namespace qm::daemon
