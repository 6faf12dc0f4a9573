#include "daemon/routes.h"

#include "daemon/boot_preload.h"
#include "daemon/budget_views.h"
#include "daemon/chat_handlers.h"
#include "daemon/crm_handlers.h"
#include "daemon/finance_handlers.h"
#include "daemon/handlers.h"
#include "daemon/handlers_capacity.h"
#include "daemon/handlers_crm_todos.h"
#include "daemon/inbox_handlers.h"
#include "daemon/search_handlers.h"
#include "daemon/operations_handlers.h"
#include "daemon/reset_handlers.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "tools/capacity_tool.h"

namespace qm::daemon {

using http::Execution;
using http::HttpRequest;
using http::HttpResponse;

namespace {

http::Handler open(HttpResponse (*fn)()) {
  return [fn](const HttpRequest&) { return fn(); };
}

HttpResponse finance_disabled() { return error_response(403, std::string(kFinanceDisabledMessage)); }

struct Row {
  std::string_view method;
  std::string_view path;
  Execution execution;
  http::Handler (*make)(const AppState&);
};

const Row kRows[] = {
    {"GET", "/health", Execution::inline_, [](const AppState&) { return open(health); }},
    {"POST", "/doctor", Execution::blocking, [](const AppState& s) { return guard_route<NoRecord>(s, doctor); }},
    {"POST", "/security_audit", Execution::blocking,
     [](const AppState& s) { return guard_route<NoRecord>(s, security_audit); }},
    {"POST", "/factory_reset_config", Execution::blocking,
     [](const AppState& s) { return guard_route<NoRecord>(s, factory_reset_config); }},
    {"POST", "/reload_config", Execution::blocking,
     [](const AppState& s) { return guard_route<NoRecord>(s, reload_config); }},
};

}  // namespace

std::optional<HttpResponse> enforce_policy_restrictions(const HttpRequest& request) {
  if (request.path.compare(0, kFinancePrefix.size(), kFinancePrefix) == 0) return finance_disabled();
  return std::nullopt;
}

std::shared_ptr<http::Router> build_router(AppState state) {
  auto router = std::make_shared<http::Router>();
  for (const Row& row : kRows) {
    router->add({std::string(row.method), std::string(row.path), row.execution, row.make(state)});
  }
  add_operations_routes(*router, state);
  add_budget_routes(*router, state);
  add_preload_route(*router, state);
  add_conversation_routes(*router, state);
  add_inbox_routes(*router, state);
  add_capacity_routes(*router, state);
  add_crm_todo_routes(*router, state);
  add_reset_routes(*router, state);
  add_search_routes(*router, state);
  add_crm_routes(*router, state, CrmServices{tools::capacity_for_deals()});
  add_finance_routes(*router, state);  // behind the policy layer below
  router->set_policy(enforce_policy_restrictions);
  return router;
}

}  // namespace qm::daemon
