// Resolution, persistence and caching of the database key.
#include "db/key.h"

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "unit/db/db_test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace qm::test;

// Follows the database key through its sources: the key file under the application root first,
// then the vault entry, then a newly made key. The tests arrange the fake keyring and the file,
// resolve the key, and check the value, what was written back and how often the vault was asked.
// Resolved keys are cached by application root, so a test that wants a second real resolution
// moves the root with ScopedEnv. The source is logged once for the whole process, which is why the
// label tests run in child processes.
class KeyTest : public DbTest {};

TEST_F(KeyTest, KeyFileWinsAndIsTrimmed) {
  keyring.fake->items["db_encryption_key"] = "vault-key";
  put(qm::db::db_key_fallback_path(), "  file-key \n");
  EXPECT_EQ(qm::db::get_sqlcipher_key().value(), "file-key");
  // A usable key file ends the search: the vault is not even asked, so its different key cannot
  // matter.
  EXPECT_EQ(keyring.fake->gets, 0);
}

TEST_F(KeyTest, VaultKeyIsCopiedIntoTheKeyFile) {
  keyring.fake->items["db_encryption_key"] = "  vault-key  ";
  EXPECT_EQ(qm::db::get_sqlcipher_key().value(), "vault-key");
  // The file receives the trimmed key, not the padded text the vault held, so a later read from
  // either source gives the same key.
  EXPECT_EQ(slurp(qm::db::db_key_fallback_path()), "vault-key");
  EXPECT_EQ(mode_of(qm::db::db_key_fallback_path()), 0600u);
  EXPECT_EQ(mode_of(root.path() / "secrets"), 0700u);
}

TEST_F(KeyTest, BlankSourcesGiveANewKeyStoredInBoth) {
  // Both sources exist but hold only whitespace, which counts as no key once trimmed; a blank must
  // not become the database's key.
  put(qm::db::db_key_fallback_path(), " \n");
  keyring.fake->items["db_encryption_key"] = "   ";
  const std::string key = qm::db::get_sqlcipher_key().value();
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(keyring.fake->items["db_encryption_key"], key);
  EXPECT_EQ(slurp(qm::db::db_key_fallback_path()), key);
  EXPECT_EQ(mode_of(qm::db::db_key_fallback_path()), 0600u);
}

TEST_F(KeyTest, VaultRefusingANewKeyLeavesTheFile) {
  keyring.fake->fail_set = "refused";
  const std::string key = qm::db::get_sqlcipher_key().value();
  EXPECT_EQ(slurp(qm::db::db_key_fallback_path()), key);
  // The refusal is not an error to the caller: the key is returned and the file holds the only
  // copy.
  EXPECT_TRUE(keyring.fake->items.empty());
}

// A directory where the key file belongs: with the vault's key the error
// says which file could not be written; with none, that it cannot be read.
TEST_F(KeyTest, AKeyFileThatCannotBeWrittenIsNamed) {
  // A directory can be neither read as a key file nor opened for writing, so one obstacle serves
  // both rows. The second row also shows that the failed first round left "vault-key" uncached, or
  // it would succeed.
  fs::create_directories(qm::db::db_key_fallback_path());
  const std::string file = qm::db::db_key_fallback_path().string();
  for (const auto& [vault_key, message] : std::vector<std::pair<std::string, std::string>>{
           {"vault-key", "could not write the database key file " + file + ": "},
           {"", "the database key file " + file + " cannot be read (Is a directory)"}}) {
    SCOPED_TRACE(vault_key);
    keyring.fake->items["db_encryption_key"] = vault_key;
    auto key = qm::db::get_sqlcipher_key();
    ASSERT_FALSE(key.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the system's own reason may follow the first row's text.
    EXPECT_EQ(key.error().message().rfind(message, 0), 0u) << key.error().message();
  }
}

// A key file that is there but cannot be read may hold the key the database
// was made with: with no other key, none is made and the file is left as it
// is (a new key would have the database set aside); the vault's key, when
// there, is used and replaces it.
TEST_F(KeyTest, AKeyFileThatCannotBeReadIsNeverReplacedByANewKey) {
  const fs::path file = qm::db::db_key_fallback_path();
  fs::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to a missing file", [&] { fs::create_symlink(root.path() / "unmounted" / "key", file); },
       "a symbolic link to a missing file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", file); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself and not what it points to; in the first round there is nothing to
    // remove, which is no error.
    fs::remove(file);
    c.make();
    keyring.fake->items.erase("db_encryption_key");
    auto key = qm::db::get_sqlcipher_key();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "the database key file " + file.string() + " cannot be read (" + c.why +
                                         "); make it a readable file holding the database's key");
    EXPECT_TRUE(keyring.fake->items.empty());
    // Still a link or a FIFO, so no regular file was put in its place.
    EXPECT_TRUE(fs::is_symlink(file) || fs::is_fifo(file));
  }
  // The link to the device from the last case is still there. Reading back exactly the key shows
  // the link was replaced, not written through.
  keyring.fake->items["db_encryption_key"] = "vault-key";
  EXPECT_EQ(qm::db::get_sqlcipher_key().value(), "vault-key");
  EXPECT_EQ(slurp(file), "vault-key");
}

TEST_F(KeyTest, VaultReadFailureIsReturnedAndNothingCached) {
  keyring.fake->fail_get = "refused";
  auto key = qm::db::get_sqlcipher_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().display(), "runtime error: refused");
  EXPECT_FALSE(fs::exists(qm::db::db_key_fallback_path()));
  // With the fault gone the same root is resolved afresh, so a failed read must leave nothing
  // behind that would hide the vault's key.
  keyring.fake->fail_get.reset();
  keyring.fake->items["db_encryption_key"] = "later";
  EXPECT_EQ(qm::db::get_sqlcipher_key().value(), "later");
}

TEST_F(KeyTest, StoredKeyIsFoundButNeverMade) {
  // Finding no key is a success holding nullopt, distinct from a source that failed.
  EXPECT_EQ(qm::db::stored_sqlcipher_key().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(qm::db::db_key_fallback_path()));
  EXPECT_EQ(keyring.fake->sets, 0);
  keyring.fake->items["db_encryption_key"] = " vault-key ";
  EXPECT_EQ(qm::db::stored_sqlcipher_key().value(), "vault-key");
  EXPECT_EQ(slurp(qm::db::db_key_fallback_path()), "vault-key");
  put(qm::db::db_key_fallback_path(), "file-key\n");
  // The edited file wins at once over the vault key found just before, so this lookup does not
  // answer with a remembered value.
  EXPECT_EQ(qm::db::stored_sqlcipher_key().value(), "file-key");
}

TEST_F(KeyTest, CachedPerApplicationRoot) {
  const std::string first = qm::db::get_sqlcipher_key().value();
  fs::remove(qm::db::db_key_fallback_path());
  EXPECT_EQ(qm::db::get_sqlcipher_key().value(), first);  // no file access on a hit

  TempDir other;
  ScopedEnv moved("QUILLMOTE_BOT_APP_ROOT", other.path().c_str());
  keyring.fake->items.clear();  // otherwise the vault hands back the first key
  const std::string second = qm::db::get_sqlcipher_key().value();
  EXPECT_NE(second, first);
  // The fallback path follows the moved root, so this reads the second root's file.
  EXPECT_EQ(slurp(qm::db::db_key_fallback_path()), second);
}

TEST_F(KeyTest, ConcurrentFirstResolutionsMakeOneKey) {
  // Sized before the threads start, so each thread writes its own element and no reference is
  // invalidated.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&k] { k = qm::db::get_sqlcipher_key().value(); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys.front());
  // A single write to the vault shows that one thread made the key and the other seven took its
  // result.
  EXPECT_EQ(keyring.fake->sets, 1);
}

// The source label is logged once per process, so each case runs in a child.
TEST(KeySourceLog, LabelNamesTheSource) {
  struct Case {
    const char* label;
    void (*arrange)(FakeKeyring&);
  };
  const Case cases[] = {
      {"file_fallback", [](FakeKeyring&) { put(qm::db::db_key_fallback_path(), "k"); }},
      {"keychain", [](FakeKeyring& f) { f.items["db_encryption_key"] = "k"; }},
      {"generated_keychain", [](FakeKeyring&) {}},
      {"generated_file_fallback", [](FakeKeyring& f) { f.fail_set = "refused"; }},
  };
  // The threadsafe style runs the test binary again for each child, so a label already logged by
  // this process cannot suppress the one under test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    // The label must come right after "db_key_source=", so "generated_keychain" cannot pass for
    // "keychain". A failed resolution exits with 2 and fails the exit code check.
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the log goes to standard output; the death test reads standard error
          static TempDir root;  // removed at exit: the child leaves by std::exit
          ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", root.path().c_str());
          ScopedFakeKeyring keyring;
          c.arrange(*keyring.fake);
          if (!qm::db::get_sqlcipher_key().ok()) std::exit(2);
          static TempDir other;
          ScopedEnv moved("QUILLMOTE_BOT_APP_ROOT", other.path().c_str());
          (void)qm::db::get_sqlcipher_key();  // a second resolution logs nothing
          std::fflush(stdout);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        std::string("Resolved SQLCipher key source db_key_source=") + c.label)
        << c.label;
  }
  EXPECT_EXIT(
      {
        dup2(2, 1);
        static TempDir root;  // removed at exit: the child leaves by std::exit
        ScopedEnv app_root("QUILLMOTE_BOT_APP_ROOT", root.path().c_str());
        ScopedFakeKeyring keyring;
        keyring.fake->fail_set = "refused";
        (void)qm::db::get_sqlcipher_key();
        std::fflush(stdout);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Could not persist db_encryption_key to secure storage; using local fallback file "
      "error=\"security storage error: refused\"");
}

TEST_F(KeyTest, SourceLoggedAtMostOncePerProcess) {
  ::testing::internal::CaptureStdout();
  (void)qm::db::get_sqlcipher_key();
  TempDir other;
  ScopedEnv moved("QUILLMOTE_BOT_APP_ROOT", other.path().c_str());
  (void)qm::db::get_sqlcipher_key();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // An earlier test in this process may already have logged the label, so finding none is
  // accepted; the second search starts one past the first match. The moved root makes the second
  // call a real resolution and not a cache hit.
  const auto first = out.find("Resolved SQLCipher key source");
  EXPECT_TRUE(first == std::string::npos || out.find("Resolved SQLCipher key source", first + 1) == std::string::npos)
      << out;
}

}  // namespace
