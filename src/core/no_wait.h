// Work tried on a thread that must not wait, such as a network thread that
// serves other connections. While a Scope is open on the thread, whatever
// would block (a pool without an idle connection, a busy database lock, a
// store's first open of its file) refuses at once instead and the scope
// remembers it, so the caller can discard the result and run the work again
// where waiting is allowed.
#pragma once

namespace qm::no_wait {

class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  // Something refused to wait while the scope was open.
  bool refused() const { return refused_; }

 private:
  friend bool refuse();
  Scope* outer_;
  bool refused_ = false;
};

// True when the calling thread must not wait; the open scope notes it. A
// caller about to block returns an error instead.
bool refuse();

// True inside a Scope, without noting anything: for work that would only be
// handed to another thread to wait for.
bool active();

}  // namespace qm::no_wait
