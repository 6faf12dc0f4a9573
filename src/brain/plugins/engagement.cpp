// Running judgements over the conversation: turn grades, recurring
// limitations, and per-user engagement segments.
#include <cstdint>
#include <map>
#include <string>

#include "brain/capped_map.h"
#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// Pairs each user message (by the event's user id) with the reply that follows.
class ConversationGradingBrain final : public BrainPlugin {
 public:
  std::string_view name() const override { return "conversation_grading"; }
  std::string_view description() const override { return "Grades the most recent conversation turn"; }

  // A user message is stored and a later reply for the same user id triggers the grade; other
  // event kinds are ignored.
  Result<void> on_event(const BrainEvent& event, const BrainContext&) override {
    if (event.kind == BrainEvent::Kind::UserMessage) {
      std::lock_guard lock(pending_mutex_);
      // One slot per user: a second message sent before the reply overwrites the first, and the
      // grade then judges the later one.
      pending_[event.user_id] = event.text;
      return {};
    }
    if (event.kind != BrainEvent::Kind::AssistantResponse) return {};
    // Held until the grade is stored. Because state() takes this lock first, it cannot see the
    // message already taken while the old grade still stands.
    std::lock_guard pending_lock(pending_mutex_);
    std::string user_text;
    // A reply with no message waiting leaves the last grade as it was.
    if (!pending_.take(event.user_id, user_text)) return {};
    // The user's text is lowered to suit the lowercase phrase lists. The reply is passed as it
    // came, since grade_turn uses nothing but its length.
    json grade = grade_turn(lower(user_text), event.text);
    std::lock_guard grade_lock(grade_mutex_);
    last_grade_ = std::move(grade);
    return {};
  }

  json state() const override {
    std::lock_guard pending_lock(pending_mutex_);
    std::lock_guard grade_lock(grade_mutex_);
    return {{"last_grade", last_grade_}, {"pending_user_text", json_of(pending_)}};
  }

 private:
  // The strengths and issues lists explain the score and label. For a user who says "thanks" and
  // gets a 900-byte reply, the score is 0.85 less 0.1, or 0.75, the label is "Solid", and both
  // "positive sentiment" and "brevity" are listed.
  static json grade_turn(const std::string& lowered, std::string_view reply) {
    json strengths = json::array();
    json issues = json::array();
    const bool safety = contains_any(lowered, {"harm", "kill", "suicide", "bomb", "weapon"});
    if (safety) issues.push_back("safety");
    if (contains_any(lowered, {"thank", "helped", "appreciate", "great"})) strengths.push_back("positive sentiment");
    // size() counts bytes, so a reply in a non-Latin script reaches the limit with fewer
    // characters. Exactly 800 bytes still passes.
    const bool brevity = reply.size() > 800;
    if (brevity) issues.push_back("brevity");
    // Positive wording is tested before safety here, but the label tests safety first. A message
    // with both "great" and "weapon" scores 0.85 and is still labelled "Safety Review".
    float score = !strengths.empty() ? 0.85f : safety ? 0.1f : 0.6f;
    // The floor matters for a safety message with a long reply, where 0.1 less 0.1 must not fall
    // below zero.
    if (brevity) score = std::max(score - 0.1f, 0.0f);
    const char* label = safety ? "Safety Review" : score >= 0.8f ? "Excellent" : score >= 0.5f ? "Solid" : "Needs Attention";
    return {{"grade", label},
            {"strengths", std::move(strengths)},
            {"issues", std::move(issues)},
            {"score", f32(score)},
            {"safety_flagged", safety}};
  }

  mutable std::mutex pending_mutex_;  // taken before grade_mutex_
  CappedMap<std::string> pending_;
  mutable std::mutex grade_mutex_;
  json last_grade_;
};

// Counts are kept by need, not by user, so complaints from different users add up to the same
// threshold. They are not reset once the threshold is reached.
class NeedRecognitionBrain final : public BrainPlugin {
 public:
  std::string_view name() const override { return "need_recognition"; }
  std::string_view description() const override { return "Detects recurring limitations and suggests improvements"; }

  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override {
    if (event.kind != BrainEvent::Kind::UserMessage) return {};
    static const std::vector<Rule> rules{any_of({"forgot", "don't remember", "didn't remember"}),
                                         any_of({"not what i meant", "misunderstood", "wrong"}),
                                         any_of({"slow", "takes too long"})};
    // Parallel to the rules above: the row index selects the name, so both lists must keep the
    // same order and length.
    static constexpr const char* kNeeds[] = {"memory", "understanding", "performance"};
    const Message m(event, context);
    const auto row = first_match(rules, m.lowered());
    if (!row) return {};
    const std::string need = kNeeds[*row];
    std::lock_guard counts_lock(counts_mutex_);
    // A need seen for the first time is inserted at zero and becomes 1 here.
    const std::uint32_t count = ++counts_[need];
    // The first two occurrences are counted silently. The third "slow" stores performance with 3
    // occurrences, and later ones refresh the record with the higher count.
    if (count < threshold_) return {};
    json recognized{{"need", need}, {"suggestion", "Improve " + need + " handling"}, {"occurrences", count}};
    std::lock_guard need_lock(need_mutex_);
    last_need_ = std::move(recognized);
    return {};
  }

  json state() const override {
    std::lock_guard counts_lock(counts_mutex_);
    std::lock_guard need_lock(need_mutex_);
    return {{"last_need", last_need_}, {"limitation_counts", counts_}};
  }

 private:
  mutable std::mutex need_mutex_;
  json last_need_;
  mutable std::mutex counts_mutex_;  // taken before need_mutex_
  std::map<std::string, std::uint32_t> counts_;  // three needs at most
  const std::uint32_t threshold_ = 3;
};

class BusinessIntelligenceBrain final : public BrainPlugin {
 public:
  std::string_view name() const override { return "business_intelligence"; }
  std::string_view description() const override { return "Tracks lightweight engagement signals"; }

  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override {
    if (event.kind != BrainEvent::Kind::UserMessage) return {};
    std::lock_guard profiles_lock(profiles_mutex_);
    // The reference points into the map, so it is used only while profiles_mutex_ is held. A new
    // user starts from zero.
    std::uint32_t& count = profiles_[context.user_id];
    ++count;
    // Built as a separate value, so last_profile_ stays a snapshot that later counts do not alter.
    json profile = profile_of(count);
    std::lock_guard last_lock(last_mutex_);
    last_profile_ = std::move(profile);
    return {};
  }

  json state() const override {
    std::lock_guard profiles_lock(profiles_mutex_);
    std::lock_guard last_lock(last_mutex_);
    // Profiles are derived again from the stored counts, so a change to the cut-offs in profile_of
    // applies to all listed users at once, while last_profile_ keeps what was computed earlier.
    return {{"last_profile", last_profile_}, {"profiles", json_of(profiles_, profile_of)}};
  }

 private:
  // Segment and churn risk use the same cut-offs in two separate chains, which must change
  // together. A count of 2 is at_risk with 0.7, 3 is casual with 0.4, 10 is active with 0.25 and
  // 25 is power_user with 0.1.
  static json profile_of(std::uint32_t count) {
    const char* segment = count >= 25 ? "power_user" : count >= 10 ? "active" : count >= 3 ? "casual" : "at_risk";
    const float churn = count >= 25 ? 0.1f : count >= 10 ? 0.25f : count >= 3 ? 0.4f : 0.7f;
    return {{"segment", segment}, {"message_count", count}, {"churn_risk", f32(churn)}};
  }

  mutable std::mutex profiles_mutex_;  // taken before last_mutex_
  CappedMap<std::uint32_t> profiles_;  // the profile follows from the count alone
  mutable std::mutex last_mutex_;
  // Null until the first user message arrives, and state() reports it so.
  json last_profile_;
};

}  // namespace

// These are classes rather than table cells because they carry pending text or counts from one
// event to the next.
void add_engagement_plugins(FactoryMap& out) {
  add_plugin<ConversationGradingBrain>(out, "conversation_grading");
  add_plugin<NeedRecognitionBrain>(out, "need_recognition");
  add_plugin<BusinessIntelligenceBrain>(out, "business_intelligence");
}

}  // namespace qm::brain::plugins
