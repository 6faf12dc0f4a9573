// For table bootstraps: run `fix` only where a probe shows it is needed, and
// run a script statement by statement past the failures that mean "already
// done".
#pragma once
#include <initializer_list>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Whether `sql`, bound with `args` from parameter 1, answers a row; a table
// it names that the file does not hold answers none.
template <class... A>
Result<bool> any_row_on_optional_table(Connection& conn, std::string_view sql, const A&... args) {
  auto st = conn.prepare(sql);
  if (!st) {
    if (st.error().message().find("no such table") != std::string::npos) return false;
    return Error::runtime_from(st.error());
  }
  st->bind_all(args...);
  return st->step();
}

// "SELECT <column> FROM <t1> UNION SELECT <column> FROM <t2> ...", over those
// of `tables` that hold rows in the file (a table it lacks names nothing);
// empty when none does. What a user's reset keeps: the rows such a query
// names, whoever's rows name them.
Result<std::string> naming_rows_query(Connection& conn, std::string_view column,
                                      std::initializer_list<std::string_view> tables);
// What a user's reset did to one table: the rows it removed, and the ids of
// the user's rows left because rows left behind name them, ascending.
struct KeptRows {
  std::uint64_t removed = 0;
  std::vector<std::int32_t> kept;
};
// Deletes `user_id`'s rows of `table` but those that rows of the `naming`
// tables (those the file holds) name through `column`, and lists what is left.
Result<KeptRows> clear_user_rows_but_named(Connection& conn, std::string_view table, std::string_view user_id,
                                           std::string_view column, std::initializer_list<std::string_view> naming);
// The ids of `user_id`'s rows of `table`, ascending.
Result<std::vector<std::int32_t>> user_row_ids(Connection& conn, std::string_view table, std::string_view user_id);

}  // namespace qm::db
