// Canned suggestions for working on a message: an insight, a plan, an
// iteration hint, an experiment and an explainability note.
#include <string>

#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

Update deep_insight(const Message& m) {
  if (contains_any(m.lowered(), {"want to", "goal", "plan"}))
    return Update::replace(json{{"category", "goal"},
                                {"insight", "User is articulating a goal: " + std::string(m.raw())},
                                {"confidence", f32(0.75f)}});
  if (contains_any(m.lowered(), {"stressed", "anxious", "excited", "sad", "overwhelmed"}))
    return Update::replace(json{{"category", "emotion"},
                                {"insight", "User is expressing a strong emotional state"},
                                {"confidence", f32(0.7f)}});
  // The fallback carries the lowest confidence of the three, since no listed word supports it.
  return Update::replace(
      json{{"category", "pattern"}, {"insight", "User shared a recurring theme"}, {"confidence", f32(0.55f)}});
}

Update deep_planning(const Message& m) {
  if (!contains_any(m.lowered(), {"plan", "goal", "roadmap", "strategy", "steps", "transition"})) return Update::keep();
  // Only the goal comes from the message, trimmed but with its typed case. The three steps are the
  // same for any plan.
  return Update::replace(json{
      {"goal", trim_space(m.raw())},
      {"steps", json::array({"Clarify the goal and constraints", "Break into milestones", "Execute next concrete step"})}});
}

Update evolutionary_reasoning(const Message& m) {
  if (!contains_any(m.lowered(), {"evolve", "optimize", "population", "mutation", "search"})) return Update::keep();
  // The typed text is wrapped in std::string so that + can join it to the literal. The generation
  // count is a constant; no search is run here.
  return Update::replace(
      json{{"candidate", "Iterative solution candidate for: " + std::string(m.raw())}, {"generations", 3}});
}

// Matching uses the lowered text but the record quotes the raw one, so "Try Rust" is recognised by
// "try" and still quoted as typed.
Update experimentation(const Message& m) {
  if (!contains_any(m.lowered(), {"experiment", "test", "try", "hypothesis"})) return Update::keep();
  return Update::replace(json{{"hypothesis", "Test a small change related to: " + std::string(m.raw())},
                              {"method", "Run a quick A/B check"}});
}

// Ignores the wording entirely and replaces the note on each call, even for an empty message,
// where the summary ends after the colon.
Update explainability(const Message& m) {
  return Update::replace(json{{"summary", "Response reasoning grounded in user input: " + std::string(m.raw())}});
}

}  // namespace

// The five entries share kOnUser and decide independently. "My goal is to test a plan" gives an
// insight, a plan, an experiment and a note, while evolutionary_reasoning keeps what it had.
void add_reasoning_suggestion_plugins(FactoryMap& out) {
  add_cell_plugin(out, {"deep_insight", "Generates lightweight deep insights from user messages", kOnUser,
                        "last_insight", deep_insight});
  add_cell_plugin(out, {"deep_planning", "Creates a lightweight multi-step plan", kOnUser, "last_plan", deep_planning});
  add_cell_plugin(out, {"evolutionary_reasoning", "Generates evolutionary search hints for complex problems", kOnUser,
                        "last_hint", evolutionary_reasoning});
  add_cell_plugin(out, {"experimentation", "Encourages small experiments and hypothesis testing", kOnUser, "last_plan",
                        experimentation});
  add_cell_plugin(out, {"explainability", "Creates lightweight explainability notes", kOnUser, "last_note",
                        explainability});
}

}  // namespace qm::brain::plugins
