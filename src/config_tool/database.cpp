/*
 * Reads the stored configuration document with the existing database key and replaces it, for the
 * configuration program's commands. Callers run open_existing_database first, then
 * load_stored_document, and hand its result back to save_document as the base. The row's text in
 * that result is the guard against concurrent change: the save reads the row again and stops if it
 * differs. restore_document takes the same path through load and save.
 */
#include "config_tool/database.h"

#include <filesystem>

#include "config/config_store.h"
#include "core/json_text.h"
#include "core/text.h"
#include "db/key.h"
#include "db/sqlcipher.h"
#include "vault/vault.h"

namespace qm::config_tool {
namespace {

namespace fs = std::filesystem;
namespace store = config::config_store;

// The row's text; nullopt when nothing is stored yet.
Result<std::optional<std::string>> row_text(const std::string& db_path) {
  // Drops the remembered text so that the load sees writes by other processes; the comparison in
  // save_document depends on it.
  store::forget_cached(db_path);
  auto text = store::load_text(db_path);
  if (text.ok()) return std::optional<std::string>(std::move(text).value());
  if (store::is_missing_row(text.error())) return std::optional<std::string>();
  return std::move(text).error();
}

// Sets problem only on failure, and callers must then expect an empty document rather than an
// error.
std::optional<OJson> parse(const std::string& text, std::string& problem) {
  auto value = json_text::parse_ordered(text);
  if (value.ok()) return std::move(value).value();
  problem = "the stored text is not JSON: " + value.error().message();
  return std::nullopt;
}

}  // namespace

Result<void> open_existing_database(const std::string& db_path) {
  std::error_code ec;
  // Tested before any open, so a mistyped path is reported and no new database appears there. An
  // error from the test itself also counts as no file.
  if (!fs::is_regular_file(db_path, ec)) {
    return Error::runtime("no database at " + db_path +
                          ": start quillmote-botd once to create it, or give --db and QUILLMOTE_BOT_APP_ROOT as "
                          "the daemon has them");
  }
  const std::string root = db::app_root_text();
  const auto key = QM_TRY(db::stored_sqlcipher_key());
  if (!key) {
    return Error::runtime("no database key in " + (fs::path(root) / "secrets").string() +
                          " or the keyring: QUILLMOTE_BOT_APP_ROOT must name the daemon's application root");
  }
  auto opened = db::try_open_with_key(db_path, *key);
  if (!opened.ok()) {
    return Error::runtime("the database key of the application root " + root + " does not open " + db_path + ": " +
                          opened.error().message());
  }
  return {};
}

Result<StoredDocument> load_stored_document(const std::string& db_path) {
  StoredDocument out;
  out.row_text = QM_TRY(row_text(db_path));
  if (out.row_text) {
    out.document = parse(*out.row_text, out.problem);
    return out;
  }
  // What the daemon would load without a row, in the same order.
  const auto copy = QM_TRY(vault::get_secret(vault::kAppConfigJson));
  // A blank copy is treated like none, which leads to the defaults.
  if (copy && !text::trim(*copy).empty()) {
    out.source = StoredDocument::Source::SecretCopy;
    out.document = parse(*copy, out.problem);
    return out;
  }
  out.source = StoredDocument::Source::Defaults;
  out.document = config::Config::convention_defaults(db_path).serialize();
  return out;
}

Result<void> save_document(const std::string& db_path, const StoredDocument& base, const config::Config& config) {
  // Compares optionals: no row both times is equal, while a row that has appeared since base was
  // read stops the save.
  if (QM_TRY(row_text(db_path)) != base.row_text) {
    return Error::runtime("the stored configuration changed while this program ran (the daemon or another program "
                          "wrote it); nothing saved: run the command again");
  }
  QM_TRY(store::save_config(db_path, config));
  // The row is already written here, so a failure leaves the new document stored with an old copy,
  // as the message says.
  if (auto copied = store::store_secret_copy(config); !copied.ok()) {
    return Error::runtime("saved, but its copy in the secret store (" + std::string(vault::kAppConfigJson) +
                          ") could not be written: " + copied.error().display());
  }
  return {};
}

Result<void> restore_document(const std::string& db_path, const StoredDocument& previous) {
  if (!previous.document) return Error::runtime("the previous configuration was not JSON");
  // Passes through Config, so the row gets its serialised form, not the earlier text byte for
  // byte. If previous came from the secret copy or the defaults, a row now exists where there was
  // none.
  auto config = config::Config::from_json(nlohmann::json(*previous.document));
  if (!config.ok()) return Error::runtime("the previous configuration does not read: " + config.error().display());
  const StoredDocument now = QM_TRY(load_stored_document(db_path));
  return save_document(db_path, now, *config);
}

}  // namespace qm::config_tool
