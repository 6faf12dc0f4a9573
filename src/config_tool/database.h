// The daemon's database as the configuration program uses it: a file the
// daemon has already made, opened with the key it made (never a new key,
// never a recovery that would set the file aside), the stored document read
// as it is, and the one write that replaces it. No lock is taken beyond the
// database's own, so a running daemon goes on undisturbed.
#pragma once
#include <optional>
#include <string>

#include "config/config.h"
#include "config_tool/document_path.h"
#include "core/error.h"

namespace qm::config_tool {

// Proves the file is there and that the stored key opens it.
Result<void> open_existing_database(const std::string& db_path);

struct StoredDocument {
  enum class Source { Row, SecretCopy, Defaults };
  Source source = Source::Row;
  // The document as stored, or the copy the daemon would use in its place;
  // nullopt when the stored text is not JSON (`problem` says why).
  std::optional<OJson> document;
  std::string problem;
  // The row's text, so a change made meanwhile is noticed; nullopt when no row.
  std::optional<std::string> row_text;
};

// Row 1 as stored; without one, the secret copy the daemon falls back on,
// else the built-in document the daemon installs at its start.
Result<StoredDocument> load_stored_document(const std::string& db_path);

// Saves the document through the configuration store and refreshes its
// secret copy, unless the row no longer holds what `base` read.
Result<void> save_document(const std::string& db_path, const StoredDocument& base, const config::Config& config);

// Stores `previous` (what was there before this run saved) again, unless the
// row no longer holds what this run saved.
Result<void> restore_document(const std::string& db_path, const StoredDocument& previous);

}  // namespace qm::config_tool
