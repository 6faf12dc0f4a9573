// What the daemon's JSON-lines logs may hold, driven through the real
// daemon: a huge text from a request or from the model is cut in the UI
// event log, its tail and the live stream (the store keeps it whole) and in
// the tool audit log; a log rotates at its size and the tail routes read on
// into the previous file, within their answer size; a log that cannot be
// read is an error of the tail routes, never an empty list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::call;
using qm::test::Reply;

constexpr std::size_t kMiB = 1024 * 1024;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(qm::test::read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

using qm::test::eventually;

class LogBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    model_ = new qm::test::FakeModelServer();
    model_->set_default(qm::test::ModelEndpoint::ChatCompletions, model_reply());
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    if (!qm::test::store_model_config(dir_->path(), db_, model_->base_url())) return;
    daemon_ = new qm::test::Daemon(dir_->path(), db_);
    port_ = daemon_->wait_for_port().value_or(0);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete model_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored"); }

  // A to-do with a huge title when asked for one; "Done." once a tool ran.
  static qm::test::FakeReply model_reply() {
    return qm::test::FakeReply([](const qm::test::ModelRequest& request) {
      const auto& messages = request.json["messages"];
      const json last = messages.empty() ? json::object() : messages.back();
      const std::string text = last.value("content", json("")).is_string() ? last.value("content", "") : "";
      if (text.find("Continue the ReAct loop") != std::string::npos) {
        return qm::test::FakeReply::text("Done.").render(request);
      }
      if (text.find("Add the huge to-do") != std::string::npos) {
        const json args = {{"action", "create"}, {"title", "T" + std::string(kMiB, 't')}};
        return qm::test::FakeReply::tool_calls({{"", "todo", args.dump()}}).render(request);
      }
      return qm::test::FakeReply::text("Hello").render(request);
    });
  }

  static Reply post(const std::string& path, const json& body) {
    return call(port_, "POST", path, qm::test::json_token_headers(), false, body.dump());
  }
  static fs::path data(const std::string& name) { return dir_->path() / "data" / name; }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* model_ = nullptr;
  static inline qm::test::Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

const std::string kCutName = "N" + std::string(4096 - 20, 'n') + "... (1048577 bytes)";

TEST_F(LogBounds, AHugeNameIsCutInTheEventLogItsTailAndTheLiveStreamButStoredWhole) {
  const std::string user = "big-names";
  const std::string name = "N" + std::string(kMiB, 'n');
  ASSERT_EQ(kCutName.size(), 4096u);
  std::atomic<bool> seen{false};
  Reply live;
  std::thread reader([&] {
    live = qm::test::stream(port_, "/ui_events?user_id=" + user,
                            [&](const std::string& body) {
                              if (body.find(R"("contact_created")") == std::string::npos) return false;
                              seen = true;
                              return true;
                            },
                            30s, qm::test::token_headers());
  });
  // Events go nowhere until the stream is subscribed: create until one shows.
  const auto until = std::chrono::steady_clock::now() + 30s;
  long status = 200;
  while (!seen && status == 200 && std::chrono::steady_clock::now() < until) {
    status = post("/crm/contacts/create", {{"user_id", user}, {"full_name", name}}).status;
    std::this_thread::sleep_for(100ms);
  }
  reader.join();
  ASSERT_EQ(status, 200);
  json streamed;
  for (const auto& e : qm::test::events_of(live.body)) {
    if (e.value("event_type", "") == "contact_created") streamed = e;
  }
  ASSERT_FALSE(streamed.is_null()) << live.body.substr(0, 500);
  EXPECT_EQ(streamed["payload"]["full_name"], kCutName);

  // The log's line is bounded, and so is what the tail route answers.
  std::vector<json> logged;
  ASSERT_TRUE(eventually([&] {
    logged.clear();
    for (const auto& line : lines_of(data("ui_events.log"))) {
      EXPECT_LT(line.size(), 64u * 1024) << line.substr(0, 200);
      const json e = json::parse(line, nullptr, false);
      if (!e.is_discarded() && e.value("user_id", "") == user) logged.push_back(e);
    }
    return !logged.empty();
  }));
  EXPECT_EQ(logged.back()["payload"]["full_name"], kCutName);
  const Reply tail = call(port_, "GET", "/audit/events?user_id=" + user + "&limit=2000", qm::test::token_headers());
  ASSERT_EQ(tail.status, 200);
  const json events = json::parse(tail.body)["events"];
  // The tail also shows the daemon's own events (a heartbeat may land at any time).
  json tailed;
  for (const json& e : events) {
    if (e.value("event_type", "") == "contact_created") tailed = e;
  }
  ASSERT_FALSE(tailed.is_null());
  EXPECT_EQ(tailed["payload"]["full_name"], kCutName);
  EXPECT_LT(tail.body.size(), events.size() * 8 * 1024);

  // The contact itself keeps its whole name.
  const Reply listed = call(port_, "GET", "/crm/contacts?user_id=" + user + "&limit=1", qm::test::token_headers());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body)["contacts"][0]["full_name"], name);
}

TEST_F(LogBounds, AToolCallsHugeArgumentsAreCutInTheToolAuditLog) {
  const Reply turn = post("/process_text", {{"user_id", "tool-user"}, {"text", "Add the huge to-do"}});
  ASSERT_EQ(turn.status, 200) << turn.body;
  bool cut = false;
  for (const auto& line : lines_of(data("tool_audit.log"))) {
    EXPECT_LT(line.size(), 64u * 1024) << line.substr(0, 200);
    if (line.find("Tttt") != std::string::npos && line.find("... (") != std::string::npos) cut = true;
  }
  EXPECT_TRUE(cut) << "no cut record of the call in the tool audit log";
  for (const auto& line : lines_of(data("ui_events.log"))) EXPECT_LT(line.size(), 64u * 1024) << line.substr(0, 200);
}

// A log that reached its size becomes its previous file at the next line;
// the tails read on into it, newest first, up to their answer size.
TEST_F(LogBounds, ALogRotatesAtItsSizeAndTheTailsReadOnIntoThePreviousFile) {
  // 2048 lines of 8 KiB: 16 MiB, the size at which the next line rotates.
  // Written aside and renamed in, so no line of the daemon's mixes with them.
  const fs::path staged = data("ui_events.staged");
  {
    std::ofstream out(staged, std::ios::binary);
    for (int n = 0; n < 2048; ++n) {
      std::string line = json{{"event_type", "seed"}, {"user_id", "seed"}, {"tool", "t"}, {"status", "s"},
                              {"payload", {{"n", n}, {"pad", ""}}}, {"timestamp", 0}}.dump();
      line.insert(line.find(R"("pad":")") + 7, std::string(8191 - line.size(), 'p'));
      out << line << '\n';
    }
  }
  ASSERT_EQ(fs::file_size(staged), 16u * kMiB);
  fs::rename(staged, data("ui_events.log"));
  ASSERT_EQ(post("/crm/contacts/create", {{"user_id", "rotate"}, {"full_name", "Ro Tate"}}).status, 200);
  // The rename and the new file's first line are two steps: wait for both.
  ASSERT_TRUE(eventually([&] { return fs::exists(data("ui_events.log.1")) && fs::exists(data("ui_events.log")); }));
  EXPECT_EQ(mode_of(data("ui_events.log.1")), 0600u);
  EXPECT_EQ(mode_of(data("ui_events.log")), 0600u);
  EXPECT_LT(fs::file_size(data("ui_events.log")), kMiB);
  EXPECT_GE(fs::file_size(data("ui_events.log.1")), 16u * kMiB);

  ASSERT_TRUE(eventually([&] {
    const Reply r = call(port_, "GET", "/audit/events?user_id=rotate&limit=5", qm::test::token_headers());
    return r.body.find(R"("contact_created")") != std::string::npos;
  }));
  const Reply tail = call(port_, "GET", "/audit/events?limit=2000", qm::test::token_headers());
  ASSERT_EQ(tail.status, 200);
  EXPECT_LE(tail.body.size(), 4 * kMiB + 64 * 1024);
  const json events = json::parse(tail.body)["events"];
  std::vector<int> seeds;
  bool created_last = false;
  for (const auto& e : events) {
    if (e["event_type"] == "seed") {
      EXPECT_FALSE(created_last) << "a seeded line after the new one";
      seeds.push_back(e["payload"]["n"]);
    }
    if (e["event_type"] == "contact_created" && e["user_id"] == "rotate") created_last = true;
  }
  EXPECT_TRUE(created_last);
  // 4 MiB of 8 KiB lines, the newest of the previous file, in file order.
  ASSERT_GE(seeds.size(), 500u);
  EXPECT_LE(seeds.size(), 512u);
  EXPECT_EQ(seeds.back(), 2047);
  for (std::size_t i = 1; i < seeds.size(); ++i) EXPECT_EQ(seeds[i], seeds[i - 1] + 1);

  // The delivery log's tail reads on into its previous file the same way.
  {
    std::ofstream previous(data("reminders_audit.log.1"), std::ios::binary);
    for (int n = 1; n <= 30; ++n) previous << json{{"user_id", "deliv"}, {"reminder_id", n}}.dump() << '\n';
    std::ofstream current(data("reminders_audit.log"), std::ios::binary | std::ios::app);
    for (int n = 31; n <= 60; ++n) current << json{{"user_id", "deliv"}, {"reminder_id", n}}.dump() << '\n';
  }
  const Reply delivery = call(port_, "GET", "/reminders/delivery_events?user_id=deliv", qm::test::token_headers());
  ASSERT_EQ(delivery.status, 200);
  const json delivered = json::parse(delivery.body);
  std::vector<int> ids;
  for (const auto& e : delivered["events"]) ids.push_back(e["reminder_id"]);
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), 11);
  EXPECT_EQ(ids.back(), 60);
}

// A directory where a log (or its previous file) belongs: the tail route
// answers 500 naming it, and answers again once the log is a file.
TEST(LogTails, AnUnreadableLogIsAnErrorNotAnEmptyList) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url()));
  qm::test::Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port().value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  struct Case {
    const char* route;
    const char* file;
  };
  for (const Case& tc : {Case{"/audit/events", "ui_events.log"}, Case{"/audit/events", "ui_events.log.1"},
                         Case{"/reminders/delivery_events?user_id=u", "reminders_audit.log"}}) {
    SCOPED_TRACE(tc.file);
    const fs::path in_the_way = dir.path() / "data" / tc.file;
    // The daemon may write an event (one of its start's, late on a busy
    // machine) between the removal and the directory: then again.
    std::error_code ec;
    for (int tries = 0; tries < 100 && !fs::is_directory(in_the_way, ec); ++tries) {
      fs::remove_all(in_the_way, ec);
      fs::create_directory(in_the_way, ec);
    }
    ASSERT_TRUE(fs::is_directory(in_the_way, ec)) << in_the_way;
    const Reply refused = call(port, "GET", tc.route, qm::test::token_headers());
    EXPECT_EQ(refused.status, 500) << refused.body;
    const json body = json::parse(refused.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), "could not read the log ./data/" + std::string(tc.file) + ": not a regular file")
        << refused.body;
    fs::remove_all(in_the_way);
    EXPECT_EQ(call(port, "GET", tc.route, qm::test::token_headers()).status, 200);
  }
}

}  // namespace
