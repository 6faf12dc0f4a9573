// The agent's brain manager: the registered plugin factories, the plugins
// the configuration's `brains` member selects, and the delivery of each
// event to every loaded plugin in turn, in name order.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brain/plugin.h"

namespace qm::brain {

class BrainManager final : public services::agent::BrainDispatcher {
 public:
  explicit BrainManager(nlohmann::json config) : config_(std::move(config)) {}

  // A later factory of the same name replaces the earlier one.
  void register_factory(std::string name, BrainPluginFactory factory);
  // False (the new plugin dropped) when a plugin of that name is loaded.
  bool register_plugin(BrainPluginPtr plugin);
  // Loads what `brains` selects: the names of an array (strings, or objects
  // by "name", else "class"), or every factory in byte order when it is not
  // an array. Returns the names loaded, in load order. Never fails.
  std::vector<std::string> load_plugins();

  // Hands the event to every loaded plugin, one after another. A plugin
  // that fails or throws is logged and skipped; the caller never sees it.
  void dispatch(const BrainEvent& event, const BrainContext& context) const override;

  std::vector<std::string> loaded_names() const;
  // The loaded plugin of that name, or null.
  BrainPluginPtr plugin(std::string_view name) const;

 private:
  nlohmann::json config_;
  std::map<std::string, BrainPluginPtr, std::less<>> plugins_;
  std::map<std::string, BrainPluginFactory, std::less<>> factories_;
};

}  // namespace qm::brain
