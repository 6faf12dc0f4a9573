// The agent's brain manager: the registered plugin factories, the plugins
// the configuration's `brains` member selects, and the delivery of each
// brain event to every loaded plugin. The built-in catalogue is empty until
// the behaviour plugins are part of the program; the load rules already hold.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/agent/brain_hook.h"

namespace qm::factories {

using services::agent::BrainContext;
using services::agent::BrainEvent;

class BrainPlugin {
 public:
  virtual ~BrainPlugin() = default;
  virtual std::string_view name() const = 0;
  virtual void on_event(const BrainEvent& event, const BrainContext& context) = 0;
};

// Takes the plugin's configuration entry (null when none) and builds a fresh instance.
using BrainPluginFactory = std::function<std::shared_ptr<BrainPlugin>(const nlohmann::json& config)>;

class BrainManager final : public services::agent::BrainDispatcher {
 public:
  explicit BrainManager(nlohmann::json config) : config_(std::move(config)) {}

  // A later factory of the same name replaces the earlier one.
  void register_factory(std::string name, BrainPluginFactory factory);
  // False (the new instance dropped) when a plugin of that name is loaded.
  bool register_plugin(std::shared_ptr<BrainPlugin> plugin);
  // Loads what `brains` selects (every factory, by name, when it is not an
  // array); returns the names loaded, in load order. Never fails.
  std::vector<std::string> load_plugins();

  void dispatch(const BrainEvent& event, const BrainContext& context) const override;

  std::vector<std::string> loaded_names() const;

 private:
  nlohmann::json config_;
  std::map<std::string, std::shared_ptr<BrainPlugin>> plugins_;
  std::map<std::string, BrainPluginFactory> factories_;
};

// The built-in plugin factories in registration order.
const std::vector<std::pair<std::string, BrainPluginFactory>>& builtin_brain_catalogue();

// A new manager over its own copy of the document, the catalogue registered
// and the configured plugins loaded.
std::shared_ptr<BrainManager> build_brain_manager(const nlohmann::json& document);

}  // namespace qm::factories
