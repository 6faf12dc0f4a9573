#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config_store.h"
#include "config/recovery.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qm::config::load_or_bootstrap_config_with_recovery;

class ConfigRecovery : public ::testing::Test {
 protected:
  qm::test::TempDir dir;
  qm::test::ScopedEnv root{"QUILLMOTE_BOT_APP_ROOT", dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  std::string db = (dir.path() / "data" / "app.db").string();
};

TEST_F(ConfigRecovery, AnEmptyStoreGetsTheDefaultsWritten) {
  auto first = load_or_bootstrap_config_with_recovery(db);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first.value(), qm::config::Config::convention_defaults(db));
  auto stored = qm::config::config_store::load_config(db);
  ASSERT_TRUE(stored.ok()) << stored.error().display();
}

TEST_F(ConfigRecovery, AStoredDocumentIsReturnedAsStored) {
  auto c = qm::config::Config::convention_defaults(db);
  c.openai->model = "gpt-4.1";
  ASSERT_TRUE(qm::config::config_store::save_config(db, c).ok());
  auto loaded = load_or_bootstrap_config_with_recovery(db);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->openai->model, "gpt-4.1");
}

TEST_F(ConfigRecovery, ADocumentThatFailsToReadStopsAndIsKept) {
  ASSERT_TRUE(qm::config::config_store::save_config(db, qm::config::Config::convention_defaults(db)).ok());
  {
    auto conn = qm::db::open_sqlcipher_connection_sync(db);
    ASSERT_TRUE(conn.ok());
    auto st = conn->prepare("UPDATE app_config SET config_json = ? WHERE id = 1");
    ASSERT_TRUE(st.ok());
    st->bind(1, std::string(R"({"llm": 42})"));
    ASSERT_TRUE(st->run().ok());
  }
  auto loaded = load_or_bootstrap_config_with_recovery(db);
  ASSERT_FALSE(loaded.ok());
  auto conn = qm::db::open_sqlcipher_connection_sync(db);
  auto st = conn->prepare("SELECT config_json FROM app_config WHERE id = 1");
  ASSERT_TRUE(st.ok() && st->step().value());
  EXPECT_EQ(st->column_text(0), R"({"llm": 42})");
}

TEST_F(ConfigRecovery, UnreadablePhrasesAreMatchedWithoutRegardToCase) {
  using qm::config::is_unreadable_database_error;
  EXPECT_TRUE(is_unreadable_database_error(qm::Error::runtime("File Is Not A Database")));
  EXPECT_TRUE(is_unreadable_database_error(qm::Error::runtime("DATABASE DISK IMAGE IS MALFORMED")));
  EXPECT_FALSE(is_unreadable_database_error(qm::Error::runtime("database is locked")));
}

TEST_F(ConfigRecovery, AGarbageFileIsMovedAsideAndReplaced) {
  fs::create_directories(fs::path(db).parent_path());
  { std::ofstream(db) << std::string(8192, 'x'); }
  auto loaded = load_or_bootstrap_config_with_recovery(db);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  bool archived = false;
  for (const auto& e : fs::directory_iterator(fs::path(db).parent_path())) {
    if (e.path().filename().string().rfind("app.db.recovery-", 0) == 0) archived = true;
  }
  EXPECT_TRUE(archived);
  EXPECT_TRUE(qm::config::config_store::load_config(db).ok());
}

TEST_F(ConfigRecovery, ADamagedPageIsArchivedAndAFreshFileGetsTheDefaults) {
  // A zeroed page reads as a malformed image; scrambled bytes fail the
  // page's authentication, which the engine reports as "out of memory".
  for (const char fill : {'\0', 'Z'}) {
    SCOPED_TRACE(fill == '\0' ? "zeroed page" : "scrambled page");
    fs::remove_all(fs::path(db).parent_path());
    auto kept = qm::config::Config::convention_defaults(db);
    kept.openai->model = "gpt-4.1";
    ASSERT_TRUE(qm::config::config_store::save_config(db, kept).ok());
    qm::db::reset_path_state(db);  // connections closed: the log is folded into the file
    const auto size = fs::file_size(db);
    {
      // The first page still opens with the key; the document's page does not.
      std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      const std::string junk(4096, fill);
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto loaded = load_or_bootstrap_config_with_recovery(db);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded.value(), qm::config::Config::convention_defaults(db));
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(fs::path(db).parent_path())) {
      if (e.path().filename().string().rfind("app.db.recovery-", 0) == 0) archives.push_back(e.path());
    }
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(fs::file_size(archives[0]), size);
    auto stored = qm::config::config_store::load_config(db);
    ASSERT_TRUE(stored.ok()) << stored.error().display();
    EXPECT_EQ(stored.value(), qm::config::Config::convention_defaults(db));
  }
}

}  // namespace
