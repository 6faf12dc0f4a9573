#include "config/recovery.h"

#include <filesystem>
#include <optional>

#include "config/config_store.h"
#include "core/runtime_paths.h"
#include "core/text.h"
#include "db/sqlcipher.h"
#include "logging/logging.h"

namespace qm::config {

namespace {

// Logged as the daemon's own start-up messages.
constexpr std::string_view kTarget = "quillmote_bot::daemon";

}  // namespace

bool is_unreadable_database_error(const Error& error) {
  std::string t = error.display();
  for (auto& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (std::string_view phrase :
       {"file is not a database", "file is encrypted or is not a database", "database disk image is malformed"}) {
    if (t.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Result<Config> load_or_bootstrap_config_with_recovery(const std::string& db_path) {
  auto loaded = Config::from_store(db_path);
  if (loaded.ok()) return loaded;
  // A page that fails its authentication reads as "out of memory"; the
  // cipher's own check tells it from a real shortage. Asked once, and only
  // when a failure names no damage itself.
  std::optional<bool> damaged;
  auto unreadable = [&](const Error& e) {
    if (is_unreadable_database_error(e)) return true;
    if (!damaged) damaged = db::sqlcipher_pages_damaged(db_path).value_or(false);
    return *damaged;
  };
  // Only "nothing stored" and "file unreadable" lead to the defaults; a stored
  // document that fails to parse or validate is the user's and stays.
  if (!config_store::is_missing_row(loaded.error()) && !unreadable(loaded.error())) {
    return std::move(loaded).error();
  }
  logging::warn(kTarget, "No config in store; writing default config for " + db_path);

  Config defaults = Config::convention_defaults(db_path);
  auto saved = config_store::save_config(db_path, defaults);
  if (saved.ok()) return defaults;
  if (!unreadable(saved.error())) return std::move(saved).error();

  // Moved with its -wal/-shm/-journal files, and the path's pooled
  // connections dropped, so the second save opens a fresh file.
  const auto archive = QM_TRY(db::move_db_file_aside(db_path));
  const std::string backup = archive ? *archive : std::string("(none)");
  const std::string first_error = saved.error().display();
  logging::warn(kTarget, "Recovered unreadable database by archiving and recreating config store",
                {{"db_path", db_path}, {"backup_path", backup}, {"error", first_error}});
  QM_TRY(config_store::save_config(db_path, defaults));
  return defaults;
}

Result<void> check_configured_database_files(const Config& config, const std::string& db_path) {
  std::optional<bool> main_holds_records;
  for (const auto& [setting, file] : database_file_settings(config)) {
    if (!db::names_a_file(file) || db::same_file(file, db_path)) continue;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(file), ec)) {
      if (!main_holds_records) main_holds_records = db::database_holds_records(db_path).value_or(false);
      if (*main_holds_records) {
        logging::warn(kTarget,
                      "A database file named in the configuration does not exist yet although the daemon's database "
                      "holds records; a fresh, empty one is made there. After a restore to another place, point the "
                      "setting at the restored file",
                      {{"db_path", text::to_utf8_lossy(file)}, {"setting", setting}});
      }
      continue;
    }
    if (db::inside_app_root(file)) continue;
    // Read-only: a file this key does not read is left exactly as it is.
    if (db::key_reads_file(file).value_or(true)) continue;
    return Error::config("database " + text::to_utf8_lossy(file) + " named by " + setting + " " +
                         std::string(db::kOutsideRootRefusal) + " " +
                         text::to_utf8_lossy(runtime_paths::app_root().string()) +
                         " and does not open with this root's database key; it was left as it is. Point " + setting +
                         " at this root's file with quillmote-bot-config set (README: Restoring to another place), "
                         "or put back the key that opens it");
  }
  return {};
}

}  // namespace qm::config
