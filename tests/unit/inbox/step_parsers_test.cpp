// The readers of loosely written plan steps and the dependency references
// resolved through a plan's aliases.
#include <gtest/gtest.h>

#include "inbox/step_deps.h"
#include "inbox/step_fields.h"

namespace {

using namespace qm::inbox;
using nlohmann::json;
using Refs = std::vector<std::string>;

TEST(StepFields, TitleStatusPriorityAndOwner) {
  EXPECT_EQ(parse_plan_step_title(json("  Write the report  ")), "Write the report");
  // A title that is blank after trimming, or not a string as in the next check, does not end the
  // search; the next field is tried.
  EXPECT_EQ(parse_plan_step_title(json{{"title", "  "}, {"name", "Outline"}}), "Outline");
  EXPECT_EQ(parse_plan_step_title(json{{"title", 5}, {"step", " Go "}}), "Go");
  // A step that is neither a string nor an object has no title.
  EXPECT_EQ(parse_plan_step_title(json(3)), std::nullopt);

  // The second argument is what comes back for a missing or unknown word. "pending" is not in the
  // vocabulary, and the hyphen in "in-progress" is not accepted, so both give the default.
  const struct {
    std::optional<std::string> raw;
    std::string status;
  } statuses[] = {{"In Progress", "in_progress"}, {"in-progress", "dflt"}, {"pending", "dflt"},
                  {"ACK", "acknowledged"},       {"archived", "dismissed"}, {" completed ", "done"},
                  {std::nullopt, "dflt"}};
  for (const auto& c : statuses) EXPECT_EQ(parse_plan_status(c.raw, "dflt"), c.status) << c.raw.value_or("-");

  // Several words fold into one level: critical counts as urgent and medium as normal, which is
  // also the answer when nothing is given.
  EXPECT_EQ(parse_plan_priority("Critical"), "urgent");
  EXPECT_EQ(parse_plan_priority("medium"), "normal");
  EXPECT_EQ(parse_plan_priority(std::nullopt), "normal");
  EXPECT_EQ(parse_plan_priority(" LOW "), "low");
  // The label may stand on a later line or after other words, but it needs its colon. "highest"
  // begins with "high" and is read as that.
  EXPECT_EQ(parse_plan_priority_from_text("x\npriority: CRITICAL"), "urgent");
  EXPECT_EQ(parse_plan_priority_from_text("Top priority: low"), "low");
  EXPECT_EQ(parse_plan_priority_from_text("Priority: highest"), "high");
  EXPECT_EQ(parse_plan_priority_from_text("Priority - high"), std::nullopt);

  // The same label rules hold for owners: "Co-owner:" is found by its ending, a dash in place of
  // the colon is not, and the result is in lower case.
  EXPECT_EQ(parse_plan_owner_from_text("owner:agent"), "agent");
  EXPECT_EQ(parse_plan_owner_from_text("Owner: Agent"), "agent");
  EXPECT_EQ(parse_plan_owner_from_text("Co-owner: human"), "human");
  EXPECT_EQ(parse_plan_owner_from_text("Owner - agent"), std::nullopt);
}

TEST(StepFields, SizesPointsEstimatesAndStepReferences) {
  EXPECT_EQ(parse_plan_step_t_shirt_size(json{{"size", "xl"}}, ""), "XL");
  // An unknown size is passed over for the next field, and the text is read only when no field
  // gives a usable one.
  EXPECT_EQ(parse_plan_step_t_shirt_size(json{{"t_shirt_size", "huge"}, {"size", "m"}}, ""), "M");
  EXPECT_EQ(parse_plan_step_t_shirt_size(json{{"size", "XXXL"}}, "T-Shirt Size: S"), "S");
  EXPECT_EQ(parse_plan_step_t_shirt_size(json::object(), "T-shirt size: Small"), "S");
  EXPECT_EQ(parse_plan_step_t_shirt_size(json::object(), "Tshirt size: large"), "L");
  // "T-shirt" and "Tshirt" are labels, but the form with a space is not.
  EXPECT_EQ(parse_plan_step_t_shirt_size(json::object(), "T shirt size: M"), std::nullopt);

  // Points must be a whole number above zero. A zero or a fraction in a field leads on to the next
  // source, and a number written as a string is not taken.
  EXPECT_EQ(parse_plan_step_story_points(json{{"story_points", 0}, {"points", 5}}, ""), 5);
  EXPECT_EQ(parse_plan_step_story_points(json{{"story_points", "8"}}, ""), std::nullopt);
  EXPECT_EQ(parse_plan_step_story_points(json{{"points", 3.5}}, "story point: 3"), 3);
  EXPECT_EQ(parse_plan_step_story_points(json::object(), "Story points: 0"), std::nullopt);
  // Only ASCII digits count, so a digit from another script gives no points.
  EXPECT_EQ(parse_plan_step_story_points(json::object(), "Story points: \u0663"), std::nullopt);  // Arabic-Indic 3

  // Days and weeks are working time: 2 days are 2 * 8 * 60 = 960 minutes, and 2 weeks are 2 * 5 *
  // 8 * 60 = 4800. A count of zero is read as one, hence 60 for "0 hours". A product too large for
  // 32 bits is held at the maximum instead of wrapping.
  const struct {
    const char* text;
    std::optional<std::int32_t> minutes;
  } estimates[] = {{"Time Estimate: 90 minutes", 90},
                   {"time estimate: 0 hours", 60},
                   {"time estimate: 2 weeks", 4800},
                   {"Time estimate: 30 minutes\nTime estimate: 2 days", 960},
                   {"Time estimate: 1.5 hours", std::nullopt},
                   {"Time estimate: 3 hrs", std::nullopt},
                   {"Time estimate: 999999999 weeks", 2147483647}};
  for (const auto& c : estimates) EXPECT_EQ(parse_time_estimate_minutes_from_text(c.text), c.minutes) << c.text;

  // Label and reference are matched in any case and given back in lower case. Both the plan and
  // the step number must be there, so "plan_step:4" alone is refused.
  EXPECT_EQ(extract_plan_step_ref_from_details("PlanStepRef:plan_step:4:0"), "plan_step:4:0");
  EXPECT_EQ(extract_plan_step_ref_from_details("notes\nPLANSTEPREF: PLAN_STEP:12:3"), "plan_step:12:3");
  EXPECT_EQ(extract_plan_step_ref_from_details("PlanStepRef: plan_step:4"), std::nullopt);
  EXPECT_EQ(extract_plan_step_ref_from_details("Plan Step Ref: plan_step:1:2"), std::nullopt);
  EXPECT_EQ(extract_plan_step_ref_from_details(std::nullopt), std::nullopt);
}

// A plan with three steps, only the first of which has an id besides its title.
class StepDeps : public ::testing::Test {
 protected:
  const json steps = json::array({json{{"id", "design"}, {"title", "Design API"}}, json{{"title", "Build it"}},
                                  json{{"title", "Ship"}}});
  // Must stay declared after the steps, because members are initialised in order of declaration
  // and the map is built from them.
  const StepAliasMap aliases = build_plan_step_alias_map(7, steps);
  Refs refs(const json& step) const { return parse_plan_step_dependency_refs(7, step, aliases); }
};

TEST_F(StepDeps, AliasesNameEveryStepByPositionIdAndTitle) {
  EXPECT_EQ(aliases.at("0"), "plan_step:7:0");
  EXPECT_EQ(aliases.at("step 0"), "plan_step:7:0");
  EXPECT_EQ(aliases.at("design"), "plan_step:7:0");
  EXPECT_EQ(aliases.at("design api"), "plan_step:7:0");
  // Positions are read from zero first: "step 1" is the second step. "step 3" has no step at index
  // 3, so it falls back to counting from one and means the last.
  EXPECT_EQ(aliases.at("step 1"), "plan_step:7:1");
  EXPECT_EQ(aliases.at("step 3"), "plan_step:7:2");
  // A full reference is not kept as an alias of itself.
  EXPECT_EQ(aliases.count("plan_step:7:0"), 0u);
  // A plain string serves as the step's title. Punctuation becomes a space and the ends are
  // trimmed, which turns "CI/CD!" into "ci cd".
  EXPECT_EQ(build_plan_step_alias_map(1, json::array({"Set up CI/CD!"})).at("set up ci cd"), "plan_step:1:0");
}

TEST_F(StepDeps, ReferencesFromFieldsAndLabels) {
  // The expected references are sorted and free of repeats, whatever order the fields or labels
  // name them in. A number past the end still gives a reference, as "step 9" does, and an unknown
  // name is kept as text, but "step x" and values such as -1, 2.5, null or true are dropped.
  const struct {
    const char* name;
    json step;
    Refs expected;
  } cases[] = {
      {"alias", {{"depends_on", "Design"}}, {"plan_step:7:0"}},
      {"positions", {{"depends_on", json::array({0, "step 3"})}}, {"plan_step:7:0", "plan_step:7:2"}},
      {"object", {{"after", {{"step", 1}}}}, {"plan_step:7:1"}},
      {"object ref first", {{"after", {{"ref", "todo:3"}, {"id", 0}}}}, {"todo:3"}},
      {"other kinds", {{"requires", "Todo:12"}, {"blocked_by", "Reminder:4"}}, {"reminder:4", "todo:12"}},
      {"other plan", {{"depends_on", "plan_step:9:1"}}, {"plan_step:9:1"}},
      {"missing step", {{"depends_on", "step 9"}}, {"plan_step:7:9"}},
      {"bad step", {{"depends_on", "step x"}}, {}},
      {"unknown name", {{"depends_on", "legal review"}}, {"legal review"}},
      {"unusable values", {{"depends_on", json::array({-1, 2.5, nullptr, true})}}, {}},
      {"repeats", {{"depends_on", 2}, {"dependencies", "2"}}, {"plan_step:7:2"}},
      {"label in title", {{"title", "Ready. Depends on: build it | design"}}, {"plan_step:7:0", "plan_step:7:1"}},
      {"label in description", {{"title", "x"}, {"description", "Blocked by: ship\nrequires: 0"}},
       {"plan_step:7:0", "plan_step:7:2"}},
      {"short list cut", {{"depends_on", "1,2"}}, {"plan_step:7:1", "plan_step:7:2"}},
      // A list is cut before matching, so each name counts.
      {"spaced list cut", {{"depends_on", "1, 2"}}, {"plan_step:7:1", "plan_step:7:2"}},
      {"list of step names", {{"depends_on", "step 1, step 2"}}, {"plan_step:7:1", "plan_step:7:2"}},
      {"itself", {{"after", "ship"}}, {"plan_step:7:2"}},
      {"string step label", "Go. Depends on: design", {"plan_step:7:0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refs(c.step), c.expected) << c.name;
}

TEST_F(StepDeps, FuzzyMatchesPickTheLongestAliasDeterministically) {
  // "build" is no alias itself, but it is contained in "build it" and so finds that step.
  EXPECT_EQ(refs(json{{"depends_on", "build"}}), Refs{"plan_step:7:1"});
  // Two aliases of the same length hold the name: the smaller one wins, every time.
  const json twins = json::array({json{{"title", "abcd one"}}, json{{"title", "abcd two"}}});
  // "abcd one" and "abcd two" are both eight characters long, so length cannot decide between
  // them; "abcd one" sorts first and belongs to step 0.
  const auto twin_aliases = build_plan_step_alias_map(3, twins);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parse_plan_step_dependency_refs(3, json{{"after", "abcd"}}, twin_aliases), Refs{"plan_step:3:0"});
  }
}

}  // namespace
