// The brain plugin contract: a named observer that receives the agent's
// start, tick, user-message and assistant-reply events and keeps its own
// small in-memory conclusion about the conversation. Plugins are shared
// between threads; each guards its state with its own mutexes.
#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "services/agent/brain_hook.h"

namespace qm::brain {

using services::agent::BrainContext;
using services::agent::BrainEvent;

class BrainPlugin {
 public:
  virtual ~BrainPlugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  // Blocks until the plugin has handled the event; an error is the manager's to log.
  virtual Result<void> on_event(const BrainEvent& event, const BrainContext& context) = 0;
  // The plugin's cells as JSON, for tests and diagnostics; nothing in the
  // daemon reads it.
  virtual nlohmann::json state() const { return nullptr; }
};

using BrainPluginPtr = std::shared_ptr<BrainPlugin>;

// Takes the plugin's configuration entry (null when none) and builds a fresh
// plugin with empty state. Cannot fail.
using BrainPluginFactory = std::function<BrainPluginPtr(const nlohmann::json& config)>;

// "start", "tick", "user_message", "assistant_response".
std::string_view event_name(BrainEvent::Kind kind);

}  // namespace qm::brain
