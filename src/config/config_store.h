// The one stored configuration document: row 1 of table app_config in the
// encrypted database, as compact JSON text. Each call opens its own keyed
// connection and closes it on return.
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
// Inserts or replaces row 1 with the document and the current Unix seconds.
Result<void> save_config(const std::string& db_path, const Config& config);

// Parses JSON text and reads it as a document; Config errors carry the
// parser's or the reader's text.
Result<Config> parse_document(const std::string& text);

// Whether a load failed only because nothing is stored yet. Callers that
// install the built-in document use it so that a stored document which fails
// to parse or validate is never overwritten silently.
bool is_missing_row(const Error& error);

}  // namespace qm::config::config_store
