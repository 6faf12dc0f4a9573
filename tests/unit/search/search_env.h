// One private application root per test binary with the keyring switched off,
// so database keys live in files under it.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace qm::test {

struct SearchEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
  std::string test_db() const {
    return db_path(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db");
  }
};

inline SearchEnv& search_env() {
  static SearchEnv env;
  return env;
}

}  // namespace qm::test
