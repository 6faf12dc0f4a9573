// The vault against a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include <fstream>

#include "db/key.h"
#include "support/temp_dir.h"
#include "vault/vault.h"

namespace {
namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

// Runs the vault through a live keyring and compares what it returns with the files it leaves on
// disk. Files go to a fresh root for each test, but keyring items live outside that root, so the
// tests delete what they store. Removing a file before a read shows that the keyring alone gave
// the answer.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KeyringVault : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  ScopedEnv enabled{"QUILLMOTE_BOT_DISABLE_KEYRING", nullptr};
  ScopedEnv token{"QUILLMOTE_BOT_TOKEN", nullptr};
  // A fatal failure here keeps the test body from running. Without a bus the vault could answer
  // from its mirror files, and the keyring would go untested.
  void SetUp() override { ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under with-keyring.sh"; }
};

TEST_F(KeyringVault, SecretLivesInTheKeyringAndIsMirrored) {
  ASSERT_TRUE(qm::vault::set_secret_required("openai_api_key", " sk-real ").ok());
  fs::remove(qm::vault::secret_fallback_file("openai_api_key"));
  // The keyring answers on its own; the read refreshes the mirror, trimmed.
  EXPECT_EQ(qm::vault::get_secret("openai_api_key").value(), std::optional<std::string>(" sk-real "));
  EXPECT_EQ(slurp(qm::vault::secret_fallback_file("openai_api_key")), "sk-real");
  ASSERT_TRUE(qm::vault::delete_secret("openai_api_key").ok());
  // Empty only if the delete removed the mirror as well, since a mirror left behind would still
  // answer. The second delete then finds nothing and still succeeds.
  EXPECT_EQ(qm::vault::get_secret("openai_api_key").value(), std::nullopt);
  EXPECT_TRUE(qm::vault::delete_secret("openai_api_key").ok());
}

TEST_F(KeyringVault, DaemonTokenInKeyringMirrorAndFile) {
  const std::string token = qm::vault::ensure_daemon_auth_token().value();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(slurp(qm::vault::daemon_auth_token_file()), token);
  EXPECT_EQ(slurp(qm::vault::secret_fallback_file("daemon_auth_token")), token);
  // Mirror and file gone: the keyring alone still gives the same token.
  fs::remove(qm::vault::daemon_auth_token_file());
  fs::remove(qm::vault::secret_fallback_file("daemon_auth_token"));
  EXPECT_EQ(qm::vault::ensure_daemon_auth_token().value(), token);
  // The item would outlive the temporary root, and a later run on the same bus would find it
  // instead of making a token.
  ASSERT_TRUE(qm::vault::delete_secret("daemon_auth_token").ok());
}

TEST_F(KeyringVault, DatabaseKeyGeneratedIntoTheKeyring) {
  // Clears any key already in the keyring, so that the next call has to generate one.
  ASSERT_TRUE(qm::vault::delete_secret("db_encryption_key").ok());
  const std::string key = qm::db::get_sqlcipher_key().value();
  EXPECT_EQ(qm::vault::get_secret("db_encryption_key").value(), std::optional<std::string>(key));
  EXPECT_EQ(slurp(qm::db::db_key_fallback_path()), key);
  ASSERT_TRUE(qm::vault::delete_secret("db_encryption_key").ok());
}

}  // namespace
