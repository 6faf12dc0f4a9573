/*
 * Keeps the open scopes of a thread as a stack linked through previous_, with t_scope at the
 * innermost. A refusal goes to that one alone, so an outer scope does not see what was refused
 * inside a nested one.
 */
#include "core/refused_calls.h"

#include <algorithm>

namespace qm {
namespace {

thread_local RefusedCallsScope* t_scope = nullptr;

}  // namespace

RefusedCallsScope::RefusedCallsScope() : previous_(t_scope) { t_scope = this; }

// Scopes must close in reverse order of opening, on the thread that opened them, or t_scope would
// be left at a dead scope.
RefusedCallsScope::~RefusedCallsScope() { t_scope = previous_; }

std::string RefusedCallsScope::summary() const {
  std::string out;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    // Looks only at the entries before i, so the first of equal refusals keeps its place: A, B, A
    // reads "A; B".
    if (std::find(calls_.begin(), calls_.begin() + static_cast<std::ptrdiff_t>(i), calls_[i]) !=
        calls_.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (!out.empty()) out += "; ";
    out += calls_[i].tool + ": " + calls_[i].reason;
  }
  return out;
}

void note_refused_call(std::string_view tool, std::string_view reason) {
  if (t_scope != nullptr) t_scope->calls_.push_back({std::string(tool), std::string(reason)});
}

}  // namespace qm
