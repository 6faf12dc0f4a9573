// The one key of the encrypted database: where it comes from (key file, then
// the vault, else newly generated), where it is kept and the process-wide
// cache that makes every later keying cheap. The key is never logged; only
// the name of its source is.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::db {

// Labels logged once per process as db_key_source.
inline constexpr std::string_view kKeySourceFile = "file_fallback";
inline constexpr std::string_view kKeySourceKeychain = "keychain";
inline constexpr std::string_view kKeySourceGeneratedKeychain = "generated_keychain";
inline constexpr std::string_view kKeySourceGeneratedFile = "generated_file_fallback";

// Cached per application root; resolves (file, vault, generate) on a miss.
// Concurrent first resolutions are serialised, so only one key is made.
Result<std::string> get_sqlcipher_key();
// The key file's key, else the vault's (then copied into the key file);
// nullopt when neither holds one. Never makes a key: for programs that only
// open a database the daemon has already made.
Result<std::optional<std::string>> stored_sqlcipher_key();
// 32 random bytes as unpadded URL-safe Base64 (43 characters).
Result<std::string> generated_db_key();
// app_root/secrets/db_encryption_key
std::filesystem::path db_key_fallback_path();
// Writes the key file (owner-only, replaced atomically); an error names the file.
Result<void> write_db_key_fallback(std::string_view key);
// After `key` opened a database: the vault's file mirror of
// db_encryption_key is given it when it is missing, empty or holds another,
// so a key file damaged later can still be rescued from there (the keyring
// itself is not asked). Checked once per root and key in a process; a mirror
// that cannot be written is warned about and the caller goes on.
void keep_key_mirror(const std::string& key);
void set_sqlcipher_key_cache(std::string app_root_text, std::string key);
// The vault's db_encryption_key trimmed; nullopt when absent or blank.
Result<std::optional<std::string>> normalized_keychain_db_key();
// Logs "Resolved SQLCipher key source" with the label on the first call only.
void log_sqlcipher_key_source_once(std::string_view label);

// The application root as text (invalid UTF-8 replaced), the cache's key.
std::string app_root_text();

}  // namespace qm::db
