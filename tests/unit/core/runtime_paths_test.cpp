/*
 * Checks how the application root, the default database path and the candidate wasm directories
 * follow from environment variables. The tests set those variables through ScopedEnv and pass
 * nullptr where one must be absent, so that the environment they are started in does not decide
 * the result. Path comparison has its own test because the candidate list relies on it to be free
 * of repeats.
 */
#include "core/runtime_paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm::runtime_paths {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(RuntimePathsTest, AppRootSources) {
  struct Case {
    const char* root;
    const char* snap;
    const char* expected;
  };
  // The root variable wins over the snap one, and a blank root counts as unset. Only the snap
  // directory gets the application's name appended; a given root is used as it stands, apart from
  // trimming.
  const Case cases[] = {
      {nullptr, nullptr, "."},
      {"  /srv/qm  ", nullptr, "/srv/qm"},
      {"   ", "/snap/common", "/snap/common/quillmote-bot"},
      {nullptr, " /snap/common ", "/snap/common/quillmote-bot"},
      {"/root/wins", "/snap/common", "/root/wins"},
      {"rel/dir", nullptr, "rel/dir"},
      {"\xFF", nullptr, "."},  // not valid UTF-8: ignored
  };
  for (const auto& c : cases) {
    ScopedEnv root("QUILLMOTE_BOT_APP_ROOT", c.root);
    ScopedEnv snap("SNAP_USER_COMMON", c.snap);
    // The label replaces a null root, which must not be streamed as a C string.
    EXPECT_EQ(app_root().string(), c.expected) << (c.root ? c.root : "(unset)");
  }
}

TEST(RuntimePathsTest, DefaultDbPath) {
  ScopedEnv root("QUILLMOTE_BOT_APP_ROOT", nullptr);
  ScopedEnv snap("SNAP_USER_COMMON", nullptr);
  EXPECT_EQ(default_db_path(), "./data/quillmote-bot.db");
  ScopedEnv set("QUILLMOTE_BOT_APP_ROOT", "/tmp/x");
  EXPECT_EQ(default_db_path(), "/tmp/x/data/quillmote-bot.db");
}

TEST(RuntimePathsTest, SamePathIgnoresSeparatorsAndInteriorDots) {
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  // A leading dot is kept, so these two differ, which is why the default list below holds both
  // forms.
  EXPECT_FALSE(same_path("./wasm", "wasm"));
  EXPECT_FALSE(same_path("/a/b", "/a/c"));
}

TEST(RuntimePathsTest, WasmCandidatesAreOrderedAndUnique) {
  ScopedEnv snap("SNAP_USER_COMMON", nullptr);
  {
    ScopedEnv root("QUILLMOTE_BOT_APP_ROOT", nullptr);
    ScopedEnv dir("QUILLMOTE_BOT_WASM_DIR", nullptr);
    const auto list = default_wasm_dir_candidates();
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], exe_dir / "wasm");
    EXPECT_EQ(list[1], fs::path(".") / "wasm");
    EXPECT_EQ(list[2], fs::current_path() / "wasm");
    EXPECT_EQ(list[3], fs::path("wasm"));
  }
  {
    test::TempDir tmp;
    const std::string root = tmp.path().string();
    // The extra spaces, doubled separator and trailing slash spell the root's own wasm directory
    // differently, so both sources name one place and it may be listed only once.
    const std::string same = "  " + root + "//wasm/ ";
    ScopedEnv r("QUILLMOTE_BOT_APP_ROOT", root.c_str());
    ScopedEnv dir("QUILLMOTE_BOT_WASM_DIR", same.c_str());
    const auto list = default_wasm_dir_candidates();
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(same_path(list[0], tmp.path() / "wasm"));
    int count = 0;
    for (const auto& p : list) count += same_path(p, tmp.path() / "wasm");
    EXPECT_EQ(count, 1);
  }
}

}  // namespace
}  // namespace qm::runtime_paths
