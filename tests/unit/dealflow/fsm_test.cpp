// The stage words, the move table and the near-close promotion, as tables.
#include "dealflow/fsm.h"

#include <gtest/gtest.h>

#include <array>

#include "tools/dealflow_tool.h"

namespace qm::dealflow {
namespace {

// Accepted words are checked one by one against their stage, rejected ones against an empty
// optional. A new alias needs a row in the first table, and the second guards against loose
// matching.
TEST(DealStages, EveryAliasAndOnlyThoseNameAStage) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"lead", "lead"}, {"new", "lead"}, {"prospect", "lead"}, {"prospecting", "lead"}, {"discovery", "lead"},
      {"renewal", "lead"}, {"qualified", "qualified"}, {"qualification", "qualified"}, {"proposal", "proposal"},
      {"quote", "proposal"}, {"quoted", "proposal"}, {"plan", "proposal"}, {"planning", "proposal"},
      {"negotiation", "negotiation"}, {"negotiating", "negotiation"}, {"contract", "contract"},
      {"close", "contract"}, {"closing", "contract"}, {"closed_won", "closed_won"}, {"closed won", "closed_won"},
      {"closed-won", "closed_won"}, {"won", "closed_won"}, {"closed_lost", "closed_lost"},
      {"closed lost", "closed_lost"}, {"closed-lost", "closed_lost"}, {"lost", "closed_lost"},
      // Case and surrounding white space (Unicode too) do not matter.
      {"  Closed Won \t", "closed_won"}, {"CLOSED-LOST", "closed_lost"}, {"Negotiating", "negotiation"},
      {"Qualification", "qualified"}, {"\u00a0lead\u3000", "lead"}};
  // The word is printed on failure because one assertion serves the whole table.
  for (const auto& [word, stage] : accepted) EXPECT_EQ(fsm::normalize_stage(word), stage) << word;

  // Matching is on the whole word after trimming. Two inner spaces, a plural or a second word are
  // refused, and so are look-alike letters: the a in the sixth entry is Cyrillic.
  for (const std::string word : {"closed  won", "closedwon", "closed_won!", "", "   ", "le\u0430d", "l\u00e9ad", "leads",
                                 "new lead", "won won"}) {
    EXPECT_EQ(fsm::normalize_stage(word), std::nullopt) << word;
  }
}

// The full matrix is compared, so a move allowed by mistake fails as surely as one that is
// missing. A stage may stay where it is, closed_won leads nowhere else, and closed_lost goes back
// to lead only.
TEST(DealStages, MovesAdvanceOneStepLoseFromAnyOpenStageAndReopenOnlyFromLost) {
  constexpr std::array<std::string_view, 7> stages{"lead", "qualified", "proposal", "negotiation", "contract",
                                                   "closed_won", "closed_lost"};
  // Row: from; columns in the order above.
  constexpr std::array<std::array<bool, 7>, 7> allowed{{
      {true, true, false, false, false, false, true},
      {false, true, true, false, false, false, true},
      {false, false, true, true, false, false, true},
      {false, false, false, true, true, false, true},
      {false, false, false, false, true, true, true},
      {false, false, false, false, false, true, false},
      {true, false, false, false, false, false, true},
  }};
  for (std::size_t f = 0; f < stages.size(); ++f) {
    for (std::size_t t = 0; t < stages.size(); ++t) {
      EXPECT_EQ(fsm::can_transition(stages[f], stages[t]), allowed[f][t]) << stages[f] << " -> " << stages[t];
    }
  }
  EXPECT_FALSE(fsm::can_transition("Lead", "qualified"));  // nothing is normalised inside the check
  // An equal pair passes even for an unknown word, while a move to or from that word is refused.
  EXPECT_TRUE(fsm::can_transition("archived", "archived"));
  EXPECT_FALSE(fsm::can_transition("archived", "lead"));
  EXPECT_FALSE(fsm::can_transition("lead", "archived"));
}

TEST(DealStages, LeadClosingWithinFourteenDaysIsPromoted) {
  // The time is passed in, so the boundary is exact: 14 days are 14 * 86400 = 1209600 seconds,
  // which still promotes, and one second more does not.
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string stage;
    std::optional<std::int64_t> close;
    std::string expected;
  };
  // Zero and negative dates count as no date, but a positive date long past, such as 1, promotes.
  // The stage must be exactly "lead"; other spellings come back unchanged.
  const std::vector<Case> cases = {
      {"lead", now + 1209600, "qualified"},  {"lead", now + 1209601, "lead"}, {"lead", 0, "lead"},
      {"lead", -5, "lead"},                  {"lead", std::nullopt, "lead"},  {"lead", 1, "qualified"},
      {"Lead", now, "Lead"},                 {" lead", now, " lead"},         {"proposal", now, "proposal"},
      {"lead", INT64_MAX, "lead"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_progress_stage_for_expected_close(c.stage, c.close, now), c.expected)
        << c.stage << " " << c.close.value_or(-1);
  }
  // Adding 14 days to this time would overflow a signed 64-bit integer, yet the close is just 10
  // seconds away and must promote.
  EXPECT_EQ(auto_progress_stage_for_expected_close("lead", INT64_MAX, INT64_MAX - 10), "qualified");
}

TEST(DealStages, DefaultConfidenceKnowsFewerWordsThanTheNormaliser) {
  using tools::dealflow::confidence_default_for_stage;
  // A missing stage gives 2000, whereas a blank or unrecognised one gives 3000. Words are trimmed
  // and case-folded, but "planning", "closed won" and "prospect" fall to 3000 although the
  // normaliser knows them.
  const std::vector<std::pair<std::optional<std::string>, std::int32_t>> cases = {
      {std::nullopt, 2000}, {"", 3000},         {"   ", 3000},       {" WON ", 10000},     {"closed won", 3000},
      {"planning", 3000},   {"lost", 0},        {"closed_lost", 0},  {"Qualified", 4000},  {"quote", 6000},
      {"negotiating", 7500}, {"closing", 8500}, {"discovery", 2000}, {"prospect", 3000},   {"renewal", 3000},
  };
  for (const auto& [stage, bps] : cases) EXPECT_EQ(confidence_default_for_stage(stage), bps) << stage.value_or("<none>");
}

}  // namespace
}  // namespace qm::dealflow
