// Makes the finance tables complete and in their final shape on an open,
// keyed connection, whatever the file's history. The finance store's
// bootstrap; safe to run on a complete database (it then only reads).
#pragma once
#include "core/error.h"
#include "db/connection.h"

namespace qm::finance {

// First the to-do table the payment rows refer to. Then probes the ten
// tables; when one is missing, or a table, trigger or index
// is not in its final shape, applies the nine finance scripts in order. The
// two table rebuilds run only when their table needs them, each in one
// transaction with foreign-key enforcement off and a key check before commit.
Result<void> ensure_finance_tables(db::Connection& conn);

}  // namespace qm::finance
