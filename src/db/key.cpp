#include "db/key.h"

#include <mutex>
#include <shared_mutex>

#include "core/file_read.h"
#include "core/runtime_paths.h"
#include "core/text.h"
#include "logging/logging.h"
#include "vault/private_file.h"
#include "vault/vault.h"

namespace qm::db {
namespace fs = std::filesystem;

namespace {

struct KeyCache {
  std::shared_mutex mu;
  std::optional<std::pair<std::string, std::string>> slot;  // (application root, key)
  std::mutex resolve_mu;                                    // one first resolution at a time
};

KeyCache& cache() {
  // Outlives static destructors, like the pools: a connection may be keyed
  // on an idle thread while the process exits.
  static auto* c = new KeyCache();
  return *c;
}

std::optional<std::string> cached_key(const std::string& root) {
  std::shared_lock lock(cache().mu);
  if (cache().slot && cache().slot->first == root) return cache().slot->second;
  return std::nullopt;
}

struct StoredKey {
  std::string key;
  std::string_view source;
};

// The key file wins over the vault; a vault key is copied into the key file.
// A key file that is there but cannot be read is passed over for the vault's
// key with a warning; with none there, no key is made: a new one would never
// open the database the file's key made, which would then be set aside.
Result<std::optional<StoredKey>> find_stored_key() {
  constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
  const fs::path file = db_key_fallback_path();
  auto read = file_read::read_regular_file(file, kMaxKeyFileBytes);
  if (read && *read && text::is_valid_utf8(**read)) {
    std::string key(text::trim(**read));
    if (!key.empty()) return std::optional<StoredKey>(StoredKey{std::move(key), kKeySourceFile});
  }
  const std::string file_text = text::to_utf8_lossy(file.string());
  if (auto stored = QM_TRY(vault::get_secret(vault::kDbEncryptionKey))) {
    std::string key(text::trim(*stored));
    if (!key.empty()) {
      if (!read) {
        logging::warn(logging::kDbTarget, "The database key file cannot be read; the key kept in the vault is used",
                      {{"path", file_text}, {"error", read.error().message()}});
      }
      QM_TRY(write_db_key_fallback(key));
      return std::optional<StoredKey>(StoredKey{std::move(key), kKeySourceKeychain});
    }
  }
  if (!read) {
    return Error::runtime("the database key file " + file_text + " cannot be read (" + read.error().message() +
                          "); make it a readable file holding the database's key");
  }
  return std::optional<StoredKey>();
}

Result<std::string> resolve_key() {
  if (auto found = QM_TRY(find_stored_key())) {
    log_sqlcipher_key_source_once(found->source);
    return std::move(found->key);
  }
  std::string key = QM_TRY(generated_db_key());
  if (auto stored = vault::set_secret_required(vault::kDbEncryptionKey, key); stored.ok()) {
    log_sqlcipher_key_source_once(kKeySourceGeneratedKeychain);
  } else {
    logging::warn(logging::kDbTarget,
                  "Could not persist db_encryption_key to secure storage; using local fallback file",
                  {{"error", stored.error().display()}});
    log_sqlcipher_key_source_once(kKeySourceGeneratedFile);
  }
  QM_TRY(write_db_key_fallback(key));
  return key;
}

}  // namespace

std::string app_root_text() { return text::to_utf8_lossy(runtime_paths::app_root().string()); }

Result<std::string> get_sqlcipher_key() {
  const std::string root = app_root_text();
  if (auto hit = cached_key(root)) return *hit;
  // Without this two threads missing the cache at once could each make a key.
  std::lock_guard resolving(cache().resolve_mu);
  if (auto hit = cached_key(root)) return *hit;
  std::string key = QM_TRY(resolve_key());
  set_sqlcipher_key_cache(root, key);
  return key;
}

Result<std::optional<std::string>> stored_sqlcipher_key() {
  auto found = QM_TRY(find_stored_key());
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(found->key));
}

Result<std::string> generated_db_key() { return vault::random_url_safe_token(); }

fs::path db_key_fallback_path() { return runtime_paths::app_root() / "secrets" / "db_encryption_key"; }

Result<void> write_db_key_fallback(std::string_view key) {
  const fs::path file = db_key_fallback_path();
  if (auto written = vault::write_private_file(file, key); !written) {
    return Error::runtime("could not write the database key file " + text::to_utf8_lossy(file.string()) + ": " +
                          written.error().message());
  }
  return {};
}

void keep_key_mirror(const std::string& key) {
  static std::mutex mu;
  // The root and key last found in the mirror or written there.
  static auto* checked = new std::string();
  const std::string seen = app_root_text() + '\n' + key;
  std::lock_guard lock(mu);
  if (*checked == seen) return;
  if (vault::read_secret_fallback_file(vault::kDbEncryptionKey) != key) {
    vault::write_secret_fallback_file(vault::kDbEncryptionKey, key);
    if (vault::read_secret_fallback_file(vault::kDbEncryptionKey) != key) {
      logging::warn(logging::kDbTarget, "Could not write the database key's mirror",
                    {{"path", text::to_utf8_lossy(vault::secret_fallback_file(vault::kDbEncryptionKey).string())}});
      return;
    }
  }
  *checked = seen;
}

void set_sqlcipher_key_cache(std::string app_root_text, std::string key) {
  std::unique_lock lock(cache().mu);
  cache().slot.emplace(std::move(app_root_text), std::move(key));
}

Result<std::optional<std::string>> normalized_keychain_db_key() {
  auto stored = QM_TRY(vault::get_secret(vault::kDbEncryptionKey));
  if (!stored) return std::optional<std::string>();
  std::string key(text::trim(*stored));
  if (key.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

void log_sqlcipher_key_source_once(std::string_view label) {
  static std::once_flag once;
  std::call_once(once, [&] { logging::info(logging::kDbTarget, "Resolved SQLCipher key source", {{"db_key_source", label}}); });
}

}  // namespace qm::db
