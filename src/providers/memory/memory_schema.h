// The memory store's schema beyond the shared memory migration: the history
// reset and vector tables, the full-text repair scripts, and the table check
// that brings any database up to the complete schema.
#pragma once
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace qm::providers::memory {

extern const std::string_view kHistoryTableScript;
extern const std::string_view kVectorTablesScript;
// Only the two vector tables, without their index, the stamps of users'
// vector rows and the rows' codes, with the triggers that keep them.
extern const std::string_view kVectorTablesCreateOnly;
// Drop, recreate and refill messages_fts / memories_fts with their triggers.
extern const std::string_view kRepairMessagesFtsScript;
extern const std::string_view kRebuildMemoriesFtsScript;

// The full-text delete and update triggers remove the old row with a plain
// DELETE: the tables are ordinary FTS5 tables, on which the FTS5 'delete'
// command is refused. Replaces triggers of any other shape.
Result<void> ensure_fts_triggers(db::Connection& conn);

// Makes the stamps table and its triggers when any is missing or of another
// shape, giving every user with vector rows new stamps then; and the codes
// table and its triggers, emptying it then.
Result<void> ensure_vector_stamps(db::Connection& conn);

// Whether the codes table reads and its triggers are in the schema as
// ensure_vector_stamps makes them: only then are stored codes those of
// their rows. Read in the caller's transaction.
Result<bool> vector_codes_kept(db::Connection& conn);

// Probes the memory tables (migrating and running the memory script when one
// is missing), creates the reset and vector tables, rebuilds a full-text table
// that is missing or damaged, and mends the full-text triggers.
Result<void> ensure_memory_tables(db::Connection& conn);

// The message full-text repair script; failures carry the engine's text.
Result<void> repair_messages_fts_sync(db::Connection& conn);

}  // namespace qm::providers::memory
