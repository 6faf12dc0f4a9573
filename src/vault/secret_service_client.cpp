// The default keyring client over libsecret.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

#include "vault/keyring_client.h"

namespace qm::vault {
namespace {

// Items are matched by the service and username attributes alone, not by schema name, so an entry
// stored by another program with the same two attributes is found too. The static lifetime keeps
// the returned pointer valid.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &kSchema;
}

// GLib words a missing bus or keyring daemon in many ways ("Cannot autolaunch
// D-Bus without X11 $DISPLAY", "The name org.freedesktop.secrets was not
// provided by any .service files", ...). Anything below the Secret Service
// protocol itself is reported as a platform failure, which the vault treats
// as "no keyring here".
KeyringFailure failure_from(GError* error) {
  // Takes ownership of error: its text is copied before it is freed, so callers must not touch it
  // afterwards. A null error is allowed and gets a general text.
  KeyringFailure f;
  const std::string msg = error && error->message ? error->message : "unknown keyring error";
  const bool platform = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                                  error->domain == G_SPAWN_ERROR);
  // The prefix is what keyring_backend_unavailable matches. GLib's own wording may say "D-Bus",
  // which the marker "dbus" wouldn't find, while "DBus error" is found once lowered.
  f.message = platform ? "Platform secure storage failure: DBus error: " + msg : msg;
  if (error) g_error_free(error);
  return f;
}

class SecretServiceClient final : public KeyringClient {
 public:
  // Only the arguments are looked at; the keyring isn't contacted, so success says nothing about
  // whether an entry exists.
  std::optional<KeyringFailure> check_entry(std::string_view service, std::string_view user) override {
    if (service.empty() || user.empty()) return KeyringFailure{"Invalid keyring entry: empty service or user name"};
    return std::nullopt;
  }

  std::variant<std::string, KeyringNoEntry, KeyringFailure> get_password(std::string_view service,
                                                                        std::string_view user) override {
    // A string_view need not end in a zero byte, and libsecret takes C strings, so the arguments
    // are copied first.
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "username",
                                               u.c_str(), nullptr);
    // Tested before the null result, because libsecret returns null both for a failure and for no
    // match; only error tells them apart.
    if (error) {
      if (found) secret_password_free(found);
      return failure_from(error);
    }
    if (!found) return KeyringNoEntry{};
    std::string value(found);
    // The password belongs to libsecret's allocator, so it goes back through its own free
    // function, after the copy is made.
    secret_password_free(found);
    return value;
  }

  std::optional<KeyringFailure> set_password(std::string_view service, std::string_view user,
                                             std::string_view password) override {
    const std::string s(service), u(user), p(password);
    // The label is what a keyring manager displays, such as "quillmote-bot:daemon_auth_token";
    // lookups don't use it.
    const std::string label = s + ":" + u;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "username", u.c_str(),
                                                   nullptr);
    // A false result without an error still counts as a failure and gets the general text of
    // failure_from.
    if (!ok || error) return failure_from(error);
    return std::nullopt;
  }

  std::variant<std::monostate, KeyringNoEntry, KeyringFailure> delete_credential(std::string_view service,
                                                                                std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "username",
                                                        u.c_str(), nullptr);
    // False with no error set means nothing matched, which is reported as no entry rather than as
    // a failure.
    if (error) return failure_from(error);
    if (!removed) return KeyringNoEntry{};
    return std::monostate{};
  }
};

// Guards the shared pointer, not the client's calls: a caller works on its own copy after the lock
// is released, so a slow keyring doesn't hold up others here.
std::mutex g_client_mu;
// Callers must hold g_client_mu, since the reference gives direct access to the shared pointer.
std::shared_ptr<KeyringClient>& current() {
  static std::shared_ptr<KeyringClient> client = secret_service_client();
  return client;
}

}  // namespace

std::shared_ptr<KeyringClient> secret_service_client() {
  static const std::shared_ptr<KeyringClient> client = std::make_shared<SecretServiceClient>();
  return client;
}

std::shared_ptr<KeyringClient> keyring_client() {
  std::lock_guard lock(g_client_mu);
  return current();
}

std::shared_ptr<KeyringClient> set_keyring_client(std::shared_ptr<KeyringClient> client) {
  std::lock_guard lock(g_client_mu);
  // Copied before the assignment so the replaced client stays alive for the caller, who can hand
  // it back to restore it. A null client selects the libsecret one, so keyring_client doesn't
  // return null.
  auto previous = current();
  current() = client ? std::move(client) : secret_service_client();
  return previous;
}

}  // namespace qm::vault
