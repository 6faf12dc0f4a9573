// An in-memory stand-in for the Secret Service, with scripted failures.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vault/keyring_client.h"

namespace qm::test {

// Answers the vault's keyring calls from a map held in the test, so that a test can seed items,
// read them back and make one kind of call fail. A failure text stays in force until the test
// resets it, and it wins over what the map holds. The scope class below installs the fake as the
// vault's client and puts the previous client back when it ends.
class FakeKeyring final : public vault::KeyringClient {
 public:
  // The first argument of each call is ignored, so items are told apart by user alone.
  std::map<std::string, std::string> items;  // user -> password
  std::optional<std::string> fail_get, fail_set, fail_delete, fail_entry;
  int gets = 0, sets = 0;

  std::optional<vault::KeyringFailure> check_entry(std::string_view, std::string_view) override {
    if (fail_entry) return vault::KeyringFailure{*fail_entry};
    return std::nullopt;
  }
  std::variant<std::string, vault::KeyringNoEntry, vault::KeyringFailure> get_password(std::string_view,
                                                                                      std::string_view user) override {
    std::lock_guard lock(mu_);
    // Counted before the scripted failure is looked at, so a failed call counts too.
    ++gets;
    if (fail_get) return vault::KeyringFailure{*fail_get};
    auto it = items.find(std::string(user));
    if (it == items.end()) return vault::KeyringNoEntry{};
    return it->second;
  }
  std::optional<vault::KeyringFailure> set_password(std::string_view, std::string_view user,
                                                    std::string_view password) override {
    std::lock_guard lock(mu_);
    ++sets;
    if (fail_set) return vault::KeyringFailure{*fail_set};
    items[std::string(user)] = std::string(password);
    return std::nullopt;
  }
  std::variant<std::monostate, vault::KeyringNoEntry, vault::KeyringFailure> delete_credential(
      std::string_view, std::string_view user) override {
    std::lock_guard lock(mu_);
    if (fail_delete) return vault::KeyringFailure{*fail_delete};
    if (items.erase(std::string(user)) == 0) return vault::KeyringNoEntry{};
    return std::monostate{};
  }

 private:
  std::mutex mu_;
};

// Installs a fake for one scope.
class ScopedFakeKeyring {
 public:
  // Members are built in declaration order, so fake must stay declared above previous_. The other
  // way round, an empty pointer would be installed.
  ScopedFakeKeyring() : fake(std::make_shared<FakeKeyring>()), previous_(vault::set_keyring_client(fake)) {}
  ~ScopedFakeKeyring() { vault::set_keyring_client(previous_); }
  std::shared_ptr<FakeKeyring> fake;

 private:
  std::shared_ptr<vault::KeyringClient> previous_;
};

}  // namespace qm::test
