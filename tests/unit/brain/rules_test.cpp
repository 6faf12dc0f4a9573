/*
 * Pins down the text matching that plugins' rules rest on, and the small map that forgets old
 * entries. Text is lower-cased and split by Unicode rules, and a rule then looks for plain
 * substrings rather than whole words. The map counts access through its index operator as use.
 */
#include <gtest/gtest.h>

#include "brain/capped_map.h"
#include "brain/rules.h"

namespace {

using namespace qm::brain;

TEST(BrainRules, LowerCasingIsFullUnicode) {
  EXPECT_EQ(lower("ARE YOU SELF AWARE"), "are you self aware");
  EXPECT_EQ(lower("ÉCOLE Ünd ΣΟΦΟΣ"), "école ünd σοφος");  // final sigma
  EXPECT_EQ(lower("İ"), "i\xCC\x87");                    // dotted capital I keeps its dot
  EXPECT_EQ(lower("Don\u2019t"), "don\u2019t");
}

TEST(BrainRules, RulesAreSubstringTestsAndTheFirstMatchWins) {
  // A rule is a list of groups, and each group needs one of its words. The third rule wants "data"
  // and either "use" or "train", so "data" alone matches nothing.
  const std::vector<Rule> rules{any_of({"secure", "encryption"}), all_of({"data", "collect"}),
                                Rule{{{"data"}, {"use", "train"}}}};
  EXPECT_EQ(first_match(rules, "insecure"), 0u);
  EXPECT_EQ(first_match(rules, "collect the database"), 1u);
  EXPECT_EQ(first_match(rules, "data because"), 2u);  // "use" inside "because"
  EXPECT_EQ(first_match(rules, "data"), std::nullopt);
  EXPECT_EQ(first_match(rules, ""), std::nullopt);
}

TEST(BrainRules, WordsSplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_words("  my\u3000puppy.\u00a0now\n"), (std::vector<std::string_view>{"my", "puppy.", "now"}));
  EXPECT_TRUE(split_words(" \t ").empty());
  EXPECT_EQ(trim_space("\u2003 plan the move \n"), "plan the move");
  EXPECT_EQ(f32(0.7f), nlohmann::json(0.7));
  EXPECT_EQ(f32(34.0f), nlohmann::json(34.0));
}

TEST(BrainRules, ACappedMapDropsTheEntryUsedLongestAgo) {
  CappedMap<int> map(2);
  map["a"] = 1;
  map["b"] = 2;
  map["a"] += 10;  // "a" is now the latest
  map["c"] = 3;    // "b" goes
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find("b"), nullptr);
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), 11);
  int taken = 0;
  EXPECT_TRUE(map.take("c", taken));
  EXPECT_EQ(taken, 3);
  // take removed the entry, so a second take finds none.
  EXPECT_FALSE(map.take("c", taken));
}

}  // namespace
