// For table bootstraps: run `fix` only where a probe shows it is needed, and
// run a script statement by statement past the failures that mean "already
// done".
#pragma once
#include <initializer_list>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace qm::db {

// Runs `probe`; when it fails with `missing` in the engine's text, runs `fix`
// instead. Any other probe failure is returned. A failed fix is no failure
// when the probe passes afterwards: another connection made it first.
Result<void> probe_then(Connection& conn, std::string_view probe, std::string_view missing, std::string_view fix);

// Runs every statement of a script in turn (a ";" inside a trigger body or a
// string does not end one); a failure whose text holds one of `tolerated` is
// passed over and the next statement runs.
Result<void> exec_each(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> tolerated);

// Adds the column when the table lacks it; another writer adding it first is
// no failure. Table, column and type are the caller's own constants.
Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view type);

}  // namespace qm::db
