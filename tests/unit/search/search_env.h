// One private application root per test binary with the keyring switched off,
// so database keys live in files under it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qm::test {

struct SearchEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};

  std::string db_path(const std::string& name) const { return (root.path() / "data" / name).string(); }
  std::string test_db() const {
    return db_path(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db");
  }
};

// The engine writes each new revision of an index through this file; a
// directory in its place makes every commit fail until it is gone.
struct CommitBlock {
  explicit CommitBlock(const std::filesystem::path& index_dir) : at(index_dir / "v.tmp") {
    std::filesystem::create_directory(at);
  }
  ~CommitBlock() { std::filesystem::remove(at); }
  CommitBlock(const CommitBlock&) = delete;
  CommitBlock& operator=(const CommitBlock&) = delete;
  std::filesystem::path at;
};

inline SearchEnv& search_env() {
  static SearchEnv env;
  return env;
}

}  // namespace qm::test
