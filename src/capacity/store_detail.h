// The snapshot and evaluation inserts the store's reports share.
#pragma once
#include <utility>

#include "capacity/records.h"
#include "core/error.h"
#include "db/connection.h"

namespace qm::capacity::detail {

// Inside the caller's write (the pool's), which a row id beyond 32 bits undoes.
// One snapshot row, as stored.
Result<CapacitySnapshot> insert_snapshot(db::Connection& c, const CapacitySnapshot& snapshot);
// The two rows of one admission check.
Result<std::pair<CapacitySnapshot, DealCapacityEvaluation>> insert_check_rows(db::Connection& c,
                                                                              const CapacitySnapshot& snapshot,
                                                                              const DealCapacityEvaluation& evaluation);

}  // namespace qm::capacity::detail
