#include "factories/brain_registration.h"

namespace qm::factories {

void BrainManager::register_factory(std::string name, BrainPluginFactory factory) {
  factories_[std::move(name)] = std::move(factory);
}

bool BrainManager::register_plugin(std::shared_ptr<BrainPlugin> plugin) {
  if (!plugin) return false;
  return plugins_.emplace(std::string(plugin->name()), std::move(plugin)).second;
}

std::vector<std::string> BrainManager::load_plugins() {
  std::vector<std::pair<std::string, nlohmann::json>> wanted;
  const auto brains = config_.is_object() ? config_.find("brains") : config_.end();
  if (brains != config_.end() && brains->is_array()) {
    for (const auto& entry : *brains) {
      if (entry.is_string()) {
        wanted.emplace_back(entry.get<std::string>(), nullptr);
        continue;
      }
      if (!entry.is_object()) continue;
      // A present `name` decides, even when it is not a string; `class` only stands in for a missing one.
      const auto name = entry.find("name");
      const auto chosen = name != entry.end() ? name : entry.find("class");
      if (chosen == entry.end() || !chosen->is_string()) continue;
      const auto cfg = entry.find("config");
      wanted.emplace_back(chosen->get<std::string>(), cfg == entry.end() ? nlohmann::json() : *cfg);
    }
  } else {
    for (const auto& [name, factory] : factories_) wanted.emplace_back(name, nullptr);  // map order: byte order
  }

  std::vector<std::string> loaded;
  for (const auto& [name, cfg] : wanted) {
    if (plugins_.contains(name)) continue;
    const auto factory = factories_.find(name);
    if (factory == factories_.end() || !factory->second) continue;
    auto plugin = factory->second(cfg);
    if (!plugin) continue;
    std::string registered(plugin->name());
    if (register_plugin(std::move(plugin))) loaded.push_back(std::move(registered));
  }
  return loaded;
}

void BrainManager::dispatch(const BrainEvent& event, const BrainContext& context) const {
  for (const auto& [name, plugin] : plugins_) plugin->on_event(event, context);
}

std::vector<std::string> BrainManager::loaded_names() const {
  std::vector<std::string> names;
  for (const auto& [name, plugin] : plugins_) names.push_back(name);
  return names;
}

const std::vector<std::pair<std::string, BrainPluginFactory>>& builtin_brain_catalogue() {
  // The behaviour plugins join here, in their fixed order, when they are built.
  static const std::vector<std::pair<std::string, BrainPluginFactory>> catalogue;
  return catalogue;
}

std::shared_ptr<BrainManager> build_brain_manager(const nlohmann::json& document) {
  auto manager = std::make_shared<BrainManager>(document);
  for (const auto& [name, factory] : builtin_brain_catalogue()) manager->register_factory(name, factory);
  (void)manager->load_plugins();
  return manager;
}

}  // namespace qm::factories
