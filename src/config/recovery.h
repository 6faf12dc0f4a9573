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

// Before any store opens a file a setting names (memory.sqlite_path,
// tools.<name>.sqlite_path): one outside the application root that this
// root's key does not open stops start-up with an error naming the file and
// the setting to re-point, the file left as it is; one that does not exist
// yet while the daemon's database already holds records is warned about
// (a restore whose settings still name the old place), then made as usual.
Result<void> check_configured_database_files(const Config& config, const std::string& db_path);

// "file is not a database", "file is encrypted or is not a database" or
// "database disk image is malformed" in the lower-cased display text.
bool is_unreadable_database_error(const Error& error);

}  // namespace qm::config
