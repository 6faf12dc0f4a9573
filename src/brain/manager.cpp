/*
 * Turns the configuration's plugin selection into live plugins and delivers the agent's events to
 * them. Factories come in through register_factory, load_plugins calls the selected ones and
 * passes the results to register_plugin, and dispatch then walks the loaded plugins. Nothing here
 * locks the two maps, so registering and loading must be finished before other threads dispatch
 * events or look plugins up.
 */
#include "brain/manager.h"

#include <exception>

#include "logging/logging.h"

namespace qm::brain {
namespace {

constexpr std::string_view kLogTarget = "quillmote_bot::brain";

}  // namespace

std::string_view event_name(BrainEvent::Kind kind) {
  switch (kind) {
    case BrainEvent::Kind::Start:
      return "start";
    case BrainEvent::Kind::Tick:
      return "tick";
    case BrainEvent::Kind::UserMessage:
      return "user_message";
    case BrainEvent::Kind::AssistantResponse:
      return "assistant_response";
  }
  return "unknown";
}

void BrainManager::register_factory(std::string name, BrainPluginFactory factory) {
  factories_[std::move(name)] = std::move(factory);
}

bool BrainManager::register_plugin(BrainPluginPtr plugin) {
  if (!plugin) return false;
  // std::move is only a cast at this point, so name() still reads a live plugin whatever order the
  // arguments are evaluated in.
  return plugins_.emplace(std::string(plugin->name()), std::move(plugin)).second;
}

std::vector<std::string> BrainManager::load_plugins() {
  std::vector<std::pair<std::string, nlohmann::json>> wanted;
  const auto brains = config_.is_object() ? config_.find("brains") : config_.end();
  if (config_.is_object() && brains != config_.end() && brains->is_array()) {
    for (const auto& entry : *brains) {
      if (entry.is_string()) {
        wanted.emplace_back(entry.get<std::string>(), nullptr);
        continue;
      }
      if (!entry.is_object()) continue;
      // A present `name` decides, even when it is not a string; `class` only stands in for a missing one.
      const auto name = entry.find("name");
      const auto chosen = name != entry.end() ? name : entry.find("class");
      // So {"name": 5, "class": "grounding"} is skipped, while {"class": "grounding"} alone
      // selects grounding.
      if (chosen == entry.end() || !chosen->is_string()) continue;
      const auto cfg = entry.find("config");
      wanted.emplace_back(chosen->get<std::string>(), cfg == entry.end() ? nlohmann::json() : *cfg);
    }
  } else {
    for (const auto& [name, factory] : factories_) wanted.emplace_back(name, nullptr);  // map order: byte order
  }

  std::vector<std::string> loaded;
  for (const auto& [name, cfg] : wanted) {
    // When a name is listed twice, the first entry's config counts: the second stops here, before
    // its factory runs.
    if (plugins_.contains(name)) continue;
    const auto factory = factories_.find(name);
    // An unknown name is passed over, and so is an empty std::function, which would throw
    // std::bad_function_call if called.
    if (factory == factories_.end() || !factory->second) continue;
    auto plugin = factory->second(cfg);
    if (!plugin) continue;
    // Copied before the plugin is moved away. The plugin's own name, not the one it was selected
    // by, is its key in plugins_.
    std::string registered(plugin->name());
    if (register_plugin(std::move(plugin))) loaded.push_back(std::move(registered));
  }
  return loaded;
}

void BrainManager::dispatch(const BrainEvent& event, const BrainContext& context) const {
  std::size_t failed = 0;
  for (const auto& [name, plugin] : plugins_) {
    std::string failure;
    try {
      if (auto result = plugin->on_event(event, context); !result) failure = result.error().display();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (failure.empty()) continue;
    ++failed;
    logging::warn(kLogTarget, "brain plugin failed", {{"plugin", name}, {"event", event_name(event.kind)},
                                                      {"error", failure}});
  }
  // Asked first so that the count strings are not built for each event while debug logging is off.
  if (logging::enabled(logging::Level::Debug, kLogTarget)) {
    logging::debug(kLogTarget, "brain event delivered",
                   {{"event", event_name(event.kind)},
                    {"plugins", std::to_string(plugins_.size())},
                    {"failed", std::to_string(failed)}});
  }
}

std::vector<std::string> BrainManager::loaded_names() const {
  std::vector<std::string> names;
  names.reserve(plugins_.size());
  for (const auto& [name, plugin] : plugins_) names.push_back(name);
  return names;
}

BrainPluginPtr BrainManager::plugin(std::string_view name) const {
  const auto found = plugins_.find(name);
  return found == plugins_.end() ? nullptr : found->second;
}

}  // namespace qm::brain
