// One private application root per test binary with the keyring switched off,
// so database keys live in files under it; stores open databases inside it.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace qm::test {

struct PlanningEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
};

inline PlanningEnv& planning_env() {
  static PlanningEnv env;
  return env;
}

inline std::string test_user() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

}  // namespace qm::test
