// Work whose owner must know, durably, once it may have changed something: a
// job's run that is cut (a time limit, a stop, a crash) after its first call
// with an effect must not be run blind again. While a Scope is open on the
// thread, the tool calls of that work tell it before the first such call
// runs; the owner writes its mark then, and a call whose mark could not be
// written does not run.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::work_done {

// Records that `tool` (with its action word, possibly empty) is about to act.
using Mark = std::function<Result<void>(std::string_view tool, std::string_view action)>;
// Records that a call was not made because its work was stopped (why).
using Refused = std::function<void(std::string_view tool, std::string_view action, std::string_view why)>;

class Scope {
 public:
  explicit Scope(Mark mark, Refused refused = {});
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend Result<void> before_effect(std::string_view, std::string_view);
  friend void refused(std::string_view, std::string_view, std::string_view);
  Mark mark_;
  Refused refused_;
  bool marked_ = false;
  Scope* outer_;
};

// Called before a call with an effect runs: the first one in the innermost
// scope writes the owner's mark; later ones, and work outside any scope, do
// nothing. A failed mark is retried by the next call.
Result<void> before_effect(std::string_view tool, std::string_view action);
// Tells the innermost scope's owner of a call not made (core/client_gone.h).
void refused(std::string_view tool, std::string_view action, std::string_view why);

// The stored form of a mark: `tool` and `action` as compact JSON.
std::string effect_record(std::string_view tool, std::string_view action);
// A stored mark as "tool action" ("a tool call" when it names neither).
std::string effect_named(std::string_view record);

// How a cut run that is not tried again says so: the failure, then that its
// calls may have taken effect from `first_effect` ("tool action") on.
std::string not_retried(std::string_view failure, std::string_view first_effect);

}  // namespace qm::work_done
