// Keyed connections to the encrypted database. The synchronous opener keys,
// validates and recovers an unreadable file (vault key, else archive and start
// fresh); the pooled path only keys and tunes. The key is applied with
// sqlite3_key_v2, never spliced into SQL.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace qm::db {

// Opened, keyed and validated, with recovery as described above, then
// apply_connection_settings. Holds the path's lock while it works, so one
// recovery happens per file.
Result<Connection> open_sqlcipher_connection_sync(const std::string& db_path);

// How long a statement waits for a lock another connection holds.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// The busy wait of every connection: short sleeps (32 µs growing to 1 ms),
// so a waiter gets the lock soon after it is released, up to kBusyTimeout.
Result<void> apply_busy_timeout(Connection& conn);

// The busy wait above, the resolved key, cipher log level ERROR (failure only logged).
Result<void> apply_sqlcipher_key_sync(Connection& conn);
// The same for a connection a pool has just created (logs "(async)").
Result<void> apply_sqlcipher_key_async(Connection& conn);
void tune_sqlcipher_log_level_sync(Connection& conn);
void tune_sqlcipher_log_level_async(Connection& conn);
// "SELECT count(*) FROM sqlite_master;": proves the key opens the file.
Result<void> validate_sqlcipher_connection_sync(Connection& conn);
// Opened, tuned, keyed with this key and validated.
Result<Connection> try_open_with_key(const std::string& db_path, std::string_view key);
// Whether this root's key (or the keychain's) reads the file, opened read-only
// and immutable so that nothing of it changes whatever the answer: its -wal
// and -shm are never opened, no lock is taken, no checkpoint, no recovery, no
// key written. An error only when the key cannot be had. Every keyed open of
// an existing file outside the application root (symbolic links resolved)
// passes this check first, once per file in a process, and is refused with
// kOutsideRootRefusal when it fails.
Result<bool> key_reads_file(const std::string& db_path);
// Whether pages of the file fail their authentication when read with the
// current key (SQLCipher's integrity check). Reading such a page fails with
// "out of memory", a text that names no damage. False when there is no file.
Result<bool> sqlcipher_pages_damaged(const std::string& db_path);
// "file is not a database" / "file is encrypted or is not a database" in the display text.
bool sqlcipher_not_a_database(const Error& error);
// What every connection handed out has, checked once when it is made (needs
// the key): the sqlite-vec functions (a Runtime error without them), the
// write-ahead log (the file is switched to WAL when it is in another mode;
// the mode stays with the file) and synchronous=FULL.
Result<void> apply_connection_settings(Connection& conn);

// Moves the file aside as <name>.recovery-<secs>.bak (never over an earlier
// archive), its -wal, -shm and -journal files with it, and drops what the
// process holds of the path (see db::reset_path_state), so the next open
// starts a fresh file. Nothing to archive is success. A file outside the
// application root is never moved: it may be another root's database that
// this root's key does not open (a copied configuration naming it), so the
// refusal (kOutsideRootRefusal in its text) is returned and the file kept.
Result<void> archive_unreadable_db_file(const std::string& db_path);
// The same without the log line; the archive's path, or nullopt when there
// was nothing to archive.
Result<std::optional<std::string>> move_db_file_aside(const std::string& db_path);

inline constexpr std::string_view kOutsideRootRefusal = "lies outside the application root";
bool is_outside_root_refusal(const Error& error);
// Whether the file lies under the application root (symbolic links resolved).
bool inside_app_root(const std::string& db_path);
// Whether a table of the database other than the configuration row and the
// migration record holds a row; false when the file does not exist.
Result<bool> database_holds_records(const std::string& db_path);

// The process-wide lock of one database path: opening, migrating, first key
// generation and recovery of a path run under it. Re-entrant on one thread.
std::unique_lock<std::recursive_mutex> lock_db_path(const std::string& db_path);
// The form paths are compared in: absolute and lexically normal; URIs and
// ":memory:" are kept as given.
std::string normalized_db_path(const std::string& db_path);

}  // namespace qm::db
