#include "core/work_done.h"

namespace qm::work_done {
namespace {
thread_local Scope* t_scope = nullptr;
}  // namespace

Scope::Scope(Mark mark, Refused refused) : mark_(std::move(mark)), refused_(std::move(refused)), outer_(t_scope) {
  t_scope = this;
}
Scope::~Scope() { t_scope = outer_; }

Result<void> before_effect(std::string_view tool, std::string_view action) {
  Scope* s = t_scope;
  if (s == nullptr || s->marked_ || !s->mark_) return {};
  QM_TRY(s->mark_(tool, action));
  s->marked_ = true;
  return {};
}

void refused(std::string_view tool, std::string_view action, std::string_view why) {
  if (t_scope != nullptr && t_scope->refused_) t_scope->refused_(tool, action, why);
}

}  // namespace qm::work_done
