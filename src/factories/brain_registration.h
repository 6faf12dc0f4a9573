// The agent's brain plugins as the assembly builds them: a manager over the
// configuration document with the built-in catalogue registered and the
// configured plugins loaded.
#pragma once
#include <memory>

#include <nlohmann/json.hpp>

#include "brain/catalogue.h"
#include "brain/manager.h"

namespace qm::factories {

// A new manager over its own copy of the document, the 61 built-in factories
// registered in catalogue order and the configured plugins loaded.
std::shared_ptr<brain::BrainManager> build_brain_manager(const nlohmann::json& document,
                                                         const brain::BrainServices& services = {});

}  // namespace qm::factories
