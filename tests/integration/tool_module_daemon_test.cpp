// A malformed module file configured for a tool, run by a chat turn's tool
// call: the call fails with the loader's error and the daemon goes on
// serving. The file is one whose global initialiser lacks its end marker,
// which made the module reader abort the whole process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::FakeReply;
using qm::test::ModelRequest;
using qm::test::Reply;

// A memory, a global with nothing after its type, and a data segment whose
// offset ends with an end marker.
const std::string kInitWithoutEnd("\0asm\1\0\0\0\x05\x03\x01\x00\x01\x06\x03\x01\x7f\x00"
                                  "\x0b\x07\x01\x00\x41\x00\x0b\x01\x61",
                                  27);

FakeReply todo_calling_model() {
  return FakeReply([](const ModelRequest& r) {
    if (r.body.find("MARK-MODULE") != std::string::npos && r.body.find("OBSERVATION:") == std::string::npos) {
      return FakeReply::tool_calls({{"", "todo", json{{"action", "list"}, {"user_id", "module-user"}}.dump()}})
          .render(r);
    }
    return FakeReply::text("Nothing to do.").render(r);
  });
}

TEST(MalformedToolModule, IsRefusedWithAnErrorAndTheDaemonGoesOn) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  model.set_default(qm::test::ModelEndpoint::ChatCompletions, todo_calling_model());
  const std::filesystem::path module = dir.path() / "modules" / "my_todo.wasm";
  std::filesystem::create_directories(module.parent_path());
  std::ofstream(module, std::ios::binary) << kInitWithoutEnd;
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url(), [&](qm::config::Config& c) {
    json tools = c.tools.value_or(json::object());
    tools["settings"]["sandbox"]["tools"]["todo"]["wasm"]["module"] = module.string();
    c.tools = tools;
  }));
  qm::test::Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port(30s).value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  const auto turn = [&](const std::string& text) {
    return qm::test::call(port, "POST", "/process_text", qm::test::json_token_headers(), false,
                          json{{"user_id", "module-user"}, {"text", text}}.dump());
  };

  const Reply refused = turn("MARK-MODULE what is on my list?");
  EXPECT_GE(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("Failed to load wasm module"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("global 0 initializer lacks its end marker"), std::string::npos) << refused.body;

  // Still the same process, still serving, and the next call meets the same refusal.
  EXPECT_FALSE(daemon.exit_status(0ms).has_value()) << daemon.log();
  EXPECT_EQ(qm::test::call(port, "GET", "/health").status, 200);
  const Reply plain = turn("hello again");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(turn("MARK-MODULE and now?").body, refused.body);
  EXPECT_FALSE(daemon.exit_status(0ms).has_value()) << daemon.log();
  EXPECT_EQ(daemon.log().find("Assertion"), std::string::npos) << daemon.log();
}

}  // namespace
