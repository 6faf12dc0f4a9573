// The rows name each handler once: its request record is taken from the
// handler's own parameter list, so a row cannot read one record and hand the
// handler another. Routes that touch a store run on the blocking pool; short
// reads are tried on the connection's thread first (quick); the streams that
// only subscribe and the signer, which works in memory, run in place.
#include "daemon/route_table.h"

#include <tuple>
#include <type_traits>

#include "daemon/boot_preload.h"
#include "daemon/routes/chat.h"
#include "daemon/routes/crm.h"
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

namespace qm::daemon {

struct RouteContext {
  AppState state;
  routes::CrmServices crm;
};

namespace {

using http::Execution;
using namespace routes;
using namespace routes::finance_routes;

template <class F>
struct Params;
template <class... A>
struct Params<http::HttpResponse (*)(A...)> {
  static constexpr std::size_t count = sizeof...(A);
  template <std::size_t I>
  using at = std::decay_t<std::tuple_element_t<I, std::tuple<A...>>>;
};

template <class R>
const Schema* record_schema() {
  if constexpr (std::is_same_v<R, NoRecord>) {
    return nullptr;
  } else {
    return &schema_of<R>();
  }
}

// (state, record), (state, headers, record), or (state, headers, record, CRM services).
template <auto Fn>
struct Guarded {
  using P = Params<decltype(Fn)>;
  using R = typename P::template at<(P::count >= 3 ? 2 : 1)>;
  static http::Handler make(const RouteContext& c) {
    if constexpr (P::count == 4) {
      return guard_route<R>(c.state, [crm = c.crm](AppState s, const http::Headers& h, R r) {
        return Fn(std::move(s), h, std::move(r), crm);
      });
    } else {
      return guard_route<R>(c.state, Fn);
    }
  }
};

// () or (state): no record and no token.
template <auto Fn>
struct Open {
  static http::Handler make(const RouteContext& c) {
    if constexpr (Params<decltype(Fn)>::count == 0) {
      return [](const http::HttpRequest&) { return Fn(); };
    } else {
      return [state = c.state](const http::HttpRequest&) { return Fn(state); };
    }
  }
};

template <auto Fn>
RouteRow token(std::string_view method, std::string_view path, Execution execution, std::string_view summary) {
  return {method, path, execution, Access::token, record_schema<typename Guarded<Fn>::R>(), summary,
          &Guarded<Fn>::make};
}

template <auto Fn>
RouteRow open(std::string_view method, std::string_view path, Execution execution, std::string_view summary) {
  return {method, path, execution, Access::open, nullptr, summary, &Open<Fn>::make};
}

constexpr auto inline_ = Execution::inline_;
constexpr auto quick = Execution::quick;
constexpr auto blocking = Execution::blocking;

}  // namespace

std::span<const RouteRow> route_table() {
  static const RouteRow rows[] = {
      open<health>("GET", "/health", inline_, "Liveness check."),
      open<search_health>("GET", "/search/health", inline_, "Whether the search index is open and ready."),
      open<search_stats>("GET", "/search/stats", blocking, "Document counts of the search index."),
      token<search_unified>("POST", "/search/unified", blocking,
                            "Full-text search over the user's contacts, deals, to-dos, tasks, reminders and plans."),
      token<search_reindex>("POST", "/search/reindex", blocking,
                            "Rebuilds the search documents of one user, or of every user."),
      token<llm_budget_config>("GET", "/llm/budget/config", quick, "The model budget settings in force."),
      token<llm_budget_health>("GET", "/llm/budget/health", quick, "Budget health: status, alert level and alerts."),
      token<llm_budget_summary>("GET", "/llm/budget/summary", quick, "Metered model usage of the current hour or day."),
      token<inbox>("GET", "/inbox", quick, "The unified inbox: to-dos, reminders, tasks and plan steps."),
      token<inbox_actionable_count>("GET", "/inbox/actionable_count", quick,
                                    "How many inbox items wait on the user."),
      token<inbox_transition>("POST", "/inbox/transition", blocking, "Applies an action to one inbox item."),
      token<audit_events>("GET", "/audit/events", blocking, "The latest lines of the UI event log."),
      token<agent_jobs_list>("GET", "/agent/jobs", quick, "The user's background agent jobs."),
      token<agent_jobs_create>("POST", "/agent/jobs", blocking, "Queues a background agent job."),
      token<agent_jobs_detail>("GET", "/agent/jobs/detail", quick, "One job with its runs and events."),
      token<agent_jobs_cancel>("POST", "/agent/jobs/cancel", blocking, "Cancels a job."),
      token<agent_jobs_retry>("POST", "/agent/jobs/retry", blocking, "Queues a job again."),
      token<agent_jobs_delete>("POST", "/agent/jobs/delete", blocking, "Deletes a job."),
      token<agent_jobs_health>("GET", "/agent/jobs/health", quick, "Queue depth and worker health."),
      token<agent_jobs_stream>("GET", "/agent/jobs/stream", blocking,
                               "Server-sent events with the user's job list as it changes."),
      token<crm_contacts>("GET", "/crm/contacts", quick, "Lists the user's contacts."),
      token<crm_contact_financial_summary>("GET", "/crm/contacts/financial_summary", blocking,
                                           "Payments and settlements of one contact."),
      token<crm_contact_create>("POST", "/crm/contacts/create", blocking, "Creates a contact."),
      token<crm_contact_create>("POST", "/crm/contact/create", blocking, "Creates a contact (singular spelling)."),
      token<crm_contact_update>("POST", "/crm/contacts/update", blocking, "Changes the given fields of a contact."),
      token<crm_contact_update>("POST", "/crm/contact/update", blocking,
                                "Changes the given fields of a contact (singular spelling)."),
      token<crm_contact_delete>("POST", "/crm/contacts/delete", blocking, "Deletes a contact."),
      token<crm_contact_delete>("POST", "/crm/contact/delete", blocking, "Deletes a contact (singular spelling)."),
      token<crm_deals>("GET", "/crm/deals", quick, "Lists the user's deals."),
      token<crm_deal_create>("POST", "/crm/deals/create", blocking,
                             "Creates a deal, with the capacity intake check when asked for."),
      token<crm_deal_create>("POST", "/crm/deal/create", blocking, "Creates a deal (singular spelling)."),
      token<crm_update_deal>("POST", "/crm/deals/update", blocking, "Changes the given fields of a deal."),
      token<crm_update_deal>("POST", "/crm/deal/update", blocking,
                             "Changes the given fields of a deal (singular spelling)."),
      token<crm_deal_delete>("POST", "/crm/deals/delete", blocking, "Deletes a deal."),
      token<crm_deal_delete>("POST", "/crm/deal/delete", blocking, "Deletes a deal (singular spelling)."),
      token<crm_deal_contacts>("GET", "/crm/deals/contacts", quick, "The contacts of a deal with their roles."),
      token<crm_attach_contact_to_deal>("POST", "/crm/deals/contacts", blocking,
                                        "Attaches a contact to a deal in a role."),
      token<crm_deal_notes>("GET", "/crm/deals/notes", quick, "The notes of a deal."),
      token<crm_create_deal_note>("POST", "/crm/deals/notes", blocking, "Adds a note to a deal."),
      token<crm_update_deal_note>("POST", "/crm/deals/notes/update", blocking, "Rewrites a deal note."),
      token<crm_delete_deal_note>("POST", "/crm/deals/notes/delete", blocking, "Deletes a deal note."),
      token<crm_contact_notes>("GET", "/crm/contacts/notes", quick, "The notes of a contact."),
      token<crm_create_contact_note>("POST", "/crm/contacts/notes", blocking, "Adds a note to a contact."),
      token<crm_update_contact_note>("POST", "/crm/contacts/notes/update", blocking, "Rewrites a contact note."),
      token<crm_delete_contact_note>("POST", "/crm/contacts/notes/delete", blocking, "Deletes a contact note."),
      token<crm_move_deal_stage>("POST", "/crm/deals/move_stage", blocking, "Moves a deal to another stage."),
      token<crm_move_deal_stage>("POST", "/crm/deal/move_stage", blocking,
                                 "Moves a deal to another stage (singular spelling)."),
      token<crm_clone_deal>("POST", "/crm/deals/clone", blocking, "Copies a deal as a new one."),
      token<crm_clone_deal>("POST", "/crm/deal/clone", blocking, "Copies a deal as a new one (singular spelling)."),
      token<crm_stale_deals>("GET", "/crm/stale_deals", quick, "Open deals not touched for a number of days."),
      token<crm_followups_due>("GET", "/crm/followups_due", quick, "Contacts whose follow-up is due."),
      token<crm_create_linked_todo>("POST", "/crm/todos", blocking, "Creates a to-do linked to a contact or deal."),
      token<crm_todo_detail>("GET", "/crm/todos/detail", quick, "One to-do with its recent settlements."),
      token<crm_update_todo>("POST", "/crm/todos/update", blocking, "Changes the given fields of a to-do."),
      token<crm_unlink_todo_contact>("POST", "/crm/todos/unlink_contact", blocking,
                                     "Removes a to-do's link to its contact."),
      token<crm_unlink_todo_deal>("POST", "/crm/todos/unlink_deal", blocking, "Removes a to-do's link to its deal."),
      token<crm_delete_linked_todo>("POST", "/crm/todos/delete", blocking, "Deletes a to-do."),
      token<crm_todo_results>("GET", "/crm/todo_results", quick, "The results logged against a to-do."),
      token<crm_create_todo_result>("POST", "/crm/todo_results", blocking, "Logs a result against a to-do."),
      token<crm_update_todo_result>("POST", "/crm/todo_results/update", blocking, "Changes a logged result."),
      token<crm_delete_todo_result>("POST", "/crm/todo_results/delete", blocking, "Deletes a logged result."),
      token<crm_reminders>("GET", "/crm/reminders", quick, "The user's reminders."),
      token<crm_reminder_create>("POST", "/crm/reminders", blocking, "Creates a reminder."),
      token<crm_reminder_update>("POST", "/crm/reminders/update", blocking, "Changes a reminder's title or time."),
      token<crm_reminder_delete>("POST", "/crm/reminders/delete", blocking, "Deletes a reminder."),
      token<payment_intents>("GET", "/crm/finance/intents", blocking, "Payment intents of the user."),
      token<create_payment_intent>("POST", "/crm/finance/intents", blocking, "Creates a payment intent for a to-do."),
      token<approve>("POST", "/crm/finance/intents/approve", blocking, "Approves a payment intent."),
      token<approve_with_reason>("POST", "/crm/finance/intents/approve_with_reason", blocking,
                                 "Approves a payment intent with a stated reason."),
      token<reject>("POST", "/crm/finance/intents/reject", blocking, "Rejects a payment intent with a reason."),
      token<submit>("POST", "/crm/finance/intents/submit", blocking,
                    "Records the submitted payment of an intent with its settlement."),
      token<request_to_pay>("POST", "/crm/finance/intents/request_to_pay", blocking,
                            "Marks an intent as requested and answers its payment reference."),
      token<settlements>("GET", "/crm/finance/settlements", blocking, "Settlement events of the user."),
      token<reconcile_external>("POST", "/crm/finance/settlements/reconcile_external", blocking,
                                "Records a settlement observed outside the daemon."),
      token<watch_inbound>("POST", "/crm/finance/settlements/watch_inbound", blocking,
                           "Matches observed inbound transfers to payment intents."),
      token<settlement_exceptions>("GET", "/crm/finance/settlements/exceptions", blocking,
                                   "Settlements that could not be matched."),
      token<update_settlement_exception>("POST", "/crm/finance/settlements/exceptions/update", blocking,
                                         "Resolves or re-links a settlement exception."),
      token<statement_lines>("GET", "/crm/finance/statement_lines", blocking, "Imported bank statement lines."),
      token<import_statement>("POST", "/crm/finance/statement_lines/import", blocking,
                              "Imports statement lines (CSV, OFX, CAMT or given lines)."),
      token<reconcile_line>("POST", "/crm/finance/statement_lines/reconcile", blocking,
                            "Matches a statement line by hand."),
      token<settlement_status>("GET", "/crm/finance/settlements/status", blocking,
                               "Settled, remaining and overpaid amounts of an intent."),
      token<attach_evidence>("POST", "/crm/finance/evidence/attach", blocking,
                             "Attaches evidence to an intent or settlement."),
      token<audit_history>("GET", "/crm/finance/audit_history", blocking, "The finance audit trail."),
      token<verify_audit_chain>("GET", "/crm/finance/audit_chain/verify", blocking,
                                "Checks the continuity of an intent's audit chain."),
      token<approval_chain>("GET", "/crm/finance/approval_chain", blocking, "The decisions taken on an intent."),
      token<crm_capacity_upsert_working_profile>("POST", "/crm/capacity/working_profile", blocking,
                                                 "Sets an owner's working profile."),
      token<crm_capacity_set_commitment_override>("POST", "/crm/capacity/commitment_override", blocking,
                                                  "Sets or clears an owner's committed story points."),
      token<crm_capacity_upsert_recovery_policy>("POST", "/crm/capacity/recovery_policy", blocking,
                                                 "Sets an owner's focus and break rhythm."),
      token<crm_capacity_create_focus_cycle>("POST", "/crm/capacity/focus_cycles", blocking,
                                             "Records a focus cycle or break."),
      token<crm_capacity_evaluate_deal>("POST", "/crm/capacity/evaluate", blocking,
                                        "Evaluates whether a deal fits the owner's capacity."),
      token<crm_capacity_blockers>("POST", "/crm/capacity/blockers", blocking, "What keeps a deal from admission."),
      token<crm_capacity_admit_deal>("POST", "/crm/capacity/admit", blocking, "Runs the admission check on a deal."),
      token<crm_capacity_record_override>("POST", "/crm/capacity/overrides", blocking,
                                          "Records an hours override for a window."),
      token<crm_capacity_execution>("GET", "/crm/capacity/execution", blocking, "Execution capacity of a window."),
      token<crm_capacity_burnout>("GET", "/crm/capacity/burnout", blocking, "Burnout risk of a window."),
      token<crm_capacity_pomodoro_plan>("GET", "/crm/capacity/pomodoro_plan", blocking, "A focus plan for a window."),
      token<crm_capacity_adherence_trend>("GET", "/crm/capacity/adherence_trend", blocking,
                                          "Plan adherence over time."),
      token<crm_capacity_burnout_mitigation_trend>("GET", "/crm/capacity/burnout_mitigation_trend", blocking,
                                                   "Burnout mitigation over time."),
      token<crm_capacity_override_trend>("GET", "/crm/capacity/override_trend", blocking, "Overrides over time."),
      token<crm_capacity_forecast_error_trend>("GET", "/crm/capacity/forecast_error_trend", blocking,
                                               "Forecast error over time."),
      token<crm_capacity_prediction_quality_trend>("GET", "/crm/capacity/prediction_quality_trend", blocking,
                                                   "Prediction quality over time."),
      token<crm_capacity_story_points>("GET", "/crm/capacity/story_points", blocking,
                                       "Story-point progress of a window."),
      token<crm_scheduler_tick>("POST", "/crm/scheduler_tick", blocking,
                                "Runs the CRM maintenance (stale deals, due follow-ups) for one user now."),
      token<reminder_delivery_events>("GET", "/reminders/delivery_events", blocking,
                                      "The latest reminder delivery events."),
      token<doctor>("POST", "/doctor", blocking, "Diagnostic checks of the installation."),
      token<security_audit>("POST", "/security_audit", blocking, "Security findings of the installation."),
      token<process_text>("POST", "/process_text", blocking, "One chat turn; answers the agent's reply."),
      token<process_text_stream>("POST", "/process_text_stream", blocking,
                                 "One chat turn; the reply is streamed as plain text."),
      token<chat_history>("GET", "/chat_history", quick, "The user's recent chat messages."),
      token<clear_user_history>("POST", "/clear_user_history", blocking, "Deletes the user's chat history."),
      token<clear_user_data>("POST", "/clear_user_data", blocking,
                             "Deletes the user's work data: history, CRM, to-dos, reminders, plans, finance."),
      token<memory_search>("POST", "/memory_search", blocking, "Searches the user's long-term memory."),
      token<autonomy_tick>("POST", "/autonomy/tick", blocking, "Queues one autonomy heartbeat run."),
      token<autonomy_status>("GET", "/autonomy/status", blocking, "The last heartbeat run and the cooldown."),
      token<autonomy_history>("GET", "/autonomy/history", blocking, "Past heartbeat runs."),
      token<preload_boot>("POST", "/preload_boot", blocking,
                          "Warms the agent up for a user; the outcome arrives as UI events."),
      token<reminder_stream>("GET", "/reminder_stream", blocking, "Server-sent events of due reminders."),
      token<ui_events>("GET", "/ui_events", inline_, "Server-sent events of the agent's activity."),
      token<factory_reset_config>("POST", "/factory_reset_config", blocking,
                                  "Replaces the stored configuration with the defaults and reloads."),
      token<reload_config>("POST", "/reload_config", blocking, "Rebuilds the agent from the stored configuration."),
      token<signer_preview>("POST", "/signer/preview", inline_,
                            "Checks a signing request against the signing policy and keeps it."),
      token<signer_approve>("POST", "/signer/approve", inline_, "Approves a pending signing request."),
      token<signer_sign>("POST", "/signer/sign", inline_, "Signs an approved request."),
      token<signer_deny>("POST", "/signer/deny", inline_, "Denies a pending signing request."),
  };
  return rows;
}

void add_table_routes(http::Router& router, const AppState& state, const routes::CrmServices& crm) {
  const RouteContext context{state, crm};
  for (const RouteRow& row : route_table()) {
    router.add({std::string(row.method), std::string(row.path), row.execution, row.make(context)});
  }
}

}  // namespace qm::daemon
