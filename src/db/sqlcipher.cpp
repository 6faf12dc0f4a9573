#include "db/sqlcipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/no_wait.h"
#include "core/runtime_paths.h"
#include "core/set_aside.h"
#include "core/text.h"
#include "db/key.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "logging/logging.h"

namespace qm::db {
namespace fs = std::filesystem;

namespace {

// The pools' threads outlive main: a checkpoint or a connection keyed in the
// background may still be deriving a key while the process exits, and the
// crypto library's exit-time cleanup would free its tables under them. The
// first call into the library decides, so this runs before main.
[[maybe_unused]] const bool kCryptoKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The engine's own busy handler sleeps up to 100 ms between tries, so a
// waiter often slept on long after a commit of a millisecond had released
// the lock. Here the sleeps start at 32 µs and grow to 1 ms; the wait still
// gives up after kBusyTimeout.
int busy_wait(void*, int tries) {
  if (no_wait::refuse()) return 0;  // busy at once: the caller runs again where it may wait
  constexpr std::int64_t kFirstUs = 32;
  constexpr std::int64_t kMaxUs = 1000;
  constexpr int kGrowing = 5;  // 32, 64, 128, 256, 512 µs, then 1 ms each
  const std::int64_t slept = tries <= kGrowing ? kFirstUs * ((std::int64_t{1} << tries) - 1)
                                               : kFirstUs * ((std::int64_t{1} << kGrowing) - 1) +
                                                     std::int64_t{tries - kGrowing} * kMaxUs;
  if (slept >= std::chrono::duration_cast<std::chrono::microseconds>(kBusyTimeout).count()) return 0;
  const std::int64_t next = tries < kGrowing ? kFirstUs << tries : kMaxUs;
  std::this_thread::sleep_for(std::chrono::microseconds(next));
  return 1;
}

Result<void> set_busy_timeout(Connection& conn) { return apply_busy_timeout(conn); }

// The key goes to the engine as bytes; it never appears in SQL text.
Result<void> apply_key(Connection& conn, std::string_view key) {
  if (sqlite3_key_v2(conn.handle(), "main", key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    return Error::runtime(conn.last_error());
  }
  return {};
}

// The engine keeps one log level for the whole process, read unlocked by
// every connection as it encrypts: it is set once, by the first keyed
// connection, and not written again while others run.
void tune_log_level(Connection& conn, const char* flavour) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (auto r = conn.exec("PRAGMA cipher_log_level = ERROR"); !r) {
      logging::debug(logging::kDbTarget,
                     std::string("Unable to set SQLCipher log level (") + flavour + "): " + r.error().message());
    }
  });
}

std::string lossy(const fs::path& p);

// A database outside the application root (named by a copied configuration,
// or reached through a linked directory) may be another root's, under
// another key. The first use of the engine on it would already change its
// -shm (and a failing key, its -wal and the file itself), so it is proved
// first with the read that changes nothing; a file that does not read is
// refused as it is. A file once proved is not proved again in the process.
Result<void> prove_outside_file(const std::string& db_path) {
  if (!names_a_file(db_path) || inside_app_root(db_path)) return {};
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(fs::path(db_path), ec), ec);
  if (ec || fs::file_size(real, ec) == 0 || ec) return {};  // nothing there to keep
  static std::mutex mu;
  static auto* proved = new std::set<std::string>();
  {
    std::lock_guard lock(mu);
    if (proved->contains(real.string())) return {};
  }
  if (!QM_TRY(key_reads_file(real.string()))) {
    const std::string through = real == fs::path(db_path) ? "" : " (through links, " + lossy(real) + ")";
    return Error::runtime("database " + text::to_utf8_lossy(db_path) + " " + std::string(kOutsideRootRefusal) + " " +
                          lossy(runtime_paths::app_root()) + through +
                          " and does not open with this root's database key; it was left as it is: point the "
                          "setting or the link that leads there at a file under this root, or put back the key "
                          "that opens it");
  }
  std::lock_guard lock(mu);
  proved->insert(real.string());
  return {};
}

Result<void> apply_resolved_key(Connection& conn, const char* flavour) {
  QM_TRY(set_busy_timeout(conn));
  QM_TRY(prove_outside_file(conn.path()));
  const std::string key = QM_TRY(get_sqlcipher_key());
  QM_TRY(apply_key(conn, key));
  tune_log_level(conn, flavour);
  return {};
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::string lossy(const fs::path& p) { return text::to_utf8_lossy(p.string()); }

Result<Connection> open_and_recover(const std::string& db_path) {
  Connection conn = QM_TRY(Connection::open(db_path));
  const std::string root = app_root_text();
  const std::string key = QM_TRY(get_sqlcipher_key());

  auto first = apply_sqlcipher_key_sync(conn);
  if (first) first = validate_sqlcipher_connection_sync(conn);
  if (first) {
    keep_key_mirror(key);
    return conn;
  }
  Error failure = std::move(first).error();
  conn = Connection();  // never reused after a failed key
  if (!sqlcipher_not_a_database(failure)) return failure;

  const auto alternate = QM_TRY(normalized_keychain_db_key());
  if (alternate && *alternate != key) {
    auto alt = try_open_with_key(db_path, *alternate);
    if (alt) {
      QM_TRY(write_db_key_fallback(*alternate));
      set_sqlcipher_key_cache(root, *alternate);
      logging::warn(logging::kDbTarget,
                    "Recovered SQLCipher database by switching to keychain key and refreshed fallback key file",
                    {{"db_path", db_path}});
      return std::move(alt).value();
    }
    logging::warn(logging::kDbTarget, "Alternate keychain key did not decrypt database; proceeding with archive recovery",
                  {{"db_path", db_path}, {"error", alt.error().display()}});
  }

  QM_TRY(archive_unreadable_db_file(db_path));
  Connection fresh = QM_TRY(Connection::open(db_path));
  QM_TRY(apply_sqlcipher_key_sync(fresh));
  QM_TRY(validate_sqlcipher_connection_sync(fresh));
  keep_key_mirror(key);
  return fresh;
}

}  // namespace

Result<void> apply_busy_timeout(Connection& conn) {
  if (sqlite3_busy_handler(conn.handle(), busy_wait, nullptr) != SQLITE_OK) return Error::runtime(conn.last_error());
  return {};
}

Result<void> apply_sqlcipher_key_sync(Connection& conn) { return apply_resolved_key(conn, "sync"); }
Result<void> apply_sqlcipher_key_async(Connection& conn) { return apply_resolved_key(conn, "async"); }
void tune_sqlcipher_log_level_sync(Connection& conn) { tune_log_level(conn, "sync"); }
void tune_sqlcipher_log_level_async(Connection& conn) { tune_log_level(conn, "async"); }

Result<void> validate_sqlcipher_connection_sync(Connection& conn) { return conn.exec("SELECT count(*) FROM sqlite_master;"); }

Result<Connection> try_open_with_key(const std::string& db_path, std::string_view key) {
  Connection conn = QM_TRY(Connection::open(db_path));
  QM_TRY(set_busy_timeout(conn));
  QM_TRY(apply_key(conn, key));
  tune_log_level(conn, "sync");
  QM_TRY(validate_sqlcipher_connection_sync(conn));
  return conn;
}

Result<bool> key_reads_file(const std::string& db_path) {
  // As a read-only URI: no file is made, nothing written, no checkpoint at close.
  std::string uri = "file:";
  for (const char c : db_path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  // Immutable as well: the engine then opens no -wal or -shm and takes no
  // lock, so not even the shared-memory index of the log changes.
  uri += "?mode=ro&immutable=1";
  const auto reads_with = [&](std::string_view key) {
    auto conn = Connection::open(uri);
    if (!conn) return false;
    return set_busy_timeout(*conn).ok() && apply_key(*conn, key).ok() && validate_sqlcipher_connection_sync(*conn).ok();
  };
  const std::string key = QM_TRY(get_sqlcipher_key());
  if (reads_with(key)) return true;
  const auto alternate = normalized_keychain_db_key();
  return alternate.ok() && *alternate && **alternate != key && reads_with(**alternate);
}

Result<bool> sqlcipher_pages_damaged(const std::string& db_path) {
  std::error_code ec;
  if (!fs::exists(fs::path(db_path), ec)) return false;
  Connection conn = QM_TRY(Connection::open(db_path));
  QM_TRY(apply_sqlcipher_key_sync(conn));
  // The page check reads the main file only; after a kill in the middle of a
  // checkpoint its pages may lag the log, which still holds them, so the log
  // is folded in first. A checkpoint that cannot run leaves the check as is.
  (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // One row per page that fails; none for a sound file.
  Statement check = QM_TRY(conn.prepare("PRAGMA cipher_integrity_check"));
  return QM_TRY(check.step());
}

bool sqlcipher_not_a_database(const Error& error) {
  const std::string text = lower_ascii(error.display());
  return text.find("file is not a database") != std::string::npos ||
         text.find("file is encrypted or is not a database") != std::string::npos;
}

Result<void> apply_connection_settings(Connection& conn) {
  auto read_mode = [&](std::string_view sql) -> Result<std::string> {
    Statement st = QM_TRY(conn.prepare(sql));
    if (!QM_TRY(st.step())) return std::string();
    return lower_ascii(st.column_text(0));
  };
  // An in-memory database has no log to write ahead into.
  auto settled = [](const std::string& mode) { return mode == "wal" || mode == "memory"; };
  std::string mode = QM_TRY(read_mode("PRAGMA journal_mode"));
  if (!settled(mode)) {
    mode = QM_TRY(read_mode("PRAGMA journal_mode = WAL"));
    if (!settled(mode)) {
      return Error::runtime("could not switch " + conn.path() + " to write-ahead logging (journal mode " + mode + ")");
    }
  }
  if (auto probe = conn.prepare("SELECT vec_version()"); !probe) {
    if (probe.error().message().find("no such function") == std::string::npos) return std::move(probe).error();
    return Error::runtime("connection to " + conn.path() + " lacks the sqlite-vec functions: " + probe.error().message());
  }
  return conn.exec("PRAGMA synchronous = FULL");
}

Result<std::optional<std::string>> move_db_file_aside(const std::string& db_path) {
  const fs::path path(db_path);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::optional<std::string>();
  const std::string name_text = path.filename().string();
  if (name_text.empty() || !text::is_valid_utf8(name_text) || text::trim(name_text).empty()) {
    return std::optional<std::string>();
  }
  if (!inside_app_root(db_path)) {
    return Error::runtime("database " + lossy(path) + " " + std::string(kOutsideRootRefusal) + " " +
                          lossy(runtime_paths::app_root()) +
                          " and does not read with its key; it was left as it is: point the setting that names it "
                          "at a file under this root, or put back the key that opens it");
  }
  // Connections still open on the old file must not be handed out again, and
  // must be closed before the fresh file is opened: the engine's last close
  // of a file removes its -wal and -shm by name, which would then be the
  // fresh file's.
  reset_path_state(db_path);
  if (!Pool::for_path(db_path)->wait_for_stale(std::chrono::seconds(10))) {
    logging::warn(logging::kDbTarget, "Connections to an archived database were still in use after 10 s",
                  {{"db_path", lossy(path)}});
  }
  auto moved = set_aside::move_aside(path);
  if (!moved) return Error::runtime("failed to archive unreadable database " + moved.error().message());
  const fs::path target = *moved;
  // The log and journal belong to the archived file; left behind, the engine
  // would replay them into the fresh one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path from = path;
    from += suffix;
    fs::path to = target;
    to += suffix;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    if (set_aside::rename_noreplace(from, to) == 0 || ::unlink(from.c_str()) == 0) continue;
    return Error::runtime("failed to move " + lossy(from) + " aside with its archived database: " +
                          std::system_category().message(errno));
  }
  return std::optional<std::string>(lossy(target));
}

bool is_outside_root_refusal(const Error& error) {
  return error.message().find(kOutsideRootRefusal) != std::string::npos;
}

bool inside_app_root(const std::string& db_path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(runtime_paths::app_root(), ec), ec);
  if (ec) return false;
  const fs::path file = fs::weakly_canonical(fs::absolute(fs::path(db_path), ec), ec);
  if (ec) return false;
  const fs::path rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

Result<bool> database_holds_records(const std::string& db_path) {
  std::error_code ec;
  if (!fs::exists(fs::path(db_path), ec)) return false;
  Connection conn = QM_TRY(open_sqlcipher_connection_sync(db_path));
  std::vector<std::string> tables;
  {
    Statement st = QM_TRY(conn.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "AND name <> 'app_config' AND name <> ?1 AND coalesce(sql, '') NOT LIKE 'CREATE VIRTUAL%'"));
    st.bind(1, kMigrationsTable);
    while (QM_TRY(st.step())) tables.push_back(st.column_text(0));
  }
  for (const auto& table : tables) {
    // A name from the schema, quoted as an identifier: names cannot be bound.
    std::string quoted = "\"";
    for (char ch : table) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += '"';
    Statement st = QM_TRY(conn.prepare("SELECT 1 FROM " + quoted + " LIMIT 1"));
    if (QM_TRY(st.step())) return true;
  }
  return false;
}

Result<void> archive_unreadable_db_file(const std::string& db_path) {
  const auto archived = QM_TRY(move_db_file_aside(db_path));
  if (!archived) return {};
  logging::warn(logging::kDbTarget, "Archived unreadable SQLCipher database; a new encrypted database will be created",
                {{"db_path", text::to_utf8_lossy(db_path)}, {"backup_path", *archived}});
  return {};
}

namespace {

std::string normalize_path_text(const std::string& db_path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(db_path), ec);
  if (ec) return db_path;
  return abs.lexically_normal().string();
}

}  // namespace

std::string normalized_db_path(const std::string& db_path) {
  if (!names_a_file(db_path)) return db_path;
  // Every store open asks this several times for the same few paths. Only an
  // absolute path is remembered: a relative one depends on the working directory.
  if (db_path.front() != '/') return normalize_path_text(db_path);
  static std::mutex mu;
  static auto* known = new std::unordered_map<std::string, std::string>();
  {
    std::lock_guard lock(mu);
    if (auto it = known->find(db_path); it != known->end()) return it->second;
  }
  std::string normal = normalize_path_text(db_path);
  std::lock_guard lock(mu);
  if (known->size() >= 1024) known->clear();
  known->emplace(db_path, normal);
  return normal;
}

std::unique_lock<std::recursive_mutex> lock_db_path(const std::string& db_path) {
  static std::mutex registry_mu;
  static std::unordered_map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
  std::recursive_mutex* m = nullptr;
  {
    std::lock_guard lock(registry_mu);
    auto& slot = locks[normalized_db_path(db_path)];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::recursive_mutex>(*m);
}

Result<Connection> open_sqlcipher_connection_sync(const std::string& db_path) {
  auto lock = lock_db_path(db_path);
  Connection conn = QM_TRY(open_and_recover(db_path));
  QM_TRY(apply_connection_settings(conn));
  return conn;
}

}  // namespace qm::db
