/*
 * Covers the log of UI events from its configured path to the lines on disk. Events are written
 * either directly, to check format, permissions, size bounds and failure, or through a channel
 * whose writer task appends them in the background. Files are read back through one helper, and
 * each test that writes has its own temporary directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "daemon/runtime.h"
#include "daemon/ui_event_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::daemon;

// A file that does not exist yet gives an empty list, which the polling in the last test relies
// on.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The payload puts b before a on purpose: the expected line keeps that order, which a sorting JSON
// type would lose.
qm::UiEvent event(std::string status) {
  return {"tool", "u1", "todo", std::move(status), nlohmann::ordered_json{{"b", 1}, {"a", 2}}, 1700000000};
}

TEST(UiEventLogPath, TakesANonBlankStringSettingElseTheDefault) {
  auto with = [](nlohmann::json tools) {
    qm::config::Config c;
    c.tools = std::move(tools);
    return std::optional<qm::config::Config>(c);
  };
  EXPECT_EQ(ui_event_log_path(std::nullopt), "./data/ui_events.log");
  EXPECT_EQ(ui_event_log_path(with({{"settings", {{"ui_event_log_path", "  /tmp/x/ui.log "}}}})), "/tmp/x/ui.log");
  // Blank text, a number, settings that are no object and missing settings all fall back to the
  // default.
  for (const auto& tools : {nlohmann::json{{"settings", {{"ui_event_log_path", "   "}}}},
                            nlohmann::json{{"settings", {{"ui_event_log_path", 5}}}},
                            nlohmann::json{{"settings", 1}}, nlohmann::json::object()}) {
    EXPECT_EQ(ui_event_log_path(with(tools)), "./data/ui_events.log") << tools.dump();
  }
}

TEST(UiEventLog, AppendsOneCompactLinePerEventOwnerOnly) {
  qm::test::TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "ui.log";
  ASSERT_TRUE(write_ui_event_log(path.string(), event("one")).ok());
  ASSERT_TRUE(write_ui_event_log(path.string(), event("two")).ok());
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"event_type":"tool","user_id":"u1","tool":"todo","status":"one","payload":{"b":1,"a":2},"timestamp":1700000000})");
  // The mask drops the file type bits, leaving the permissions: 0600 for the file and 0700 for a
  // directory made on the way.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UiEventLog, EventsAreBoundedForTheChannelAndTheLogAlike) {
  const std::string huge(1024 * 1024, 'h');
  // The suffix is 19 characters long, so the cut text is 4096 in all. It names the full size, 1024
  // * 1024 = 1048576.
  const std::string cut = std::string(4096 - 19, 'h') + "... (1048576 bytes)";
  const qm::UiEvent big{"contact_created", huge, "contacts", "created", nlohmann::ordered_json{{"full_name", huge}, {"id", 3}},
                        1700000000};
  // A copy is bounded and the original stays huge, so the write below has to do its own cutting to
  // give the same line.
  qm::UiEvent bounded = big;
  bound_ui_event(bounded);
  EXPECT_EQ(bounded.user_id, cut);
  EXPECT_EQ(bounded.event_type, "contact_created");
  EXPECT_EQ(bounded.payload, (nlohmann::ordered_json{{"full_name", cut}, {"id", 3}}));

  qm::test::TempDir dir;
  const fs::path path = dir.path() / "ui.log";
  ASSERT_TRUE(write_ui_event_log(path.string(), big).ok());
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], bounded.to_json().dump());
}

TEST(UiEventLog, ADirectoryThatCannotBeMadeLosesTheLineOnly) {
  qm::test::TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  // A regular file stands where the directory should be; the failure comes back as a result, not
  // as an exception.
  EXPECT_FALSE(write_ui_event_log((dir.path() / "file" / "ui.log").string(), event("x")).ok());
}

TEST(UiEventLog, WriterAppendsBroadcastEventsInOrderUntilTheChannelCloses) {
  qm::test::TempDir dir;
  const fs::path path = dir.path() / "ui.log";
  Runtime runtime(1, 2);
  {
    // The sender ends with this block, which closes the channel while events may still be unread;
    // all twenty must be written even so.
    auto [tx, rx] = qm::UiEventChannel::channel(qm::kUiEventChannelCapacity);
    spawn_ui_event_log_writer(runtime, std::move(rx), path.string());
    for (int i = 0; i < 20; ++i) tx.send(event(std::to_string(i)));
  }
  // The writer runs on its own, so this polls for up to 200 * 10 ms, two seconds, and stops as
  // soon as the lines are there.
  for (int i = 0; i < 200 && lines_of(path).size() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(nlohmann::json::parse(lines[i])["status"], std::to_string(i));
  }
}

}  // namespace
