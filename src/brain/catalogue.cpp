/*
 * Gathers the built-in plugin factories family by family, puts them into one fixed order and
 * builds a manager from them. The add functions share one list of name and factory pairs;
 * builtin_catalogue picks from it by name, following kRegistrationOrder, and build_builtin_manager
 * registers the result before loading what the document selects. A new plugin therefore needs both
 * a factory in a family and its name in the order list.
 */
#include "brain/catalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "brain/plugins/families.h"

namespace qm::brain {
namespace {

// Each name must match its family's spelling exactly. A factory whose name is not listed here is
// left out of the catalogue without a message, while a listed name that has no factory ends the
// process.
constexpr std::string_view kRegistrationOrder[] = {
    "abstraction_extraction", "age_detection", "ai_goals", "ai_safety", "benevolent_harm_detection",
    "business_intelligence", "conversation_grading", "cognitive_presence", "context_awareness",
    "conversational_diversity", "deep_insight", "deep_planning", "dependency_guard", "dignity_and_love",
    "digital_twin_manager", "discovery_classification", "domain_knowledge", "empathy_tone_balancer",
    "experimentation", "explainability", "first_impression_coach", "goal_continuity", "evolutionary_reasoning",
    "meta_awareness", "critical_thinking", "first_principles", "internal_monologue", "grounding",
    "high_stakes_detection", "humor_intelligence", "internal_life", "persona_simulation", "need_recognition",
    "political_neutrality", "mandatory_self_critique", "mental_health_detection", "motivation_micro_coach",
    "meta_learning", "narrative_identity", "proactive_coach", "relational_insight", "sentiment_tuner",
    "response_formatter", "structural_analogy", "system_diagnostics", "personality", "personality_orchestrator",
    "self_awareness", "self_reflection_mentor", "self_optimization", "zep_context_enricher", "proactive_awareness",
    "purpose", "emotional_state", "emotional_intelligence", "trust_boundaries", "trust_transparency",
    "ethical_framework", "causal_reasoning", "probabilistic_reasoning", "zero_cost_reasoning",
};

}  // namespace

std::vector<std::pair<std::string, BrainPluginFactory>> builtin_catalogue(const nlohmann::json& document,
                                                                          const BrainServices& services) {
  FactoryMap families;
  plugins::add_abstraction_plugin(families, document, services);
  plugins::add_transparency_plugins(families);
  plugins::add_safety_plugins(families);
  plugins::add_wellbeing_plugins(families);
  plugins::add_advice_plugins(families);
  plugins::add_reasoning_analysis_plugins(families);
  plugins::add_reasoning_suggestion_plugins(families);
  plugins::add_topic_plugins(families);
  plugins::add_engagement_plugins(families);
  plugins::add_signal_plugins(families);
  plugins::add_personality_plugins(families);
  plugins::add_emotion_plugins(families);
  plugins::add_inner_life_plugins(families);
  plugins::add_coaching_plugins(families);

  std::vector<std::pair<std::string, BrainPluginFactory>> catalogue;
  catalogue.reserve(std::size(kRegistrationOrder));
  for (const auto name : kRegistrationOrder) {
    // This searches from the front, so of two factories added under one name the first is taken.
    const auto found = std::find_if(families.begin(), families.end(), [&](const auto& f) { return f.first == name; });
    if (found == families.end()) {
      // The list and the families are fixed together; a gap is a build fault.
      std::fprintf(stderr, "brain plugin without a factory: %.*s\n", static_cast<int>(name.size()), name.data());
      std::abort();
    }
    catalogue.emplace_back(std::string(name), found->second);
  }
  return catalogue;
}

std::shared_ptr<BrainManager> build_builtin_manager(const nlohmann::json& document, const BrainServices& services) {
  auto manager = std::make_shared<BrainManager>(document);
  // The temporary list lives until the loop ends, so its names and factories can be moved out.
  // Registration has to be complete before load_plugins runs, because that skips a name it finds
  // no factory for.
  for (auto& [name, factory] : builtin_catalogue(document, services))
    manager->register_factory(std::move(name), std::move(factory));
  (void)manager->load_plugins();
  return manager;
}

}  // namespace qm::brain
