/*
 * Forwards the document and services unchanged to brain::build_builtin_manager(); nothing is
 * checked, added or cached on the way.
 */
#include "factories/brain_registration.h"

namespace qm::factories {

std::shared_ptr<brain::BrainManager> build_brain_manager(const nlohmann::json& document,
                                                         const brain::BrainServices& services) {
  return brain::build_builtin_manager(document, services);
}

}  // namespace qm::factories
