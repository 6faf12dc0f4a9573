/*
 * Keeps named secrets in the keyring with a file mirror behind it, and builds the daemon token's
 * lookup and creation on top. Reads ask the keyring first and refresh the mirror from what they
 * find; when there is no entry or no reachable keyring, the mirror answers. Other keyring failures
 * go back to the caller, so that a stale mirror isn't mistaken for the current value. The token
 * adds the environment before the vault and a token file after it, and a new one is made only when
 * none of these holds or may hold one. Warnings go through one process-wide sink.
 */
#include "vault/vault.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/file_read.h"
#include "core/runtime_paths.h"
#include "core/text.h"
#include "vault/keyring_client.h"
#include "vault/private_file.h"

namespace qm::vault {
namespace fs = std::filesystem;

namespace {

using text::ascii_lower;

// Picks the error kind for both reads and writes; for reads, Required also trims the value and
// treats a blank one as absent.
enum class Flavour { Plain, Required };

Error make_error(Flavour f, std::string message) {
  return f == Flavour::Required ? Error::security_storage(std::move(message)) : Error::runtime(std::move(message));
}

// The mutex and the sink are function-local statics, so they are ready even when another file's
// static initialiser calls in. The sink must be touched only with this mutex held.
std::mutex& notice_mutex() {
  static std::mutex m;
  return m;
}
NoticeSink& notice_sink() {
  static NoticeSink sink;
  return sink;
}

fs::path secrets_dir() { return runtime_paths::app_root() / "secrets"; }

// A path as a person finds it whatever the working directory.
std::string shown(const fs::path& path) {
  std::error_code ec;
  return fs::absolute(path, ec).lexically_normal().string();
}

// The sink is copied under the lock and called outside it, so a sink may itself call
// set_notice_sink without deadlock. The fields are views that may point at temporaries of the
// caller, so a sink that keeps them must copy the text.
void notice(std::string_view message, const std::vector<NoticeField>& fields) {
  NoticeSink sink;
  {
    std::lock_guard lock(notice_mutex());
    sink = notice_sink();
  }
  if (sink) sink(message, fields);
}

// A keyring failure that means "no keyring here": said once per process, so a
// person knows the secrets live in the files.
bool unavailable(std::string_view error_text) {
  if (!keyring_backend_unavailable(error_text)) return false;
  static std::atomic<bool> said{false};
  // The exchange lets one thread alone see false, so simultaneous failures still give a single
  // notice. The return value stays true each time, as callers choose the fallback by it.
  if (said.exchange(true)) return true;
  notice("Keyring unreachable; secrets are read from and written to their owner-only files instead",
         {{"dir", shown(secrets_dir() / "fallback")}, {"error", error_text}});
  return true;
}

// With the keyring disabled the client isn't even fetched, and the mirror alone decides.
Result<std::optional<std::string>> read(std::string_view name, Flavour flavour) {
  if (keyring_disabled()) return read_secret_fallback_file(name);
  auto client = keyring_client();
  if (auto bad = client->check_entry(kServiceName, name)) return make_error(flavour, bad->message);
  auto got = client->get_password(kServiceName, name);
  if (auto* value = std::get_if<std::string>(&got)) {
    const std::string trimmed(text::trim(*value));
    // A blank keyring value leaves the mirror untouched, so a good copy isn't overwritten. The
    // plain form hands the blank back as it is.
    if (trimmed.empty()) {
      // Blank keyring values are never mirrored; the required form falls back.
      if (flavour == Flavour::Required) return read_secret_fallback_file(name);
      return std::optional<std::string>(std::move(*value));
    }
    // Refreshed on each successful read, so a value changed in the keyring by another program
    // reaches the mirror too. For " abc " the mirror gets "abc", while the plain form returns "
    // abc ".
    write_secret_fallback_file(name, trimmed);
    if (flavour == Flavour::Required) return std::optional<std::string>(trimmed);
    return std::optional<std::string>(std::move(*value));
  }
  // No entry is not yet absence: the secret may have been stored while the keyring was unreachable
  // and live in the mirror alone.
  if (std::holds_alternative<KeyringNoEntry>(got)) return read_secret_fallback_file(name);
  const auto& failure = std::get<KeyringFailure>(got);
  if (unavailable(failure.message)) return read_secret_fallback_file(name);
  return make_error(flavour, failure.message);
}

Result<void> store(std::string_view name, std::string_view value, Flavour flavour) {
  if (keyring_disabled()) {
    write_secret_fallback_file(name, value);
    return {};
  }
  auto client = keyring_client();
  if (auto bad = client->check_entry(kServiceName, name)) return make_error(flavour, bad->message);
  if (auto failed = client->set_password(kServiceName, name, value)) {
    // Only an unreachable keyring goes on to the mirror. Any other failure returns before the
    // write, so the mirror doesn't take a value the keyring refused.
    if (!unavailable(failed->message)) return make_error(flavour, failed->message);
  }
  write_secret_fallback_file(name, value);
  return {};
}

}  // namespace

void set_notice_sink(NoticeSink sink) {
  std::lock_guard lock(notice_mutex());
  notice_sink() = std::move(sink);
}

bool keyring_disabled() {
  const char* raw = std::getenv("QUILLMOTE_BOT_DISABLE_KEYRING");
  // Unset or invalid UTF-8 counts as not disabled. The variable is read anew on each call, and "
  // Yes " is accepted after trimming and lowering.
  if (raw == nullptr || !text::is_valid_utf8(raw)) return false;
  const std::string v = ascii_lower(text::trim(raw));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool keyring_backend_unavailable(std::string_view error_text) {
  static constexpr std::string_view kMarkers[] = {
      "dbus",          "secret service",        "keyring",
      "message recipient disconnected",         "no such interface",
      "service unknown",                        "backend not available",
      "platform secure storage failure",        "keychain",
      "user interaction is not allowed"};
  // Markers are matched as substrings of the lowered text, so each must be written in lower case.
  // "Platform secure storage failure: DBus error: ..." from the libsecret client matches "dbus".
  const std::string lower = ascii_lower(error_text);
  for (auto marker : kMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

Result<std::optional<std::string>> get_secret(std::string_view name) { return read(name, Flavour::Plain); }
Result<std::optional<std::string>> get_secret_required(std::string_view name) {
  return read(name, Flavour::Required);
}
Result<void> set_secret(std::string_view name, std::string_view value) { return store(name, value, Flavour::Plain); }
Result<void> set_secret_required(std::string_view name, std::string_view value) {
  return store(name, value, Flavour::Required);
}

Result<void> delete_secret(std::string_view name) {
  std::error_code ec;
  // The mirror goes first: were it left behind, a later read that finds no keyring entry would
  // bring the deleted secret back. The error code is ignored, and a missing file isn't an error.
  fs::remove(secret_fallback_file(name), ec);
  if (keyring_disabled()) return {};
  auto client = keyring_client();
  if (auto bad = client->check_entry(kServiceName, name)) return Error::runtime(bad->message);
  auto outcome = client->delete_credential(kServiceName, name);
  // A missing entry is a different alternative of the variant, so it passes as success; an
  // unreachable keyring passes too.
  if (auto* failure = std::get_if<KeyringFailure>(&outcome)) {
    if (!unavailable(failure->message)) return Error::runtime(failure->message);
  }
  return {};
}

std::string keyring_store_command(std::string_view name) {
  const std::string n(name), service(kServiceName);
  // The attribute names service and username must stay the same as in the libsecret client's
  // schema, or the vault wouldn't find the stored item.
  return "secret-tool store --label='" + service + " " + n + "' service " + service + " username " + n;
}

// The encoded name holds only letters, digits, '-' and '_', so a secret name with a slash or dots
// can't lead out of the directory.
fs::path secret_fallback_file(std::string_view name) { return secrets_dir() / "fallback" / base64url_nopad(name); }

std::optional<std::string> read_secret_fallback_file(std::string_view name) {
  auto content = read_text_file(secret_fallback_file(name));
  if (!content) return std::nullopt;
  std::string trimmed(text::trim(*content));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void write_secret_fallback_file(std::string_view name, std::string_view value) {
  (void)write_private_file(secret_fallback_file(name), value);
}

fs::path daemon_auth_token_file() { return secrets_dir() / "daemon_auth_token"; }

namespace {

// A token is sent in a header: a control byte in it (a damaged copy) could
// never be matched, so the daemon would answer no one.
Result<std::optional<std::string>> usable_token(std::string token, std::string_view source) {
  // Read as unsigned char: where char is signed, a UTF-8 byte such as 0xC3 would be negative and
  // wrongly count as below 0x20. Callers trim first, so a line feed at the end of a file isn't
  // refused, but one inside the token is.
  for (const unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) {
      return Error::runtime("The daemon token in " + std::string(source) +
                            " holds control bytes; write a new token there or remove it");
    }
  }
  return std::optional<std::string>(std::move(token));
}

// get_secret doesn't tell which place answered, so the text names both unless the keyring is
// disabled.
std::string vault_token_source() {
  const std::string mirror = shown(secret_fallback_file(kDaemonAuthToken));
  if (keyring_disabled()) return mirror;
  return "the keyring item " + std::string(kDaemonAuthToken) + " or its mirror " + mirror;
}

// A token file holds 43 characters; anything near this is no token.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// One stored file copy of the token: its bytes trimmed (nullopt when missing
// or blank), or why it cannot be read.
struct StoredCopy {
  fs::path path;
  std::optional<std::string> token;
  std::optional<std::string> unreadable;
};

StoredCopy stored_copy(const fs::path& path) {
  // Both optionals empty means there is nothing to use; at most one gets set. Keeping the read
  // error apart is what read_text_file can't do, and it lets callers tell a missing copy from a
  // locked one.
  StoredCopy copy{path, std::nullopt, std::nullopt};
  auto bytes = file_read::read_regular_file(path, kMaxTokenFileBytes);
  if (!bytes) {
    copy.unreadable = bytes.error().message();
  } else if (*bytes) {
    std::string trimmed(text::trim(**bytes));
    if (!trimmed.empty()) copy.token = std::move(trimmed);
  }
  return copy;
}

// The mirror, then the token file.
std::vector<StoredCopy> stored_copies() {
  // The order is relied on: ensure_daemon_auth_token takes index 0 as the mirror and index 1 as
  // the token file.
  return {stored_copy(secret_fallback_file(kDaemonAuthToken)), stored_copy(daemon_auth_token_file())};
}

// "<path> (<why>)" of each copy that is there but cannot be read, joined.
std::string unreadable_copies(const std::vector<StoredCopy>& copies) {
  std::string out;
  for (const auto& copy : copies) {
    if (!copy.unreadable) continue;
    out += (out.empty() ? "" : " and ") + shown(copy.path) + " (" + *copy.unreadable + ")";
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> existing_daemon_auth_token() {
  // A token from the environment ends the search at once; if it is unusable the result is an
  // error, not a move to the next source.
  if (auto env = text::env_trimmed("QUILLMOTE_BOT_TOKEN")) return usable_token(std::move(*env), "QUILLMOTE_BOT_TOKEN");
  // A keyring failure other than an unreachable one returns from here, so the caller doesn't make
  // a second token while the real one may sit in the keyring.
  if (auto stored = QM_TRY(get_secret(kDaemonAuthToken))) {
    std::string trimmed(text::trim(*stored));
    if (!trimmed.empty()) return usable_token(std::move(trimmed), vault_token_source());
  }
  if (auto file = read_text_file(daemon_auth_token_file())) {
    std::string trimmed(text::trim(*file));
    if (!trimmed.empty()) return usable_token(std::move(trimmed), shown(daemon_auth_token_file()));
  }
  // A copy that is there but cannot be read may hold the token every client
  // uses: a new token would shut them all out, so nothing is made.
  if (const std::string unreadable = unreadable_copies(stored_copies()); !unreadable.empty()) {
    return Error::runtime("The daemon token cannot be read from " + unreadable +
                          "; make it a readable file holding the token, or remove it so that a new token is made");
  }
  return std::optional<std::string>();
}

Result<std::string> ensure_daemon_auth_token() {
  if (auto existing = QM_TRY(existing_daemon_auth_token())) {
    // With the variable set, the stored copies play no part in the choice, so their state isn't
    // reported.
    if (!text::env_trimmed("QUILLMOTE_BOT_TOKEN")) {
      const auto copies = stored_copies();
      const StoredCopy& mirror = copies[0];
      const StoredCopy& file = copies[1];
      // The source is worked out by comparing values. When both copies equal the token the mirror
      // is named, and when neither does, it can only have come from the keyring.
      const std::string used = mirror.token == existing ? shown(mirror.path)
                               : file.token == existing ? shown(file.path)
                                                        : "the keyring item " + std::string(kDaemonAuthToken);
      for (const auto& copy : copies) {
        if (!copy.unreadable) continue;
        notice("A stored copy of the daemon token cannot be read; the token found elsewhere is used",
               {{"unreadable", shown(copy.path)}, {"error", *copy.unreadable}, {"used", used}});
      }
      // Two stored copies that differ: one of them is damaged or stale, and
      // the one read first may well be the wrong one.
      if (mirror.token && file.token && *mirror.token != *file.token) {
        const bool mirror_used = mirror.token == existing;
        notice("The daemon token's stored copies differ; the first found is used",
               {{"used", shown(mirror_used ? mirror.path : file.path)},
                {"differs", shown(mirror_used ? file.path : mirror.path)}});
      }
    }
    return std::move(*existing);
  }
  // Reached only when the search ended without a token and without an error.
  std::string token = QM_TRY(random_url_safe_token());
  const bool in_vault = set_secret(kDaemonAuthToken, token).ok() && !keyring_disabled();
  // Written besides the vault, so a client that can't reach the keyring can read the token here. A
  // failure matters only if the vault didn't take the token and the mirror, read back, doesn't
  // hold it.
  auto written = write_private_file(daemon_auth_token_file(), token);
  // A token kept nowhere a client can read it would answer no one.
  if (!written && !in_vault && stored_copy(secret_fallback_file(kDaemonAuthToken)).token != token) {
    return Error::runtime("The new daemon token could not be written to " + shown(daemon_auth_token_file()) + " (" +
                          written.error().message() + ") nor to " +
                          shown(secret_fallback_file(kDaemonAuthToken)) + "; no client could read it");
  }
  return token;
}

bool daemon_auth_token_from_environment(std::string_view token) {
  const auto env = text::env_trimmed("QUILLMOTE_BOT_TOKEN");
  // An unset variable gives false even for an empty token, because the optional is tested before
  // the comparison.
  return env && *env == token;
}

}  // namespace qm::vault
