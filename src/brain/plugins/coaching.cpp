// Coaching and goals: relationship goals, goal follow-ups, micro-steps,
// check-ins, opening tips, motivation and reflection questions.
#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// The weights are fixed per row, not measured from the message.
json goal(const char* text, const char* category, float weight) {
  return {{"goal", text}, {"category", category}, {"weight", f32(weight)}};
}
// The goal is a fixed label, not text taken from the message: "my goal is to run" stores "current
// goal". The follow-up is the same for all three labels.
json continuity(const char* text) { return {{"goal", text}, {"follow_up", "Ask for progress on the last stated objective"}}; }
json motivation(const char* message) { return {{"message", message}, {"micro_step", "Pick one five-minute action"}}; }

// The fallback replaces too, so a learning goal lasts until the next message without a listed
// word, which puts the support goal back at weight 0.5.
RuleTable ai_goals() {
  return {{{any_of({"learn", "study"}), goal("Help the user learn effectively", "learning", 0.6f)},
           {any_of({"plan", "goal"}), goal("Support the user with planning", "productivity", 0.6f)}},
          Update::replace(goal("Provide supportive, engaging conversations", "support", 0.5f))};
}

RuleTable goal_continuity() {
  return {{{any_of({"goal"}), continuity("current goal")}, {any_of({"working on"}), continuity("ongoing effort")}},
          Update::replace(continuity("primary focus"))};
}

// The records here are plain strings, not objects, so code that reads this cell must not look for
// keys in it. The first-impression and self-reflection tables do the same.
RuleTable proactive_coach() {
  return {{{any_of({"overwhelmed"}), "Pick one small task you can finish in 10 minutes"},
           {any_of({"stuck"}), "Define the next smallest action you can take"}},
          Update::replace("Clarify the next actionable step")};
}

// The fallback clears instead of storing a default, since there is no neutral check-in to offer.
// An observation therefore does not outlive the next user message that lacks both phrases.
RuleTable proactive_awareness() {
  return {{{any_of({"last time", "remember"}),
            json{{"observation", "Check-in on a previously mentioned topic"}, {"priority", "medium"}}}},
          Update::clear()};
}

RuleTable first_impression_coach() {
  return {{{any_of({"introduce", "first impression"}), "Lead with warmth and a crisp summary"}},
          Update::replace("Keep the opening concise and friendly")};
}

// The escape in the first message is an em dash, which keeps the source in ASCII. The JSON
// library's dump throws on strings that are not UTF-8 by default, so the compiler has to encode
// narrow literals as UTF-8.
RuleTable motivation_micro_coach() {
  return {{{any_of({"tired", "burned out"}), motivation("It's okay to go slower\u2014small progress still counts")}},
          Update::replace(motivation("You can make progress with one small step"))};
}

// A question is stored either way: "why" selects the one about values, and other messages get the
// general one about importance.
RuleTable self_reflection_mentor() {
  return {{{any_of({"why"}), "What value matters most to you here?"}},
          Update::replace("What feels most important about this situation?")};
}

}  // namespace

// All seven plugins are plain tables run on user messages, so a new coaching hint needs just a
// table function above and an entry here. The quoted name is what the plugin is registered under,
// and changing it changes how it is found.
void add_coaching_plugins(FactoryMap& out) {
  add_cell_plugin(out, table_cell("ai_goals", "Tracks a lightweight relationship goal for the AI", kOnUser, "last_goal",
                                  ai_goals()));
  add_cell_plugin(out, table_cell("goal_continuity", "Tracks ongoing goals and suggests follow-ups", kOnUser,
                                  "last_signal", goal_continuity()));
  add_cell_plugin(out, table_cell("proactive_coach", "Suggests proactive micro-steps", kOnUser, "last_step",
                                  proactive_coach()));
  add_cell_plugin(out, table_cell("proactive_awareness", "Suggests proactive check-ins during a conversation", kOnUser,
                                  "last_observation", proactive_awareness()));
  add_cell_plugin(out, table_cell("first_impression_coach", "Offers first-impression coaching prompts", kOnUser,
                                  "last_tip", first_impression_coach()));
  add_cell_plugin(out, table_cell("motivation_micro_coach", "Delivers short motivational nudges", kOnUser,
                                  "last_prompt", motivation_micro_coach()));
  add_cell_plugin(out, table_cell("self_reflection_mentor", "Prompts self-reflection questions", kOnUser,
                                  "last_question", self_reflection_mentor()));
}

}  // namespace qm::brain::plugins
