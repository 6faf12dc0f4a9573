// A small fixed-form inner life: a reflection, a thought process, a
// self-reflection depth, and identity evolution counted over start events.
#include <cstdint>
#include <string>

#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// Only the category varies; the reflection text and the curiosity of 0.6 are constants.
json life(const char* category) {
  return {{"reflection", "Captured a lightweight internal reflection"}, {"category", category}, {"curiosity", f32(0.6f)}};
}

// "learn" and "improve" lead to the same record, so telling them apart later means giving one a
// new category. A message with none of the three words is filed as user_interaction.
RuleTable internal_life() {
  return {{{any_of({"pattern"}), life("pattern_observation")},
           {any_of({"learn"}), life("self_improvement")},
           {any_of({"improve"}), life("self_improvement")}},
          Update::replace(life("user_interaction"))};
}

// The input is the sole field taken from the message, in its original case. The rest, including
// the confidence of 0.6, is fixed text and does not reflect any analysis of what was said.
Update internal_monologue(const Message& m) {
  return Update::replace(json{{"input", m.raw()},
                              {"intent", "acknowledge intent"},
                              {"analysis", "identify constraints and context"},
                              {"emotional_tone", "calm, supportive"},
                              {"appropriateness", "appropriate"},
                              {"perspective", "consider alternative viewpoints"},
                              {"plan", "respond with clarity and empathy"},
                              {"confidence", f32(0.6f)}});
}

json reflection(const char* depth) { return {{"reflection", "Reflecting on purpose and impact"}, {"depth", depth}}; }

// The rows hold whole phrases in lowercase. Either one sets the depth to deep, and the next
// message without them sets it back to medium.
RuleTable self_awareness() {
  return {{{any_of({"why do you exist"}), reflection("deep")}, {any_of({"what are you"}), reflection("deep")}},
          Update::replace(reflection("medium"))};
}

// Start events raise a counter, and a user's question about change copies that counter into a
// record. The count lives in memory and begins at zero for each new instance.
class NarrativeIdentityBrain final : public BrainPlugin {
 public:
  std::string_view name() const override { return "narrative_identity"; }
  std::string_view description() const override { return "Tracks identity evolution signals"; }

  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override {
    if (event.kind == BrainEvent::Kind::Start) {
      // Starting changes the count alone; a signal recorded earlier keeps its number.
      std::lock_guard lock(count_mutex_);
      ++update_count_;
      return {};
    }
    if (event.kind != BrainEvent::Kind::UserMessage) return {};
    const Message m(event, context);
    // Ordinary messages leave here before either lock is taken, and the last signal stays in
    // place.
    if (!contains_any(m.lowered(), {"why did you change", "how have you changed", "what changed"})) return {};
    std::uint32_t updates = 0;
    {
      // Released before the record is written: the two cells are never held together.
      std::lock_guard lock(count_mutex_);
      // Copied out so that the number can be used once the lock is gone. A start event arriving
      // after this point is not in the record being written.
      updates = update_count_;
    }
    std::lock_guard lock(signal_mutex_);
    // The number is fixed at the time of the question. If a user asks after two starts and a third
    // follows, this record still says 2 while state() reports an update_count of 3.
    last_signal_ = {{"summary", "Identity evolution tracked across updates"}, {"updates", updates}};
    return {};
  }

  // The two values are read under separate locks, so they need not belong to the same instant when
  // events arrive meanwhile.
  json state() const override {
    std::uint32_t count = 0;
    {
      std::lock_guard lock(count_mutex_);
      count = update_count_;
    }
    std::lock_guard lock(signal_mutex_);
    return {{"last_signal", last_signal_}, {"update_count", count}};
  }

 private:
  mutable std::mutex count_mutex_;
  std::uint32_t update_count_ = 0;
  mutable std::mutex signal_mutex_;
  // Null until someone asks about change, however many starts have been counted.
  json last_signal_;
};

}  // namespace

void add_inner_life_plugins(FactoryMap& out) {
  add_cell_plugin(out, table_cell("internal_life", "Tracks lightweight internal experience and curiosity", kOnUser,
                                  "last_signal", internal_life()));
  add_cell_plugin(out, {"internal_monologue", "Creates a lightweight internal monologue summary", kOnUser,
                        "last_thought", internal_monologue});
  add_cell_plugin(out, table_cell("self_awareness", "Maintains a simple self-reflection signal", kOnUser,
                                  "last_reflection", self_awareness()));
  // Registered as a class because it reacts to start events as well as user messages and keeps a
  // count between them.
  add_plugin<NarrativeIdentityBrain>(out, "narrative_identity");
}

}  // namespace qm::brain::plugins
