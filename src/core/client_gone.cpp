#include "core/client_gone.h"

namespace qm::client_gone {
namespace {
thread_local Scope* t_scope = nullptr;
}  // namespace

Scope::Scope(const std::atomic<bool>& gone) : gone_(&gone), outer_(t_scope) { t_scope = this; }
Scope::Scope(Check check) : check_(std::move(check)), outer_(t_scope) { t_scope = this; }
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

}  // namespace qm::client_gone
