/*
 * Loads the stored configuration and, when there is none or the database file cannot be read, puts
 * the defaults in its place. The defaults are first saved into the existing file; only when that
 * save also finds the file unreadable is it renamed to an archive beside it and the save repeated.
 * Any other error is returned and leaves the file where it is.
 */
#include "daemon/config_recovery.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "config/config_store.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qm::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillmote_bot::daemon";

std::int64_t unix_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

// The archive path beside the database, or nothing to archive. An archive of
// the same second is never replaced: a counter is added instead.
std::optional<fs::path> archive_path_for(const fs::path& db) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  if (!fs::exists(fs::symlink_status(db, ec))) return std::nullopt;
  const std::string name = db.filename().string();
  if (name.empty() || !text::is_valid_utf8(name) || text::trim(name).empty()) return std::nullopt;
  if (!db.has_parent_path()) return std::nullopt;
  const std::string stem = name + ".recovery-" + std::to_string(unix_seconds());
  fs::path candidate = db.parent_path() / (stem + ".bak");
  // For "bot.db" at second 1000 the names tried are "bot.db.recovery-1000.bak", then
  // "bot.db.recovery-1000-1.bak", "-2" and so on until one is free.
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = db.parent_path() / (stem + "-" + std::to_string(n) + ".bak");
  }
  return candidate;
}

}  // namespace

bool is_unreadable_database_error(const Error& error) {
  // The phrases below are lower case, so the message is lowered first, ASCII letters only; "File
  // is not a database" then matches.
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

Result<config::Config> load_or_bootstrap_config_with_recovery(const std::string& db_path) {
  auto loaded = config::Config::from_store(db_path);
  if (loaded.ok()) return loaded;
  // Only "nothing stored" and "file unreadable" lead to the defaults; a stored
  // document that fails to parse or validate is the user's and stays.
  if (!config::config_store::is_missing_row(loaded.error()) && !is_unreadable_database_error(loaded.error())) {
    return std::move(loaded).error();
  }
  logging::warn(kTarget, "No config in store; writing default config for " + db_path);

  config::Config defaults = config::Config::convention_defaults(db_path);
  // With only the row missing, this save is the whole bootstrap. An unreadable file fails again
  // here, which is what leads on to archiving.
  auto saved = config::config_store::save_config(db_path, defaults);
  if (saved.ok()) return defaults;
  if (!is_unreadable_database_error(saved.error())) return std::move(saved).error();

  const fs::path db(db_path);
  const auto archive = archive_path_for(db);
  if (archive) {
    std::error_code ec;
    // The archive lies in the same directory, so this is a plain rename that keeps the old bytes.
    // It must come before the second save, which needs the path vacated; if it fails, nothing more
    // is written.
    fs::rename(db, *archive, ec);
    if (ec) {
      return Error::runtime("failed to archive unreadable database " + text::to_utf8_lossy(db.string()) + " -> " +
                            text::to_utf8_lossy(archive->string()) + ": " + ec.message());
    }
  }
  const std::string backup = archive ? text::to_utf8_lossy(archive->string()) : std::string("(none)");
  const std::string first_error = saved.error().display();
  logging::warn(kTarget, "Recovered unreadable database by archiving and recreating config store",
                {{"db_path", db_path}, {"backup_path", backup}, {"error", first_error}});
  QM_TRY(config::config_store::save_config(db_path, defaults));
  return defaults;
}

}  // namespace qm::daemon
