// The emotional colour of each user message and the answer it calls for.
#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// All three rules are tested; each match adds its emotion.
Update emotional_state(const Message& m) {
  // Started as an empty object, because a default json is null and a message without emotions
  // would then report null instead of {}.
  json emotions = json::object();
  // The three checks are independent, so "excited but worried" stores excitement 0.7 and concern
  // 0.6 together. The weights are fixed and do not grow with repeated words.
  if (contains_any(m.lowered(), {"excited", "awesome"})) emotions["excitement"] = f32(0.7f);
  if (contains_any(m.lowered(), {"worried", "anxious"})) emotions["concern"] = f32(0.6f);
  if (contains_any(m.lowered(), {"confused", "unsure"})) emotions["uncertainty"] = f32(0.5f);
  // One match or three give the same 0.55, and no match gives the baseline 0.5. This has to be
  // worked out before the next statement moves the emotions away.
  const float intensity = emotions.empty() ? 0.5f : 0.55f;
  return Update::replace(
      json{{"emotions", std::move(emotions)}, {"baseline", f32(0.5f)}, {"intensity", f32(intensity)}});
}

json assessment(const char* emotion, const char* intensity, const char* style) {
  return {{"emotion", emotion}, {"intensity", intensity}, {"response_style", style}};
}

// A message with none of the four words is assessed as neutral, mild and supportive, replacing the
// assessment of the message before it.
RuleTable emotional_intelligence() {
  return {{{any_of({"overwhelmed", "stressed"}), assessment("overwhelmed", "moderate", "calm_soothing")},
           {any_of({"sad", "down"}), assessment("sad", "moderate", "empathetic")}},
          Update::replace(assessment("neutral", "mild", "supportive"))};
}

// The two records share their keys, so only the values tell a validation-first answer from the
// ordinary blend.
RuleTable empathy_tone_balancer() {
  return {{{any_of({"sad", "hurt"}), json{{"empathy_level", "high"}, {"guidance", "Lead with validation before advice"}}}},
          Update::replace(json{{"empathy_level", "moderate"}, {"guidance", "Blend empathy with action steps"}})};
}

json tone(const char* name, float strength) { return {{"tone", name}, {"strength", f32(strength)}}; }

// "anxious" gives calming at 0.8 and "great" gives energetic at 0.7; without a listed word the
// tone returns to neutral at 0.4.
RuleTable sentiment_tuner() {
  return {{{any_of({"excited", "great"}), tone("energetic", 0.7f)},
           {any_of({"anxious", "overwhelmed", "frustrated"}), tone("calming", 0.8f)}},
          Update::replace(tone("neutral", 0.4f))};
}

}  // namespace

void add_emotion_plugins(FactoryMap& out) {
  // Passed as a function because a table decides on one ready-made record, while this plugin
  // combines several matches into one.
  add_cell_plugin(out, {"emotional_state", "Tracks a lightweight emotional state snapshot", kOnUser, "last_snapshot",
                        emotional_state});
  add_cell_plugin(out, table_cell("emotional_intelligence", "Detects user emotion and recommends a response style",
                                  kOnUser, "last_assessment", emotional_intelligence()));
  add_cell_plugin(out, table_cell("empathy_tone_balancer", "Balances empathy level and guidance", kOnUser,
                                  "last_balance", empathy_tone_balancer()));
  add_cell_plugin(out, table_cell("sentiment_tuner", "Suggests tone adjustments based on sentiment", kOnUser,
                                  "last_adjustment", sentiment_tuner()));
}

}  // namespace qm::brain::plugins
