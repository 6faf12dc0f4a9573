// Work done for a client that may go away meanwhile (a closed connection, a
// reset stream, a cancelled job or one past its time limit). While a Scope is
// open on the thread, `gone()` says whether that client has left, so work of
// several steps (the doctor, a chat turn, a job's tool loop) can stop at its
// next one: its answer would only be dropped, and a job's calls would act
// for nobody.
#pragma once
#include <atomic>
#include <functional>
#include <string>

namespace qm::client_gone {

// Why the work is no longer wanted; empty while it still is.
using Check = std::function<std::string()>;

class Scope {
 public:
  // A connection's or stream's mark, set from the connection's thread.
  explicit Scope(const std::atomic<bool>& gone);
  // Work that no connection holds (a job's run): asked at each step. The
  // owner sets `given_up` (when given) once it wants the work no more, which
  // abandoned() reads without asking the check.
  explicit Scope(Check check, const std::atomic<bool>* given_up = nullptr);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend std::string why();
  friend bool abandoned();
  const std::atomic<bool>* gone_ = nullptr;
  Check check_;
  const std::atomic<bool>* given_up_ = nullptr;
  Scope* outer_;
};

// The reason of the innermost open scope that says stop, else empty (also
// outside any scope). A connection's mark reads "the client has gone".
std::string why();
inline bool gone() { return !why().empty(); }
// Cheap enough for a transfer's progress hook: whether the owner of an open
// scope has given its work up (a job cancelled, past its time or stopped),
// so a request under way for it may be dropped.
bool abandoned();

}  // namespace qm::client_gone
