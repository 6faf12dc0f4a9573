// One private application root per test binary with the keyring switched off,
// so database keys live in files under it; stores open databases inside it.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/store_sql.h"
#include "support/temp_dir.h"
#include "todo/store.h"

namespace qm::test {

struct TodoEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
};

inline TodoEnv& todo_env() {
  static TodoEnv env;
  return env;
}

// One store shared by the tests of a binary; each test works as its own user.
inline const todo::TodoStore& shared_store() {
  static todo::TodoStore store = todo::TodoStore::open(todo_env().db_path("shared.db")).value();
  return store;
}

inline std::string test_user() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

}  // namespace qm::test
