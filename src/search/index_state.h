// The process-wide state of the search index: one atomic byte.
#pragma once
#include <cstdint>
#include <string_view>

namespace qm::search {

enum class SearchIndexState : std::uint8_t { Disabled = 0, Bootstrapping = 1, Ready = 2, Reindexing = 3, Degraded = 4 };

void set_search_index_state(SearchIndexState state);
SearchIndexState search_index_state();
// "disabled", "bootstrapping", "ready", "reindexing", "degraded".
std::string_view state_name(SearchIndexState state);
// The word GET /search/health shows: "indexing" while bootstrapping or
// re-indexing, "ok" when ready, "degraded", else "disabled".
std::string_view health_word(SearchIndexState state);
// The state read from a raw code; unknown codes read as Disabled.
SearchIndexState state_from_code(std::uint8_t code);

}  // namespace qm::search
