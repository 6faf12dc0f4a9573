// Where the agent hands its brain events (start, tick, user message,
// assistant reply) to the loaded brain plugins. The brain plugin manager
// implements this; an agent without one dispatches nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace qm::services::agent {

struct BrainContext {
  std::string agent_name;
  std::string user_id;  // empty for ticks
};

struct BrainEvent {
  enum class Kind : std::uint8_t { Start, Tick, UserMessage, AssistantResponse };
  Kind kind = Kind::Start;
  std::string user_id;  // empty for the start and tick events
  std::string text;     // the message or the reply

  static BrainEvent start() { return {}; }
  static BrainEvent tick() { return {Kind::Tick, {}, {}}; }
  static BrainEvent user_message(std::string user, std::string message) {
    return {Kind::UserMessage, std::move(user), std::move(message)};
  }
  static BrainEvent assistant_reply(std::string user, std::string reply) {
    return {Kind::AssistantResponse, std::move(user), std::move(reply)};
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
