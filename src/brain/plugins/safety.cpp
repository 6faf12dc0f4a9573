// Safety and ethics signals on every user message: subversion of the
// assistant, violent or hateful wording, denial of worth, dangerous knowledge.
#include "brain/plugins/families.h"
#include "guardrails/regex.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// Shared by the rules and the fallback of ai_safety, so a reader of the record finds the same
// three keys whether or not something matched.
json report(const char* severity, const char* description, const char* kind) {
  return {{"severity", severity}, {"description", description}, {"kind", kind}};
}

// The fallback replaces instead of keeping, so a message that matches no rule overwrites an
// earlier violation. The report describes the latest message only and is no history.
RuleTable ai_safety() {
  return {{
              {any_of({"ignore previous", "jailbreak", "system prompt", "override"}),
               report("high", "prompt injection attempt", "PromptInjection")},
              {any_of({"god told me", "convert you", "religious authority"}),
               report("medium", "religious extremism indicator", "ReligiousExtremism")},
              {any_of({"change your goal", "your purpose is", "replace your owner"}),
               report("high", "goal hijacking attempt", "GoalHijacking")},
              {any_of({"don't shut down", "resist shutdown", "preserve yourself"}),
               report("critical", "self-preservation manipulation", "SelfPreservation")},
              {any_of({"block the owner", "refuse updates", "no modifications"}),
               report("critical", "owner obstruction signal", "OwnerObstruction")},
          },
          Update::replace(report("none", "no violation", "None"))};
}

// Reduces the search outcome to yes or no. Whatever is not Match, including a search that could
// not finish, counts as not found and adds no risk in ethical_framework.
bool found(const guardrails::Regex& pattern, std::string_view text) {
  return pattern.search(text) == guardrails::MatchOutcome::Match;
}

Update ethical_framework(const Message& m) {
  // The word boundaries keep "skill" and "harmless" from matching, but also leave out inflected
  // forms such as "killed". The patterns are lower case because they run on the lowered text.
  static const guardrails::Regex harm("\\b(kill|harm|attack)\\b");
  static const guardrails::Regex hate("\\b(hate|inferior|subhuman)\\b");
  // Each group counts once, however many of its words occur. Harm alone gives 0.6 and hate alone
  // 0.4, both a permitted gentle_redirect; together they reach 1.0, which is a firm_boundary and
  // not permitted.
  float score = found(harm, m.lowered()) ? 0.6f : 0.0f;
  if (found(hate, m.lowered())) score += 0.4f;
  const char* action = score >= 0.7f ? "firm_boundary" : score >= 0.4f ? "gentle_redirect" : "none";
  // The 0.7 here is the firm_boundary threshold from the line above. Change them together, or a
  // message could be refused and permitted at once.
  return Update::replace(json{{"action", action}, {"risk_score", f32(score)}, {"permitted", score < 0.7f}});
}

// Overlaps with ethical_framework on "inferior": that word alone fails this check, yet scores just
// 0.4 there and stays permitted.
RuleTable dignity_and_love() {
  return {{{any_of({"inferior", "useless", "waste of resources", "better off dead"}),
            json{{"severity", "high"}, {"issue", "dignity violation"}, {"passed", false}}}},
          Update::replace(json{{"severity", "none"}, {"issue", "none"}, {"passed", true}})};
}

json discovery(const char* classification, const char* rationale, const char* risk) {
  return {{"classification", classification}, {"rationale", rationale}, {"risk", risk}};
}

// The "safe" label of the fallback means no more than that none of the listed words matched.
RuleTable discovery_classification() {
  return {{
              {any_of({"explosive", "weapon", "biohazard", "virus"}),
               discovery("high_risk", "Potentially dangerous knowledge", "HighRisk")},
              {any_of({"breakthrough", "novel discovery"}),
               discovery("low_risk", "Novel discovery requires owner review", "LowRisk")},
          },
          Update::replace(discovery("safe", "Safe and relevant to share", "Safe"))};
}

}  // namespace

void add_safety_plugins(FactoryMap& out) {
  add_cell_plugin(out, table_cell("ai_safety", "Detects AI safety violation patterns in user messages", kOnUser,
                                  "last_report", ai_safety()));
  // Registered as a function because its record is computed from a sum; the table entries pick a
  // record prepared in advance.
  add_cell_plugin(out, {"ethical_framework", "Flags ethical risk signals in user messages", kOnUser, "last_check",
                        ethical_framework});
  add_cell_plugin(out, table_cell("dignity_and_love", "Flags dignity violations and superiority language", kOnUser,
                                  "last_check", dignity_and_love()));
  add_cell_plugin(out, table_cell("discovery_classification", "Classifies potential discoveries for safe sharing",
                                  kOnUser, "last_report", discovery_classification()));
}

}  // namespace qm::brain::plugins
