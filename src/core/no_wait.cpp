/*
 * Open scopes form a per-thread stack through outer_, so they must close newest first; a refusal
 * marks only the innermost.
 */
#include "core/no_wait.h"

namespace qm::no_wait {
namespace {
thread_local Scope* t_scope = nullptr;
}  // namespace

Scope::Scope() : outer_(t_scope) { t_scope = this; }
Scope::~Scope() { t_scope = outer_; }

bool refuse() {
  if (t_scope == nullptr) return false;
  t_scope->refused_ = true;
  return true;
}

bool active() { return t_scope != nullptr; }

}  // namespace qm::no_wait
