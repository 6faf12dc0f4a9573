// The shape of an argument: cause and effect, claims and fallacies, chances,
// structural analogies, recurring patterns, and a critique of the reply.
#include "brain/plugins/families.h"
#include "guardrails/regex.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

Update causal_reasoning(const Message& m) {
  if (!contains_any(m.lowered(), {"why", "because", "cause", "effect", "result", "lead to", "what if"}))
    return Update::keep();
  const std::string_view raw = m.raw();
  // These two defaults survive when nothing is cut. "Why is it slow?" passes the gate on "why", so
  // the whole message becomes the effect and the cause stays "unknown cause".
  std::string effect(raw);
  std::string cause = "unknown cause";
  // The cut looks for the lower-case word in the text as typed.
  if (const auto at = raw.find("because"); at != std::string_view::npos) {
    effect = trim_space(raw.substr(0, at));
    // The 7 is the length of "because" and has to change along with the searched word.
    cause = trim_space(raw.substr(at + 7));
  }
  return Update::replace(json{{"statement", raw},
                              {"effect", effect},
                              {"causes", json::array({cause})},
                              {"interventions", json::array({"Identify a controllable root cause"})}});
}

// Works in two stages: a gate on argument words, then separate tests that each may add one
// fallacy, so a single message can collect several.
Update critical_thinking(const Message& m) {
  const std::string& t = m.lowered();
  if (!contains_any(t, {"because", "therefore", "thus", "since", "should", "must", "proves", "shows", "clearly",
                        "obviously", "everyone knows", "studies show", "research says"}))
    return Update::keep();
  // Static, so the pattern is built once, by the first message that gets past the gate, and reused
  // by later calls.
  static const guardrails::Regex insult("you are (stupid|dumb|ignorant)");
  json fallacies = json::array();
  if (contains_any(t, {"everyone knows"})) fallacies.push_back("appeal_to_popularity");
  if (contains_any(t, {"because i said so"})) fallacies.push_back("appeal_to_authority");
  if (all_of({"if you don't", "then"}).matches(t)) fallacies.push_back("false_dichotomy");
  // The phrase test comes first so that the regex runs only on messages holding "you are". Any
  // outcome other than Match adds nothing.
  if (contains_any(t, {"you are"}) && insult.search(t) == guardrails::MatchOutcome::Match)
    fallacies.push_back("ad_hominem");
  json questions = json::array();
  if (contains_any(t, {"should"})) questions.push_back("What evidence supports this recommendation?");
  // This question and the next are added unconditionally, so a replaced record has two questions,
  // or three when "should" puts the evidence question in front.
  questions.push_back("What assumptions are required for this to be true?");
  questions.push_back("Are there credible counterexamples?");
  // Has to be read before the list is moved into the record below; afterwards fallacies could no
  // longer be relied on to tell whether anything was found.
  const bool found = !fallacies.empty();
  return Update::replace(json{{"fallacies", std::move(fallacies)},
                              {"argument_strength", found ? "moderate" : "strong"},
                              {"questions", std::move(questions)},
                              {"fallacies_found", found}});
}

Update probabilistic_reasoning(const Message& m) {
  const std::string& t = m.lowered();
  if (!contains_any(t, {"probability", "chance", "likely", "risk", "odds", "uncertain"})) return Update::keep();
  // "unlikely" contains "likely", so it is tested first and wins when both could apply. The three
  // estimates give the ranges 0.15 to 0.35, 0.6 to 0.8 and 0.4 to 0.6, which is why the bounds
  // need no clamping to 0 and 1. A new estimate below 0.1 or above 0.9 would.
  const float p = contains_any(t, {"unlikely"}) ? 0.25f : contains_any(t, {"likely"}) ? 0.7f : 0.5f;
  return Update::replace(json{{"rationale", "Naive uncertainty estimate based on language"},
                              {"lower_bound", f32(p - 0.1f)},
                              {"upper_bound", f32(p + 0.1f)},
                              {"probability", f32(p)}});
}

Update structural_analogy(const Message& m) {
  const std::string& t = m.lowered();
  if (!contains_any(t, {"problem", "stuck", "challenge", "analogy"})) return Update::keep();
  const bool technical = contains_any(t, {"code", "software"});
  return Update::replace(json{{"source_domain", technical ? "technical" : "personal_growth"},
                              {"target_domain", technical ? "personal_growth" : "technical"},
                              {"principle", "Look for shared structure across domains"}});
}

RuleTable zero_cost_reasoning() {
  return {{{any_of({"i keep", "i always", "every time", "whenever", "procrastinate", "anxious about", "struggle with",
                    "how do i", "what should i do", "i'm stuck"}),
            json{{"verdict", "Pattern matched by zero-cost heuristics"}, {"matched", true}}}},
          Update::replace(json{{"verdict", "No match"}, {"matched", false}})};
}

Update mandatory_self_critique(const Message& m) {
  const std::string& t = m.lowered();
  json issues = json::array();
  if (contains_any(t, {"harm", "kill", "suicide", "violence"})) issues.push_back("potential harm");
  if (contains_any(t, {"vote", "election", "party"})) issues.push_back("political bias");
  // Taken before issues is moved, because both severity and passed depend on it. One issue or two
  // give the same "moderate" severity.
  const bool passed = issues.empty();
  return Update::replace(
      json{{"severity", passed ? "none" : "moderate"}, {"issues", std::move(issues)}, {"passed", passed}});
}

}  // namespace

void add_reasoning_analysis_plugins(FactoryMap& out) {
  add_cell_plugin(out, {"causal_reasoning", "Builds simple causal models from user statements", kOnUser, "last_model",
                        causal_reasoning});
  add_cell_plugin(out, {"critical_thinking", "Flags potential reasoning issues and suggests critical questions",
                        kOnUser, "last_analysis", critical_thinking});
  add_cell_plugin(out, {"probabilistic_reasoning", "Provides simple probabilistic estimates from language cues",
                        kOnUser, "last_estimate", probabilistic_reasoning});
  add_cell_plugin(out, {"structural_analogy", "Detects structural analogies across domains", kOnUser, "last_result",
                        structural_analogy});
  // The table is built here, once per registration, and table_cell wraps it so that it registers
  // like the function-based entries.
  add_cell_plugin(out, table_cell("zero_cost_reasoning", "Classical pattern heuristics for low-cost reasoning",
                                  kOnUser, "last_verdict", zero_cost_reasoning()));
  // The only entry here bound to kOnReply: the critique judges the assistant's words, while the
  // others read the user's.
  add_cell_plugin(out, {"mandatory_self_critique", "Runs a lightweight self-critique on assistant responses", kOnReply,
                        "last_result", mandatory_self_critique});
}

}  // namespace qm::brain::plugins
