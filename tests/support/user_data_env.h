// One private application root for the user-data tests, with the keyring off.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "support/temp_dir.h"

namespace qm::test {

struct UserDataEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
};

inline UserDataEnv& user_data_env() {
  static UserDataEnv env;
  return env;
}
inline const bool kUserDataEnvReady = (user_data_env(), true);

// A database file of this test alone.
inline std::string own_db() {
  return user_data_env().db_path(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db");
}

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}

}  // namespace qm::test
