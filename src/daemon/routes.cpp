#include "daemon/routes.h"

#include <array>

#include "daemon/boot_preload.h"
#include "daemon/budget_views.h"
#include "daemon/chat_handlers.h"
#include "daemon/crm_handlers.h"
#include "daemon/handlers.h"
#include "daemon/inbox_handlers.h"
#include "daemon/operations_handlers.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"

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

// Finance paths, answered by the policy layer whatever the request carries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kFinanceRoutes{{
    {"GET", "/crm/finance/intents"},
    {"POST", "/crm/finance/intents"},
    {"POST", "/crm/finance/intents/approve"},
    {"POST", "/crm/finance/intents/approve_with_reason"},
    {"POST", "/crm/finance/intents/reject"},
    {"POST", "/crm/finance/intents/submit"},
    {"POST", "/crm/finance/intents/request_to_pay"},
    {"GET", "/crm/finance/settlements"},
    {"POST", "/crm/finance/settlements/reconcile_external"},
    {"POST", "/crm/finance/settlements/watch_inbound"},
    {"GET", "/crm/finance/settlements/exceptions"},
    {"POST", "/crm/finance/settlements/exceptions/update"},
    {"GET", "/crm/finance/statement_lines"},
    {"POST", "/crm/finance/statement_lines/import"},
    {"POST", "/crm/finance/statement_lines/reconcile"},
    {"GET", "/crm/finance/settlements/status"},
    {"POST", "/crm/finance/evidence/attach"},
    {"GET", "/crm/finance/audit_history"},
    {"GET", "/crm/finance/audit_chain/verify"},
    {"GET", "/crm/finance/approval_chain"},
}};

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
  add_crm_routes(*router, state);
  for (const auto& [method, path] : kFinanceRoutes) {
    router->add({std::string(method), std::string(path), Execution::inline_,
                 [](const HttpRequest&) { return finance_disabled(); }});
  }
  router->set_policy(enforce_policy_restrictions);
  return router;
}

}  // namespace qm::daemon
