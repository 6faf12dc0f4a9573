// The rows name each handler once: its request record is taken from the
// handler's own parameter list, so a row cannot read one record and hand the
// handler another; the answer column names the record the handler writes.
// Routes that touch a store run on the blocking pool; short reads are tried
// on the connection's thread first (quick); the streams that only subscribe
// and the signer, which works in memory, run in place.
#include "daemon/route_table.h"

#include <tuple>
#include <type_traits>

#include "agent_jobs/queue_health.h"
#include "daemon/boot_preload.h"
#include "daemon/routes/chat.h"
#include "daemon/routes/crm.h"
#include "daemon/routes/crm_answers.h"
#include "daemon/routes/finance.h"
#include "daemon/routes/service.h"
#include "daemon/routes/capacity.h"
#include "daemon/routes/crm_todos.h"
#include "daemon/routes/inbox.h"
#include "daemon/routes/autonomy.h"
#include "daemon/routes/operations.h"
#include "daemon/routes/reset.h"
#include "daemon/route_guard.h"
#include "daemon/routes/budget.h"
#include "daemon/routes/search.h"
#include "diagnostics/diagnostics.h"
#include "llm_budgeting/budget_views.h"
#include "search/search_document.h"
#include "security/signer_daemon.h"

namespace qm::daemon {

// The two things a row's make function may draw on when it builds a handler. One RouteContext is a
// local of add_table_routes and is passed by const reference to make for each row, so it is gone
// once registration ends. A handler must therefore copy what it needs out of it and never keep a
// reference or pointer to it.
struct RouteContext {
  // Held by value. Guarded::make has guard_route copy it again into a shared object for each
  // protected route, and Open::make copies it into the handler itself. Giving the caller's
  // AppState object a new member value after registration therefore does not reach handlers that
  // are already built.
  AppState state;
  // Used by the handlers with four parameters, which get it as their last argument. The others
  // never see it, so a handler that starts to need these services takes them as a fourth parameter
  // instead of reaching for them some other way.
  routes::CrmServices crm;
};

namespace {

using http::Execution;
using namespace routes;
using namespace routes::finance_routes;

// Takes a handler's parameter list apart at compile time. This general form is declared but not
// defined, so a handler that does not match the specialization below stops the build as soon as
// its count or a parameter is asked for. That covers a function with another return type, a
// lambda, and a function marked noexcept, since noexcept is part of the function's type.
template <class F>
struct Params;
// Matches a pointer to a plain function that returns http::HttpResponse. A function name given as
// an `auto` template argument becomes such a pointer, which is why decltype(Fn) fits here. An
// overloaded name cannot be used in a row, because the compiler could not tell which overload is
// meant.
template <class... A>
struct Params<http::HttpResponse (*)(A...)> {
  // Guarded and Open choose the shape of the call by this number. A handler (state, headers,
  // record) gives 3. A parameter with a default value is counted like the others, and the default
  // cannot be used later because a function pointer does not carry it.
  static constexpr std::size_t count = sizeof...(A);
  // The parameter at position I, counted from 0, without its const and reference. A handler may
  // take its record as `R` or as `const R&` and the same type R comes out, which is what
  // read_request and schema_of need. The tuple serves as a type list and no tuple object is made.
  // A position past the end does not compile.
  template <std::size_t I>
  using at = std::decay_t<std::tuple_element_t<I, std::tuple<A...>>>;
};

// Gives the table a pointer to the schema of record R, or null when R is NoRecord. The pointer
// goes into rows that live as long as the program, so what schema_of refers to has to live that
// long too, and its address must not change between calls.
template <class R>
const Schema* record_schema() {
  // This has to be decided at compile time. With an ordinary `if`, schema_of<NoRecord>() would
  // still be instantiated although it is never reached. With `if constexpr` the branch not taken
  // is dropped for that R, so NoRecord needs no schema of its own.
  if constexpr (std::is_same_v<R, NoRecord>) {
    // Null stands for a route that reads no record. Rows made by open carry the same null, so code
    // that walks the table must test the pointer before it follows it, for token rows as well as
    // open ones.
    return nullptr;
  } else {
    // Taking the address compiles because schema_of returns a reference to an existing object and
    // not a temporary. The row refers to that object and does not own it, so nothing may delete it
    // through the row.
    return &schema_of<R>();
  }
}

// (state, record), (state, headers, record), or (state, headers, record, CRM services).
template <auto Fn>
struct Guarded {
  using P = Params<decltype(Fn)>;
  using R = typename P::template at<(P::count >= 3 ? 2 : 1)>;
  // Builds the protected handler for one row. R above is the parameter at index 1 when the handler
  // has two parameters and at index 2 when it has three or four. For (state, record) the record is
  // at 1, and for (state, headers, record, services) it is at 2. A handler with no parameter or
  // just the state has no index 1 and does not compile here, so it cannot be listed as a token
  // route by mistake.
  static http::Handler make(const RouteContext& c) {
    // Four parameters need a case of their own because guard_route calls its function with two or
    // three arguments and knows nothing of the CRM services. A handler with five parameters would
    // go to the other branch and fail to compile there, so a new shape needs a new branch here.
    if constexpr (P::count == 4) {
      // The services are captured by value because c refers to a local of add_table_routes, which
      // is gone before the first request reaches this function. The lambda takes exactly three
      // arguments, so guard_route's test for a (state, record) call is false and it picks the call
      // that passes the headers. The state arrives from a const shared object, so taking `AppState
      // s` by value makes a fresh copy for each request.
      return guard_route<R>(c.state, [crm = c.crm](AppState s, const http::Headers& h, R r) {
        // Both s and r belong to this one call, so they can be moved into the handler without
        // touching the shared state. The headers still belong to the request and are passed by
        // reference. crm is const here because the lambda is not mutable, so a handler can take it
        // by value or by const reference but not by plain reference. It is not moved, since the
        // next request needs it again.
        return Fn(std::move(s), h, std::move(r), crm);
      });
    } else {
      // With two or three parameters the function pointer goes in as it is, and guard_route works
      // out the shape by asking whether it can be called with (state, record). A handler (state,
      // record) passes that test, while (state, headers, record) fails it and is called with the
      // headers. The two shapes need no wrapper, and R is named explicitly because guard_route
      // cannot deduce it.
      return guard_route<R>(c.state, Fn);
    }
  }
};

// () or (state): no record and no token.
template <auto Fn>
struct Open {
  // Builds the handler for a route that anyone may call. It goes around guard_route, so no record
  // is read, authorize is not called and no head check is attached. A handler that needs the
  // query, the body or the headers cannot be listed this way: with two or more parameters the call
  // below does not compile.
  static http::Handler make(const RouteContext& c) {
    // Zero parameters is split off so that a handler which needs no state does not carry a copy of
    // it. In any other case the state is the one argument passed, so a single parameter has to be
    // something an AppState converts to.
    if constexpr (Params<decltype(Fn)>::count == 0) {
      // Fn is a template argument and so a compile-time constant, which the lambda can use without
      // capturing it. The request parameter has no name because nothing from it is used: whatever
      // query or body a client sends, the handler is called in the same way.
      return [](const http::HttpRequest&) { return Fn(); };
    } else {
      // The capture names c.state and not c, so the handler owns its state after the context is
      // gone. Here the state sits in the lambda itself, so copying this handler copies the state
      // too, whereas a guarded handler shares one object among its copies. The captured state is
      // const, and a handler that takes AppState by value gets a new copy for each request.
      return [state = c.state](const http::HttpRequest&) { return Fn(state); };
    }
  }
};

// `Answer`: the record the handler answers (answer_schema.h); `errors`: the
// statuses it answers with an error body.
template <auto Fn, class Answer>
RouteRow token(std::string_view method, std::string_view path, Execution execution, std::string_view summary,
               RouteErrors errors) {
  // The values are matched to RouteRow's fields by position, so a change in the order of those
  // fields has to be made here and in open as well. The schema and the make function both come
  // from Guarded<Fn>, which keeps the described record and the record read in step. Answer and
  // errors have no such tie: handlers return a plain HttpResponse, so the compiler cannot check
  // them, and they must be updated by hand when a handler changes what it answers.
  return {method,  path, execution, Access::token, record_schema<typename Guarded<Fn>::R>(), summary,
          route_answer<Answer>(), errors, &Guarded<Fn>::make};
}

// The counterpart of token for routes without a token, with the same argument order so that rows
// read alike. Switching a row between the two means changing the handler as well: token needs at
// least two parameters and open accepts at most one, so swapping just the word stops the build. A
// route therefore does not lose its token check through a one-word edit in the table.
template <auto Fn, class Answer>
RouteRow open(std::string_view method, std::string_view path, Execution execution, std::string_view summary,
              RouteErrors errors) {
  // The schema is a fixed null because the handlers built by Open never look at the request.
  // Access::open and Open<Fn>::make are set together here, and they have to agree: the first
  // describes the route, while the second is what leaves the check out.
  return {method, path, execution, Access::open, nullptr, summary, route_answer<Answer>(), errors, &Open<Fn>::make};
}

// Short names that keep the rows readable; the underscore is there because `inline` is a keyword.
// In the table this mode is used by /health, /search/health, /ui_events and the four signer
// routes. A handler that comes to read a store no longer belongs in this group and should move to
// one of the other two.
constexpr auto inline_ = Execution::inline_;
// Every row that uses this mode is a GET. Keep it that way when adding rows: a route that changes
// data, or a read that may take long, is listed as blocking. Several GET routes are blocking for
// that reason or because they touch more than a short read, among them the finance and capacity
// ones.
constexpr auto quick = Execution::quick;
// The choice when in doubt, and the mode of every POST row apart from the signer's. The job stream
// and the reminder stream use it too, unlike /ui_events, so being a stream does not by itself
// decide the mode.
constexpr auto blocking = Execution::blocking;

}  // namespace

// Hands out the table that registration walks, with the description of each route beside the
// function that builds it. Three rows are open: /health, /search/health and /search/stats. All the
// others are made by token. A path alone does not identify a row, since /crm/reminders is listed
// once for GET and once for POST. The plural and singular CRM spellings are separate rows over the
// same handler, so a change to one spelling's errors or mode has to be repeated in the other.
std::span<const RouteRow> route_table() {
  // Built on the first call and kept until the program ends; C++ makes sure this happens once even
  // if several threads make that first call together. The braces at the end of a row list its
  // error statuses, and {} lists none. Rows under /crm/finance pass theirs through finance_errors,
  // and a new finance row should do the same to stay consistent with its neighbours.
  static const RouteRow rows[] = {
      open<health, HealthResponse>("GET", "/health", inline_, "Liveness check.", {}),
      open<search_health, SearchHealthResponse>("GET", "/search/health", inline_,
                                                "Whether the search index is open and ready.", {}),
      open<search_stats, search::SearchStats>("GET", "/search/stats", blocking,
                                              "Document counts of the search index.", {503}),
      token<search_unified, search::UnifiedSearchResponse>(
          "POST", "/search/unified", blocking,
          "Full-text search over the user's contacts, deals, to-dos, tasks, reminders and plans.", {400, 503}),
      token<search_reindex, SearchReindexResponse>("POST", "/search/reindex", blocking,
                                                   "Rebuilds the search documents of one user, or of every user.",
                                                   {409, 500, 503}),
      token<llm_budget_config, llm_budgeting::LlmBudgetConfigResponse>("GET", "/llm/budget/config", quick,
                                                                       "The model budget settings in force.", {500}),
      token<llm_budget_health, llm_budgeting::LlmBudgetHealthResponse>("GET", "/llm/budget/health", quick,
                                                                       "Budget health: status, alert level and alerts.",
                                                                       {500}),
      token<llm_budget_summary, llm_budgeting::LlmBudgetSummaryResponse>(
          "GET", "/llm/budget/summary", quick, "Metered model usage of the current hour or day.",
          {500}),
      token<inbox, InboxResponse>("GET", "/inbox", quick,
                                  "The unified inbox: to-dos, reminders, tasks and plan steps.", {500}),
      token<inbox_actionable_count, InboxActionableCountResponse>("GET", "/inbox/actionable_count", quick,
                                                                  "How many inbox items wait on the user.", {500}),
      token<inbox_transition, InboxTransitionResponse>("POST", "/inbox/transition", blocking,
                                                       "Applies an action to one inbox item.", {400, 403, 404, 500}),
      token<audit_events, LogEventsResponse>("GET", "/audit/events", blocking,
                                             "The latest lines of the UI event log.", {500}),
      token<agent_jobs_list, AgentJobsListResponse>("GET", "/agent/jobs", quick,
                                                    "The user's background agent jobs.", {400, 500}),
      token<agent_jobs_create, AgentJobCreateResponse>("POST", "/agent/jobs", blocking,
                                                       "Queues a background agent job.", {400, 500}),
      token<agent_jobs_detail, AgentJobDetailResponse>("GET", "/agent/jobs/detail", quick,
                                                       "One job with its runs and events.", {400, 403, 404, 500}),
      token<agent_jobs_cancel, AgentJobMutationResponse>("POST", "/agent/jobs/cancel", blocking,
                                                         "Cancels a job.", {400, 403, 404, 409, 500}),
      token<agent_jobs_retry, AgentJobMutationResponse>("POST", "/agent/jobs/retry", blocking,
                                                        "Queues a job again.", {400, 403, 404, 409, 500}),
      token<agent_jobs_delete, AgentJobDeleteResponse>("POST", "/agent/jobs/delete", blocking,
                                                       "Deletes a job.", {400, 403, 404, 409, 500}),
      token<agent_jobs_health, agent_jobs::AgentJobsHealth>("GET", "/agent/jobs/health", quick,
                                                            "Queue depth and worker health.", {500}),
      token<agent_jobs_stream, EventStreamOf<AgentJobsStreamEvent, true>>(
          "GET", "/agent/jobs/stream", blocking, "Server-sent events with the user's job list as it changes.",
          {500}),
      token<crm_contacts, ContactsResponse>("GET", "/crm/contacts", quick, "Lists the user's contacts.", {500}),
      token<crm_contact_financial_summary, CrmContactFinancialSummaryResponse>(
          "GET", "/crm/contacts/financial_summary", blocking, "Payments and settlements of one contact.",
          {403, 404, 422, 500}),
      token<crm_contact_create, CrmContactMutationResponse>("POST", "/crm/contacts/create", blocking,
                                                            "Creates a contact.", {400, 500}),
      token<crm_contact_create, CrmContactMutationResponse>("POST", "/crm/contact/create", blocking,
                                                            "Creates a contact (singular spelling).", {400, 500}),
      token<crm_contact_update, CrmContactMutationResponse>("POST", "/crm/contacts/update", blocking,
                                                            "Changes the given fields of a contact.", {403, 404, 500}),
      token<crm_contact_update, CrmContactMutationResponse>(
          "POST", "/crm/contact/update", blocking, "Changes the given fields of a contact (singular spelling).",
          {403, 404, 500}),
      token<crm_contact_delete, CrmDeleteResponse>("POST", "/crm/contacts/delete", blocking,
                                                   "Deletes a contact.", {403, 404, 500}),
      token<crm_contact_delete, CrmDeleteResponse>("POST", "/crm/contact/delete", blocking,
                                                   "Deletes a contact (singular spelling).", {403, 404, 500}),
      token<crm_deals, DealsResponse>("GET", "/crm/deals", quick, "Lists the user's deals.", {400, 500}),
      token<crm_deal_create, CrmDealMutationResponse>("POST", "/crm/deals/create", blocking,
                                                      "Creates a deal, with the capacity intake check when asked for.",
                                                      {400, 500}),
      token<crm_deal_create, CrmDealMutationResponse>("POST", "/crm/deal/create", blocking,
                                                      "Creates a deal (singular spelling).", {400, 500}),
      token<crm_update_deal, CrmDealMutationResponse>("POST", "/crm/deals/update", blocking,
                                                      "Changes the given fields of a deal.", {400, 403, 404, 500}),
      token<crm_update_deal, CrmDealMutationResponse>("POST", "/crm/deal/update", blocking,
                                                      "Changes the given fields of a deal (singular spelling).",
                                                      {400, 403, 404, 500}),
      token<crm_deal_delete, CrmDeleteResponse>("POST", "/crm/deals/delete", blocking,
                                                "Deletes a deal.", {403, 404, 409, 500}),
      token<crm_deal_delete, CrmDeleteResponse>("POST", "/crm/deal/delete", blocking,
                                                "Deletes a deal (singular spelling).", {403, 404, 409, 500}),
      token<crm_deal_contacts, CrmDealContactsResponse>("GET", "/crm/deals/contacts", quick,
                                                        "The contacts of a deal with their roles.", {403, 404, 500}),
      token<crm_attach_contact_to_deal, CrmAttachDealContactResponse>("POST", "/crm/deals/contacts", blocking,
                                                                      "Attaches a contact to a deal in a role.",
                                                                      {400, 403, 404, 500}),
      token<crm_deal_notes, CrmDealNotesResponse>("GET", "/crm/deals/notes", quick,
                                                  "The notes of a deal.", {403, 404, 500}),
      token<crm_create_deal_note, CrmDealNoteMutationResponse>("POST", "/crm/deals/notes", blocking,
                                                               "Adds a note to a deal.", {400, 403, 404, 500}),
      token<crm_update_deal_note, CrmDealNoteMutationResponse>("POST", "/crm/deals/notes/update", blocking,
                                                               "Rewrites a deal note.", {400, 500}),
      token<crm_delete_deal_note, CrmNoteDeleteResponse>("POST", "/crm/deals/notes/delete", blocking,
                                                         "Deletes a deal note.", {400, 500}),
      token<crm_contact_notes, CrmContactNotesResponse>("GET", "/crm/contacts/notes", quick,
                                                        "The notes of a contact.", {403, 404, 500}),
      token<crm_create_contact_note, CrmContactNoteMutationResponse>("POST", "/crm/contacts/notes", blocking,
                                                                     "Adds a note to a contact.", {400, 500}),
      token<crm_update_contact_note, CrmContactNoteMutationResponse>("POST", "/crm/contacts/notes/update", blocking,
                                                                     "Rewrites a contact note.", {400, 500}),
      token<crm_delete_contact_note, CrmNoteDeleteResponse>("POST", "/crm/contacts/notes/delete", blocking,
                                                            "Deletes a contact note.", {400, 500}),
      token<crm_move_deal_stage, CrmDealMutationResponse>("POST", "/crm/deals/move_stage", blocking,
                                                          "Moves a deal to another stage.", {400, 403, 404, 500}),
      token<crm_move_deal_stage, CrmDealMutationResponse>("POST", "/crm/deal/move_stage", blocking,
                                                          "Moves a deal to another stage (singular spelling).",
                                                          {400, 403, 404, 500}),
      token<crm_clone_deal, CrmDealMutationResponse>("POST", "/crm/deals/clone", blocking,
                                                     "Copies a deal as a new one.", {400, 403, 404, 500}),
      token<crm_clone_deal, CrmDealMutationResponse>("POST", "/crm/deal/clone", blocking,
                                                     "Copies a deal as a new one (singular spelling).",
                                                     {400, 403, 404, 500}),
      token<crm_stale_deals, DealsResponse>("GET", "/crm/stale_deals", quick,
                                            "Open deals not touched for a number of days.", {500}),
      token<crm_followups_due, ContactsResponse>("GET", "/crm/followups_due", quick,
                                                 "Contacts whose follow-up is due.", {500}),
      token<crm_create_linked_todo, CrmCreateLinkedTodoResponse>("POST", "/crm/todos", blocking,
                                                                 "Creates a to-do linked to a contact or deal.",
                                                                 {400, 403, 404, 500}),
      token<crm_todo_detail, CrmTodoDetailResponse>("GET", "/crm/todos/detail", quick,
                                                    "One to-do with its recent settlements.", {403, 404, 500}),
      token<crm_update_todo, CrmTodoMutationResponse>("POST", "/crm/todos/update", blocking,
                                                      "Changes the given fields of a to-do.", {400, 500}),
      token<crm_unlink_todo_contact, CrmTodoMutationResponse>("POST", "/crm/todos/unlink_contact", blocking,
                                                              "Removes a to-do's link to its contact.",
                                                              {400, 403, 404, 500}),
      token<crm_unlink_todo_deal, CrmTodoMutationResponse>("POST", "/crm/todos/unlink_deal", blocking,
                                                           "Removes a to-do's link to its deal.", {400, 403, 404, 500}),
      token<crm_delete_linked_todo, CrmDeleteLinkedTodoResponse>("POST", "/crm/todos/delete", blocking,
                                                                 "Deletes a to-do.", {400, 404, 500}),
      token<crm_todo_results, CrmTodoResultsResponse>("GET", "/crm/todo_results", quick,
                                                      "The results logged against a to-do.", {403, 404, 500}),
      token<crm_create_todo_result, CrmCreateTodoResultResponse>("POST", "/crm/todo_results", blocking,
                                                                 "Logs a result against a to-do.", {400, 500}),
      token<crm_update_todo_result, CrmUpdateTodoResultResponse>("POST", "/crm/todo_results/update", blocking,
                                                                 "Changes a logged result.", {400, 500}),
      token<crm_delete_todo_result, CrmDeleteTodoResultResponse>("POST", "/crm/todo_results/delete", blocking,
                                                                 "Deletes a logged result.", {400, 500}),
      token<crm_reminders, CrmRemindersResponse>("GET", "/crm/reminders", quick, "The user's reminders.", {400, 500}),
      token<crm_reminder_create, CrmReminderMutationResponse>("POST", "/crm/reminders", blocking,
                                                              "Creates a reminder.", {400, 500}),
      token<crm_reminder_update, CrmReminderMutationResponse>("POST", "/crm/reminders/update", blocking,
                                                              "Changes a reminder's title or time.", {400, 500}),
      token<crm_reminder_delete, CrmDeleteResponse>("POST", "/crm/reminders/delete", blocking,
                                                    "Deletes a reminder.", {400, 500}),
      token<payment_intents, CrmPaymentIntentsResponse>("GET", "/crm/finance/intents", blocking,
                                                        "Payment intents of the user.", finance_errors({400, 500})),
      token<create_payment_intent, CrmPaymentIntentMutationResponse>("POST", "/crm/finance/intents", blocking,
                                                                     "Creates a payment intent for a to-do.",
                                                                     finance_errors({500})),
      token<approve, CrmPaymentIntentMutationResponse>("POST", "/crm/finance/intents/approve", blocking,
                                                       "Approves a payment intent.", finance_errors({500})),
      token<approve_with_reason, CrmPaymentIntentMutationResponse>(
          "POST", "/crm/finance/intents/approve_with_reason", blocking,
          "Approves a payment intent with a stated reason.", finance_errors({500})),
      token<reject, CrmPaymentIntentMutationResponse>("POST", "/crm/finance/intents/reject", blocking,
                                                      "Rejects a payment intent with a reason.", finance_errors({500})),
      token<submit, CrmPaymentIntentSubmitResponse>("POST", "/crm/finance/intents/submit", blocking,
                                                    "Records the submitted payment of an intent with its settlement.",
                                                    finance_errors({500})),
      token<request_to_pay, CrmPaymentIntentRequestToPayResponse>(
          "POST", "/crm/finance/intents/request_to_pay", blocking,
          "Marks an intent as requested and answers its payment reference.", finance_errors({500})),
      token<settlements, CrmSettlementsResponse>("GET", "/crm/finance/settlements", blocking,
                                                 "Settlement events of the user.", finance_errors({500})),
      token<reconcile_external, JsonAnswer<CrmPaymentIntentSubmitResponse, 200, 202, CrmSettlementQueuedResponse>>(
          "POST", "/crm/finance/settlements/reconcile_external", blocking,
          "Records a settlement observed outside the daemon.", finance_errors({500})),
      token<watch_inbound, CrmFinanceWatchInboundSettlementsResponse>(
          "POST", "/crm/finance/settlements/watch_inbound", blocking,
          "Matches observed inbound transfers to payment intents.", finance_errors({500})),
      token<settlement_exceptions, CrmFinanceSettlementExceptionsResponse>(
          "GET", "/crm/finance/settlements/exceptions", blocking, "Settlements that could not be matched.",
          finance_errors({500})),
      token<update_settlement_exception, CrmFinanceUpdateSettlementExceptionResponse>(
          "POST", "/crm/finance/settlements/exceptions/update", blocking,
          "Resolves or re-links a settlement exception.", finance_errors({500})),
      token<statement_lines, CrmFinanceStatementLinesResponse>("GET", "/crm/finance/statement_lines", blocking,
                                                               "Imported bank statement lines.", finance_errors({500})),
      token<import_statement, CrmFinanceImportStatementLinesResponse>(
          "POST", "/crm/finance/statement_lines/import", blocking,
          "Imports statement lines (CSV, OFX, CAMT or given lines).", finance_errors({500})),
      token<reconcile_line, CrmFinanceReconcileStatementLineResponse>(
          "POST", "/crm/finance/statement_lines/reconcile", blocking, "Matches a statement line by hand.",
          finance_errors({500})),
      token<settlement_status, CrmSettlementStatusResponse>("GET", "/crm/finance/settlements/status", blocking,
                                                            "Settled, remaining and overpaid amounts of an intent.",
                                                            finance_errors({500})),
      token<attach_evidence, CrmFinanceAttachEvidenceResponse>("POST", "/crm/finance/evidence/attach", blocking,
                                                               "Attaches evidence to an intent or settlement.",
                                                               finance_errors({500})),
      token<audit_history, CrmFinanceAuditHistoryResponse>("GET", "/crm/finance/audit_history", blocking,
                                                           "The finance audit trail.", finance_errors({500})),
      token<verify_audit_chain, CrmFinanceAuditChainVerifyResponse>("GET", "/crm/finance/audit_chain/verify", blocking,
                                                                    "Checks the continuity of an intent's audit chain.",
                                                                    finance_errors({500})),
      token<approval_chain, CrmFinanceApprovalChainResponse>("GET", "/crm/finance/approval_chain", blocking,
                                                             "The decisions taken on an intent.",
                                                             finance_errors({500})),
      token<crm_capacity_upsert_working_profile, CrmCapacityWorkingProfileResponse>(
          "POST", "/crm/capacity/working_profile", blocking, "Sets an owner's working profile.",
          {400, 500}),
      token<crm_capacity_set_commitment_override, CrmCapacityWorkingProfileResponse>(
          "POST", "/crm/capacity/commitment_override", blocking, "Sets or clears an owner's committed story points.",
          {400, 500}),
      token<crm_capacity_upsert_recovery_policy, CrmCapacityRecoveryPolicyResponse>(
          "POST", "/crm/capacity/recovery_policy", blocking, "Sets an owner's focus and break rhythm.",
          {400, 500}),
      token<crm_capacity_create_focus_cycle, CrmCapacityFocusCycleResponse>(
          "POST", "/crm/capacity/focus_cycles", blocking, "Records a focus cycle or break.",
          {400, 500}),
      token<crm_capacity_evaluate_deal, CrmCapacityEvaluationResponse>(
          "POST", "/crm/capacity/evaluate", blocking, "Evaluates whether a deal fits the owner's capacity.",
          {400, 403, 404, 500}),
      token<crm_capacity_blockers, CrmCapacityBlockersResponse>("POST", "/crm/capacity/blockers", blocking,
                                                                "What keeps a deal from admission.",
                                                                {400, 403, 404, 500}),
      token<crm_capacity_admit_deal, CrmCapacityAdmitResponse>("POST", "/crm/capacity/admit", blocking,
                                                               "Runs the admission check on a deal.",
                                                               {400, 403, 404, 500}),
      token<crm_capacity_record_override, CrmCapacityOverrideResponse>("POST", "/crm/capacity/overrides", blocking,
                                                                       "Records an hours override for a window.",
                                                                       {400, 500}),
      token<crm_capacity_execution, CrmCapacitySnapshotResponse>("GET", "/crm/capacity/execution", blocking,
                                                                 "Execution capacity of a window.", {400, 500}),
      token<crm_capacity_burnout, CrmCapacityBurnoutResponse>("GET", "/crm/capacity/burnout", blocking,
                                                              "Burnout risk of a window.", {400, 500}),
      token<crm_capacity_pomodoro_plan, CrmCapacityPomodoroPlanResponse>("GET", "/crm/capacity/pomodoro_plan", blocking,
                                                                         "A focus plan for a window.", {400, 500}),
      token<crm_capacity_adherence_trend, CrmCapacityAdherenceTrendResponse>(
          "GET", "/crm/capacity/adherence_trend", blocking, "Plan adherence over time.",
          {400, 500}),
      token<crm_capacity_burnout_mitigation_trend, CrmCapacityBurnoutMitigationTrendResponse>(
          "GET", "/crm/capacity/burnout_mitigation_trend", blocking, "Burnout mitigation over time.",
          {400, 500}),
      token<crm_capacity_override_trend, CrmCapacityOverrideTrendResponse>(
          "GET", "/crm/capacity/override_trend", blocking, "Overrides over time.",
          {400, 500}),
      token<crm_capacity_forecast_error_trend, CrmCapacityForecastErrorTrendResponse>(
          "GET", "/crm/capacity/forecast_error_trend", blocking, "Forecast error over time.",
          {400, 500}),
      token<crm_capacity_prediction_quality_trend, CrmCapacityPredictionQualityTrendResponse>(
          "GET", "/crm/capacity/prediction_quality_trend", blocking, "Prediction quality over time.",
          {400, 500}),
      token<crm_capacity_story_points, CrmCapacityStoryPointProgressResponse>(
          "GET", "/crm/capacity/story_points", blocking, "Story-point progress of a window.",
          {400, 500}),
      token<crm_scheduler_tick, CrmSchedulerTickResponse>(
          "POST", "/crm/scheduler_tick", blocking,
          "Runs the CRM maintenance (stale deals, due follow-ups) for one user now.", {500}),
      token<reminder_delivery_events, LogEventsResponse>("GET", "/reminders/delivery_events", blocking,
                                                         "The latest reminder delivery events.", {500}),
      token<doctor, diagnostics::DoctorResponse>("POST", "/doctor", blocking,
                                                 "Diagnostic checks of the installation.", {}),
      token<security_audit, diagnostics::SecurityAuditResponse>("POST", "/security_audit", blocking,
                                                                "Security findings of the installation.", {}),
      token<process_text, ProcessTextResponse>("POST", "/process_text", blocking,
                                               "One chat turn; answers the agent's reply.", {400, 500}),
      token<process_text_stream, TextStream>("POST", "/process_text_stream", blocking,
                                             "One chat turn; the reply is streamed as plain text.", {400}),
      token<chat_history, ChatHistoryResponse>("GET", "/chat_history", quick,
                                               "The user's recent chat messages.", {500}),
      token<clear_user_history, ClearHistoryResponse>("POST", "/clear_user_history", blocking,
                                                      "Deletes the user's chat history.", {500}),
      token<clear_user_data, ClearUserDataResponse>(
          "POST", "/clear_user_data", blocking,
          "Deletes the user's work data: history, CRM, to-dos, reminders, plans, finance; another user's records "
          "are never removed, and what they name is kept and listed in kept_contacts, kept_deals, kept_todos "
          "and kept_finance_records.",
          {500}),
      token<memory_search, MemorySearchResponse>("POST", "/memory_search", blocking,
                                                 "Searches the user's long-term memory.", {500}),
      token<autonomy_tick, JsonAnswer<AutonomyTickResponse, 202, 429>>("POST", "/autonomy/tick", blocking,
                                                                       "Queues one autonomy heartbeat run.",
                                                                       {400, 500}),
      token<autonomy_status, AutonomyStatusResponse>("GET", "/autonomy/status", blocking,
                                                     "The last heartbeat run and the cooldown.", {500}),
      token<autonomy_history, AutonomyHistoryResponse>("GET", "/autonomy/history", blocking,
                                                       "Past heartbeat runs.", {500}),
      token<preload_boot, PreloadBootResponse>("POST", "/preload_boot", blocking,
                                               "Warms the agent up for a user; the outcome arrives as UI events.", {}),
      token<reminder_stream, EventStreamOf<ReminderStreamEvent, true>>("GET", "/reminder_stream", blocking,
                                                                       "Server-sent events of due reminders.", {500}),
      token<ui_events, EventStreamOf<UiEvent>>("GET", "/ui_events", inline_,
                                               "Server-sent events of the agent's activity.", {}),
      token<factory_reset_config, FactoryResetConfigResponse>(
          "POST", "/factory_reset_config", blocking, "Replaces the stored configuration with the defaults and reloads.",
          {500}),
      token<reload_config, StatusMessageResponse>("POST", "/reload_config", blocking,
                                                  "Rebuilds the agent from the stored configuration.", {500}),
      token<signer_preview, security::signer_daemon::SignerResponse>(
          "POST", "/signer/preview", inline_, "Checks a signing request against the signing policy and keeps it.",
          {403}),
      token<signer_approve, security::signer_daemon::SignerResponse>("POST", "/signer/approve", inline_,
                                                                     "Approves a pending signing request.", {403}),
      token<signer_sign, security::signer_daemon::SignerResponse>("POST", "/signer/sign", inline_,
                                                                  "Signs an approved request.", {403}),
      token<signer_deny, security::signer_daemon::SignerResponse>("POST", "/signer/deny", inline_,
                                                                  "Denies a pending signing request.", {403}),
  };
  // The array turns into a span that carries its length, so a row added above is picked up without
  // a count to maintain. The span points into the static array and copies nothing. Callers may
  // keep it after this function returns, which would not hold if rows were an ordinary local.
  return rows;
}

// Turns each row into a live route of the router. The state and the services are copied during the
// call, so the caller's references need not outlive it. Call it once for a router, because a
// second call would add every row again. A route is added by writing a row, and this function
// needs no change for it.
void add_table_routes(http::Router& router, const AppState& state, const routes::CrmServices& crm) {
  // Const and shared by all rows, so building one handler cannot alter what the next one receives.
  // It has to outlive the loop but nothing more, given that every make function copies out of it.
  const RouteContext context{state, crm};
  // Routes are added in the order of the table. The first pass through route_table also builds the
  // rows, so that cost falls here at registration and not on a request, unless something else
  // asked for the table earlier.
  for (const RouteRow& row : route_table()) {
    // The method and path are copied into strings that the router's entry can own. For POST
    // /crm/deals/update, row.make is Guarded<crm_update_deal>::make, and the handler it returns
    // already contains the token check. The row's access value, schema, answer and errors are not
    // passed on. The access value therefore describes the route without enforcing anything: what
    // protects it is the make function, and editing the value alone would leave the check as it
    // was.
    router.add({std::string(row.method), std::string(row.path), row.execution, row.make(context)});
  }
}

}  // namespace qm::daemon
