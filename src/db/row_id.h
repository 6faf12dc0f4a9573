// Row ids as the stores hand them out: 32-bit. A stored id beyond that range
// (a row some other writer put there) is refused, never narrowed: a wrapped
// id would name another row to the next update or delete. Every store reads
// its ids, and the id of each row it inserts, through these.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A nullable id column (a link to another row).
inline Result<std::optional<std::int32_t>> column_optional_row_id(const Statement& st, int col) {
  const auto stored = st.column_optional_int64(col);
  if (!stored) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(QM_TRY(row_id(*stored)));
}

// The id an insert gave its new row. Beyond 32 bits the insert is refused
// here, inside the caller's transaction, which is left to roll back: the row
// is never kept, nor another handed back in its place. The words say it is
// the next id, not a stored row, that lies beyond.
inline Result<std::int32_t> new_row_id(std::int64_t id) {
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
    return Error::runtime("Next id " + std::to_string(id) + " is beyond the 32-bit id range");
  }
  return static_cast<std::int32_t>(id);
}

// The id of the row the connection's last insert made (new_row_id).
inline Result<std::int32_t> inserted_row_id(const Connection& conn) { return new_row_id(conn.last_insert_rowid()); }

// A reader of the row an insert hands back (RETURNING, its id in column 0):
// the id goes through new_row_id first, then `read` reads the row.
template <class Read>
auto inserted_row_reader(Read read) {
  return [read](const Statement& st) -> decltype(read(st)) {
    QM_TRY(new_row_id(st.column_int64(0)));
    return read(st);
  };
}

// Runs a prepared query to its end, reading each row with `read`
// (Statement -> Result<T>); the first row refused ends it.
template <class T, class Read>
Result<std::vector<T>> collect_rows(Statement& st, Read&& read) {
  std::vector<T> out;
  while (QM_TRY(st.step())) out.push_back(QM_TRY(read(st)));
  return out;
}

// The query's first row through `read`, none without one; the statement is
// reset after a row, so it holds no read lock.
template <class T, class Read>
Result<std::optional<T>> first_row(Statement& st, Read&& read) {
  if (!QM_TRY(st.step())) return std::optional<T>();
  auto row = read(st);
  st.reset();
  return std::optional<T>(QM_TRY(std::move(row)));
}

// The same, where a missing row is the error `missing` (the store's "not found" words).
template <class T, class Read>
Result<T> found_row(Statement& st, Read&& read, std::string_view missing) {
  auto row = QM_TRY(first_row<T>(st, std::forward<Read>(read)));
  if (!row) return Error::refusal(std::string(missing));
  return std::move(*row);
}

}  // namespace qm::db
