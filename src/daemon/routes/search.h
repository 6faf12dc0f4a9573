// The search routes: GET /search/health, GET /search/stats (no token),
// POST /search/unified and POST /search/reindex and their answer records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/app_state.h"
#include "daemon/http/message.h"
#include "db/store_files.h"
#include "daemon/requests/records.h"

namespace qm::daemon::routes {

struct SearchHealthResponse {
  std::string status;
  bool enabled = false;
  std::optional<std::string> index_path;
  bool ready = false;
  std::string state;
};
template <class F>
void each_field(const SearchHealthResponse& r, F&& f) {
  f("status", r.status);
  f("enabled", r.enabled);
  f("index_path", r.index_path);
  f("ready", r.ready);
  f("state", r.state);
}

struct SearchReindexResponse {
  std::string status;
  std::uint64_t users_indexed = 0;
  std::uint64_t documents_indexed = 0;
};
template <class F>
void each_field(const SearchReindexResponse& r, F&& f) {
  f("status", r.status);
  f("users_indexed", r.users_indexed);
  f("documents_indexed", r.documents_indexed);
}

http::HttpResponse search_health(const AppState& state);
http::HttpResponse search_stats(const AppState& state);
http::HttpResponse search_unified(AppState state, SearchUnifiedRequest request);
http::HttpResponse search_reindex(AppState state, SearchReindexRequest request);

// After a reload: when a store of the index now lives in another file than
// in `before`, every user is re-indexed (waiting for a run under way) before
// the reload answers, so search finds what the stores hold now and nothing
// they no longer do. A failure leaves the index "degraded" and is logged.
void reindex_moved_stores(const AppState& state, const db::StoreFiles& before);


}  // namespace qm::daemon::routes
