// Where the agent hands its brain events (start, user message, assistant
// reply) to the loaded brain plugins. The brain plugin manager implements
// this; an agent without one dispatches nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace qm::services::agent {

struct BrainContext {
  std::string agent_name;
  std::string user_id;
};

struct BrainEvent {
  enum class Kind : std::uint8_t { Start, UserMessage, AssistantReply };
  Kind kind = Kind::Start;
  std::string user_id;  // empty for the start event
  std::string text;     // the message or the reply

  static BrainEvent start() { return {}; }
  static BrainEvent user_message(std::string user, std::string message) {
    return {Kind::UserMessage, std::move(user), std::move(message)};
  }
  static BrainEvent assistant_reply(std::string user, std::string reply) {
    return {Kind::AssistantReply, std::move(user), std::move(reply)};
  }
};

class BrainDispatcher {
 public:
  virtual ~BrainDispatcher() = default;
  // Delivers to every plugin in turn and returns when all have run; plugin
  // errors are the dispatcher's to ignore.
  virtual void dispatch(const BrainEvent& event, const BrainContext& context) const = 0;
};

using BrainManagerHandle = std::shared_ptr<const BrainDispatcher>;

}  // namespace qm::services::agent
