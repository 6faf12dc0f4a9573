// Malformed module files configured for tools, run by chat turns' tool
// calls: each call fails with the loader's error and the daemon goes on
// serving. Each file is of a kind that made the module reader abort the
// whole process or allocate gigabytes: a binary global initialiser without
// its end marker, a text element segment the text parser loses its place
// in, a memory of 4 GiB. And well-formed modules that keep state, called
// turn after turn: each call runs a fresh instance of the file as it is now;
// and one that never returns, stopped by the default time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <future>
#include <thread>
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

// A module that counts its calls in a global and in memory, from its start
// function too when it has one, and answers {"n":<count>,"v":"<version>"}.
std::string counting_module(bool start, char version) {
  const std::string answer = std::string(R"({"n":0,"v":")") + version + R"("})";
  std::string data;
  for (char c : answer) data += c == '"' ? std::string(R"(\")") : std::string(1, c);
  return std::string(R"((module (memory (export "memory") 17) (global $n (mut i32) (i32.const 0)))") +
         R"((data (i32.const 16) ")" + data + R"("))" +
         (start ? "(func $bump (global.set $n (i32.add (global.get $n) (i32.const 1)))) (start $bump)" : "") +
         R"((func (export "alloc") (param i32) (result i32) i32.const 1024))"
         R"((func (export "dealloc") (param i32 i32)))"
         R"((func (export "execute") (param i32 i32) (result i64))"
         "  (global.set $n (i32.add (global.get $n) (i32.const 1)))"
         "  (i32.store8 (i32.const 21) (i32.add (i32.load8_u (i32.const 21)) (global.get $n)))"
         "  i64.const " + std::to_string((16ll << 32) | static_cast<long long>(answer.size())) + "))";
}

// Turn after turn, a configured module's call runs in a fresh instance:
// nothing it kept in a global or its memory is seen by the next call, a
// start function runs inside every call, and a module file rewritten between
// turns is the one the next call runs.
TEST(ToolModuleInstances, EveryTurnsCallRunsAFreshInstanceOfTheCurrentFile) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  model.set_default(qm::test::ModelEndpoint::ChatCompletions, FakeReply([](const ModelRequest& r) {
                      if (r.body.find("OBSERVATION:") == std::string::npos) {
                        for (const std::string tool : {"todo", "reminders"}) {
                          if (r.body.find("COUNT " + tool + "!") == std::string::npos) continue;
                          return FakeReply::tool_calls(
                                     {{"", tool, json{{"action", "list"}, {"user_id", "count-" + tool}}.dump()}})
                              .render(r);
                        }
                      }
                      return FakeReply::text("Counted.").render(r);
                    }));
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  const std::filesystem::path plain = dir.path() / "modules" / "count_todo.wat";
  const std::filesystem::path started = dir.path() / "modules" / "count_reminders.wat";
  std::filesystem::create_directories(plain.parent_path());
  std::ofstream(plain, std::ios::binary) << counting_module(false, 'a');
  std::ofstream(started, std::ios::binary) << counting_module(true, 'a');
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url(), [&](qm::config::Config& c) {
    json tools = c.tools.value_or(json::object());
    tools["settings"]["sandbox"]["tools"]["todo"]["wasm"]["module"] = plain.string();
    tools["settings"]["sandbox"]["tools"]["reminders"]["wasm"]["module"] = started.string();
    c.tools = tools;
    if (!c.llm) c.llm.emplace();
    if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
    c.llm->rate_limits->requests_per_minute = 1000;
  }));
  qm::test::Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port(30s).value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  // The observation the model was shown for the turn's call (a user of each
  // tool's own, so that recalled history names no other tool).
  const auto observed = [&](const std::string& tool) {
    const std::size_t first = model.request_total();
    const Reply reply = qm::test::call(port, "POST", "/process_text", qm::test::json_token_headers(), false,
                                       json{{"user_id", "count-" + tool}, {"text", "COUNT " + tool + "! go"}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    for (const auto& r : model.requests_from(first)) {
      if (r.body.find("OBSERVATION:") != std::string::npos) return r.body;
    }
    return std::string("<no observation>");
  };
  // The module's answer as the observation (indented JSON in the prompt's text) carries it.
  const auto shows = [](const std::string& body, int n, char version) {
    const std::string count = R"(\"n\": )" + std::to_string(n) + ",";
    const std::string from = R"(\"v\": \")" + std::string(1, version) + R"(\")";
    const auto at = body.find("OBSERVATION:");
    return at != std::string::npos && body.find(count, at) != std::string::npos &&
           body.find(from, at) != std::string::npos;
  };
  for (int i = 0; i < 4; ++i) {
    const std::string once = observed("todo");
    EXPECT_TRUE(shows(once, 1, 'a')) << i << ": " << once;
    const std::string with_start = observed("reminders");
    EXPECT_TRUE(shows(with_start, 2, 'a')) << i << ": " << with_start;
    std::this_thread::sleep_for(20ms);  // time for an instance to be made ahead
  }
  std::ofstream(plain, std::ios::binary | std::ios::trunc) << counting_module(false, 'b');
  for (int i = 0; i < 3; ++i) {
    const std::string rewritten = observed("todo");
    EXPECT_TRUE(shows(rewritten, 1, 'b')) << i << ": " << rewritten;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(daemon.exit_status(0ms).has_value()) << daemon.log();
}

// A module whose execute loops for ever, configured with no time limit:
// each call is stopped by the default limit of 30 s with the configured
// limit's message, and the turn answers with it. Three such turns at once
// (each a blocking-pool thread while it runs) take the time of one, and the
// daemon serves its blocking routes meanwhile and chat turns after.
TEST(ToolModuleLimits, AGuestThatNeverReturnsIsStoppedByTheDefaultTimeLimit) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer model;
  model.set_default(qm::test::ModelEndpoint::ChatCompletions, FakeReply([](const ModelRequest& r) {
                      if (r.body.find("LOOP!") != std::string::npos &&
                          r.body.find("OBSERVATION:") == std::string::npos) {
                        return FakeReply::tool_calls({{"", "todo", json{{"action", "list"}}.dump()}}).render(r);
                      }
                      return FakeReply::text("Done.").render(r);
                    }));
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  const std::filesystem::path loop = dir.path() / "modules" / "loop.wat";
  std::filesystem::create_directories(loop.parent_path());
  std::ofstream(loop, std::ios::binary) << R"((module (memory (export "memory") 1))"
                                           R"((func (export "alloc") (param i32) (result i32) i32.const 1024))"
                                           R"((func (export "dealloc") (param i32 i32)))"
                                           R"((func (export "execute") (param i32 i32) (result i64))"
                                           R"(  (loop $again (br $again)) i64.const 0)))";
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, model.base_url(), [&](qm::config::Config& c) {
    json tools = c.tools.value_or(json::object());
    tools["settings"]["sandbox"]["tools"]["todo"]["wasm"]["module"] = loop.string();
    c.tools = tools;
    qm::test::roomy_rate_limits(c);
  }));
  qm::test::Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port(30s).value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  const auto turn = [port](const std::string& user, const std::string& text) {
    return qm::test::call(port, "POST", "/process_text", qm::test::json_token_headers(), false,
                          json{{"user_id", user}, {"text", text}}.dump(), 120s);
  };

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<Reply>> looping;
  for (int i = 0; i < 3; ++i) {
    looping.push_back(std::async(std::launch::async, turn, "loop-" + std::to_string(i), "LOOP! list my to-dos"));
  }
  std::this_thread::sleep_for(2s);
  const Reply stats = qm::test::call(port, "GET", "/audit/events?limit=5", qm::test::token_headers());
  EXPECT_EQ(stats.status, 200) << stats.body;
  for (auto& f : looping) {
    const Reply r = f.get();
    EXPECT_NE(r.body.find("WASM tool 'todo' timed out after 30000ms"), std::string::npos) << r.status << " " << r.body;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);

  const Reply after = turn("loop-after", "hello");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_FALSE(daemon.exit_status(0ms).has_value()) << daemon.log();
}

}  // namespace
