// Feeding events to a built-in plugin and reading its state in tests.
#pragma once
#include <string>
#include <vector>

#include "brain/catalogue.h"
#include "brain/plugin.h"

namespace qm::brain::testing {

struct Step {
  BrainEvent event;
  std::string context_user;
};

inline Step user(std::string text, std::string who = "u1") {
  return {BrainEvent::user_message(who, std::move(text)), who};
}
inline Step reply(std::string text, std::string who = "u1") {
  return {BrainEvent::assistant_reply(who, std::move(text)), who};
}
inline Step start() { return {BrainEvent::start(), "u1"}; }
inline Step tick() { return {BrainEvent::tick(), ""}; }

// A fresh built-in plugin of that name (the document as its configuration).
inline BrainPluginPtr builtin(std::string_view name, const nlohmann::json& document = nullptr,
                              const BrainServices& services = {}) {
  for (const auto& [n, factory] : builtin_catalogue(document, services))
    if (n == name) return factory(nullptr);
  return nullptr;
}

inline nlohmann::json run(const BrainPluginPtr& plugin, const std::vector<Step>& steps) {
  for (const auto& s : steps) (void)plugin->on_event(s.event, BrainContext{"quillmote", s.context_user});
  return plugin->state();
}

}  // namespace qm::brain::testing
