// Writing the built-in modules into the first usable module directory.
#include "sandbox/wasm_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "sandbox/tool_modules.h"
#include "sandbox_env.h"

namespace qm::sandbox {
namespace {

namespace fs = std::filesystem;

// A failed stat records a non-fatal failure and hands back a zero-filled struct, so the caller's
// mode or inode checks still run, against zeros. The `struct` keyword is needed here because
// `stat` also names the function.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// The empty braces become the end-of-stream iterator. A file that can't be opened gives an empty
// string and records no failure, so callers must compare the result with bytes known to be
// non-empty.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no set order. Every kind of entry is listed, so a
// temporary file or a subdirectory left behind shows up in a comparison.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class WasmBundleTest : public ::testing::Test {
 protected:
  // Names no needed module, so the call covers the whole table. Tests about a single module call
  // wasm_bundle::provision themselves with a third argument.
  Result<fs::path> provision(const std::vector<fs::path>& dirs) {
    return wasm_bundle::provision(dirs, embedded::tool_modules());
  }
  test::SandboxEnv env_;
};

TEST_F(WasmBundleTest, ThirteenModulesInTableOrder) {
  std::vector<std::string> names;
  for (const auto& f : embedded::tool_modules()) {
    names.emplace_back(f.name);
    // A wasm header alone is 8 bytes (magic and version), so a longer file holds at least
    // something after it.
    EXPECT_GT(f.bytes.size(), 8u);
    // The length 4 must be given: the literal starts with a zero byte, and without the count the
    // string would end there and be empty.
    EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.begin() + 4), std::string("\0asm", 4));
  }
  // The order is part of the check. The tests with a blocked directory rely on mcp_tool.wasm being
  // the first row, and others count 13 files, so a change to the table has to be carried there
  // too.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_tool.wasm", "http_call_tool.wasm", "github_tool.wasm",
                                             "zapier_tool.wasm", "planning_tool.wasm", "reminders_tool.wasm",
                                             "search_internet_tool.wasm", "tasks_tool.wasm", "todo_tool.wasm",
                                             "agent_jobs_tool.wasm", "wakeup_tool.wasm", "contacts_tool.wasm",
                                             "dealflow_tool.wasm"}));
}

TEST_F(WasmBundleTest, FirstStartWritesPrivateFilesAndLaterStartsWriteNothing) {
  // Neither "new" nor "wasm" is made here, so the call has to create both levels.
  const fs::path dir = env_.root() / "new" / "wasm";
  const auto first = provision({dir});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, dir);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
  // being set would fail the check too.
  EXPECT_EQ(stat_of(dir).st_mode & 07777, 0700u);
  std::vector<std::string> expected;
  std::map<std::string, ino_t> inodes;
  for (const auto& f : embedded::tool_modules()) {
    const fs::path p = dir / std::string(f.name);
    expected.emplace_back(f.name);
    EXPECT_EQ(stat_of(p).st_mode & 07777, 0644u) << p;
    EXPECT_EQ(read(p), std::string(f.bytes.begin(), f.bytes.end())) << p;
    // The inode tells a file left alone from one replaced by a new file, even when the bytes are
    // equal.
    inodes[std::string(f.name)] = stat_of(p).st_ino;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir), expected);  // no temporary file left behind

  // Same bytes: untouched. One edited file: only that one is replaced.
  std::ofstream(dir / "todo_tool.wasm", std::ios::binary | std::ios::app) << "edit";
  // The temporary stream above is closed at the end of its statement, so the appended bytes are in
  // the file before this call looks at it.
  ASSERT_TRUE(provision({dir}).ok());
  for (const auto& f : embedded::tool_modules()) {
    const std::string name(f.name);
    const fs::path p = dir / name;
    if (name == "todo_tool.wasm") {
      EXPECT_NE(stat_of(p).st_ino, inodes[name]);
    } else {
      EXPECT_EQ(stat_of(p).st_ino, inodes[name]) << name;
    }
    EXPECT_EQ(read(p), std::string(f.bytes.begin(), f.bytes.end())) << p;
  }
  EXPECT_EQ(entries(dir), expected);
}

// Later calls skip reading files that stat shows unchanged; every kind of
// change after such a call is still repaired by the next one.
TEST_F(WasmBundleTest, ChangesAfterAVerifiedCallAreRepaired) {
  const fs::path dir = env_.root() / "wasm";
  const fs::path todo = dir / "todo_tool.wasm";
  const auto& modules = embedded::tool_modules();
  const auto todo_bytes = std::find_if(modules.begin(), modules.end(), [](const auto& f) {
    return std::string(f.name) == "todo_tool.wasm";
  })->bytes;
  const std::string expected(todo_bytes.begin(), todo_bytes.end());
  // Each change shows differently in stat: the overwrite keeps both size and inode, the removal
  // leaves nothing to stat, and the rename brings in another inode.
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"one byte overwritten in place, same size",
       [&] {
         // Opening with both in and out keeps the contents; out alone would truncate the file and
         // change its size.
         std::fstream f(todo, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(20);
         // XOR with a non-zero value changes any byte, so the edit can't happen to write back what
         // was there.
         f.put(static_cast<char>(expected[20] ^ 0x5a));
       }},
      {"removed", [&] { fs::remove(todo); }},
      {"replaced by another file", [&] {
         std::ofstream(dir / "other", std::ios::binary) << "not a module";
         fs::rename(dir / "other", todo);
       }},
  };
  for (const auto& [what, change] : changes) {
    ASSERT_TRUE(provision({dir}).ok()) << what;
    ASSERT_TRUE(provision({dir}).ok()) << what;  // answered from what was seen
    change();
    ASSERT_TRUE(provision({dir}).ok()) << what;
    EXPECT_EQ(read(todo), expected) << what;
  }
}

// A call for one module looks at that module (and the directory) only: a
// change to it is repaired by that call, a change to another module by the
// next call that needs that one, or by any call that names none.
TEST_F(WasmBundleTest, ACallForOneModuleChecksThatModule) {
  const fs::path dir = env_.root() / "wasm";
  const auto bytes_of = [](std::string_view name) {
    for (const auto& f : embedded::tool_modules()) {
      if (f.name == name) return std::string(f.bytes.begin(), f.bytes.end());
    }
    return std::string();
  };
  const auto provision_for = [&](std::string_view needed) {
    return wasm_bundle::provision({dir}, embedded::tool_modules(), needed);
  };
  ASSERT_TRUE(provision_for("todo_tool.wasm").ok());
  // A name that is not in the table counts as naming none: the call for not_bundled_tool.wasm has
  // to repair tasks_tool.wasm.
  const struct {
    const char* changed;
    const char* needed;
    bool repaired;
  } cases[] = {
      {"todo_tool.wasm", "todo_tool.wasm", true},
      {"reminders_tool.wasm", "todo_tool.wasm", false},
      {"reminders_tool.wasm", "reminders_tool.wasm", true},
      {"tasks_tool.wasm", "not_bundled_tool.wasm", true},
      {"tasks_tool.wasm", "", true},
  };
  // All cases share one directory, so their order matters: the second leaves reminders_tool.wasm
  // broken, and the third starts from that state.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.changed) + " then a call for " + c.needed);
    ASSERT_TRUE(provision_for(c.needed).ok());  // answered from what was seen
    std::ofstream(dir / c.changed, std::ios::binary | std::ios::trunc) << "broken";
    ASSERT_TRUE(provision_for(c.needed).ok());
    // Compared with the flag rather than just expected equal, so the false case demands that the
    // broken file is still there.
    EXPECT_EQ(read(dir / c.changed) == bytes_of(c.changed), c.repaired);
  }
}

TEST_F(WasmBundleTest, UnusableCandidatesAreSkipped) {
  const fs::path file = env_.write("plain-file", "x");
  const fs::path open_dir = env_.root() / "shared";
  // The mode is set by a separate chmod because the umask would trim the one given at creation.
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  const fs::path blocked = env_.root() / "blocked";
  fs::create_directories(blocked / "mcp_tool.wasm");  // first row's target is a directory
  const fs::path good = env_.root() / "good";

  // Each bad directory stands before the good one, so getting the good one back proves the first
  // was passed over.
  for (const auto& bad : {file, open_dir, blocked}) {
    const auto r = provision({bad, good});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, good);
  }
  EXPECT_TRUE(entries(open_dir).empty());
  // Only root can give a directory to another user, so this part runs for root alone.
  if (::geteuid() == 0) {
    const fs::path foreign = env_.root() / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(*provision({foreign, good}), good);
    EXPECT_TRUE(entries(foreign).empty());
  }
}

TEST_F(WasmBundleTest, EveryCandidateUnusable) {
  const fs::path file = env_.write("plain-file", "x");
  const fs::path blocked = env_.root() / "blocked";
  fs::create_directories(blocked / "mcp_tool.wasm");
  // Both candidates fail for different reasons; the message lists both paths but quotes only the
  // error of the last.
  const auto r = provision({file / "sub", blocked});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "runtime error: Could not provision bundled WASM tool modules. Tried: [" + (file / "sub").string() + ", " +
                blocked.string() + "]. Last error: runtime error: Failed to read bundled WASM module " +
                (blocked / "mcp_tool.wasm").string() + ": Is a directory");
  EXPECT_EQ(provision({}).error().message(),
            "Could not provision bundled WASM tool modules. Tried: []. Last error: no candidate directories available");
}

TEST_F(WasmBundleTest, ConcurrentCallsRepairTheSameFile) {
  const fs::path dir = env_.root() / "wasm";
  ASSERT_TRUE(provision({dir}).ok());
  // Damaged before any thread starts, so all eight calls may find the same file in need of repair.
  std::ofstream(dir / "todo_tool.wasm", std::ios::binary | std::ios::trunc) << "broken";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!provision({dir}).ok()) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Thirteen entries also means that no thread left a temporary file.
  EXPECT_EQ(entries(dir).size(), 13u);
}

TEST_F(WasmBundleTest, DefaultCandidatesStartWithTheWasmDirVariable) {
  const auto r = wasm_bundle::ensure_bundled_wasm_tools();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, env_.modules());
  EXPECT_EQ(entries(env_.modules()).size(), 13u);
}

}  // namespace
}  // namespace qm::sandbox
