/*
 * Checks how loosely shaped planning steps become canonical step objects, dependency references
 * and the notes of a to-do item. The functions under test are static and take plain values, so no
 * store or configuration is needed. Normalising comes first: it cleans the fields and gathers
 * dependencies into dependency_refs. The other two functions take a step with its plan id and turn
 * bare step numbers into references such as plan_step:12:0.
 */
#include <gtest/gtest.h>

#include "tools/planning_tool.h"

namespace qm::tools {
namespace {

using nlohmann::json;

constexpr const char* kNotAnArray = "steps must be an array";
// One step without usable text fails the whole list, as 3 does in ["ok", 3].
constexpr const char* kNoTitle = "each step must include title/description/name/text";

// Adds the owner and priority a step gets when it names neither, so an expected object lists just
// what its case is about.
json human(json step) {
  step["owner"] = "human";
  step["priority"] = "normal";
  return step;
}

// A string can mark failure without a separate flag because a successful result is an array.
struct NormalizeCase {
  const char* name;
  json raw;
  json expected;  // the array, or a string holding the error message
};

// An unusable optional value is dropped without failing the step: size "huge" and story points 0,
// 5.0 or "5" leave no key. Where aliases compete, the first one present can decide even when it is
// unusable: t_shirt_size 3 beside size "M" yields no size, and steps 5 beside a good items list is
// an error. Titles differ, since a blank description is passed over for the name.
TEST(NormalizeSteps, LooselyShapedStepsBecomeCanonicalObjects) {
  // Dependency text is split at commas, semicolons and pipes, lower-cased and stripped of
  // duplicates. A marker in a title, description or name reads to the end of its line, and
  // "depends on" is taken before "requires", so "Requires: A. Depends on: B" gives b and then "a.
  // depends on: b". json::array is spelled out because nlohmann reads a brace list as an object
  // when each element is a pair starting with a string.
  const std::vector<NormalizeCase> cases = {
      {"one string", "Write the report", json::array({human({{"title", "Write the report"}})})},
      {"string kept whole", "Plan launch\nDepends on: Design, QA",
       json::array({human({{"title", "Plan launch\nDepends on: Design, QA"}, {"dependency_refs", {"design", "qa"}}})})},
      {"empty array", json::array(), json::array()},
      {"wrapped list wins over title",
       {{"title", "Outer"}, {"steps", {"  a  "}}},
       json::array({human({{"title", "a"}})})},
      {"other wrappers", {{"planSteps", {"b"}}}, json::array({human({{"title", "b"}})})},
      {"wrapper holding a string", {{"steps", "x"}}, kNotAnArray},
      {"wrapper string beside a title", {{"steps", "x"}, {"title", "A"}}, json::array({human({{"title", "A"}})})},
      {"first wrapper decides", {{"steps", 5}, {"items", {"i"}}}, kNotAnArray},
      {"number", 5, kNotAnArray},
      {"boolean", true, kNotAnArray},
      {"object without keys of use", {{"foo", 1}}, kNotAnArray},
      {"lone object with blank title", {{"title", " "}}, kNoTitle},
      {"blank description then name", json::array({{{"description", " "}, {"name", "Call Bob"}}}),
       json::array({human({{"title", "Call Bob"}})})},
      {"only a blank description", json::array({{{"description", "  "}}}), kNoTitle},
      {"number among steps", json::array({"ok", 3}), kNoTitle},
      {"null among steps", json::array({"ok", nullptr}), kNoTitle},
      {"title from step key", json::array({{{"step", " s "}}}), json::array({human({{"title", "s"}})})},
      {"owner and priority words",
       json::array({{{"title", "a"}, {"owner", " AI "}, {"priority", "P0"}},
                    {{"title", "b"}, {"owner", "robot"}, {"priority", "P2"}},
                    {{"title", "c"}, {"owner", 5}, {"priority", "critical"}},
                    {{"title", "d"}, {"owner", "Assistant"}, {"priority", " p3"}},
                    {{"title", "e"}, {"priority", "HIGH"}}}),
       json::array({{{"title", "a"}, {"owner", "agent"}, {"priority", "urgent"}},
                    {{"title", "b"}, {"owner", "human"}, {"priority", "normal"}},
                    {{"title", "c"}, {"owner", "human"}, {"priority", "normal"}},
                    {{"title", "d"}, {"owner", "agent"}, {"priority", "low"}},
                    {{"title", "e"}, {"owner", "human"}, {"priority", "high"}}})},
      {"sizes",
       json::array({{{"title", "a"}, {"size", " xl"}},
                    {{"title", "b"}, {"size", "huge"}},
                    {{"title", "c"}, {"size", 3}},
                    {{"title", "d"}, {"t_shirt_size", 3}, {"size", "M"}}}),
       json::array({human({{"title", "a"}, {"t_shirt_size", "XL"}}), human({{"title", "b"}}), human({{"title", "c"}}),
                    human({{"title", "d"}})})},
      {"story points",
       json::array({{{"title", "a"}, {"story_points", 5}},
                    {{"title", "b"}, {"story_points", 0}},
                    {{"title", "c"}, {"story_points", -2}},
                    {{"title", "d"}, {"story_points", 5.0}},
                    {{"title", "e"}, {"story_points", "5"}},
                    {{"title", "f"}, {"points", 8}}}),
       json::array({human({{"title", "a"}, {"story_points", 5}}), human({{"title", "b"}}), human({{"title", "c"}}),
                    human({{"title", "d"}}), human({{"title", "e"}}), human({{"title", "f"}, {"story_points", 8}})})},
      {"ids, dues, details and estimates",
       json::array({{{"title", "a"},
                     {"id", 4},
                     {"due_at", " 2026-01-01 "},
                     {"due", "Friday "},
                     {"details", " more "},
                     {"estimate_likely_minutes", 30},
                     {"estimate_optimistic_minutes", 0},
                     {"time_estimate", "2h"},
                     {"extra", true}},
                    {{"title", "b"}, {"id", " s1 "}, {"dueAt", 17}, {"deadline", "soon"}, {"due_date", " "}}}),
       json::array({human({{"title", "a"},
                           {"due_at", " 2026-01-01 "},
                           {"due_date", "Friday"},
                           {"description", "more"},
                           {"estimate_likely_minutes", 30}}),
                    human({{"title", "b"}, {"id", "s1"}, {"due_at", 17}})})},
      {"dependency keys",
       json::array({{{"title", "a"}, {"depends_on", "1, 2; 3"}},
                    {{"title", "b"}, {"after", {{"step_index", 2}}}},
                    {{"title", "c"}, {"requires", json::array({{{"id", "Research"}}, "research"})}},
                    {{"title", "d"}, {"blocked_by", true}},
                    {{"title", "e"}, {"dependsOn", json::array({3, -1, 2.5, json::array({"X|y"})})}}}),
       json::array({human({{"title", "a"}, {"dependency_refs", {"1", "2", "3"}}}),
                    human({{"title", "b"}, {"dependency_refs", {"2"}}}),
                    human({{"title", "c"}, {"dependency_refs", {"research"}}}), human({{"title", "d"}}),
                    human({{"title", "e"}, {"dependency_refs", {"3", "-1", "2.5", "x", "y"}}})})},
      {"markers in texts",
       json::array({{{"title", "Ship (depends on: design, Review)"}},
                    {{"title", "t"}, {"description", "Requires: A\nDepends on: B"}},
                    {{"title", "u"}, {"description", "Requires: A. Depends on: B"}},
                    {{"title", "v"}, {"details", "depends on: hidden"}, {"name", "x prerequires: y"}}}),
       json::array(
           {human({{"title", "Ship (depends on: design, Review)"}, {"dependency_refs", {"design", "review)"}}}),
            human({{"title", "t"}, {"description", "Requires: A\nDepends on: B"}, {"dependency_refs", {"b", "a"}}}),
            human({{"title", "u"},
                   {"description", "Requires: A. Depends on: B"},
                   {"dependency_refs", {"b", "a. depends on: b"}}}),
            human({{"title", "v"}, {"description", "depends on: hidden"}, {"dependency_refs", {"y"}}})})},
  };
  for (const auto& c : cases) {
    auto r = PlanningTool::normalize_steps_input(&c.raw);
    if (c.expected.is_string()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), Error::Kind::Runtime) << c.name;
      EXPECT_EQ(r.error().message(), c.expected.get<std::string>()) << c.name;
      // A failed result holds no value, so the checks below must not be reached.
      continue;
    }
    // Both layers, the result and the optional inside it, are checked before **r opens them. A
    // failed ASSERT ends the test and leaves the later cases unrun.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ(**r, c.expected) << c.name << "\n got " << (*r)->dump();
  }
}

// Giving no steps succeeds with an empty optional, unlike an empty array, which stays an empty
// array.
TEST(NormalizeSteps, AbsentOrNullGiveNothingAndKeysComeSorted) {
  EXPECT_FALSE(PlanningTool::normalize_steps_input(nullptr).value().has_value());
  const json null_value;
  EXPECT_FALSE(PlanningTool::normalize_steps_input(&null_value).value().has_value());
  const json raw = json::array({{{"title", "t"}, {"story_points", 2}, {"depends_on", "x"}}});
  // Compares text because json equality can't show key order; nlohmann::json sorts object keys.
  EXPECT_EQ(PlanningTool::normalize_steps_input(&raw).value()->dump(),
            R"([{"dependency_refs":["x"],"owner":"human","priority":"normal","story_points":2,"title":"t"}])");
}

// A number is a step index within the plan given as second argument, so "+3" becomes
// plan_step:7:3. Other text is kept in lower case. Entries that name nothing usable are dropped
// without an error: -1, 2.5, a blank and an object keyed "index".
TEST(StepDependencyRefsForOnePlan, NumbersBecomeStepReferences) {
  const json step = {
      {"depends_on", json::array({0, "2", "+3", "todo:5", "Task:9", "x", -1, 2.5, " ", {{"index", 4}}})}};
  EXPECT_EQ(PlanningTool::parse_step_dependency_refs(step, 7),
            (std::vector<std::string>{"plan_step:7:0", "plan_step:7:2", "plan_step:7:3", "todo:5", "task:9", "x"}));
  // Text isn't split here, unlike in normalising, so several steps have to come as a list.
  EXPECT_EQ(PlanningTool::parse_step_dependency_refs({{"depends_on", "1, 2"}}, 7), (std::vector<std::string>{"1, 2"}));
  // Only the five canonical keys; duplicates dropped in first-seen order.
  const json keys = {{"requires", "007"}, {"blocked_by", {{"step_index", 7}}}, {"after", 1}, {"dependsOn", 2}};
  // "007" and step_index 7 both resolve to plan_step:3:7, which leaves one reference.
  EXPECT_EQ(PlanningTool::parse_step_dependency_refs(keys, 3), (std::vector<std::string>{"plan_step:3:7"}));
}

// Each case is step 1 of plan 12. The notes open with the step's own reference, and the other
// parts follow in a fixed order.
TEST(StepNotes, LabelledPartsInOrder) {
  // Steps that were never normalised are accepted too: a due_date of 5 gives way to the text in
  // due, and size " s" is upper-cased but not trimmed, hence the two spaces before S. Zero depends
  // on the field: due_at 0 is printed, story_points 0 is left out, and a likely estimate of 0
  // prints nothing yet still keeps the text estimate from being used.
  const std::vector<std::tuple<const char*, json, std::string>> cases = {
      {"worked example",
       {{"title", "Outline the chapter"},
        {"owner", "agent"},
        {"priority", "high"},
        {"t_shirt_size", "M"},
        {"story_points", 3},
        {"estimate_likely_minutes", 90},
        {"dependency_refs", {"0"}}},
       "PlanStepRef: plan_step:12:1 | Depends On: plan_step:12:0 | Owner: agent | Priority: high | T-Shirt Size: M | "
       "Story Points: 3 | Time Estimate: 90 minutes"},
      {"plain normalised step",
       {{"title", "x"}, {"owner", "human"}, {"priority", "normal"}},
       "PlanStepRef: plan_step:12:1 | Owner: human | Priority: normal"},
      {"bare string", "just text", "PlanStepRef: plan_step:12:1"},
      {"due at zero, zero likely beats a text estimate",
       {{"due_at", 0}, {"estimate_likely_minutes", 0}, {"time_estimate", "2 hours"}},
       "PlanStepRef: plan_step:12:1 | Due At: 0"},
      {"other shape",
       {{"size", " s"},
        {"points", 2},
        {"due_date", 5},
        {"due", "Monday"},
        {"likely_minutes", 1.5},
        {"estimate", "half a day"},
        {"estimate_optimistic_minutes", 10},
        {"estimate_pessimistic_minutes", 40},
        {"dependency_refs", "3"}},
       "PlanStepRef: plan_step:12:1 | Depends On: plan_step:12:3 | T-Shirt Size:  S | Story Points: 2 | Due Date: "
       "Monday | Time Estimate: half a day | Estimate Optimistic Minutes: 10 | Estimate Pessimistic Minutes: 40"},
      {"due_at text, negative number", {{"due_at", "tomorrow"}}, "PlanStepRef: plan_step:12:1 | Due Date: tomorrow"},
      {"negative due_at", {{"due_at", -5}, {"story_points", 0}}, "PlanStepRef: plan_step:12:1 | Due At: -5"},
  };
  for (const auto& [name, step, notes] : cases) EXPECT_EQ(PlanningTool::step_notes(step, 12, 1), notes) << name;
}

}  // namespace
}  // namespace qm::tools
