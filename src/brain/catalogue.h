// The 61 built-in brain plugins: their factories in registration order, and
// the services the one model-calling plugin (abstraction_extraction) uses.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brain/manager.h"
#include "brain/plugin.h"
#include "interfaces/providers/llm_provider.h"

namespace qm::llm_budgeting {
class LlmBudgetManager;
}

namespace qm::brain {

// What a plugin's own model is built from: the `openai` section's key,
// model and base address, and the plugin's time limits.
struct BrainModel {
  std::string api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::chrono::milliseconds connect_limit;
  std::chrono::milliseconds request_limit;
};

struct BrainServices {
  // Meters abstraction extraction's model calls; unmetered without one.
  std::shared_ptr<const llm_budgeting::LlmBudgetManager> budget;
  // Builds that plugin's model (the assembly's, behind the held-secrets
  // mask); empty: the plugin has no model and asks nothing.
  using ProviderMaker = std::function<interfaces::providers::LlmProviderHandle(BrainModel)>;
  ProviderMaker make_provider;
};

// Every built-in factory, in registration order. abstraction_extraction's is
// built over the whole configuration document; the rest ignore their config.
std::vector<std::pair<std::string, BrainPluginFactory>> builtin_catalogue(const nlohmann::json& document,
                                                                          const BrainServices& services);

// A manager over its own copy of the document with the catalogue registered
// and the configured plugins loaded.
std::shared_ptr<BrainManager> build_builtin_manager(const nlohmann::json& document, const BrainServices& services);

}  // namespace qm::brain
