// A store's one-statement change, queued in its file's write group like any
// other write instead of taking the file's lock on a connection of its own.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/pool.h"

namespace qm::db {

// Runs `sql` with `args` bound from parameter 1 as one write; the rows it changed.
template <class... A>
Result<std::uint64_t> write_statement(Pool& pool, std::string_view sql, const A&... args) {
  return pool.write([&](Connection& c) -> Result<std::uint64_t> {
    Statement* st = QM_TRY(c.prepare_cached(sql));
    st->bind_all(args...);
    QM_TRY(st->run());
    return static_cast<std::uint64_t>(c.changes());
  });
}

}  // namespace qm::db
