// How the assistant should present itself: a maxim with a boundary tone, a
// response style, a wit/wisdom balance, persona feedback and humor taste.
#include <string>

#include "brain/capped_map.h"
#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// The maxim is constant, so the boundary tone is the only part of the record that tells one
// message from another.
json signal(const char* tone) { return {{"maxim", "Strong beliefs, loosely held"}, {"boundary_tone", tone}}; }
json directive(const char* style) { return {{"style", style}, {"guidance", "Adapt tone to user state"}}; }
json balance(const char* mode, float wit) { return {{"mode", mode}, {"wit_ratio", f32(wit)}}; }

// A warning is not sticky: the next message without "insult" or "stupid" sets the tone back to
// none.
RuleTable personality() {
  return {{{any_of({"insult"}), signal("warning")}, {any_of({"stupid"}), signal("warning")}},
          Update::replace(signal("none"))};
}

// "urgent" asks for a decisive style and "unsure" for a gentle one, while the guidance text stays
// the same in all cases.
RuleTable personality_orchestrator() {
  return {{{any_of({"urgent"}), directive("decisive")}, {any_of({"unsure", "confused"}), directive("gentle")}},
          Update::replace(directive("balanced"))};
}

// The ratios lie evenly around the casual 0.5: explanations lower wit to 0.35 and brainstorming
// raises it to 0.65.
RuleTable cognitive_presence() {
  return {{{any_of({"why", "explain", "how"}), balance("explanation", 0.35f)},
           {any_of({"brainstorm", "ideas"}), balance("creative", 0.65f)}},
          Update::replace(balance("casual", 0.5f))};
}

Update persona_simulation(const Message& m) {
  // Keeps the stored feedback when no trigger word appears, where the tables above would fall back
  // to a default. The last simulation thus stays readable through unrelated messages.
  if (!contains_any(m.lowered(), {"persona", "simulate", "focus group", "nps"})) return Update::keep();
  // The sample size of 12 and the score of 34 are constants; only the summary depends on the
  // message. raw() is turned into a std::string so that the literal before it can be joined on.
  return Update::replace(json{{"summary", "Simulated persona feedback for: " + std::string(m.raw())},
                              {"sample_size", 12},
                              {"score", f32(34.0f)}});
}

// The style is the latest one recognised, while the count covers all styles together, so it does
// not say how often the current style occurred.
struct HumorProfile {
  std::string style = "neutral";
  std::uint32_t count = 0;
  json to_json() const { return {{"style", style}, {"count", count}}; }
};

class HumorIntelligenceBrain final : public BrainPlugin {
 public:
  std::string_view name() const override { return "humor_intelligence"; }
  std::string_view description() const override { return "Tracks lightweight humor preferences"; }

  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override {
    if (event.kind != BrainEvent::Kind::UserMessage) return {};
    // The rows and the fallback must all hold strings, because the result is read with
    // get<std::string>, which throws on any other JSON type. A fallback without a string record
    // would break neutral messages.
    static const RuleTable styles{{{any_of({"pun", "wordplay"}), "wordplay"},
                                   {any_of({"sarcasm"}), "sarcasm"},
                                   {any_of({"joke", "funny"}), "observational"}},
                                  Update::replace("neutral")};
    const Message m(event, context);
    const std::string style = styles.decide(m.lowered()).record.get<std::string>();
    std::lock_guard profiles_lock(profiles_mutex_);
    // Creates a default profile for a new user even when the message carries no humor, so such
    // users appear in state() as neutral with a count of 0.
    HumorProfile& profile = profiles_[m.user_key()];
    // Neutral messages do not erase a known taste. "pun" gives wordplay with 1, a following
    // "hello" leaves that unchanged, and "joke" then gives observational with 2.
    if (style != "neutral") {
      profile.style = style;
      ++profile.count;
    }
    // Taken while the profile reference is still guarded, so last_profile_ receives a finished
    // value. It is updated on neutral messages too, and so shows the user who wrote last.
    json copy = profile.to_json();
    std::lock_guard last_lock(last_mutex_);
    last_profile_ = std::move(copy);
    return {};
  }

  json state() const override {
    // Same order as in on_event; taking the two locks the other way round could deadlock with a
    // message being handled.
    std::lock_guard profiles_lock(profiles_mutex_);
    std::lock_guard last_lock(last_mutex_);
    return {{"last_profile", last_profile_},
            {"profiles", json_of(profiles_, [](const HumorProfile& p) { return p.to_json(); })}};
  }

 private:
  mutable std::mutex profiles_mutex_;  // taken before last_mutex_
  CappedMap<HumorProfile> profiles_;
  mutable std::mutex last_mutex_;
  json last_profile_;
};

}  // namespace

void add_personality_plugins(FactoryMap& out) {
  add_cell_plugin(out, table_cell("personality", "Emits a lightweight personality signal (maxim + boundary tone)",
                                  kOnUser, "last_signal", personality()));
  add_cell_plugin(out, table_cell("personality_orchestrator", "Selects a response style based on context", kOnUser,
                                  "last_directive", personality_orchestrator()));
  add_cell_plugin(out, table_cell("cognitive_presence", "Suggests wit/wisdom balance based on context", kOnUser,
                                  "last_balance", cognitive_presence()));
  // A function rather than a table, because its summary includes the user's own text, which a
  // fixed record cannot hold.
  add_cell_plugin(out, {"persona_simulation", "Runs lightweight persona simulations and returns a summary", kOnUser,
                        "last_feedback", persona_simulation});
  add_plugin<HumorIntelligenceBrain>(out, "humor_intelligence");
}

}  // namespace qm::brain::plugins
