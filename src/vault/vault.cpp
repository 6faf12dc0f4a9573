#include "vault/vault.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/runtime_paths.h"
#include "core/text.h"
#include "vault/keyring_client.h"
#include "vault/private_file.h"

namespace qm::vault {
namespace fs = std::filesystem;

namespace {

using text::ascii_lower;

enum class Flavour { Plain, Required };

Error make_error(Flavour f, std::string message) {
  return f == Flavour::Required ? Error::security_storage(std::move(message)) : Error::runtime(std::move(message));
}

std::mutex& notice_mutex() {
  static std::mutex m;
  return m;
}
NoticeSink& notice_sink() {
  static NoticeSink sink;
  return sink;
}

fs::path secrets_dir() { return runtime_paths::app_root() / "secrets"; }

// A keyring failure that means "no keyring here": said once per process, so a
// person knows the secrets live in the files.
bool unavailable(std::string_view error_text) {
  if (!keyring_backend_unavailable(error_text)) return false;
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return true;
  NoticeSink sink;
  {
    std::lock_guard lock(notice_mutex());
    sink = notice_sink();
  }
  if (sink) {
    std::error_code ec;
    const fs::path dir = fs::absolute(secrets_dir() / "fallback", ec).lexically_normal();
    sink("Keyring unreachable; secrets are read from and written to their owner-only files instead",
         {{"dir", dir.string()}, {"error", error_text}});
  }
  return true;
}

Result<std::optional<std::string>> read(std::string_view name, Flavour flavour) {
  if (keyring_disabled()) return read_secret_fallback_file(name);
  auto client = keyring_client();
  if (auto bad = client->check_entry(kServiceName, name)) return make_error(flavour, bad->message);
  auto got = client->get_password(kServiceName, name);
  if (auto* value = std::get_if<std::string>(&got)) {
    const std::string trimmed(text::trim(*value));
    if (trimmed.empty()) {
      // Blank keyring values are never mirrored; the required form falls back.
      if (flavour == Flavour::Required) return read_secret_fallback_file(name);
      return std::optional<std::string>(std::move(*value));
    }
    write_secret_fallback_file(name, trimmed);
    if (flavour == Flavour::Required) return std::optional<std::string>(trimmed);
    return std::optional<std::string>(std::move(*value));
  }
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
  fs::remove(secret_fallback_file(name), ec);
  if (keyring_disabled()) return {};
  auto client = keyring_client();
  if (auto bad = client->check_entry(kServiceName, name)) return Error::runtime(bad->message);
  auto outcome = client->delete_credential(kServiceName, name);
  if (auto* failure = std::get_if<KeyringFailure>(&outcome)) {
    if (!unavailable(failure->message)) return Error::runtime(failure->message);
  }
  return {};
}

std::string keyring_store_command(std::string_view name) {
  const std::string n(name), service(kServiceName);
  return "secret-tool store --label='" + service + " " + n + "' service " + service + " username " + n;
}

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

Result<std::optional<std::string>> existing_daemon_auth_token() {
  if (auto env = text::env_trimmed("QUILLMOTE_BOT_TOKEN")) return std::optional<std::string>(*env);
  if (auto stored = QM_TRY(get_secret(kDaemonAuthToken))) {
    std::string trimmed(text::trim(*stored));
    if (!trimmed.empty()) return std::optional<std::string>(std::move(trimmed));
  }
  if (auto file = read_text_file(daemon_auth_token_file())) {
    std::string trimmed(text::trim(*file));
    if (!trimmed.empty()) return std::optional<std::string>(std::move(trimmed));
  }
  return std::optional<std::string>();
}

Result<std::string> ensure_daemon_auth_token() {
  if (auto existing = QM_TRY(existing_daemon_auth_token())) return std::move(*existing);
  std::string token = QM_TRY(random_url_safe_token());
  (void)set_secret(kDaemonAuthToken, token);
  (void)write_private_file(daemon_auth_token_file(), token);
  return token;
}

}  // namespace qm::vault
