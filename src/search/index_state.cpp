/*
 * Keeps the state last set and a count of degraded holds in separate atomics and joins them only
 * on reading, so a hold never overwrites what was set.
 */
#include "search/index_state.h"

#include <atomic>

namespace qm::search {

namespace {
std::atomic<std::uint8_t> g_state{0};
std::atomic<int> g_degraded_holds{0};
}

void set_search_index_state(SearchIndexState state) { g_state.store(static_cast<std::uint8_t>(state)); }

SearchIndexState state_from_code(std::uint8_t code) {
  // The bound is the last enumerator, Degraded = 4: code 5 reads as Disabled, and a state added
  // after it needs the bound raised.
  return code <= 4 ? static_cast<SearchIndexState>(code) : SearchIndexState::Disabled;
}

SearchIndexState search_index_state() {
  const SearchIndexState set = state_from_code(g_state.load());
  // Reindexing with one hold still reads as Reindexing; a masked Ready shows again once the count
  // is back to 0.
  return set == SearchIndexState::Ready && g_degraded_holds.load() > 0 ? SearchIndexState::Degraded : set;
}

void hold_degraded() { g_degraded_holds.fetch_add(1); }
void release_degraded() { g_degraded_holds.fetch_sub(1); }

std::string_view state_name(SearchIndexState state) {
  switch (state) {
    case SearchIndexState::Bootstrapping: return "bootstrapping";
    case SearchIndexState::Ready: return "ready";
    case SearchIndexState::Reindexing: return "reindexing";
    case SearchIndexState::Degraded: return "degraded";
    case SearchIndexState::Disabled: break;
  }
  return "disabled";
}

std::string_view health_word(SearchIndexState state) {
  switch (state) {
    case SearchIndexState::Bootstrapping:
    case SearchIndexState::Reindexing: return "indexing";
    case SearchIndexState::Ready: return "ok";
    case SearchIndexState::Degraded: return "degraded";
    // Shares the return below with any value outside the enum.
    case SearchIndexState::Disabled: break;
  }
  return "disabled";
}

}  // namespace qm::search
