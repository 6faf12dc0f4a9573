/*
 * Keeps a per-thread chain of open scopes, linked from innermost to outermost, which why() and
 * abandoned() walk to learn whether the current work should stop.
 */
#include "core/client_gone.h"

namespace qm::client_gone {
namespace {
thread_local Scope* t_scope = nullptr;
}  // namespace

Scope::Scope(const std::atomic<bool>& gone) : gone_(&gone), outer_(t_scope) { t_scope = this; }
Scope::Scope(Check check, const std::atomic<bool>* given_up)
    : check_(std::move(check)), given_up_(given_up), outer_(t_scope) {
  t_scope = this;
}
// Puts back the scope current at construction, so scopes must close in reverse order, on the
// thread that opened them.
Scope::~Scope() { t_scope = outer_; }

std::string why() {
  for (const Scope* s = t_scope; s != nullptr; s = s->outer_) {
    if (s->gone_ != nullptr) {
      if (s->gone_->load(std::memory_order_acquire)) return "the client has gone";
    } else if (s->check_) {
      if (std::string reason = s->check_(); !reason.empty()) return reason;
    }
  }
  return {};
}

bool abandoned() {
  for (const Scope* s = t_scope; s != nullptr; s = s->outer_) {
    if (s->given_up_ != nullptr && s->given_up_->load(std::memory_order_acquire)) return true;
  }
  return false;
}

}  // namespace qm::client_gone
