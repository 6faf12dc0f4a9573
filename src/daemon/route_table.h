// Every route the daemon serves, one row each, in registration order: method,
// path, where its handler runs, whether it needs the daemon token, the request
// record it reads, the answer it writes with the statuses of its errors, and
// the handler. The router, the token test and the API reference are all built
// from these rows, so a new route reaches all three.
#pragma once
#include <span>
#include <string_view>

#include "daemon/answer_schema.h"
#include "daemon/app_state.h"
#include "daemon/http/router.h"
#include "daemon/requests/reading.h"

namespace qm::daemon {

namespace routes {
struct CrmServices;
}
struct RouteContext;

enum class Access : std::uint8_t { open, token };

struct RouteRow {
  std::string_view method;
  std::string_view path;
  http::Execution execution;
  Access access;
  const Schema* record;  // nullptr: the route reads no record
  std::string_view summary;
  RouteAnswer answer;
  RouteErrors errors;  // besides the reader's refusals, the token check and the policy
  // Builds the row's handler over the state. Rows that share a handler share
  // this pointer.
  http::Handler (*make)(const RouteContext&);
};

std::span<const RouteRow> route_table();

// Registers every row on `router`, without the policy layer.
void add_table_routes(http::Router& router, const AppState& state, const routes::CrmServices& crm);

}  // namespace qm::daemon
