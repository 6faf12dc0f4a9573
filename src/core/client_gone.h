// Work done for a client that may go away meanwhile (a closed connection, a
// reset stream). While a Scope is open on the thread, `gone()` says whether
// that client has left, so work of several steps can stop at its next one:
// its answer would only be dropped.
#pragma once
#include <atomic>

namespace qm::client_gone {

class Scope {
 public:
  explicit Scope(const std::atomic<bool>& gone);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend bool gone();
  const std::atomic<bool>& gone_;
  Scope* outer_;
};

// False outside a Scope.
bool gone();

}  // namespace qm::client_gone
