// Runs the built executable the way a user would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct RunResult {
  int status;
  std::string out;
};

RunResult run_daemon(const std::string& args) {
  std::string cmd = QM_BINARY_DIR;
  cmd.append("/bin/quillmote-botd ").append(args).append(" 2>&1");
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  const int raw = pclose(p);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

TEST(DaemonCommandLine, HelpNamesTheOptionsWithDefaults) {
  const RunResult r = run_daemon("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("QuillMote Bot local daemon"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--port"), std::string::npos);
  EXPECT_NE(r.out.find("7878"), std::string::npos);
}

TEST(DaemonCommandLine, BadArgumentsExitTwoBeforeAnything) {
  for (const char* args : {"--port 65536", "--port -1", "--version", "--bogus"}) {
    EXPECT_EQ(run_daemon(args).status, 2) << args;
  }
}

}  // namespace
