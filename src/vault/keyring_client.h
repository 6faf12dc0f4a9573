// The client of the Secret Service the vault talks to, behind an interface so
// tests can stand in for the keyring's failures. The default client uses
// libsecret; its failures at the D-Bus level are reported with texts that
// keyring_backend_unavailable recognises.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm::vault {

struct KeyringNoEntry {};
struct KeyringFailure {
  std::string message;
};

class KeyringClient {
 public:
  virtual ~KeyringClient() = default;
  // Entry handle for (service, user); a failure's message or nullopt.
  virtual std::optional<KeyringFailure> check_entry(std::string_view service, std::string_view user) = 0;
  virtual std::variant<std::string, KeyringNoEntry, KeyringFailure> get_password(std::string_view service,
                                                                                std::string_view user) = 0;
  virtual std::optional<KeyringFailure> set_password(std::string_view service, std::string_view user,
                                                     std::string_view password) = 0;
  virtual std::variant<std::monostate, KeyringNoEntry, KeyringFailure> delete_credential(std::string_view service,
                                                                                        std::string_view user) = 0;
};

// The libsecret client.
std::shared_ptr<KeyringClient> secret_service_client();
// The client in use (the libsecret one unless replaced).
std::shared_ptr<KeyringClient> keyring_client();
// Replaces the client in use; returns the previous one (for tests).
std::shared_ptr<KeyringClient> set_keyring_client(std::shared_ptr<KeyringClient> client);

}  // namespace qm::vault
