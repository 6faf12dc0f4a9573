// A periodic background job as the scheduler sees it. Jobs are shared between
// threads (held by shared_ptr), so an implementation guards its own state.
#pragma once
#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace qm::interfaces {

class ScheduledJob {
 public:
  virtual ~ScheduledJob() = default;

  // A fixed identifier ("reminder_dispatch", ...); the scheduler never reads it.
  virtual std::string_view name() const = 0;
  // The period between runs; must be positive. Read once per scheduler start.
  virtual std::chrono::nanoseconds interval() const = 0;
  // One run. Blocking: the scheduler calls it on the blocking pool and never
  // starts a second run of the same job before this one returned.
  virtual Result<void> run() = 0;
};

using ScheduledJobHandle = std::shared_ptr<ScheduledJob>;

}  // namespace qm::interfaces
