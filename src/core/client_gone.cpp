#include "core/client_gone.h"

namespace qm::client_gone {
namespace {
thread_local Scope* t_scope = nullptr;
}  // namespace

Scope::Scope(const std::atomic<bool>& gone) : gone_(gone), outer_(t_scope) { t_scope = this; }
Scope::~Scope() { t_scope = outer_; }

bool gone() { return t_scope != nullptr && t_scope->gone_.load(std::memory_order_acquire); }

}  // namespace qm::client_gone
