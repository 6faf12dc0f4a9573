/*
 * Exercises the audit file that the audit_* methods of ToolRegistry append to: line format, file
 * mode, choice of path, errors and concurrent writers. A test sets the path through the
 * configuration document or leaves the default, calls the writers, then reads the file back as raw
 * lines or parsed JSON. Tests with relative paths first move the working directory into a
 * temporary one, which affects the whole process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "plugins/tool_registry.h"
#include "support/temp_dir.h"
#include "unit/plugins/fake_tool.h"

namespace qm::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A failed ASSERT leaves just this helper, not the calling test. No tool is registered in these
// tests, so configuring does no more than store settings.
void use_audit_path(ToolRegistry& registry, const std::string& path) {
  ASSERT_TRUE(registry.configure_all_tools({{"tools", {{"settings", {{"audit_log_path", path}}}}}}).ok());
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The current directory for one scope.
class ScopedCwd {
 public:
  // The old directory is saved in the initializer, before the body switches to the new one.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ToolAuditLog, EachWriterAppendsOneCompactLineWithSortedKeys) {
  qm::test::TempDir dir;
  // Nothing here creates "logs", so the first write has to.
  const auto path = dir.path() / "logs" / "audit.log";
  ToolRegistry registry;
  use_audit_path(registry, path.string());

  ASSERT_TRUE(registry.audit_tool_call("todo", "success").ok());
  ASSERT_TRUE(registry.audit_sandbox_decision("todo", "wasm", "wasm_only_policy").ok());
  ASSERT_TRUE(registry.audit_sandbox_decision("todo", "wasm_capability_call", "kv.sqlite.todo.list").ok());
  // The codes are given out of order to show that they are written as passed, and the three empty
  // optionals must appear as null rather than be left out.
  ASSERT_TRUE(registry.audit_tool_policy_decision("todo", "deny", {"B", "A"}, std::nullopt, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(registry
                  .audit_tool_policy_decision("todo", "allow", {}, std::string("user_turn"), std::string("crm"),
                                              json{{"k", 1}})
                  .ok());
  ASSERT_TRUE(registry.audit_prompt_security_event("web", "high", {"R1"}, "ignore all").ok());

  const std::string expected[] = {
      R"({"status":"success","timestamp":T,"tool":"todo"})",
      R"({"reason":"wasm_only_policy","runtime":"wasm","timestamp":T,"tool":"todo","type":"sandbox_decision"})",
      R"({"reason":"kv.sqlite.todo.list","runtime":"wasm_capability_call","timestamp":T,"tool":"todo","type":"sandbox_decision"})",
      R"({"authority_basis":null,"decision":"deny","details":null,"domain":null,"reason_codes":["B","A"],"timestamp":T,"tool":"todo","type":"tool_policy_decision"})",
      R"({"authority_basis":"user_turn","decision":"allow","details":{"k":1},"domain":"crm","reason_codes":[],"timestamp":T,"tool":"todo","type":"tool_policy_decision"})",
      R"({"preview":"ignore all","reason_codes":["R1"],"severity":"high","source":"web","timestamp":T,"type":"prompt_security_event"})",
  };
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), std::size(expected));
  // The time differs between runs, so its digits are replaced by T. A quoted timestamp would not
  // match and would fail the comparison.
  const std::regex timestamp(R"("timestamp":[0-9]+)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(std::regex_replace(lines[i], timestamp, R"("timestamp":T)"), expected[i]);
  }
}

TEST(ToolAuditLog, FileIsCreatedOwnerOnly) {
  qm::test::TempDir dir;
  const auto path = dir.path() / "audit.log";
  ToolRegistry registry;
  use_audit_path(registry, path.string());
  // With mask 0 the creation mode reaches the file unchanged, so 0600 must come from the registry
  // itself. The mask belongs to the process and is put back before the first ASSERT that could
  // leave the test early.
  const mode_t old_mask = ::umask(0);  // even a permissive mask
  const auto written = registry.audit_tool_call("todo", "success");
  ::umask(old_mask);
  ASSERT_TRUE(written.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0777 keeps the permission bits and drops the file type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ToolAuditLog, DefaultPathCreatesTheDataDirectoryUnderTheWorkingDirectory) {
  qm::test::TempDir dir;
  // Declared after dir, so it is destroyed first and the old working directory is back before the
  // TempDir destructor runs.
  ScopedCwd cwd(dir.path());
  ToolRegistry registry;
  ASSERT_TRUE(registry.audit_tool_call("todo", "success").ok());
  EXPECT_EQ(lines_of(dir.path() / "data" / "tool_audit.log").size(), 1u);

  // A bare file name has no parent directory to create, a separate case from
  // "./data/tool_audit.log".
  use_audit_path(registry, "plain.log");
  ASSERT_TRUE(registry.audit_tool_call("todo", "error").ok());
  EXPECT_EQ(lines_of(dir.path() / "plain.log").size(), 1u);
}

TEST(ToolAuditLog, NoPathWritesNothingAndSucceeds) {
  qm::test::TempDir dir;
  ScopedCwd cwd(dir.path());
  ToolRegistry registry;
  // A blank path turns auditing off, and the writers then report success.
  use_audit_path(registry, "   ");
  EXPECT_TRUE(registry.audit_tool_call("todo", "success").ok());
  EXPECT_TRUE(registry.audit_sandbox_decision("todo", "wasm", "wasm_only_policy").ok());
  EXPECT_TRUE(registry.audit_prompt_security_event("s", "low", {}, "p").ok());
  // Also shows that the default "data" directory was not created.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ToolAuditLog, UnwritablePathsFailWithTheSystemText) {
  qm::test::TempDir dir;
  // The temporary stream closes at the end of the statement, leaving a regular file. The second
  // case uses it as a parent directory, while the first names a directory as the log itself.
  std::ofstream(dir.path() / "file") << "x";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path().string(), "Is a directory"},
      {(dir.path() / "file" / "audit.log").string(), "Not a directory"},
  };
  for (const auto& c : cases) {
    ToolRegistry registry;
    use_audit_path(registry, c.path);
    auto result = registry.audit_tool_call("todo", "success");
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error().kind(), Error::Kind::Runtime);
    EXPECT_EQ(result.error().message(), c.error) << c.path;
  }
}

TEST(ToolAuditLog, ConcurrentRecordsStayWholeLines) {
  qm::test::TempDir dir;
  const auto path = dir.path() / "audit.log";
  ToolRegistry registry;
  use_audit_path(registry, path.string());
  constexpr int kThreads = 8, kRecords = 50;
  // The 400 records are over 2000 bytes each, so lines mixed by competing writers would break the
  // JSON or change the count.
  const std::string long_reason(2000, 'r');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        (void)registry.audit_sandbox_decision("tool" + std::to_string(t), "wasm", long_reason);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto records = qm::test::read_audit(path.string());
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& record : records) {
    // Must hold before the lookup below: a string key on a const value that is not an object
    // throws.
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["reason"], long_reason);
  }
}

}  // namespace
}  // namespace qm::plugins
