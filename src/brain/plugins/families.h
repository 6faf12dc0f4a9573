// The built-in plugin families; each adds its plugins' factories by name.
#pragma once
#include "brain/rules.h"

namespace qm::brain {
// A forward declaration is enough because the type appears below only as a reference, which spares
// the families the cost of its full definition.
struct BrainServices;
}

namespace qm::brain::plugins {

void add_transparency_plugins(FactoryMap& out);
void add_safety_plugins(FactoryMap& out);
void add_wellbeing_plugins(FactoryMap& out);
void add_advice_plugins(FactoryMap& out);
// Alone in taking the configuration document and the services, which its plugin's constructor
// needs; the other families need just the map they fill.
void add_abstraction_plugin(FactoryMap& out, const nlohmann::json& document, const BrainServices& services);
void add_reasoning_analysis_plugins(FactoryMap& out);
void add_reasoning_suggestion_plugins(FactoryMap& out);
void add_topic_plugins(FactoryMap& out);
void add_engagement_plugins(FactoryMap& out);
void add_signal_plugins(FactoryMap& out);
void add_personality_plugins(FactoryMap& out);
void add_emotion_plugins(FactoryMap& out);
void add_inner_life_plugins(FactoryMap& out);
void add_coaching_plugins(FactoryMap& out);

}  // namespace qm::brain::plugins
