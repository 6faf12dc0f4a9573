// Small named secrets in the desktop keyring (service "quillmote-bot"), each
// mirrored into an owner-only file under app_root/secrets/fallback so the
// daemon keeps working where no keyring is reachable; and the daemon token.
// QUILLMOTE_BOT_DISABLE_KEYRING=1 (or on/yes/true) leaves only the files.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::vault {

inline constexpr std::string_view kServiceName = "quillmote-bot";

// Secret names used across the system.
inline constexpr std::string_view kDaemonAuthToken = "daemon_auth_token";
inline constexpr std::string_view kDbEncryptionKey = "db_encryption_key";
inline constexpr std::string_view kAppConfigJson = "app_config_json";
inline constexpr std::string_view kOpenAiApiKey = "openai_api_key";
inline constexpr std::string_view kGrokApiKey = "grok_api_key";

// Keyring value untrimmed (a non-blank value refreshes the mirror, trimmed);
// else the mirror's value. Errors are Runtime with the keyring's message.
Result<std::optional<std::string>> get_secret(std::string_view name);
// As get_secret, but trimmed, blank counts as absent, errors are SecurityStorage.
Result<std::optional<std::string>> get_secret_required(std::string_view name);
// Keyring and mirror (mirror alone when the keyring is off or unavailable).
Result<void> set_secret(std::string_view name, std::string_view value);
// As set_secret; errors are SecurityStorage.
Result<void> set_secret_required(std::string_view name, std::string_view value);
// Removes the mirror and the keyring entry; absent anywhere is success.
Result<void> delete_secret(std::string_view name);

// Where the vault's own warnings go; the logger installs itself here. One is
// given the first time in a process that the keyring cannot be reached and
// the file mirror stands in for it.
struct NoticeField {
  std::string_view name;
  std::string_view value;
};
using NoticeSink = std::function<void(std::string_view message, const std::vector<NoticeField>& fields)>;
void set_notice_sink(NoticeSink sink);

bool keyring_disabled();
// Whether a keyring failure's text means "no keyring here" rather than a real error.
bool keyring_backend_unavailable(std::string_view error_text);

// The secret-tool command line that stores the secret `name` where the vault
// looks for it (it asks for the value).
std::string keyring_store_command(std::string_view name);

// app_root/secrets/fallback/<name as unpadded URL-safe Base64>
std::filesystem::path secret_fallback_file(std::string_view name);
// Trimmed content; nullopt when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_secret_fallback_file(std::string_view name);
// Best effort; failures are not reported.
void write_secret_fallback_file(std::string_view name, std::string_view value);

// app_root/secrets/daemon_auth_token
std::filesystem::path daemon_auth_token_file();
// The length of a token the daemon makes (32 random bytes in Base64).
inline constexpr std::size_t kGeneratedTokenLength = 43;
// QUILLMOTE_BOT_TOKEN, else the vault, else the token file; nullopt when none
// holds one (nothing is made). The first found holding a control byte is a
// Runtime error naming where it was found.
Result<std::optional<std::string>> existing_daemon_auth_token();
// As existing_daemon_auth_token, else a new token
// (stored in the vault and the token file). The environment is never written:
// callers keep the returned token in their own state. A stored mirror and
// token file that differ are warned about through the notice sink.
Result<std::string> ensure_daemon_auth_token();
// Whether `token` is what QUILLMOTE_BOT_TOKEN holds (the owner's own choice).
bool daemon_auth_token_from_environment(std::string_view token);

}  // namespace qm::vault
