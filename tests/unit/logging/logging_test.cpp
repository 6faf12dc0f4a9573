// Filter choice and the one-line event format.
#include "logging/logging.h"
#include "logging/loggable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {
using qm::logging::Filter;
using qm::logging::Level;
using qm::test::ScopedEnv;

// Checks how a log filter is parsed, matched and chosen from the environment, and what the logger
// then writes to stdout. A filter holds a level for unmatched targets plus levels for named ones,
// and choose_filter takes the first usable source of two variables and a built-in default. The
// output tests capture stdout and search the finished lines. A second init_tracing in the same
// process changes nothing, so the last test may run under the first one's filter; its warn events
// pass either way.
TEST(LogFilter, DirectivesAndMostSpecificTarget) {
  const Filter f = Filter::parse("info,quillmote_bot=debug,quillmote_bot::db=warn");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.level_for("hyper"), Level::Info);
  // No directive names vault, so it takes the level of its parent quillmote_bot; db below has its
  // own, longer directive, which wins over the parent's.
  EXPECT_EQ(f.level_for("quillmote_bot::vault"), Level::Debug);
  EXPECT_EQ(f.level_for("quillmote_bot::db"), Level::Warn);
  EXPECT_EQ(f.most_verbose(), Level::Debug);
  // Without a bare level in the string, a target that no directive covers is off, not info.
  EXPECT_EQ(Filter::parse("quillmote_botd=trace").level_for("other"), Level::Off);

  // A bare word must be a level: "garbage" is no filter, not a target that silences the rest.
  for (const char* bad : {"", "  ", "info,=debug", "foo=loud", "a[b]=info", "x=1=2", "garbage", "quillmote_botd",
                          "info,garbage"}) {
    EXPECT_FALSE(Filter::parse(bad).ok()) << '"' << bad << '"';
  }
}

TEST(LogFilter, SpdlogVariableUsesExactLoggerNames) {
  // The unreadable junk entry is dropped and the others stand, whereas Filter::parse rejects the
  // whole string for one bad entry.
  const Filter f = Filter::parse_spdlog("warn,quillmote_bot::db=trace,junk=nope");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.level_for("quillmote_bot::db"), Level::Trace);
  // Names do not nest here: the child logger gets the bare warn, not the trace of
  // quillmote_bot::db.
  EXPECT_EQ(f.level_for("quillmote_bot::db::pool"), Level::Warn);
  EXPECT_FALSE(Filter::parse_spdlog("nope").ok());
}

TEST(LogFilter, SourcesInOrder) {
  {
    ScopedEnv q("QUILLMOTE_LOG", nullptr), s("SPDLOG_LEVEL", nullptr);
    const Filter f = qm::logging::choose_filter("quillmote_botd");
    EXPECT_EQ(f.level_for("some_library"), Level::Info);
    EXPECT_EQ(f.level_for("quillmote_bot::db"), Level::Debug);
    EXPECT_EQ(f.level_for("quillmote_botd"), Level::Debug);
  }
  {
    ScopedEnv q("QUILLMOTE_LOG", "warn"), s("SPDLOG_LEVEL", "trace");
    EXPECT_EQ(qm::logging::choose_filter("quillmote_botd").level_for("quillmote_botd"), Level::Warn);
  }
  {
    // An unusable first variable is passed over, so the second decides; with that one missing too,
    // the next block ends at the built-in debug.
    ScopedEnv q("QUILLMOTE_LOG", "not a [filter"), s("SPDLOG_LEVEL", "error");
    EXPECT_EQ(qm::logging::choose_filter("quillmote_botd").level_for("quillmote_botd"), Level::Error);
  }
  {
    ScopedEnv q("QUILLMOTE_LOG", "not a [filter"), s("SPDLOG_LEVEL", nullptr);
    EXPECT_EQ(qm::logging::choose_filter("quillmote_botd").level_for("quillmote_botd"), Level::Debug);
  }
}

TEST(LogOutput, OneLinePerEventWithTargetAndFields) {
  ScopedEnv q("QUILLMOTE_LOG", "info,quillmote_bot=debug,quillmote_botd=warn");
  ScopedEnv color("NO_COLOR", "1");
  qm::logging::init_tracing("quillmote_botd");
  {
    ScopedEnv again("QUILLMOTE_LOG", "trace");
    qm::logging::init_tracing("quillmote_botd");  // changes nothing
  }
  ::testing::internal::CaptureStdout();
  // Dropped, because quillmote_botd is held to warn by its own directive; the debug level of
  // quillmote_bot does not apply to it.
  qm::logging::info("quillmote_botd", "Daemon listener bound", {{"addr", "127.0.0.1:7878"}});
  qm::logging::warn("quillmote_bot::db", "Archived", {{"db_path", "/tmp/a b.db"}, {"error", ""}});
  qm::logging::debug("some_library", "chatter");
  qm::logging::trace("quillmote_bot::db", "too fine");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Daemon listener bound"), std::string::npos) << out;
  EXPECT_EQ(out.find("chatter"), std::string::npos);
  EXPECT_EQ(out.find("too fine"), std::string::npos);
  EXPECT_NE(out.find("quillmote_bot::db: Archived db_path=\"/tmp/a b.db\" error=\"\"\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
  EXPECT_TRUE(qm::logging::enabled(Level::Debug, "quillmote_bot::vault"));
  EXPECT_FALSE(qm::logging::enabled(Level::Debug, "hyper"));
}

TEST(LogOutput, OutsideTextIsEscapedAndCut) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string long_id(300, 'x');
  // The limit counts the bytes kept, and the marker comes on top: 300 bytes cut at 256 give 256
  // plus "... (300 bytes)". In the last case byte 3 falls inside the second two-byte character, so
  // just the first is kept. Each invalid byte becomes one replacement character.
  for (const Case& c : std::vector<Case>{
           {"plain id", 256, "plain id"},
           {"a\r\nb", 256, "a\\r\\nb"},
           {std::string("n\0l\x1b[31m\x7f", 9), 256, "n\\u0000l\\u001b[31m\\u007f"},
           {"tab\there", 256, "tab\\there"},
           {"bad \xFF\xC3 utf8 \xC3\xA9", 256, "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \xC3\xA9"},
           {"quote \" and \\ stay", 256, "quote \" and \\ stay"},
           {long_id, 256, std::string(256, 'x') + "... (300 bytes)"},
           {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9... (4 bytes)"},  // cut at a character boundary
       }) {
    EXPECT_EQ(qm::logging::loggable(c.in, c.max), c.out) << c.in;
  }
}

TEST(LogOutput, MessagesAndFieldsStayOnOneLine) {
  ScopedEnv color("NO_COLOR", "1");
  qm::logging::init_tracing("quillmote_botd");
  ::testing::internal::CaptureStdout();
  qm::logging::warn("quillmote_bot::daemon", "user evil\nFORGED line", {{"user_id", "a\r\nFORGED \"x\""}});
  qm::logging::warn("quillmote_bot::daemon", "big", {{"value", std::string(5000, 'v')}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Line breaks are escaped in both message and field, but a field value also gets its quotes
  // escaped, since it stands between quotes itself.
  EXPECT_NE(out.find("user evil\\nFORGED line user_id=\"a\\r\\nFORGED \\\"x\\\"\"\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nFORGED"), std::string::npos) << out;
  // A field value is cut at 1024 bytes, with the marker inside the closing quote.
  EXPECT_NE(out.find(std::string(1024, 'v') + "... (5000 bytes)\"\n"), std::string::npos);
}

}  // namespace
