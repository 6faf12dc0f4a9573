// The configuration the daemon starts with: the stored document, or the
// built-in defaults written to an empty store, or, when the database file
// cannot be read at all, the defaults in a fresh database after the old file
// has been moved aside as <name>.recovery-<unix seconds>.bak. A stored
// document that does not parse or validate stops start-up and is kept.
#pragma once
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace qm::config {

Result<Config> load_or_bootstrap_config_with_recovery(const std::string& db_path);

// "file is not a database", "file is encrypted or is not a database" or
// "database disk image is malformed" in the lower-cased display text.
bool is_unreadable_database_error(const Error& error);

}  // namespace qm::config
