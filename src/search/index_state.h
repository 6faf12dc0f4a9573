// The process-wide state of the search index: one atomic byte.
#pragma once
#include <cstdint>
#include <string_view>

namespace qm::search {

enum class SearchIndexState : std::uint8_t { Disabled = 0, Bootstrapping = 1, Ready = 2, Reindexing = 3, Degraded = 4 };

void set_search_index_state(SearchIndexState state);
// The state set, except that a "ready" index reads as "degraded" while an
// index update that failed (a full disk) is not repaired yet.
SearchIndexState search_index_state();
// Taken by whoever repairs failed updates while some are outstanding; each
// hold is released once.
void hold_degraded();
void release_degraded();
// "disabled", "bootstrapping", "ready", "reindexing", "degraded".
std::string_view state_name(SearchIndexState state);
// The word GET /search/health shows: "indexing" while bootstrapping or
// re-indexing, "ok" when ready, "degraded", else "disabled".
std::string_view health_word(SearchIndexState state);
// The state read from a raw code; unknown codes read as Disabled.
SearchIndexState state_from_code(std::uint8_t code);

}  // namespace qm::search
