// Which module file a tool runs, and the check of that file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "sandbox/wasm_runtime.h"
#include "sandbox_env.h"
#include "support/temp_dir.h"

namespace qm::sandbox {
namespace {

namespace fs = std::filesystem;

// Checks how WasmRuntime picks the module file for a tool, and how it validates, reads and loads
// that file. A usable configured path comes first, then the module directory and the XDG and HOME
// data directories, and last a relative fallback path. The fixture's SandboxEnv points the
// environment variables behind that search at a temporary root, so tests steer the result by
// writing files, changing directory modes or passing a configured path. Resolution answers a path
// even when nothing exists there, and validation reports the problem.
constexpr std::string_view kModule = "(module)";  // enough for the search: only existence counts

// GoogleTest builds a new fixture for each test, so files and modes left by one test do not reach
// the next.
class ModulePathTest : public ::testing::Test {
 protected:
  // Sets only the module path; the other settings keep their defaults, so a result can be traced
  // to that one value.
  static ToolSandboxConfig configured(std::optional<std::string> module) {
    ToolSandboxConfig c;
    c.wasm.module = std::move(module);
    return c;
  }
  // A module for a tool that has no built-in one, in the XDG data directory.
  fs::path xdg_dir() const { return env_.root() / "xdg" / "quillmote-bot" / "wasm"; }

  test::SandboxEnv env_;
};

TEST_F(ModulePathTest, BuiltInToolRunsItsProvisionedModule) {
  EXPECT_EQ(WasmRuntime::resolve_existing_module_path("todo", {}), (env_.modules() / "todo_tool.wasm").string());
  EXPECT_TRUE(WasmRuntime::validate_module_binary("todo", {}).ok());
  // Blank configured modules count as unset.
  EXPECT_EQ(WasmRuntime::resolve_existing_module_path("todo", configured("   ")),
            (env_.modules() / "todo_tool.wasm").string());
}

TEST_F(ModulePathTest, NoModuleAnywhereGivesTheFallback) {
  // The fallback is relative, so this test relies on a working directory without such a file under
  // ./wasm.
  EXPECT_EQ(WasmRuntime::resolve_existing_module_path("capacity", {}), "./wasm/capacity_tool.wasm");
  const auto r = WasmRuntime::validate_module_binary("capacity", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "WASM module path does not exist for tool 'capacity': ./wasm/capacity_tool.wasm");
}

TEST_F(ModulePathTest, WasmDirVariableIsTrimmed) {
  // Overrides the value set by env_ until the test body ends. The path gets two spaces in front
  // and one behind, and the result must hold neither.
  qm::test::ScopedEnv padded("QUILLMOTE_BOT_WASM_DIR", ("  " + env_.modules().string() + " ").c_str());
  EXPECT_EQ(WasmRuntime::resolve_existing_module_path("mcp", {}), (env_.modules() / "mcp_tool.wasm").string());
}

TEST_F(ModulePathTest, SearchListFindsModulesOnlyInTrustedDirectories) {
  // Writing the file also creates the directory, with a mode that depends on the umask. The chmod
  // must therefore come afterwards to give a known mode.
  env_.write("xdg/quillmote-bot/wasm/capacity_tool.wasm", kModule);
  ::chmod(xdg_dir().c_str(), 0755);
  EXPECT_EQ(WasmRuntime::resolve_existing_module_path("capacity", {}), (xdg_dir() / "capacity_tool.wasm").string());
  // Write permission for the group (0775), for others (0757) or for both (0777) each rules the
  // directory out, though the module is still in it.
  for (const mode_t mode : {0775, 0757, 0777}) {
    ::chmod(xdg_dir().c_str(), mode);
    EXPECT_EQ(WasmRuntime::resolve_existing_module_path("capacity", {}), "./wasm/capacity_tool.wasm") << mode;
  }
  ::chmod(xdg_dir().c_str(), 0700);
  // Giving a directory to another user needs root, so the ownership case is skipped for ordinary
  // users. The mode is 0700 by then, which leaves the owner as the only reason for the refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(xdg_dir().c_str(), 65534, 65534), 0);
    EXPECT_EQ(WasmRuntime::resolve_existing_module_path("capacity", {}), "./wasm/capacity_tool.wasm");
    // Ownership has to go back, or the last check would not find the module in this directory.
    ASSERT_EQ(::chown(xdg_dir().c_str(), 0, 0), 0);
  }
  // The HOME-based directory comes after the XDG one.
  env_.write("home/.local/share/quillmote-bot/wasm/capacity_tool.wasm", kModule);
  EXPECT_EQ(WasmRuntime::resolve_existing_module_path("capacity", {}), (xdg_dir() / "capacity_tool.wasm").string());
}

TEST_F(ModulePathTest, ConfiguredModule) {
  const std::string own = env_.write("own/todo.wasm", kModule);
  const std::string builtin = (env_.modules() / "todo_tool.wasm").string();
  struct Case {
    std::string module, expected;
  };
  // Surrounding spaces are dropped, and a missing file gives way to the built-in module. The last
  // file does exist, yet the built-in one is still chosen, so existence alone does not make a
  // configured path win.
  const std::vector<Case> cases = {
      {own, own},
      {"  " + own + "  ", own},
      {env_.root().string() + "/missing.wasm", builtin},
      {env_.write("generic/quillmote_bot_wasm_tool.wasm", kModule), builtin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WasmRuntime::resolve_existing_module_path("todo", configured(c.module)), c.expected) << c.module;
  }
  // Neither the configured file nor a default exists: the configured path, for validation to report.
  EXPECT_EQ(WasmRuntime::resolve_existing_module_path("capacity", configured("/nowhere/capacity.wasm")),
            "/nowhere/capacity.wasm");
  // A relative configured path comes back as written and is not made absolute.
  EXPECT_EQ(WasmRuntime::resolve_existing_module_path("capacity", configured("wasm/capacity.wasm")),
            "wasm/capacity.wasm");
}

TEST_F(ModulePathTest, ValidationOfTheFile) {
  struct Case {
    std::string name, bytes, message;
  };
  // The explicit length is needed because the bytes start with a NUL; without it the string would
  // be empty.
  const std::string magic("\0asm\x01\0\0\0", 8);
  // One file is shorter than the four magic bytes, one has the wrong first bytes, and two have a
  // good header followed by stub text.
  const std::vector<Case> cases = {
      {"short.wasm", std::string("\0as", 3), "Failed to read wasm module header for tool 'probe' ("},
      {"text.wasm", "(module)", "Invalid wasm module for tool 'probe' at "},
      {"stub.wasm", magic + R"({"stub":true})", "WASM module for tool 'probe' at "},
      {"stub2.wasm", magic + "stub responses", "WASM module for tool 'probe' at "},
  };
  for (const auto& c : cases) {
    const std::string path = env_.write(c.name, c.bytes);
    const auto r = WasmRuntime::validate_module_binary("probe", configured(path));
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message holds the path.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
  const std::string stub = env_.write("stub3.wasm", magic + R"({"stub":true})");
  EXPECT_EQ(WasmRuntime::validate_module_binary("probe", configured(stub)).error().message(),
            "WASM module for tool 'probe' at " + stub +
                " is a placeholder stub. Build/install a real WASM implementation before starting the daemon.");
  EXPECT_EQ(WasmRuntime::validate_module_binary("probe", configured(env_.write("t.wasm", "(module)"))).error().message(),
            "Invalid wasm module for tool 'probe' at " + env_.root().string() + "/t.wasm: missing wasm magic header");
  // The eight header bytes alone are enough to pass validation.
  EXPECT_TRUE(WasmRuntime::validate_module_binary("probe", configured(env_.write("ok.wasm", magic))).ok());
}

// What a call and the start-up check read: only a regular file that begins
// with the magic, whatever stands at the path instead. Each refusal names the
// file and holds none of what it holds; none of them waits.
TEST_F(ModulePathTest, OnlyAModuleFileIsReadAndTheRefusalNamesItNotItsText) {
  // The Zq7 markers make it visible if a refusal quotes the file, be it the first token or a later
  // line.
  const std::string text = env_.write("notes.txt", "(Zq7FirstToken rest\nZq7SecondLine\n");
  const std::string magic("\0asm\x01\0\0\0", 8);
  struct Case {
    std::string name;
    // Puts the thing under test at the given path. An ASSERT inside one of these functions leaves
    // only that function, not the whole test.
    std::function<void(const std::string& path)> make;
    std::string why;  // empty: read
  };
  // The FIFO has no writer, so an ordinary blocking open would hang, and /dev/zero never ends.
  // Both must be refused for their type. Links are followed: the one to a module is read, the
  // others are judged by their target.
  const std::vector<Case> cases = {
      {"module", [&](const std::string& p) { env_.write(fs::path(p).filename(), magic); }, ""},
      {"link to a module", [&](const std::string& p) { fs::create_symlink(env_.write("real.wasm", magic), p); }, ""},
      {"text", [&](const std::string& p) { env_.write(fs::path(p).filename(), "(module)"); },
       "missing wasm magic header"},
      {"link to a text", [&](const std::string& p) { fs::create_symlink(text, p); }, "missing wasm magic header"},
      {"link to a system file", [&](const std::string& p) { fs::create_symlink("/etc/passwd", p); },
       "missing wasm magic header"},
      {"three bytes", [&](const std::string& p) { env_.write(fs::path(p).filename(), magic.substr(0, 3)); },
       "failed to fill whole buffer"},
      {"directory", [&](const std::string& p) { fs::create_directory(p); }, "Is a directory"},
      {"FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"device", [&](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(env_.root() / "gone.wasm", p); },
       "a symbolic link to a missing file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name per case (m0.wasm, m1.wasm and so on) keeps one case's file or link from standing
    // in the way of the next.
    const std::string path = (env_.root() / ("m" + std::to_string(n++) + ".wasm")).string();
    c.make(path);
    const auto read = WasmRuntime::read_module_file("probe", path);
    if (c.why.empty()) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
      EXPECT_EQ(std::string(read->begin(), read->end()), magic) << c.name;
      EXPECT_TRUE(WasmRuntime::validate_module_binary("probe", configured(path)).ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.name;
    const std::string message = read.error().message();
    // For a link this is the path that was asked for, not the target.
    EXPECT_NE(message.find(path), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << c.name << ": " << message;
    // The first marker comes from notes.txt; the other two are text usually found in /etc/passwd.
    for (const char* held : {"Zq7", "root:x:", "nologin"}) {
      EXPECT_EQ(message.find(held), std::string::npos) << c.name << ": " << message;
    }
    // A call meets the same refusal as the start-up check.
    if (c.name != "dangling link") {
      // These two calls start from the configuration and resolve the path themselves, whereas
      // read_module_file is handed it directly.
      const auto called = WasmRuntime::execute_sync("probe", configured(path), nlohmann::json::object());
      ASSERT_FALSE(called.ok()) << c.name;
      EXPECT_EQ(called.error().message(), "Failed to load wasm module: " + message) << c.name;
      const auto checked = WasmRuntime::validate_module_binary("probe", configured(path));
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().message(), message) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::sandbox
