/*
 * Reads the system clock in whole seconds and floors it at 0, so no caller sees negative time.
 */
#include "dealflow/records.h"

#include <chrono>

#include "core/text.h"
#include "db/store_files.h"

namespace qm::dealflow {

std::int64_t now_ts() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace qm::dealflow
