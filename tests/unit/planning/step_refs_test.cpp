/*
 * Checks how loosely written references between plan steps become strings of the form
 * "plan_step:<plan>:<index>", with indexes from 0. build_step_alias_map turns a step array into a
 * lookup from lower-case text to reference. parse_step_dependency_refs_with_aliases takes the
 * dependency keys and marker phrases of one step and resolves them through that lookup, and
 * plan_step_dependency_edges yields one record per step and reference for a whole plan.
 */
#include "planning/step_refs.h"

#include <gtest/gtest.h>

namespace qm::planning {
namespace {

using nlohmann::json;
using Refs = std::vector<std::string>;

// Plan 7: "Research", "Design the schema", "Build".
json three_steps() {
  // nlohmann::json makes an object from a list of string-keyed pairs, hence the double braces;
  // with one pair fewer a step would be the array ["title", "Research"].
  return json::array({{{"title", "Research"}}, {{"title", "Design the schema"}}, {{"title", "Build"}}});
}

TEST(StepAliasMap, NumbersStepFormsAndTexts) {
  const StepAliasMap map = build_step_alias_map(7, three_steps());
  // "step N" can mean index N or the Nth step. "step 1" is claimed by index 0 as the first step
  // and by index 1 as its own number, and the later step wins. "step 3" has no rival, so it
  // reaches index 2.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"0", "plan_step:7:0"},      {"1", "plan_step:7:1"},        {"2", "plan_step:7:2"},
      {"step 0", "plan_step:7:0"}, {"step 1", "plan_step:7:1"},   {"step 2", "plan_step:7:2"},
      {"step 3", "plan_step:7:2"}, {"research", "plan_step:7:0"}, {"design the schema", "plan_step:7:1"},
      {"build", "plan_step:7:2"},
  };
  for (const auto& [alias, ref] : expected) {
    ASSERT_TRUE(map.count(alias)) << alias;
    EXPECT_EQ(map.at(alias), ref) << alias;
  }
  // Catches surplus aliases: 3 numbers, 4 step forms and 3 titles make 10.
  EXPECT_EQ(map.size(), expected.size());
}

TEST(StepAliasMap, KeyFieldsSimplifiedTextsAndContestedAliases) {
  // The bare string gives no text alias but still takes index 2, so the step after it is 3. The
  // numeric "ref" and the nested "name" are there to be ignored.
  const json steps = json::array({
      {{"id", " S-1 "}, {"code", "ALPHA"}, {"title", "  Ship: the  APP! "}, {"ref", 5}},
      {{"title", "Ship: the  APP!"}, {"name", {{"nested", true}}}},
      "a bare string",
      {{"title", "0"}},
  });
  const StepAliasMap map = build_step_alias_map(3, steps);
  EXPECT_EQ(map.at("s-1"), "plan_step:3:0");
  EXPECT_EQ(map.at("alpha"), "plan_step:3:0");
  // The same title on a later step takes the alias and its simplified form.
  EXPECT_EQ(map.at("ship: the  app!"), "plan_step:3:1");
  // The simplified form drops the punctuation and collapses the double space.
  EXPECT_EQ(map.at("ship the app"), "plan_step:3:1");
  EXPECT_FALSE(map.count("5"));
  EXPECT_FALSE(map.count("a bare string"));
  EXPECT_EQ(map.at("step 3"), "plan_step:3:3");  // the later step's own "step {i}"
  // A title that reads as a number takes over that number when it comes later.
  EXPECT_EQ(map.at("0"), "plan_step:3:3");
  EXPECT_TRUE(build_step_alias_map(3, json::object()).empty());
}

struct RefCase {
  const char* name;
  json step;
  Refs expected;
};

TEST(StepDependencyRefs, ResolveThroughTheAliasesOfThePlan) {
  // The result is sorted and free of duplicates, so the expected lists depend on order. "design"
  // resolves because an alias contains it. "step 12" contains "1", "2" and "step 1", and the
  // longest of them gives index 1. A plain number needs no existing step: 9 becomes plan_step:7:9.
  // Text that matches nothing is kept in lower case.
  const std::vector<RefCase> cases = {
      {"number zero", {{"depends_on", 0}}, {"plan_step:7:0"}},
      {"digit text", {{"depends_on", "0"}}, {"plan_step:7:0"}},
      {"step form", {{"depends_on", "step 0"}}, {"plan_step:7:0"}},
      {"word of a title", {{"depends_on", "design"}}, {"plan_step:7:1"}},
      {"short unknown word", {{"depends_on", "db"}}, {"db"}},
      {"marker in description",
       {{"title", "x"}, {"description", "Depends on: Research; Build"}},
       {"plan_step:7:0", "plan_step:7:2"}},
      {"todo reference", {{"depends_on", "Todo:15"}}, {"todo:15"}},
      {"other plan's step", {{"depends_on", "PLAN_STEP:3:1"}}, {"plan_step:3:1"}},
      {"missing step text", {{"depends_on", "plan_step:7:9"}}, {"plan_step:7:9"}},
      {"missing step number", {{"depends_on", 9}}, {"plan_step:7:9"}},
      {"whole plan", {{"requires", "Plan:4"}}, {"plan:4"}},
      {"longest contained alias", {{"depends_on", "step 12"}}, {"plan_step:7:1"}},
      {"unresolved list is split", {{"depends_on", "db; qa"}}, {"db", "qa"}},
      {"plus and zeros", {{"depends_on", json::array({"+3", "007"})}}, {"plan_step:7:3", "plan_step:7:7"}},
      {"found twice gives one",
       {{"title", "Ship (depends on: research)"}, {"depends_on", "Research"}},
       {"plan_step:7:0"}},
      {"object step_index in after", {{"after", {{"step_index", 2}}}}, {"plan_step:7:2"}},
      {"object with only a name", {{"after", {{"name", "Build"}}}}, {}},
      {"nested objects", {{"blockedBy", {{"origin_ref", {{"id", "todo:4"}}}}}}, {"todo:4"}},
      {"unusable numbers and values", {{"depends_on", json::array({-1, 2.5, 1e2, true, nullptr, ""})}}, {}},
      {"sorted across keys",
       {{"dependencies", "Build"}, {"prerequisite", 0}, {"dependsOn", "zz top"}},
       {"plan_step:7:0", "plan_step:7:2", "zz top"}},
      {"marker ignores case, runs to line end",
       {{"text", "x\nBLOCKED BY: build\nrequires: 1"}},
       {"plan_step:7:1", "plan_step:7:2"}},
  };
  const json steps = three_steps();
  const StepAliasMap aliases = build_step_alias_map(7, steps);
  for (const auto& c : cases) {
    EXPECT_EQ(parse_step_dependency_refs_with_aliases(7, c.step, aliases), c.expected) << c.name;
  }
  // A step that is not an object yields nothing, even when its text holds a marker.
  EXPECT_TRUE(parse_step_dependency_refs_with_aliases(7, json("depends on: 1"), aliases).empty());
}

TEST(StepDependencyRefs, AmbiguousTextIsResolvedWholeNotSplit) {
  const json steps = three_steps();
  // "0, 2" is looked up before any splitting and contains the aliases "0" and "2". Both are one
  // character long, so length does not decide between them and either answer is accepted.
  // Splitting, as with "db; qa", comes after the whole text has failed to resolve.
  const auto refs =
      parse_step_dependency_refs_with_aliases(7, {{"depends_on", "0, 2"}}, build_step_alias_map(7, steps));
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_TRUE(refs[0] == "plan_step:7:0" || refs[0] == "plan_step:7:2") << refs[0];
}

TEST(StepDependencyEdges, OneEdgePerStepAndReferenceWithOneTime) {
  json steps = three_steps();
  steps[0]["depends_on"] = 0;  // itself
  // "step 2" names this very step, not the one before it. References to oneself are kept as edges.
  steps[2]["depends_on"] = json::array({"research", "step 2", "todo:3"});
  const auto edges = plan_step_dependency_edges("ann", 7, &steps, 1234);
  // Edges follow step order, then sorted reference order; step 1 has no dependencies and adds
  // none.
  const std::vector<NewPlanStepDependency> expected = {
      {7, "ann", "plan_step:7:0", "plan_step:7:0", 1234, 1234},
      {7, "ann", "plan_step:7:2", "plan_step:7:0", 1234, 1234},
      {7, "ann", "plan_step:7:2", "plan_step:7:2", 1234, 1234},
      {7, "ann", "plan_step:7:2", "todo:3", 1234, 1234},
  };
  EXPECT_EQ(edges, expected);

  const json empty = json::array();
  const json null_steps;
  EXPECT_TRUE(plan_step_dependency_edges("ann", 7, nullptr, 1).empty());
  EXPECT_TRUE(plan_step_dependency_edges("ann", 7, &empty, 1).empty());
  EXPECT_TRUE(plan_step_dependency_edges("ann", 7, &null_steps, 1).empty());
}

TEST(StepRefHelpers, UnsignedDecimalAndMarkers) {
  EXPECT_EQ(parse_unsigned_decimal("+12"), 12u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), 18446744073709551615ull);
  // The 20-digit value is one above the 64-bit maximum and must be refused, not wrapped. Spaces
  // are not trimmed.
  for (const char* bad : {"", "+", "-1", "1.0", "18446744073709551616", " 1", "1a"}) {
    EXPECT_FALSE(parse_unsigned_decimal(bad)) << bad;
  }
  // Marker order, not text order; the rest of the line after each first marker.
  const auto segs = dependency_marker_segments("Requires: A. Depends on: B\nrequires: C");
  ASSERT_EQ(segs.size(), 2u);
  // The "depends on" marker is tried before "requires", so its segment comes first although it
  // stands later in the text. The "requires" segment runs to the line end, across the other
  // marker, and the second "requires" is not taken.
  EXPECT_EQ(segs[0], " B");
  EXPECT_EQ(segs[1], " A. Depends on: B");
  // A marker also counts inside a longer word.
  EXPECT_EQ(dependency_marker_segments("prerequires: x").size(), 1u);
}

}  // namespace
}  // namespace qm::planning
