// The calls the authority gate refused while one run of stored work went on,
// for that run's own record: the job that runs a task or wake-up opens a
// scope around the turn, and the gate notes each refusal on the same thread.
// A refused send is the run's failure even when the model answers "Done.".
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct RefusedCall {
  std::string tool;
  std::string reason;  // the gate's reason code
  bool operator==(const RefusedCall&) const = default;
};

class RefusedCallsScope {
 public:
  RefusedCallsScope();
  ~RefusedCallsScope();
  RefusedCallsScope(const RefusedCallsScope&) = delete;
  RefusedCallsScope& operator=(const RefusedCallsScope&) = delete;

  const std::vector<RefusedCall>& calls() const { return calls_; }
  // "tool: REASON" for each distinct refusal, joined by "; "; empty for none.
  std::string summary() const;

 private:
  friend void note_refused_call(std::string_view tool, std::string_view reason);
  std::vector<RefusedCall> calls_;
  RefusedCallsScope* previous_;
};

// Outside a scope it does nothing.
void note_refused_call(std::string_view tool, std::string_view reason);

}  // namespace qm
