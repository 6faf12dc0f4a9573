// The route table of the agent-job, stream, log and signer routes. Routes
// that touch a store run on the blocking pool, but for the short job reads,
// tried on the connection's thread first; the UI event stream only
// subscribes, and the signer works in memory.
#include "daemon/operations_handlers.h"
#include "daemon/route_guard.h"

namespace qm::daemon {

namespace {

using http::Execution;

// One route as constant data. A handler is made from the application state, which is only at hand
// at registration, so the row keeps a function that makes the handler instead of the handler
// itself.
struct Row {
  const char* method;
  const char* path;
  Execution execution;
  // A plain function pointer is enough, since the lambdas in the table capture nothing and get the
  // state as an argument.
  http::Handler (*make)(const AppState&);
};

// Each lambda pairs a route's record type with its handler function, and guard_route turns the
// pair into the common http::Handler type, so routes with different records fit in one table. A
// path may appear under two methods, as /agent/jobs does for GET and POST. A route that takes no
// record still names a type, NoRecord.
const Row kRows[] = {
    {"GET", "/agent/jobs", Execution::quick, [](const AppState& s) { return guard_route<AgentJobsListQuery>(s, agent_jobs_list); }},
    {"POST", "/agent/jobs", Execution::blocking, [](const AppState& s) { return guard_route<AgentJobCreateRequest>(s, agent_jobs_create); }},
    {"GET", "/agent/jobs/detail", Execution::quick, [](const AppState& s) { return guard_route<AgentJobDetailQuery>(s, agent_jobs_detail); }},
    {"POST", "/agent/jobs/cancel", Execution::blocking, [](const AppState& s) { return guard_route<AgentJobMutationRequest>(s, agent_jobs_cancel); }},
    {"POST", "/agent/jobs/retry", Execution::blocking, [](const AppState& s) { return guard_route<AgentJobMutationRequest>(s, agent_jobs_retry); }},
    {"POST", "/agent/jobs/delete", Execution::blocking, [](const AppState& s) { return guard_route<AgentJobMutationRequest>(s, agent_jobs_delete); }},
    {"GET", "/agent/jobs/health", Execution::quick, [](const AppState& s) { return guard_route<NoRecord>(s, agent_jobs_health); }},
    {"GET", "/agent/jobs/stream", Execution::blocking, [](const AppState& s) { return guard_route<AgentJobsStreamQuery>(s, agent_jobs_stream); }},
    {"GET", "/ui_events", Execution::inline_, [](const AppState& s) { return guard_route<UiEventStreamQuery>(s, ui_events); }},
    {"GET", "/reminder_stream", Execution::blocking, [](const AppState& s) { return guard_route<ReminderStreamQuery>(s, reminder_stream); }},
    {"GET", "/audit/events", Execution::blocking, [](const AppState& s) { return guard_route<AuditEventsQuery>(s, audit_events); }},
    {"GET", "/reminders/delivery_events", Execution::blocking, [](const AppState& s) { return guard_route<ReminderDeliveryEventsQuery>(s, reminder_delivery_events); }},
    {"POST", "/signer/preview", Execution::inline_, [](const AppState& s) { return guard_route<security::policy::SigningIntent>(s, signer_preview); }},
    {"POST", "/signer/approve", Execution::inline_, [](const AppState& s) { return guard_route<SignerIdRequest>(s, signer_approve); }},
    {"POST", "/signer/sign", Execution::inline_, [](const AppState& s) { return guard_route<SignerIdRequest>(s, signer_sign); }},
    {"POST", "/signer/deny", Execution::inline_, [](const AppState& s) { return guard_route<SignerIdRequest>(s, signer_deny); }},
};

}  // namespace

// Registers the rows in table order; a new route needs only a row in the table above.
void add_operations_routes(http::Router& router, const AppState& state) {
  // The handlers are made here, once per row, and not for each request.
  for (const Row& r : kRows) router.add({r.method, r.path, r.execution, r.make(state)});
}

}  // namespace qm::daemon
