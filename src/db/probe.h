// For table bootstraps: run `fix` only where a probe shows it is needed.
#pragma once
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace qm::db {

// Runs `probe`; when it fails with `missing` in the engine's text, runs `fix`
// instead. Any other probe failure is returned.
Result<void> probe_then(Connection& conn, std::string_view probe, std::string_view missing, std::string_view fix);

}  // namespace qm::db
