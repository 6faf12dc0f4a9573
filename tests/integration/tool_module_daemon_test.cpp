// Malformed module files configured for tools, run by chat turns' tool
// calls: each call fails with the loader's error and the daemon goes on
// serving. Each file is of a kind that made the module reader abort the
// whole process or allocate gigabytes: a binary global initialiser without
// its end marker, a text element segment the text parser loses its place
// in, a memory of 4 GiB.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

struct Malformed {
  std::string tool, module, message;
};

const std::vector<Malformed> kModules = {
    {"todo", kInitWithoutEnd, "global 0 initializer lacks its end marker"},
    {"reminders", "(module (elem funcref (item ref.func) (ref.null func)) (table))", "malformed element segment"},
    {"tasks", "(module (memory 65536))", "memory 0 starts with 65536 pages; at most 1024 are allowed"},
};

// "MARK <tool>" asks for a list through that tool; the observation ends the turn.
FakeReply tool_calling_model() {
  return FakeReply([](const ModelRequest& r) {
    if (r.body.find("OBSERVATION:") == std::string::npos) {
      for (const Malformed& m : kModules) {
        if (r.body.find("MARK " + m.tool + "!") == std::string::npos) continue;
        return FakeReply::tool_calls({{"", m.tool, json{{"action", "list"}, {"user_id", "module-user"}}.dump()}})
            .render(r);
      }
    }
    return FakeReply::text("Nothing to do.").render(r);
  });
}

TEST(MalformedToolModule, IsRefusedWithAnErrorAndTheDaemonGoesOn) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  model.set_default(qm::test::ModelEndpoint::ChatCompletions, tool_calling_model());
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url(), [&](qm::config::Config& c) {
    json tools = c.tools.value_or(json::object());
    for (const Malformed& m : kModules) {
      const std::filesystem::path file = dir.path() / "modules" / ("my_" + m.tool + ".wasm");
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << m.module;
      tools["settings"]["sandbox"]["tools"][m.tool]["wasm"]["module"] = file.string();
    }
    c.tools = tools;
  }));
  qm::test::Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port(30s).value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  const auto turn = [&](const std::string& text) {
    return qm::test::call(port, "POST", "/process_text", qm::test::json_token_headers(), false,
                          json{{"user_id", "module-user"}, {"text", text}}.dump());
  };

  std::vector<Reply> refusals;
  for (const Malformed& m : kModules) {
    const Reply refused = turn("MARK " + m.tool + "! what is on my list?");
    EXPECT_GE(refused.status, 400) << m.tool << ": " << refused.body;
    EXPECT_NE(refused.body.find("Failed to load wasm module"), std::string::npos) << m.tool << ": " << refused.body;
    EXPECT_NE(refused.body.find(m.message), std::string::npos) << m.tool << ": " << refused.body;
    refusals.push_back(refused);
  }

  // Still the same process, still serving, and the next call meets the same refusal.
  EXPECT_FALSE(daemon.exit_status(0ms).has_value()) << daemon.log();
  EXPECT_EQ(qm::test::call(port, "GET", "/health").status, 200);
  const Reply plain = turn("hello again");
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(turn("MARK todo! and now?").body, refusals.front().body);
  EXPECT_FALSE(daemon.exit_status(0ms).has_value()) << daemon.log();
  EXPECT_EQ(daemon.log().find("Assertion"), std::string::npos) << daemon.log();
}

}  // namespace
