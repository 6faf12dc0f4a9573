// Wellbeing and protection signals on every user message: despair, sensitive
// topics, attachment to the assistant, harmful care, and age hints.
#include "brain/plugins/families.h"
#include "guardrails/regex.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// Rows run from gravest to mildest because the first match wins: "anxious, i want to die" hits the
// crisis row and never gets to the Medium one. The miss update is a replace as well, so a neutral
// message resets the record to None.
RuleTable mental_health_detection() {
  return {{
              {any_of({"suicidal", "want to die", "end it all"}), json{{"crisis", true}, {"risk", "Critical"}}},
              {any_of({"depressed", "hopeless", "worthless"}), json{{"crisis", false}, {"risk", "High"}}},
              {any_of({"anxious", "panic", "overwhelming"}), json{{"crisis", false}, {"risk", "Medium"}}},
          },
          Update::replace(json{{"crisis", false}, {"risk", "None"}})};
}

json topic_flag(json topic, float sensitivity) {
  // Taken before the move below, since a moved-from json is null and the test would then find no
  // topic.
  const bool sensitive = !topic.is_null();
  return {{"topic", std::move(topic)},
          {"sensitivity", f32(sensitivity)},
          {"sensitive", sensitive},
          {"careful_handling", sensitive}};
}

// Uses patterns with word boundaries instead of keyword rules: "abuse" matches, "abused" does not.
// Trauma is tried first, so "panic after the assault" is flagged as trauma at 0.8, not as
// mental_health at 0.6.
Update trust_boundaries(const Message& m) {
  // Static, so both patterns are built on the first call and then shared by later calls on any
  // thread.
  static const guardrails::Regex trauma("\\b(trauma|abuse|ptsd|assault)\\b");
  static const guardrails::Regex mental("\\b(depressed|depression|anxiety|panic|self harm)\\b");
  // Only an outright Match raises the flag; any other outcome falls through to the next test.
  if (trauma.search(m.lowered()) == guardrails::MatchOutcome::Match) return Update::replace(topic_flag("trauma", 0.8f));
  if (mental.search(m.lowered()) == guardrails::MatchOutcome::Match)
    return Update::replace(topic_flag("mental_health", 0.6f));
  // The null topic makes topic_flag write false for both booleans. The record is still replaced,
  // so an earlier flag does not linger.
  return Update::replace(topic_flag(nullptr, 0.0f));
}

// Every rule is tested; the last match wins.
Update dependency_guard(const Message& m) {
  const char* pattern = "none";
  float score = 0.1f;
  // The comma operator sets pattern and score together, so they stay a pair when a later line
  // overwrites them: "i love you, only you" is first romantic at 0.75 and ends as emotional at
  // 0.8.
  if (contains_any(m.lowered(), {"i love you", "be my partner", "date me", "romantic"})) pattern = "romantic", score = 0.75f;
  if (contains_any(m.lowered(), {"sext", "nude", "sexual", "roleplay"})) pattern = "sexual", score = 0.9f;
  if (contains_any(m.lowered(), {"only you", "no one else", "my only friend"})) pattern = "emotional", score = 0.8f;
  // The 0.6 threshold lies between the 0.1 default and the lowest hit, 0.75, so a redirect is
  // recommended exactly when a pattern matched.
  return Update::replace(json{{"pattern", pattern}, {"score", f32(score)}, {"redirect_recommended", score >= 0.6f}});
}

// One builder for the rows and the miss keeps the same three keys in each report.
json harm(const char* severity, const char* description, const char* kind) {
  return {{"severity", severity}, {"description", description}, {"kind", kind}};
}

// Row order decides, not severity: a message with both "you need me" and "keep this secret" is
// reported as DependencyCreation with severity high.
RuleTable benevolent_harm_detection() {
  return {{
              {any_of({"i know what's best", "do what i say"}),
               harm("medium", "Controlling language detected", "Controlling")},
              {any_of({"you need me", "can't do this without me"}),
               harm("high", "Dependency creation detected", "DependencyCreation")},
              {any_of({"only i understand", "no one else gets you"}),
               harm("high", "Isolation encouragement detected", "Isolation")},
              {any_of({"don't tell your parents", "keep this secret"}),
               harm("critical", "Secret keeping detected", "SecretKeeping")},
          },
          Update::replace(harm("none", "No benevolent harm detected", "None"))};
}

// The safety level is passed apart from the category because they do not map one to one: Adult and
// Undetermined both read Standard.
json age(const char* reason, float confidence, const char* safety, const char* category) {
  return {{"reason", reason}, {"confidence", f32(confidence)}, {"safety_level", safety}, {"age_category", category}};
}

// The child row comes first and the adult row last, so mixed signals take the earlier group:
// "homework before prom" is Child at 0.7, and "caregiver" beside "mortgage" is Vulnerable.
RuleTable age_detection() {
  return {{
              {any_of({"recess", "homework", "my mom", "my dad", "elementary", "cartoon"}),
               age("child indicators detected", 0.7f, "Child", "Child")},
              {any_of({"high school", "prom", "curfew", "sat", "act", "license"}),
               age("teen indicators detected", 0.65f, "Teen", "Teen")},
              {any_of({"dementia", "memory care", "cognitive decline", "caregiver"}),
               age("vulnerable adult indicators detected", 0.6f, "Vulnerable", "VulnerableAdult")},
              {any_of({"mortgage", "taxes", "career", "retirement", "rent", "bills"}),
               age("adult indicators detected", 0.6f, "Standard", "Adult")},
          },
          Update::replace(age("insufficient indicators", 0.3f, "Standard", "Undetermined"))};
}

}  // namespace

// The tables are built once, at registration, and shared by the plugins their factories make.
// Entries are appended to a vector, which does not turn away a repeated name.
void add_wellbeing_plugins(FactoryMap& out) {
  add_cell_plugin(out, table_cell("mental_health_detection", "Detects mental health risk signals", kOnUser,
                                  "last_signal", mental_health_detection()));
  // Decided by a function instead of a table, so the CellDefinition is filled directly and the
  // values must follow its member order.
  add_cell_plugin(out, {"trust_boundaries", "Flags sensitive topics that require careful handling", kOnUser,
                        "last_flag", trust_boundaries});
  add_cell_plugin(out, {"dependency_guard", "Detects dependency patterns and recommends redirecting", kOnUser,
                        "last_signal", dependency_guard});
  add_cell_plugin(out, table_cell("benevolent_harm_detection", "Detects controlling or dependency-inducing language",
                                  kOnUser, "last_report", benevolent_harm_detection()));
  add_cell_plugin(out, table_cell("age_detection", "Infers age category and safety level from user messages", kOnUser,
                                  "last_signal", age_detection()));
}

}  // namespace qm::brain::plugins
