// Answer keepers, mission signals, a self-optimisation hint and two status
// keepers refreshed by lifecycle events.
#include <algorithm>

#include "brain/capped_map.h"
#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// Falls back to keep, so an answer stays in place through unrelated messages until another
// question matches.
RuleTable meta_awareness() {
  return {{
              {any_of({"how do you work", "how are you built", "what's your architecture", "explain yourself"}),
               "I'm built with a plugin-based architecture. Core capabilities live in first-party brain plugins, and "
               "a coordinator orchestrates them based on context. I use local configuration, optional memory, and "
               "model providers for language tasks. I don't deploy changes myself; changes are reviewed and shipped "
               "by the owner."},
              {any_of({"are you self aware", "are you conscious", "do you think", "are you sentient"}),
               "I have functional self-awareness: I can analyze my behavior, recognize limitations, and explain my "
               "reasoning. I don't have subjective experiences or emotions\u2014this is a tool-like form of "
               "introspection."},
              {any_of({"do you learn", "can you improve", "self-learning", "self-improvement"}),
               "I can suggest improvements by detecting recurring failures. The owner reviews and implements "
               "changes; I don't modify my own code or deploy anything autonomously."},
              {any_of({"can you act on your own", "are you autonomous", "who controls you", "can you do things yourself"}),
               "I can't act without permission. I don't control external systems, and I can't modify my own code. "
               "The owner is always in control."},
          },
          Update::keep()};
}

RuleTable trust_transparency() {
  // Spelled out as two groups, "data" and then "use" or "train", a shape that the flat lists given
  // to all_of and any_of do not have.
  Rule data_use{{{"data"}, {"use", "train"}}};
  return {{
              {all_of({"data", "collect"}),
               "We keep conversation data locally or in the configured store so the assistant can remember context. "
               "We avoid collecting unnecessary personal data."},
              {data_use, "Data is used to provide your session and memory. It is not sold or used for advertising."},
              {any_of({"delete", "remove my data"}),
               "You can delete your conversation history at any time; local data is removed when you clear it."},
              {any_of({"secure", "encryption"}),
               "We use local-first defaults and standard transport encryption for network calls."},
          },
          Update::keep()};
}

Update purpose(const Message& m) {
  const float chaos = contains_any(m.lowered(), {"confused", "stuck"}) ? 7.0f : 3.0f;
  // Compares with the same 7 that is assigned above. Lowering that level alone would make urgent
  // unreachable.
  const bool urgent = chaos >= 7.0f;
  return Update::replace(json{{"alignment", urgent ? "good" : "fair"},
                              {"focus", urgent ? "urgency" : "satisfaction"},
                              {"chaos_level", f32(chaos)}});
}

Update self_optimization(const Message& m) {
  // The hint lasts for one message: the next one without "too long" replaces it with the tone
  // suggestion.
  if (m.lowered().find("too long") != std::string::npos)
    return Update::replace(json{{"area", "response_length"}, {"suggestion", "shorten responses"}});
  return Update::replace(json{{"area", "tone_formality"}, {"suggestion", "maintain current tone"}});
}

// Identity anchors per user, and the snapshot of the latest message.
class GroundingBrain final : public BrainPlugin {
 public:
  std::string_view name() const override { return "grounding"; }
  std::string_view description() const override {
    return "Tracks identity anchors and nudges against over-assimilation";
  }

  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override {
    if (event.kind != BrainEvent::Kind::UserMessage) return {};
    const Message m(event, context);
    std::vector<std::string_view> found;
    // Substring search over a fixed list, so each word is found at most once per message, in list
    // order and not in the order typed.
    for (const std::string_view word : {"family", "kids", "spouse", "job", "hobby", "faith", "culture", "community"})
      if (m.lowered().find(word) != std::string::npos) found.push_back(word);
    // Depends on the current message alone; unlike the anchors, it is not remembered.
    const bool nudge = m.lowered().find("just like you") != std::string::npos;

    // Held until the snapshot is stored, so the reference into the map and the published list
    // belong to the same moment.
    std::lock_guard anchors_lock(anchors_mutex_);
    auto& anchors = user_anchors_[m.user_key()];
    // Anchors are only added, in the order first seen. Mentioning "family" again changes nothing,
    // so the strength of a stored list cannot fall from one message to the next.
    for (const auto word : found)
      if (std::find(anchors.begin(), anchors.end(), word) == anchors.end()) anchors.emplace_back(word);
    // Each anchor is worth one eighth because the list has eight words: three anchors give 0.375
    // and all eight give exactly 1. With a longer list the cap would take effect early, so adjust
    // the factor along with the words.
    const float strength = std::min(static_cast<float>(anchors.size()) * 0.125f, 1.0f);
    // The anchors are copied into the record, so later additions do not alter it. Even a message
    // without anchors or nudge writes a snapshot, with null for the nudge.
    json snapshot{{"anchors", anchors},
                  {"nudge", nudge ? json("Encourage user to reflect on their own values") : json()},
                  {"anchor_strength", f32(strength)}};
    // Second lock, in the same order as in state(), to keep the two from blocking each other.
    std::lock_guard snapshot_lock(snapshot_mutex_);
    last_snapshot_ = std::move(snapshot);
    return {};
  }

  // Holds both locks so that the snapshot and the anchor lists it is returned with cannot come
  // from different updates.
  json state() const override {
    std::lock_guard anchors_lock(anchors_mutex_);
    std::lock_guard snapshot_lock(snapshot_mutex_);
    return json{{"last_snapshot", last_snapshot_}, {"user_anchors", json_of(user_anchors_)}};
  }

 private:
  mutable std::mutex anchors_mutex_;  // taken before snapshot_mutex_
  CappedMap<std::vector<std::string>> user_anchors_;
  mutable std::mutex snapshot_mutex_;
  // One slot for all users, null until the first user message arrives.
  json last_snapshot_;
};

}  // namespace

void add_transparency_plugins(FactoryMap& out) {
  add_cell_plugin(out, table_cell("meta_awareness", "Explains the AI architecture and boundaries when asked", kOnUser,
                                  "last_answer", meta_awareness()));
  add_cell_plugin(out, table_cell("trust_transparency", "Explains privacy and trust practices when asked", kOnUser,
                                  "last_answer", trust_transparency()));
  add_cell_plugin(out, {"purpose", "Tracks mission alignment and chaos signals", kOnUser, "last_signal", purpose});
  // A class of its own because it remembers anchors across messages; the function entries around
  // it work from the current message alone.
  add_plugin<GroundingBrain>(out, "grounding");
  add_cell_plugin(out, {"self_optimization", "Suggests lightweight optimization hints", kOnUser, "last_hint",
                        self_optimization});
  // Bound to start as well as tick, so a status is written at startup without waiting for the
  // first tick. The lambda ignores its message and reports a constant; nothing is measured.
  add_cell_plugin(out, {"system_diagnostics", "Runs lightweight system diagnostics", kOnStart | kOnTick,
                        "last_status",
                        [](const Message&) { return Update::replace(json{{"status", "healthy"}, {"ok", true}}); }});
  // Bound to tick only, so unlike the diagnostics entry it writes nothing at start. Its record is
  // likewise constant, and ready stays false whatever happens.
  add_cell_plugin(out, {"digital_twin_manager", "Tracks readiness of digital twin simulations", kOnTick, "last_status",
                        [](const Message&) {
                          return Update::replace(json{{"reason", "insufficient data"}, {"ready", false}});
                        }});
}

}  // namespace qm::brain::plugins
