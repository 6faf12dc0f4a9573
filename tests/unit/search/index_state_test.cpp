// The index state words the health route and the logs show, for every raw code.
#include "search/index_state.h"

#include <gtest/gtest.h>

namespace qm::search {
namespace {

TEST(SearchIndexState, EachCodeReadsAsItsStateWithItsNameAndHealthWord) {
  struct Case {
    std::uint8_t code;
    SearchIndexState state;
    std::string_view name;
    std::string_view health;
  };
  const Case cases[] = {
      {0, SearchIndexState::Disabled, "disabled", "disabled"},
      {1, SearchIndexState::Bootstrapping, "bootstrapping", "indexing"},
      {2, SearchIndexState::Ready, "ready", "ok"},
      {3, SearchIndexState::Reindexing, "reindexing", "indexing"},
      {4, SearchIndexState::Degraded, "degraded", "degraded"},
      {7, SearchIndexState::Disabled, "disabled", "disabled"},
      {255, SearchIndexState::Disabled, "disabled", "disabled"},
  };
  for (const Case& c : cases) {
    const SearchIndexState s = state_from_code(c.code);
    EXPECT_EQ(s, c.state) << int(c.code);
    EXPECT_EQ(state_name(s), c.name) << int(c.code);
    EXPECT_EQ(health_word(s), c.health) << int(c.code);
  }
}

// Holds for failed updates turn only "ready" into "degraded", and only
// while the last of them is out.
TEST(SearchIndexState, AReadyStateReadsDegradedWhileAHoldIsOut) {
  const SearchIndexState all[] = {SearchIndexState::Disabled, SearchIndexState::Bootstrapping, SearchIndexState::Ready,
                                  SearchIndexState::Reindexing, SearchIndexState::Degraded};
  hold_degraded();
  hold_degraded();
  for (const auto s : all) {
    set_search_index_state(s);
    EXPECT_EQ(search_index_state(), s == SearchIndexState::Ready ? SearchIndexState::Degraded : s) << state_name(s);
  }
  set_search_index_state(SearchIndexState::Ready);
  release_degraded();
  EXPECT_EQ(search_index_state(), SearchIndexState::Degraded);
  release_degraded();
  EXPECT_EQ(search_index_state(), SearchIndexState::Ready);
  set_search_index_state(SearchIndexState::Disabled);
}

}  // namespace
}  // namespace qm::search
