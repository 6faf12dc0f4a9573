/*
 * Feeds hand-built argument lists to parse_cli and checks which alternative comes back: a Cli
 * holding host, port and database path, or a CliExit holding a status. The parse helper puts the
 * program name in front, so a test lists just the arguments after it. Usage errors and help also
 * print, so those tests capture the stream around the call.
 */
#include "daemon/cli.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/runtime_paths.h"

namespace qm::daemon {
namespace {

std::variant<Cli, CliExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quillmote-botd");
  return parse_cli(static_cast<int>(args.size()), args.data());
}

TEST(CliTest, DefaultsAndBothValueForms) {
  const auto none = std::get<Cli>(parse({}));
  EXPECT_EQ(none.host, "127.0.0.1");
  EXPECT_EQ(none.port, 7878);
  EXPECT_EQ(none.db, runtime_paths::default_db_path());

  const auto given = std::get<Cli>(parse({"--host", "0.0.0.0", "--port=65535", "--db=/tmp/x.db"}));
  EXPECT_EQ(given.host, "0.0.0.0");
  EXPECT_EQ(given.port, 65535);
  EXPECT_EQ(given.db, "/tmp/x.db");
  EXPECT_EQ(std::get<Cli>(parse({"--port", "0"})).port, 0);
}

TEST(CliTest, UsageErrorsExitWithTwo) {
  // 65536 is one past the highest port accepted above. The repeated --port shows that a second
  // value is refused instead of replacing the first.
  const std::vector<std::vector<const char*>> bad = {
      {"--port", "65536"}, {"--port", "-1"},        {"--port", "seven"}, {"--version"},
      {"-p", "80"},        {"--port", "1", "--port", "2"}, {"stray"},   {"--host"},
  };
  // Keeps the usage messages out of the test log; the captured text is dropped, as only the status
  // matters here.
  testing::internal::CaptureStderr();
  for (const auto& args : bad) {
    const auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << args[0];
    EXPECT_EQ(std::get<CliExit>(r).status, 2) << args[0];
  }
  testing::internal::GetCapturedStderr();
}

TEST(CliTest, HelpShowsAboutOptionsAndDefaults) {
  testing::internal::CaptureStdout();
  const auto r = parse({"--help"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(std::get<CliExit>(r).status, 0);
  for (const char* needle : {"QuillMote Bot local daemon", "--host", "HOST", "127.0.0.1", "--port", "PORT",
                             "7878", "--db", "DB", "quillmote-bot.db"}) {
    EXPECT_NE(out.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace qm::daemon
