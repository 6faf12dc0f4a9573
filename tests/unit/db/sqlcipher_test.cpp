// Keyed connections: encryption, the alternate key, archive recovery, locks.
#include "db/sqlcipher.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <atomic>
#include <thread>

#include "db/key.h"
#include "db/pool.h"
#include "vault/vault.h"
#include "unit/db/db_test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace qm::test;

std::vector<fs::path> archives_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".recovery-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

void write_random_bytes(const fs::path& p) {
  std::string junk(8192, '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
  put(p, junk);
}

class SqlCipherTest : public DbTest {
 protected:
  void SetUp() override { fs::create_directories(root.path() / "data"); }
};

TEST_F(SqlCipherTest, NewFileIsCreatedEncrypted) {
  {
    auto conn = qm::db::open_sqlcipher_connection_sync(db_path());
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    ASSERT_TRUE(conn->exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept')").ok());
    auto fk = conn->prepare("PRAGMA foreign_keys").value();
    ASSERT_TRUE(fk.step().value());
    EXPECT_EQ(fk.column_int64(0), 1);
  }
  EXPECT_NE(slurp(db_path()).substr(0, 15), "SQLite format 3");
  EXPECT_TRUE(archives_in(root.path() / "data").empty());
  EXPECT_EQ(mode_of(qm::db::db_key_fallback_path()), 0600u);

  auto again = qm::db::open_sqlcipher_connection_sync(db_path());
  ASSERT_TRUE(again.ok()) << again.error().display();
  auto st = again->prepare("SELECT v FROM t").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_text(0), "kept");
}

TEST_F(SqlCipherTest, KeyWithQuotesOpensUnchanged) {
  put(qm::db::db_key_fallback_path(), "it's a 'quoted' key");
  ASSERT_TRUE(qm::db::open_sqlcipher_connection_sync(db_path()).value().exec("CREATE TABLE t(x)").ok());
  auto direct = qm::db::try_open_with_key(db_path(), "it's a 'quoted' key");
  ASSERT_TRUE(direct.ok()) << direct.error().display();
  EXPECT_FALSE(qm::db::try_open_with_key(db_path(), "it''s a ''quoted'' key").ok());
}

TEST_F(SqlCipherTest, RandomBytesAreArchivedAndAFreshDatabaseMade) {
  write_random_bytes(db_path());
  const std::string junk = slurp(db_path());
  ::testing::internal::CaptureStdout();
  auto conn = qm::db::open_sqlcipher_connection_sync(db_path());
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  EXPECT_TRUE(conn->exec("CREATE TABLE fresh(x)").ok());

  const auto archives = archives_in(root.path() / "data");
  ASSERT_EQ(archives.size(), 1u);
  const std::string name = archives[0].filename().string();
  EXPECT_EQ(name.rfind("quillmote-bot.db.recovery-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".bak");
  const std::string secs = name.substr(26, name.size() - 30);
  EXPECT_FALSE(secs.empty());
  EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << secs;
  EXPECT_EQ(slurp(archives[0]), junk);
  EXPECT_NE(log.find("Archived unreadable SQLCipher database; a new encrypted database will be created"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("backup_path=" + archives[0].string()), std::string::npos) << log;

  conn = qm::db::Connection();
  ASSERT_TRUE(qm::db::open_sqlcipher_connection_sync(db_path()).ok());
  EXPECT_EQ(archives_in(root.path() / "data").size(), 1u);
}

TEST_F(SqlCipherTest, AnArchiveNeverReplacesAnEarlierOne) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (auto s : {now, now + 1}) put(db_path() + ".recovery-" + std::to_string(s) + ".bak", "earlier");
  write_random_bytes(db_path());
  ASSERT_TRUE(qm::db::archive_unreadable_db_file(db_path()).ok());
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_EQ(archives_in(root.path() / "data").size(), 3u);
  for (auto s : {now, now + 1}) EXPECT_EQ(slurp(db_path() + ".recovery-" + std::to_string(s) + ".bak"), "earlier");
  EXPECT_TRUE(qm::db::archive_unreadable_db_file(db_path()).ok());  // nothing left to archive
}

TEST_F(SqlCipherTest, KeychainKeyRecoversWithoutArchiving) {
  {
    auto made = qm::db::try_open_with_key(db_path(), "key-A");
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(made->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)").ok());
  }
  put(qm::db::db_key_fallback_path(), "key-B");
  keyring.fake->items["db_encryption_key"] = " key-A ";
  ::testing::internal::CaptureStdout();
  auto conn = qm::db::open_sqlcipher_connection_sync(db_path());
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  EXPECT_TRUE(conn->exec("SELECT x FROM t").ok());
  EXPECT_EQ(slurp(qm::db::db_key_fallback_path()), "key-A");
  EXPECT_EQ(qm::db::get_sqlcipher_key().value(), "key-A");
  EXPECT_TRUE(archives_in(root.path() / "data").empty());
  EXPECT_NE(log.find("Recovered SQLCipher database by switching to keychain key and refreshed fallback key file"),
            std::string::npos)
      << log;
}

TEST_F(SqlCipherTest, NeitherKeyOpensItSoItIsArchived) {
  ASSERT_TRUE(qm::db::try_open_with_key(db_path(), "key-A").value().exec("CREATE TABLE t(x)").ok());
  put(qm::db::db_key_fallback_path(), "key-B");
  keyring.fake->items["db_encryption_key"] = "key-C";
  ::testing::internal::CaptureStdout();
  auto conn = qm::db::open_sqlcipher_connection_sync(db_path());
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  EXPECT_EQ(archives_in(root.path() / "data").size(), 1u);
  EXPECT_NE(log.find("Alternate keychain key did not decrypt database; proceeding with archive recovery"),
            std::string::npos);
  EXPECT_EQ(qm::db::get_sqlcipher_key().value(), "key-B");  // the fresh file uses the current key
}

// A file outside the application root may be another root's: the key of
// this one not opening it is no reason to move it, wherever the path leads.
TEST_F(SqlCipherTest, AnUnreadableFileOutsideTheRootIsNeverMoved) {
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "other.db";
  write_random_bytes(outside);
  const fs::path link = root.path() / "data" / "link.db";
  fs::create_symlink(outside, link);
  for (const fs::path& path : {outside, link}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(qm::db::inside_app_root(path.string()));
    auto conn = qm::db::open_sqlcipher_connection_sync(path.string());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(qm::db::is_outside_root_refusal(conn.error())) << conn.error().display();
    EXPECT_NE(conn.error().message().find("database " + path.string() + " lies outside the application root"),
              std::string::npos)
        << conn.error().message();
    EXPECT_FALSE(qm::db::move_db_file_aside(path.string()).ok());
  }
  EXPECT_TRUE(archives_in(elsewhere.path()).empty());
  EXPECT_TRUE(archives_in(root.path() / "data").empty());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(outside).size(), 8192u);
  EXPECT_TRUE(qm::db::inside_app_root(db_path()));
  EXPECT_FALSE(qm::db::inside_app_root(root.path().string()));
}

// Another root's database under another key, left as a killed daemon leaves
// it (its -wal and -shm beside it), reached directly or through a linked
// directory: neither the check nor an open of it, pooled or not, changes a
// byte of any of its files, and the open is refused naming it.
TEST_F(SqlCipherTest, AFileOutsideTheRootUnderAnotherKeyIsLeftByteForByte) {
  TempDir elsewhere, live;
  const fs::path made = live.path() / "other.db";
  {
    auto writer = qm::db::try_open_with_key(made.string(), "the-other-roots-key");
    ASSERT_TRUE(writer.ok()) << writer.error().display();
    ASSERT_TRUE(writer->exec("PRAGMA journal_mode = WAL").ok());
    ASSERT_TRUE(writer->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')").ok());
    ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES ('in the log')").ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(fs::exists(made.string() + suffix)) << suffix;
      fs::copy_file(made.string() + suffix, (elsewhere.path() / "other.db").string() + suffix);
    }
  }
  const fs::path outside = elsewhere.path() / "other.db";
  const auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(elsewhere.path())) out[e.path().filename()] = slurp(e.path());
    return out;
  };
  const auto before = files();
  ASSERT_EQ(before.size(), 3u);
  fs::create_directory_symlink(elsewhere.path(), root.path() / "data" / "linked");
  for (const fs::path& path : {outside, root.path() / "data" / "linked" / "other.db"}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(qm::db::key_reads_file(path.string()).value());
    auto conn = qm::db::open_sqlcipher_connection_sync(path.string());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(qm::db::is_outside_root_refusal(conn.error())) << conn.error().display();
    EXPECT_NE(conn.error().message().find("database " + path.string() + " lies outside the application root"),
              std::string::npos)
        << conn.error().message();
    auto pooled = qm::db::acquire_checked(path.string());
    EXPECT_FALSE(pooled.ok());
    EXPECT_EQ(files(), before);
  }
  // The same files under their own key: the check reads them, still changing nothing.
  keyring.fake->items["db_encryption_key"] = "the-other-roots-key";
  EXPECT_TRUE(qm::db::key_reads_file(outside.string()).value());
  EXPECT_EQ(files(), before);
}

// The key mirror follows the key that opens the database (the keyring is
// not asked), so a key file damaged later can be rescued from it.
TEST_F(SqlCipherTest, TheKeyMirrorIsGivenTheKeyThatOpensTheDatabase) {
  for (const char* before : std::initializer_list<const char*>{"", "key-old", "key-K", nullptr}) {
    SCOPED_TRACE(before ? before : "none");
    TempDir other_root;  // each case a root of its own: the mirror is checked once per root and key
    ScopedEnv here{"QUILLMOTE_BOT_APP_ROOT", other_root.path().c_str()};
    const fs::path mirror = qm::vault::secret_fallback_file(qm::vault::kDbEncryptionKey);
    if (before) put(mirror, before);
    put(qm::db::db_key_fallback_path(), "key-K");
    const int gets = keyring.fake->gets;
    auto opened = qm::db::open_sqlcipher_connection_sync((other_root.path() / "quillmote-bot.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(slurp(mirror), "key-K");
    if (!before || std::string(before) != "key-K") EXPECT_EQ(mode_of(mirror), 0600u);  // written here
    EXPECT_EQ(keyring.fake->gets, gets);
  }
}

TEST_F(SqlCipherTest, VaultFailureDuringRecoveryArchivesNothing) {
  write_random_bytes(db_path());
  put(qm::db::db_key_fallback_path(), "key-B");
  keyring.fake->fail_get = "refused";
  auto conn = qm::db::open_sqlcipher_connection_sync(db_path());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().display(), "runtime error: refused");
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_TRUE(archives_in(root.path() / "data").empty());
}

TEST_F(SqlCipherTest, LockedDatabaseIsNeverArchived) {
  auto holder = qm::db::open_sqlcipher_connection_sync(db_path()).value();
  // Under the write-ahead log only exclusive locking mode keeps readers out.
  ASSERT_TRUE(
      holder.exec("PRAGMA locking_mode = EXCLUSIVE; CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);").ok());
  auto conn = qm::db::open_sqlcipher_connection_sync(db_path());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().display(), "runtime error: database is locked");
  EXPECT_TRUE(archives_in(root.path() / "data").empty());
  ASSERT_TRUE(holder.exec("COMMIT").ok());
}

TEST_F(SqlCipherTest, OpenFailureIsNotRecovered) {
  auto conn = qm::db::open_sqlcipher_connection_sync((root.path() / "missing-dir" / "x.db").string());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().display(), "runtime error: unable to open database file");
}

TEST_F(SqlCipherTest, ConcurrentOpenersOfAnUnreadableFileMakeOneArchive) {
  write_random_bytes(db_path());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (qm::db::open_sqlcipher_connection_sync(db_path()).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(archives_in(root.path() / "data").size(), 1u);
}

TEST_F(SqlCipherTest, PooledPathReportsAnUnreadableFileWithoutRecovering) {
  write_random_bytes(db_path());
  auto pool = qm::db::Pool::for_path(db_path());
  // The journal mode is read when the connection is made, so the failure comes there.
  auto conn = pool->acquire();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(qm::db::sqlcipher_not_a_database(conn.error())) << conn.error().display();
  EXPECT_EQ(pool->open_connections(), 0u);
  EXPECT_TRUE(archives_in(root.path() / "data").empty());
}

// A page that fails its authentication: the read is a storage failure that
// names the file (the engine's own words kept), a statement's own fault
// is not, and the connection that met the page is not handed out again.
TEST_F(SqlCipherTest, ADamagedPageIsAStorageFailureNamingTheFileAndItsConnectionIsDropped) {
  std::int64_t root_page = 0;
  {
    auto conn = qm::db::open_sqlcipher_connection_sync(db_path()).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE keep(v TEXT); CREATE TABLE hurt(v TEXT); INSERT INTO keep VALUES('k');"
                          "INSERT INTO hurt VALUES('h')")
                    .ok());
    auto st = conn.prepare("SELECT rootpage FROM sqlite_master WHERE name = 'hurt'").value();
    ASSERT_TRUE(st.step().value());
    root_page = st.column_int64(0);
  }
  qm::db::reset_path_state(db_path());
  {
    std::fstream f(db_path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root_page - 1) * 4096 + 512);
    const std::string junk(256, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto pool = qm::db::Pool::for_path(db_path());
  {
    auto conn = pool->acquire().value();
    auto refused = conn->exec("INSERT INTO nowhere VALUES(1)");
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().is_storage_failure()) << refused.error().display();
    auto st = conn->prepare("SELECT v FROM hurt").value();
    auto read = st.step();
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().is_storage_failure());
    EXPECT_EQ(read.error().message().rfind("database " + db_path() + " could not be read: ", 0), 0u)
        << read.error().message();
  }
  EXPECT_EQ(pool->open_connections(), 0u) << "the connection that met the page is closed";
  auto fresh = pool->acquire().value();
  auto st = fresh->prepare("SELECT v FROM keep").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_text(0), "k");
}

TEST_F(SqlCipherTest, EveryFileRunsWriteAheadWithFullSyncAndOwnerOnlyFiles) {
  {
    auto conn = qm::db::open_sqlcipher_connection_sync(db_path()).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)").ok());
    auto mode = conn.prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step().value());
    EXPECT_EQ(mode.column_text(0), "wal");
    auto sync = conn.prepare("PRAGMA synchronous").value();
    ASSERT_TRUE(sync.step().value());
    EXPECT_EQ(sync.column_int64(0), 2) << "FULL";
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db_path() + suffix), 0600u) << suffix;
  }
  // A file made in another mode is switched when it is next opened.
  {
    auto old = qm::db::try_open_with_key(db_path("old.db"), qm::db::get_sqlcipher_key().value()).value();
    ASSERT_TRUE(old.exec("PRAGMA journal_mode = DELETE; CREATE TABLE t(x)").ok());
  }
  auto reopened = qm::db::open_sqlcipher_connection_sync(db_path("old.db")).value();
  auto mode = reopened.prepare("PRAGMA journal_mode").value();
  ASSERT_TRUE(mode.step().value());
  EXPECT_EQ(mode.column_text(0), "wal");
}

TEST_F(SqlCipherTest, TheArchiveTakesTheLogAndJournalFilesAlong) {
  auto pool = qm::db::open_store_pool(db_path(), nullptr).value();
  auto writer = pool->acquire().value();
  ASSERT_TRUE(writer->exec("CREATE TABLE kept(x); INSERT INTO kept VALUES(42)").ok());
  ASSERT_TRUE(fs::exists(db_path() + "-wal"));
  put(db_path() + "-journal", "stale journal");

  // A connection still borrowed is waited for: its close would otherwise
  // remove the -wal and -shm by name once the fresh file has them.
  std::atomic<bool> returned{false};
  std::thread borrower([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    returned = true;
    { auto gone = std::move(writer); }
  });
  const auto archive = qm::db::move_db_file_aside(db_path());
  EXPECT_TRUE(returned.load());
  borrower.join();
  ASSERT_TRUE(archive.ok()) << archive.error().display();
  ASSERT_TRUE(archive->has_value());
  for (const char* suffix : {"", "-wal", "-journal"}) {
    EXPECT_FALSE(fs::exists(db_path() + suffix)) << suffix;
  }
  EXPECT_EQ(slurp(**archive + "-journal"), "stale journal");
  EXPECT_EQ(pool->open_connections(), 0u);

  // The path opens anew; the archive keeps its rows.
  auto fresh = qm::db::acquire_checked(db_path()).value();
  EXPECT_FALSE(fresh->exec("SELECT x FROM kept").ok());
  auto old = qm::db::try_open_with_key(**archive, qm::db::get_sqlcipher_key().value()).value();
  auto st = old.prepare("SELECT x FROM kept").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0), 42);
}

TEST(SqlCipherErrors, NotADatabaseTexts) {
  const std::pair<const char*, bool> cases[] = {{"file is not a database", true},
                                                {"File Is Encrypted Or Is Not A Database", true},
                                                {"database is locked", false},
                                                {"disk I/O error", false}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(qm::db::sqlcipher_not_a_database(qm::Error::runtime(text)), expected) << text;
  }
}

TEST(SqlCipherPaths, NormalizedForms) {
  EXPECT_EQ(qm::db::normalized_db_path("/a/./b//c.db"), "/a/b/c.db");
  EXPECT_EQ(qm::db::normalized_db_path(":memory:"), ":memory:");
  EXPECT_EQ(qm::db::normalized_db_path("file:x.db?mode=rwc"), "file:x.db?mode=rwc");
  EXPECT_EQ(qm::db::normalized_db_path("rel.db"), (fs::current_path() / "rel.db").string());
}

}  // namespace
