// POST /clear_user_data: removes one user's work data (chat history, finance
// records, reminders, to-dos, scheduled tasks, plans, contacts, deals, inbox
// statuses and search documents) and answers how many rows of each kind went.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "daemon/requests/records.h"
#include "db/store_files.h"

namespace qm::search {
class IndexManager;
}

namespace qm::daemon::routes {

// Rows deleted from each kind's main table (finance: the seven tables summed).
struct ClearedUserData {
  std::uint64_t contacts = 0;
  std::uint64_t deals = 0;
  std::uint64_t finance_records = 0;
  std::uint64_t inbox_state_overrides = 0;
  std::uint64_t plans = 0;
  std::uint64_t reminders = 0;
  std::uint64_t tasks = 0;
  std::uint64_t todos = 0;
};
// In alphabetical order, `history` (always true: the chat history went too) among them.
template <class F>
void each_field(const ClearedUserData& c, F&& f) {
  f("contacts", c.contacts);
  f("deals", c.deals);
  f("finance_records", c.finance_records);
  f("history", true);
  f("inbox_state_overrides", c.inbox_state_overrides);
  f("plans", c.plans);
  f("reminders", c.reminders);
  f("tasks", c.tasks);
  f("todos", c.todos);
}

// What stays of the user's because rows the reset does not remove name it
// (another user's rows, never removed or changed, and the user's own rows
// kept for them): the ids of the contacts (another user's notes, payment
// intents or settlements), deals (another user's notes or capacity
// evaluations, payment intents or settlements) and to-dos (another user's
// results, payment intents or settlements), ascending, and the number of
// finance rows (payment intents, settlements and evidence that other rows
// name). Empty and 0 when everything went.
struct ClearUserDataResponse {
  std::string status;
  std::string message;
  ClearedUserData cleared;
  std::vector<std::int32_t> kept_contacts;
  std::vector<std::int32_t> kept_deals;
  std::vector<std::int32_t> kept_todos;
  std::uint64_t kept_finance_records = 0;
};
template <class F>
void each_field(const ClearUserDataResponse& r, F&& f) {
  f("status", r.status);
  f("message", r.message);
  f("cleared", r.cleared);
  f("kept_contacts", r.kept_contacts);
  f("kept_deals", r.kept_deals);
  f("kept_todos", r.kept_todos);
  f("kept_finance_records", r.kept_finance_records);
}

struct StoreReset {
  ClearedUserData cleared;
  std::vector<std::int32_t> kept_contacts;  // ascending
  std::vector<std::int32_t> kept_deals;     // ascending
  std::vector<std::int32_t> kept_todos;     // ascending
  std::uint64_t kept_finance_records = 0;
};

// The store steps in order, history and search index aside, each store in
// its own file; the first failure ends the reset with the kinds cleared so
// far staying cleared. No step removes or changes another user's rows: what
// they name is kept (and what kept rows name in turn), rather than failing
// the reset on its foreign keys, so a repeat completes.
Result<StoreReset> clear_user_store_data(const db::StoreFiles& files, const std::string& user_id);

// The user's documents in the search index; none without an index. A
// failure is logged and changes nothing else. The kept contacts', deals'
// and to-dos' documents are written again from their rows, so the index
// holds what the stores do.
void clear_user_search_documents(search::IndexManager* index, const db::StoreFiles& files, const std::string& user_id,
                                 const StoreReset& kept = StoreReset{});

http::HttpResponse clear_user_data(AppState state, const http::Headers& headers, ClearUserDataRequest request);


}  // namespace qm::daemon::routes
