// The one stored configuration document: row 1 of table app_config in the
// encrypted database, as compact JSON text, read through the path's keyed
// pool. A document read is kept in memory until a save through this module,
// forget_cached (a reload) or a reset of the database path.
#pragma once
#include <string>

#include "config/config.h"
#include "core/error.h"

namespace qm::db {
class Connection;
}

namespace qm::config::config_store {

// The message of the load error when no document has been saved yet.
inline constexpr std::string_view kNoStoredRowMessage = "query returned no rows";

// CREATE TABLE IF NOT EXISTS app_config (...); Runtime error with the database's text.
Result<void> ensure_table(db::Connection& conn);
// The stored document exactly as read: not normalised, not validated.
Result<Config> load_config(const std::string& db_path);
// The stored text of row 1 exactly as it is, read afresh; the same errors as
// load_config for a missing row.
Result<std::string> load_text(const std::string& db_path);
// Inserts or replaces row 1 with the document and the current Unix seconds.
Result<void> save_config(const std::string& db_path, const Config& config);
// Writes the document, pretty-printed, as the secret app_config_json: the
// copy that loading falls back on when the row cannot be read.
Result<void> store_secret_copy(const Config& config);
// Drops the kept document of the path, so the next load reads the row again.
void forget_cached(const std::string& db_path);

// Parses JSON text and reads it as a document; Config errors carry the
// parser's or the reader's text.
Result<Config> parse_document(const std::string& text);

// Whether a load failed only because nothing is stored yet. Callers that
// install the built-in document use it so that a stored document which fails
// to parse or validate is never overwritten silently.
bool is_missing_row(const Error& error);

}  // namespace qm::config::config_store
