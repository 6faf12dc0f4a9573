// Shared fixture of the database tests: a private application root, the
// keyring replaced by a scripted fake, and small file helpers.
#pragma once
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "unit/vault/fake_keyring.h"

namespace qm::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class DbTest : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  ScopedEnv keyring_on{"QUILLMOTE_BOT_DISABLE_KEYRING", nullptr};
  ScopedFakeKeyring keyring;
  std::string db_path(const std::string& name = "quillmote-bot.db") const {
    return (root.path() / "data" / name).string();
  }
};

}  // namespace qm::test
