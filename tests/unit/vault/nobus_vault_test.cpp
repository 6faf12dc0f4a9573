// With no session bus reachable, the vault falls back to its mirror files
// instead of failing.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "vault/vault.h"

namespace {
namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

// Cuts off the ways to a session bus and then stores, reads and deletes secrets, all of which must
// succeed from files under a temporary root. The daemon token is asked for twice, and the second
// call must find the first one's token.
TEST(NoBusVault, MirrorServesEveryOperation) {
  TempDir root, runtime;
  ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", root.path().c_str());
  // The keyring stays switched on, so the vault has to notice the missing bus by itself rather
  // than take the disabled path.
  ScopedEnv enabled("QUILLMOTE_BOT_DISABLE_KEYRING", nullptr);
  ScopedEnv token("QUILLMOTE_BOT_TOKEN", nullptr);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // With a display set, D-Bus could autolaunch a session bus and the test would no longer be
  // offline.
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());  // no user bus socket here

  auto stored = qm::vault::set_secret("openai_api_key", "sk-offline");
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  auto read = qm::vault::get_secret("openai_api_key");
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read.value(), std::optional<std::string>("sk-offline"));
  EXPECT_TRUE(qm::vault::set_secret_required("db_encryption_key", "k").ok());
  EXPECT_TRUE(qm::vault::delete_secret("openai_api_key").ok());

  auto t = qm::vault::ensure_daemon_auth_token();
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(qm::vault::ensure_daemon_auth_token().value(), *t);
}

}  // namespace
