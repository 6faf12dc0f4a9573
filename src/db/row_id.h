// Row ids as the stores hand them out: 32-bit. A stored id beyond that range
// (a row some other writer put there) is refused, never narrowed: a wrapped
// id would name another row to the next update or delete.
#pragma once
#include <cstdint>
#include <limits>
#include <string>

#include "core/error.h"
#include "db/connection.h"

namespace qm::db {

inline Result<std::int32_t> row_id(std::int64_t stored) {
  if (stored < std::numeric_limits<std::int32_t>::min() || stored > std::numeric_limits<std::int32_t>::max()) {
    return Error::runtime("Stored id " + std::to_string(stored) + " is beyond the 32-bit id range");
  }
  return static_cast<std::int32_t>(stored);
}

inline Result<std::int32_t> column_row_id(const Statement& st, int col) { return row_id(st.column_int64(col)); }

}  // namespace qm::db
