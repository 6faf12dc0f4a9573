// The one-daemon lock beside a database: what stands in the lock file's
// place is never followed, waited on or written through.
#include "db/file_lock.h"

#include <sys/stat.h>

#include <functional>
#include <vector>

#include "unit/db/db_test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace qm::test;

// Puts something at the path DatabaseLock::acquire will use, the database path plus ".lock", and
// checks what comes of it. A table of cases places a link, a directory or a FIFO there and expects
// a refusal giving the path and the reason, with the link's target unchanged. An ordinary path
// must then be locked, with this process's pid in its file.
class FileLockTest : public DbTest {
 protected:
  RawDbKey db_key{root.path()};
};

TEST_F(FileLockTest, ALockFileThatIsNoFileIsRefusedNamingItAndNothingIsWrittenThrough) {
  const fs::path target = root.path() / "kept.txt";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&](const fs::path& lock) { fs::create_symlink(target, lock); }, "it is a symbolic link"},
      {"a link to nothing", [&](const fs::path& lock) { fs::create_symlink(root.path() / "made.txt", lock); },
       "it is a symbolic link"},
      {"a directory", [](const fs::path& lock) { fs::create_directories(lock); }, "Is a directory"},
      {"a FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
  };
  // Numbers the databases db0.db, db1.db and so on, since what one case leaves at its lock path
  // would make the next case's link or FIFO fail to be created.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(target, "the user's own text\n");
    const std::string db = db_path("db" + std::to_string(n++) + ".db");
    fs::create_directories(fs::path(db).parent_path());
    c.make(db + ".lock");
    auto lock = qm::db::DatabaseLock::acquire(db, true);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(), "cannot open database lock file " + db + ".lock: " + c.why);
    EXPECT_EQ(slurp(target), "the user's own text\n");
    // Only the link to nothing points here: an open that followed it with creation allowed would
    // have made this file.
    EXPECT_FALSE(fs::exists(root.path() / "made.txt"));
  }
  // A plain lock file is taken and holds the pid.
  const std::string db = db_path("plain.db");
  auto lock = qm::db::DatabaseLock::acquire(db, true);
  ASSERT_TRUE(lock.ok()) << lock.error().display();
  EXPECT_EQ(slurp(db + ".lock"), std::to_string(::getpid()) + "\n");
}

}  // namespace
