// What each user talks about across messages: topic streaks with fresh
// directions, and recent topics behind a pronoun.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "brain/capped_map.h"
#include "brain/plugins/families.h"

namespace qm::brain::plugins {
namespace {

using json = nlohmann::json;

// Topics remembered per user by the diversity counts.
constexpr std::size_t kMaxTopicsPerUser = 64;

// The word after the first "my" (or "our", when allowed) whose next word has at least 4 bytes.
std::vector<std::string_view> words_after(const std::vector<std::string_view>& words, bool with_our, bool first_only) {
  std::vector<std::string_view> out;
  // Written as i + 1 < size so that an empty list does not wrap around and a closing "my" has no
  // word read after it.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const bool owner = words[i] == "my" || (with_our && words[i] == "our");
    // A word that is too short does not end the search: with first_only, "my dog ate my sofa"
    // skips "dog" and returns "sofa". The results are views, valid only as long as the text behind
    // the words.
    if (!owner || words[i + 1].size() < 4) continue;
    out.push_back(words[i + 1]);
    if (first_only) break;
  }
  return out;
}

// The streak counts consecutive topics, while counts adds up over time. A message without a topic
// changes neither, so it does not interrupt a streak.
struct UserTopics {
  std::optional<std::string> last_topic;
  std::uint32_t streak = 0;
  CappedMap<std::uint32_t> counts{kMaxTopicsPerUser};
};

// Reduces each user message to at most one topic, updates that user's tallies and publishes an
// analysis. The tallies are per user, but the analysis is a single slot overwritten by whoever
// wrote last.
class ConversationalDiversityBrain final : public BrainPlugin {
 public:
  std::string_view name() const override { return "conversational_diversity"; }
  std::string_view description() const override { return "Detects stale topics and suggests fresh directions"; }

  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override {
    if (event.kind != BrainEvent::Kind::UserMessage) return {};
    const Message m(event, context);
    std::string topic;
    // The list order sets priority, not the position in the text: "travel for work" gives "work".
    // This is a substring search, so "homework" gives "work" as well.
    for (const std::string_view word : {"work", "project", "travel", "health", "fitness", "food", "music", "career",
                                        "relationship", "study"}) {
      if (m.lowered().find(word) != std::string::npos) {
        topic = word;
        break;
      }
    }
    if (topic.empty()) {
      // Only reached without a listed word: "my guitar broke" makes "guitar" the topic. The view
      // is copied into topic below because the word list ends with this block.
      const auto after = words_after(split_words(m.lowered()), false, true);
      if (after.empty()) return {};
      topic = after.front();
    }

    // The text is examined before locking. From here the lock is held to the end, since user
    // refers into the shared map.
    std::lock_guard users_lock(users_mutex_);
    UserTopics& user = users_[m.user_key()];
    ++user.counts[topic];
    bool repetitive = false;
    if (user.last_topic == topic) {
      // The same topic three times running gives streaks 1, 2 and 3, and the third message is
      // marked repetitive. Any other topic starts again at 1.
      user.streak = std::max<std::uint32_t>(user.streak, 1) + 1;
      repetitive = user.streak >= 3;
    } else {
      user.streak = 1;
      user.last_topic = topic;
    }
    json stale = json::array();
    // Stale differs from repetitive: after work, work, travel, work the count for "work" is 3, so
    // it is listed, though its streak is only 1.
    user.counts.for_each([&](const std::string& t, std::uint32_t n) {
      if (n >= 3) stale.push_back(t);
    });
    json suggestions = json::array();
    for (const std::string_view s : {"hobbies", "travel", "learning", "wellbeing", "career"})
      if (s != topic) suggestions.push_back(s);
    json analysis{{"stale_topics", std::move(stale)},
                  {"suggestions", std::move(suggestions)},
                  {"current_topic", topic},
                  {"repetitive", repetitive}};
    // Taken while users_mutex_ is still held, in the same order as in state(); reversing it in
    // either place could deadlock.
    std::lock_guard analysis_lock(analysis_mutex_);
    last_analysis_ = std::move(analysis);
    return {};
  }

  json state() const override {
    std::lock_guard users_lock(users_mutex_);
    json users = json_of(users_, [](const UserTopics& u) {
      return json{{"last_topic", u.last_topic ? json(*u.last_topic) : json()},
                  {"topic_streak", u.streak},
                  {"topic_counts", json_of(u.counts)}};
    });
    std::lock_guard analysis_lock(analysis_mutex_);
    return {{"last_analysis", last_analysis_}, {"users", std::move(users)}};
  }

 private:
  mutable std::mutex users_mutex_;  // taken before analysis_mutex_
  CappedMap<UserTopics> users_;
  mutable std::mutex analysis_mutex_;
  json last_analysis_;
};

bool alphanumeric(UChar32 c) {
  // Letters are recognised by property, numbers by category, so digits of any script and signs
  // such as "²" count too.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The word without the characters at either end that are neither letters nor digits.
std::string_view strip_symbols(std::string_view word) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
  std::int32_t begin = 0;
  std::int32_t end = static_cast<std::int32_t>(word.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c = 0;
    // U8_NEXT moves next past one character and yields a negative value for malformed UTF-8, which
    // is stripped like a symbol. begin advances only after a rejection, so the break leaves it on
    // the first kept character.
    U8_NEXT(s, next, end, c);
    if (c >= 0 && alphanumeric(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    // The same walk from the back, stopping at begin. "(that?)" becomes "that", and a word of
    // symbols alone becomes an empty view.
    U8_PREV(s, begin, prev, c);
    if (c >= 0 && alphanumeric(c)) break;
    end = prev;
  }
  return word.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

class ContextAwarenessBrain final : public BrainPlugin {
 public:
  std::string_view name() const override { return "context_awareness"; }
  std::string_view description() const override { return "Tracks recent topics and offers lightweight context hints"; }

  Result<void> on_event(const BrainEvent& event, const BrainContext& context) override {
    if (event.kind != BrainEvent::Kind::UserMessage) return {};
    const Message m(event, context);
    const std::string& t = m.lowered();
    std::vector<std::string_view> topics;
    // Collects each listed word that occurs, where the diversity plugin stops at its first.
    for (const std::string_view word : {"project", "meeting", "trip", "vacation", "job", "interview", "exam",
                                        "presentation", "dog", "cat", "relationship", "startup", "promotion"})
      if (t.find(word) != std::string::npos) topics.push_back(word);
    const auto words = split_words(t);
    for (const auto word : words_after(words, true, false)) topics.push_back(word);
    bool refers_back = false;
    for (const auto word : words) {
      // Stripping lets "it?" count as a pronoun. Inner characters remain, so "it's" does not.
      const auto bare = strip_symbols(word);
      if (bare == "this" || bare == "that" || bare == "they" || bare == "them" || bare == "she" || bare == "it" ||
          bare == "he") {
        refers_back = true;
        break;
      }
    }

    std::lock_guard topics_lock(topics_mutex_);
    auto& recent = recent_topics_[m.user_key()];
    // Newest first: "project meeting" leaves "meeting" ahead of "project". A topic already in the
    // list keeps its place when mentioned again.
    for (const auto topic : topics)
      if (std::find(recent.begin(), recent.end(), topic) == recent.end()) recent.insert(recent.begin(), std::string(topic));
    // Trims after inserting, so the oldest topics drop off the back.
    if (recent.size() > 10) recent.resize(10);
    // Runs after this message's topics are stored, so "is it my project" can point to "project"
    // itself. The empty check guards front(), which is undefined on an empty list.
    if (refers_back && !recent.empty()) {
      std::string hint = "User likely refers to " + recent.front();
      std::lock_guard hint_lock(hint_mutex_);
      last_hint_ = std::move(hint);
    }
    return {};
  }

  json state() const override {
    std::lock_guard topics_lock(topics_mutex_);
    std::lock_guard hint_lock(hint_mutex_);
    return {{"last_hint", last_hint_ ? json(*last_hint_) : json()}, {"recent_topics", json_of(recent_topics_)}};
  }

 private:
  mutable std::mutex topics_mutex_;  // taken before hint_mutex_
  CappedMap<std::vector<std::string>> recent_topics_;
  mutable std::mutex hint_mutex_;
  std::optional<std::string> last_hint_;
};

}  // namespace

void add_topic_plugins(FactoryMap& out) {
  add_plugin<ConversationalDiversityBrain>(out, "conversational_diversity");
  add_plugin<ContextAwarenessBrain>(out, "context_awareness");
}

}  // namespace qm::brain::plugins
