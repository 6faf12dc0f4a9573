/*
 * Clears one user's rows store by store and reports how many went, together with what had to stay.
 * The request handler runs three stages: chat history, the table of store steps, then the search
 * index, and the later ones start only when those before them succeeded. The store steps share one
 * StoreReset: the loop files each step's count there, and steps that may keep rows note them there
 * too. The search stage reads those kept ids, so it has to run after the stores.
 */
#include <string_view>

#include "config/config.h"
#include "contacts/store.h"
#include "contacts/validation.h"
#include "daemon/routes/chat.h"
#include "daemon/routes/reset.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "finance/store.h"
#include "dealflow/store.h"
#include "inbox/inbox_state_store.h"
#include "planning/plan_store.h"
#include "logging/logging.h"
#include "reminders/reminder_store.h"
#include "search/index_manager.h"
#include "search/reindex.h"
#include "tasks/task_store.h"
#include "todo/store.h"
#include "daemon/log_target.h"

namespace qm::daemon::routes {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Status All takes the user's reminders in whatever state they are. The unused StoreReset
// parameter stays because the step table needs one signature for all its functions.
Result<std::uint64_t> clear_reminders(const db::StoreFiles& p, const std::string& user, StoreReset&) {
  return QM_TRY(reminders::ReminderStore::open(p.reminders)).delete_all(user, reminders::ReminderStatus::All);
}
Result<std::uint64_t> clear_todos(const db::StoreFiles& p, const std::string& user, StoreReset& reset) {
  // The inner QM_TRY opens the store and the outer one runs the delete. Either failure returns
  // from here with kept_todos untouched.
  auto cleared = QM_TRY(QM_TRY(todo::TodoStore::open(p.todo)).clear_user_items(user));
  // Only the id list is moved out, so reading `removed` on the next line is still valid.
  reset.kept_todos = std::move(cleared.kept);
  return cleared.removed;
}
Result<std::uint64_t> clear_tasks(const db::StoreFiles& p, const std::string& user, StoreReset&) {
  return QM_TRY(tasks::TaskStore::open(p.tasks)).clear_tasks(user, tasks::TaskStatus::All);
}
Result<std::uint64_t> clear_plans(const db::StoreFiles& p, const std::string& user, StoreReset&) {
  return QM_TRY(planning::PlanStore::open(p.plans)).clear_plans(user);
}
Result<std::uint64_t> clear_contacts(const db::StoreFiles& p, const std::string& user, StoreReset& reset) {
  auto cleared = QM_TRY(QM_TRY(contacts::ContactStore::open(p.contacts)).clear_contacts(user));
  reset.kept_contacts = std::move(cleared.kept);
  return cleared.removed;
}
Result<std::uint64_t> clear_deals(const db::StoreFiles& p, const std::string& user, StoreReset& reset) {
  // What names a deal in the finance and capacity files kept apart from it.
  const auto named_apart = QM_TRY(dealflow::deals_named_apart(p, user, {p.deals}));
  // The outside references are collected before this delete and handed to it, because rows in
  // other files cannot be seen by the deals file's own foreign keys.
  auto cleared = QM_TRY(QM_TRY(dealflow::DealflowStore::open(p.deals)).clear_deals(user, named_apart));
  reset.kept_deals = std::move(cleared.kept);
  // Capacity data may live in the deals file or in its own. Only a separate file gets this extra
  // delete, and a failure in it ends the step after the deals themselves have gone.
  if (!db::same_file(p.capacity, p.deals)) {
    auto capacity = QM_TRY(db::acquire_checked(p.capacity));
    // The number of evaluations deleted here is not added to the result, so the `deals` count
    // covers only what clear_deals reported.
    QM_TRY(dealflow::execute_optional_user_deal_delete(*capacity, dealflow::kUserDealEvaluationsDelete, user));
  }
  return cleared.removed;
}
Result<std::uint64_t> clear_inbox_states(const db::StoreFiles& p, const std::string& user, StoreReset&) {
  return QM_TRY(inbox::InboxStateStore::open(p.inbox_states)).clear_statuses(user);
}
// The store is opened first, so its tables and triggers are complete.
Result<std::uint64_t> clear_finance(const db::StoreFiles& p, const std::string& user, StoreReset& reset) {
  const auto cleared = QM_TRY(QM_TRY(finance::FinanceStore::open(p.finance)).clear_user_data(user));
  // Finance keeps a number rather than ids, and the search stage does not use it.
  reset.kept_finance_records = cleared.kept;
  return cleared.removed;
}

struct StoreStep {
  std::uint64_t ClearedUserData::*count;
  Result<std::uint64_t> (*run)(const db::StoreFiles&, const std::string&, StoreReset&);
};

// Finance first: its intents and settlements point at to-dos, contacts and
// deals, and what it keeps keeps those it names.
constexpr StoreStep kStoreSteps[] = {
    {&ClearedUserData::finance_records, clear_finance}, {&ClearedUserData::reminders, clear_reminders},
    {&ClearedUserData::todos, clear_todos},             {&ClearedUserData::tasks, clear_tasks},
    {&ClearedUserData::plans, clear_plans},             {&ClearedUserData::contacts, clear_contacts},
    {&ClearedUserData::deals, clear_deals},             {&ClearedUserData::inbox_state_overrides, clear_inbox_states},
};

}  // namespace

Result<StoreReset> clear_user_store_data(const db::StoreFiles& paths, const std::string& user_id) {
  StoreReset reset;
  // A failing step returns its error at once, so the counts gathered so far are dropped and the
  // caller gets the error alone.
  for (const StoreStep& step : kStoreSteps) reset.cleared.*step.count = QM_TRY(step.run(paths, user_id, reset));
  return reset;
}

void clear_user_search_documents(search::IndexManager* index, const db::StoreFiles& files, const std::string& user_id,
                                 const StoreReset& kept) {
  if (!index) return;
  // The rows are gone whatever the index says; a stale document is only a
  // search hit that no longer opens, so the reset still succeeds.
  if (auto removed = index->delete_user_documents(user_id); !removed) {
    logging::warn(kTarget, "Failed to delete user search documents during clear_user_data",
                  {{"error", removed.error().display()}, {"user_id", user_id}});
    // Without a successful delete there is no point in writing the kept documents again.
    return;
  }
  std::vector<search::ChangedRows> rows;
  // Builds one entry per store file. Kept contacts 4 and 9 give a single entry for the contacts
  // file with the rows ("contacts", 4) and ("contacts", 9).
  const auto add = [&](const std::string& file, const char* table, const std::vector<std::int32_t>& ids) {
    // An empty list adds no entry, so `rows` stays empty when nothing was kept and the sync below
    // is skipped.
    if (ids.empty()) return;
    search::ChangedRows changed{file, {}};
    for (const std::int32_t id : ids) changed.rows.push_back({table, id});
    rows.push_back(std::move(changed));
  };
  add(files.contacts, "contacts", kept.kept_contacts);
  add(files.deals, "deals", kept.kept_deals);
  add(files.todo, "todo_items", kept.kept_todos);
  if (rows.empty()) return;
  if (auto restored = search::sync_changed_rows(*index, files, rows); !restored) {
    logging::warn(kTarget, "Failed to index the kept records during clear_user_data",
                  {{"error", restored.error().display()}, {"user_id", user_id}});
  }
}

http::HttpResponse clear_user_data(AppState state, const http::Headers&, ClearUserDataRequest request) {
  // History first: when it cannot go, nothing else does. Every step keeps
  // what other users' rows name and clears the rest, so a repeat after a
  // failure part-way finishes what is left.
  if (auto history = delete_user_history(state, request.user_id); !history) {
    return error_response(500, history.error());
  }
  // Resolved once, so the store steps and the search stage work on the same paths.
  const db::StoreFiles files = config::stored_store_files(state.db_path);
  auto reset = clear_user_store_data(files, request.user_id);
  if (!reset) return error_response(500, reset.error());
  clear_user_search_documents(state.search_index.get(), files, request.user_id, *reset);
  // Filled by position: the three id lists share one type, so swapping two of them would still
  // compile and report the wrong kinds.
  return respond(ClearUserDataResponse{"ok", "User work data cleared", reset->cleared, reset->kept_contacts,
                                       reset->kept_deals, reset->kept_todos, reset->kept_finance_records});
}

}  // namespace qm::daemon::routes
