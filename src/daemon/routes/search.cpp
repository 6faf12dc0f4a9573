// The unified search index over HTTP. Searches run only while the index is
// "ready"; a re-index moves the state through "reindexing" and serialises
// with any other run (a second one is refused with 409 rather than racing it).
#include <algorithm>
#include <iterator>
#include <mutex>

#include "config/config.h"
#include "core/text.h"
#include "daemon/log_target.h"
#include "logging/logging.h"
#include "daemon/responses.h"
#include "daemon/route_guard.h"
#include "daemon/routes/search.h"
#include "search/index_manager.h"
#include "search/index_state.h"
#include "search/reindex.h"

namespace qm::daemon::routes {

using search::SearchIndexState;

namespace {

// Larger requested limits are lowered to this, not refused.
constexpr std::uint64_t kMaxLimit = 200;

http::HttpResponse not_initialized() { return error_response(503, "search index is not initialized"); }

}  // namespace

// Answers even without an index, with `enabled` false and no path, where the other handlers give
// 503. The state is read once so that status, ready and state agree.
http::HttpResponse search_health(const AppState& state) {
  const SearchIndexState s = search::search_index_state();
  SearchHealthResponse r;
  r.status = std::string(search::health_word(s));
  r.enabled = state.search_index != nullptr;
  // A file path need not be valid UTF-8, which the JSON answer requires, hence the lossy
  // conversion.
  if (state.search_index) r.index_path = text::to_utf8_lossy(state.search_index->path().string());
  r.ready = s == SearchIndexState::Ready;
  r.state = std::string(search::state_name(s));
  return respond(r);
}

// Does not look at the index state, so figures are also given while a re-index runs.
http::HttpResponse search_stats(const AppState& state) {
  if (!state.search_index) return not_initialized();
  return respond(state.search_index->stats());
}

http::HttpResponse search_unified(AppState state, SearchUnifiedRequest request) {
  if (!state.search_index) return not_initialized();
  const SearchIndexState s = search::search_index_state();
  if (s != SearchIndexState::Ready) {
    return error_response(503, "search index is not ready (state: " + std::string(search::state_name(s)) + ")");
  }
  search::UnifiedSearchQuery q;
  q.user_id = std::move(request.user_id);
  q.query = std::move(request.query);
  q.entity_types = request.entity_types.value_or(std::vector<std::string>{});
  const std::uint64_t limit = request.limit.value_or(SearchUnifiedRequest::default_limit);
  // 0 becomes 1, 50 stays 50 and 5000 becomes 200.
  q.limit = limit == 0 ? 1 : std::min(limit, kMaxLimit);
  q.offset = request.offset.value_or(SearchUnifiedRequest::default_offset);
  auto found = state.search_index->unified_search(q);
  if (!found.ok()) {
    // A fault in the query is the caller's and gives 400; other failures fall through to 503.
    if (search::is_query_error(found.error())) return error_response(400, found.error());
    // The index's fault: one that no longer reads is already being rebuilt.
    return error_response(503, "search index is not ready: " + found.error().display());
  }
  return respond(*found);
}

http::HttpResponse search_reindex(AppState state, SearchReindexRequest request) {
  if (!state.search_index) return not_initialized();
  // Held until the handler returns, so it covers every state change below. It must come before the
  // first one, or a refused request would disturb the state of the run under way.
  std::unique_lock run(search::reindex_run_mutex(), std::try_to_lock);
  if (!run.owns_lock()) return error_response(409, "search re-index already running");
  const db::StoreFiles files = config::stored_store_files(state.db_path);
  // A missing, empty or blank user_id means all users.
  const bool everyone = !request.user_id || text::trim(*request.user_id).empty();
  // From here each way out must set Ready or Degraded; left at Reindexing, the index would refuse
  // searches.
  search::set_search_index_state(SearchIndexState::Reindexing);
  SearchReindexResponse answer{"ok", 0, 0};
  if (everyone) {
    auto done = search::reindex_everyone(*state.search_index, files);
    if (!done.ok()) {
      search::set_search_index_state(SearchIndexState::Degraded);
      return error_response(500, done.error());
    }
    answer.users_indexed = done->users;
    answer.documents_indexed = done->documents;
  } else {
    auto written = search::reindex_users(*state.search_index, files, {*request.user_id});
    if (!written.ok()) {
      search::set_search_index_state(SearchIndexState::Degraded);
      return error_response(500, written.error());
    }
    // One user was named, so this is 1 even when no documents were written.
    answer.users_indexed = 1;
    answer.documents_indexed = *written;
  }
  search::set_search_index_state(SearchIndexState::Ready);
  return respond(answer);
}

// `before` has to be resolved ahead of the switch to the new configuration. Taken later it would
// match `now`, and no move would be noticed.
void reindex_moved_stores(const AppState& state, const db::StoreFiles& before) {
  if (!state.search_index) return;
  const db::StoreFiles now = config::stored_store_files(state.db_path);
  // Stores outside this list, such as finance or inbox statuses, can move without causing a
  // re-index.
  constexpr db::Store kIndexed[] = {db::Store::Contacts, db::Store::Deals,     db::Store::Todo,
                                    db::Store::Tasks,    db::Store::Reminders, db::Store::Plans};
  // One moved store is enough to rebuild for everyone, even if the other five stayed where they
  // were.
  const bool moved = std::any_of(std::begin(kIndexed), std::end(kIndexed),
                                 [&](db::Store s) { return !db::same_file(before.of(s), now.of(s)); });
  if (!moved) return;
  // Waits instead of giving up as search_reindex does: a run already under way may have started
  // with the old paths, so its result cannot stand in for this one.
  std::lock_guard run(search::reindex_run_mutex());
  search::set_search_index_state(SearchIndexState::Reindexing);
  auto done = search::reindex_everyone(*state.search_index, now);
  // Nothing is returned to the caller, so the log line and the Degraded state are the only traces
  // of a failure.
  if (!done.ok()) {
    logging::warn(kTarget, "Search re-index after a store file changed failed", {{"error", done.error().display()}});
    search::set_search_index_state(SearchIndexState::Degraded);
    return;
  }
  logging::info(kTarget, "Search re-indexed after a store file changed",
                {{"users", std::to_string(done->users)},
                 {"documents", std::to_string(done->documents)},
                 {"users_removed", std::to_string(done->removed)}});
  // Set while the run lock is still held, so it cannot overwrite the Reindexing of a run that
  // starts next.
  search::set_search_index_state(SearchIndexState::Ready);
}

}  // namespace qm::daemon::routes
