// quillmote-bot-config against the real daemon's database while the daemon
// runs: what it saves is applied by the daemon's reload, what it refuses
// leaves the stored document as it was, and no secret is ever printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_store.h"
#include "db/sqlcipher.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::call;
using qm::test::Reply;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the built program with `args`, the environment changed by `env`
// (nullopt unsets) and `input` on its standard input.
ToolRun run_tool(const std::vector<std::string>& args, const Env& env, const std::string& input = "") {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  const std::string bin = std::string(QM_BINARY_DIR) + "/bin/quillmote-bot-config";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  ToolRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 60'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::vector<std::string> auth() { return qm::test::token_headers(); }

// One daemon per test over the fake model service, the program run against
// its application root and database.
class ConfigTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(daemon_.port(), 0) << daemon_.log();
    fs::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
  }

  fs::path runtime_dir() const { return daemon_.root() / "runtime"; }

  Env env(Env extra = {}) const {
    Env e{{"QUILLMOTE_BOT_APP_ROOT", daemon_.root().string()},
          {"QUILLMOTE_BOT_DISABLE_KEYRING", "1"},
          {"QUILLMOTE_BOT_TOKEN", qm::test::kDaemonToken},
          {"XDG_RUNTIME_DIR", runtime_dir().string()},
          {"NO_COLOR", "1"},
          {"QUILLMOTE_LOG", std::nullopt},
          {"EDITOR", std::nullopt},
          {"VISUAL", std::nullopt}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The program on the daemon's database; --reload goes to its port.
  ToolRun tool(std::vector<std::string> args, Env extra = {}, const std::string& input = "") const {
    args.insert(args.begin(), {"--port", std::to_string(daemon_.port())});
    if (std::find(args.begin(), args.end(), "--db") == args.end()) args.insert(args.begin(), {"--db", daemon_.db()});
    return run_tool(args, env(std::move(extra)), input);
  }

  // The row's text exactly as stored.
  std::string stored_text() const { return qm::config::config_store::load_text(daemon_.db()).value(); }

  json budget_config() const {
    const Reply r = call(daemon_.port(), "GET", "/llm/budget/config", auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  fs::path write_file(const std::string& name, const std::string& content) const {
    const fs::path p = daemon_.root() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // An editor: a shell script given the file as $1.
  std::string editor(const std::string& name, const std::string& body) const {
    const fs::path p = write_file(name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  qm::test::SuiteDaemon daemon_;
};

TEST_F(ConfigTool, ASetValueReachesTheRunningDaemonThroughItsReload) {
  const ToolRun limit = tool({"set", "llm.rate_limits.requests_per_minute", "37", "--reload"});
  ASSERT_EQ(limit.status, 0) << limit.all();
  EXPECT_NE(limit.err.find("The daemon applied it: Config reloaded"), std::string::npos) << limit.err;
  EXPECT_EQ(budget_config()["rate_limits"]["requests_per_minute"], 37);

  // The API key through standard input, and the model, reach the model service.
  const ToolRun key = tool({"set", "openai.api_key", "-"}, {}, "\"sk-from-the-tool\"\n");
  ASSERT_EQ(key.status, 0) << key.all();
  EXPECT_NE(key.err.find("POST /reload_config"), std::string::npos) << key.err;
  const ToolRun model = tool({"set", "openai.model", "\"tool-chosen-model\"", "--reload"});
  ASSERT_EQ(model.status, 0) << model.all();

  const std::size_t mark = daemon_.model().request_total();
  const Reply chat = call(daemon_.port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                          json{{"user_id", "config-user"}, {"text", "a question after the reload"}}.dump());
  ASSERT_EQ(chat.status, 200) << chat.body;
  bool seen = false;
  for (const auto& request : daemon_.model().requests_from(mark)) {
    if (request.body.find("a question after the reload") == std::string::npos) continue;
    EXPECT_EQ(request.header("authorization"), "Bearer sk-from-the-tool");
    if (request.endpoint != qm::test::ModelEndpoint::ChatCompletions) continue;
    seen = true;
    EXPECT_EQ(request.json["model"], "tool-chosen-model");
  }
  EXPECT_TRUE(seen) << daemon_.log();
}

// Asked to reload, the program reloads even when the value is stored
// already: a plain set before it saved it, and the daemon still runs the
// document it had.
TEST_F(ConfigTool, AReloadOfAnUnchangedDocumentStillReachesTheDaemon) {
  struct Case {
    std::vector<std::string> args;  // the model's name goes in place of "MODEL"
    const char* says;
  };
  const Case cases[] = {
      {{"set", "openai.model", "MODEL", "--reload"}, "No change: the stored configuration already holds this."},
      {{"edit", "--reload"}, "No change; nothing saved."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const std::string model = "model-saved-earlier-" + std::to_string(++n);
    const ToolRun saved = tool({"set", "openai.model", json(model).dump()});
    ASSERT_EQ(saved.status, 0) << saved.all();
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("MODEL"), json(model).dump());
    const ToolRun again = tool(args, {{"EDITOR", "true"}});
    ASSERT_EQ(again.status, 0) << again.all();
    EXPECT_NE(again.err.find(c.says), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("The daemon applied it: Config reloaded"), std::string::npos) << again.err;

    const std::string question = "a question after reload " + std::to_string(n);
    const std::size_t mark = daemon_.model().request_total();
    const Reply chat = call(daemon_.port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                            json{{"user_id", "config-user"}, {"text", question}}.dump());
    ASSERT_EQ(chat.status, 200) << chat.body;
    std::vector<std::string> asked;
    for (const auto& request : daemon_.model().requests_from(mark)) {
      if (request.endpoint != qm::test::ModelEndpoint::ChatCompletions) continue;
      if (request.body.find(question) != std::string::npos) asked.push_back(request.json.value("model", ""));
    }
    EXPECT_FALSE(asked.empty()) << daemon_.log();
    for (const auto& named : asked) EXPECT_EQ(named, model);
  }
}

// The budget views, the doctor and the security audit read the document as
// it is stored now: another process's save shows at once, with no reload,
// while a view read just before it was kept in the daemon's cache.
TEST_F(ConfigTool, TheBudgetViewsTheDoctorAndTheAuditShowAnotherProcesssSaveWithoutAReload) {
  const auto audited = [&](const std::string& name) {
    const Reply r = call(daemon_.port(), "POST", "/security_audit", auth());
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& finding : json::parse(r.body, nullptr, false).value("findings", json::array())) {
      if (finding.value("id", "") == name) return finding;
    }
    return json();
  };
  ASSERT_EQ(audited("prompt_injection_blocking").value("status", ""), "pass") << daemon_.log();
  const ToolRun logged = tool({"set", "tool_policy.prompt_injection_mode", "\"log_only\""});
  ASSERT_EQ(logged.status, 0) << logged.all();
  const json blocking = audited("prompt_injection_blocking");
  EXPECT_EQ(blocking.value("status", ""), "fail") << blocking.dump();
  EXPECT_NE(blocking.value("message", "").find("current: log_only"), std::string::npos) << blocking.dump();

  ASSERT_TRUE(budget_config()["rate_limits"]["requests_per_minute"].is_number());
  const ToolRun saved = tool({"set", "llm.rate_limits.requests_per_minute", "777"});
  ASSERT_EQ(saved.status, 0) << saved.all();
  EXPECT_EQ(budget_config()["rate_limits"]["requests_per_minute"], 777);
  const Reply summary = call(daemon_.port(), "GET", "/llm/budget/summary", auth());
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(json::parse(summary.body)["config"]["rate_limits"]["requests_per_minute"], 777);

  const auto doctor_config_check = [&] {
    const Reply r = call(daemon_.port(), "POST", "/doctor", auth());
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& check : json::parse(r.body, nullptr, false).value("checks", json::array())) {
      if (check.value("name", "") == "config_store") return check.value("status", "");
    }
    return std::string("missing");
  };
  ASSERT_EQ(doctor_config_check(), "pass");
  // A document no daemon can use, written behind the daemon's back.
  json unusable = json::parse(stored_text());
  unusable["llm"]["rate_limits"]["requests_per_minute"] = 0;
  auto conn = qm::db::open_sqlcipher_connection_sync(daemon_.db());
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  auto update = conn->prepare("UPDATE app_config SET config_json = ?1 WHERE id = 1");
  ASSERT_TRUE(update.ok()) << update.error().display();
  update->bind(1, unusable.dump());
  ASSERT_TRUE(update->run().ok());
  EXPECT_EQ(doctor_config_check(), "fail");
  EXPECT_EQ(call(daemon_.port(), "GET", "/llm/budget/config", auth()).status, 500);
}

TEST_F(ConfigTool, RefusedChangesLeaveTheStoredDocumentByteForByte) {
  const std::string before = stored_text();
  struct Case {
    std::vector<std::string> args;
    std::string says;
    std::string field;
  };
  const fs::path bad_json = write_file("bad.json", "{\"openai\": {");
  // A file where a store's directory would be made, and a directory where its file would be.
  const std::string in_file = write_file("plain-file", "x").string();
  fs::create_directories(daemon_.root() / "a-directory.db");
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  const fs::path bad_doc = write_file("bad-doc.json", R"({"autonomy_policy":{"allowed_actions":["tasks.schedule",""]}})");
  const Case cases[] = {
      {{"set", "llm.rate_limits.requests_per_minute", "0"}, "must be greater than zero",
       "llm.rate_limits.requests_per_minute"},
      {{"set", "llm.provider_tier", "\"tier-9\""}, "has unsupported value: tier-9", "llm.provider_tier"},
      {{"set", "tool_policy.max_same_tool_repeats", "\"2\""}, "invalid type", "tool_policy.max_same_tool_repeats"},
      {{"set", "openai.baseurl", "\"http://x\""}, "not a configuration field", "openai.baseurl"},
      {{"set", "openai.api_key", "\"[REDACTED]\""}, "mask", "openai.api_key"},
      {{"set", "prompt_source", "\"no/such/prompt.md\""}, "cannot be read", "prompt_source"},
      {{"import", bad_doc.string(), "--reload"}, "cannot contain empty actions", "autonomy_policy.allowed_actions"},
      {{"import", bad_json.string()}, "is not JSON", ""},
      {{"set", "tools.reminders.sqlite_path", quoted(in_file + "/rem.db"), "--reload"},
       "whose directory cannot be made: \"" + in_file + "\" is not a directory", "tools.reminders.sqlite_path"},
      {{"set", "memory.sqlite_path", quoted(in_file + "/deeper/memory.db")},
       "whose directory cannot be made: \"" + in_file + "\" is not a directory", "memory.sqlite_path"},
      {{"set", "tools.todo.sqlite_path", quoted((daemon_.root() / "a-directory.db").string())},
       "which is a directory, not a database file", "tools.todo.sqlite_path"},
  };
  for (const auto& c : cases) {
    const ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1] << ": " << r.all();
    EXPECT_NE(r.err.find("refused, nothing saved"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (!c.field.empty()) {
      EXPECT_NE(r.err.find("field: " + c.field), std::string::npos) << r.err;
    }
    EXPECT_EQ(stored_text(), before) << c.args[1];
  }
}

// A document the daemon refuses on reload (here a store whose lock file
// cannot be made) is not left stored, where it would stop the next start:
// the program puts the previous document back and says so, naming the path;
// the daemon goes on as before and later changes apply.
TEST_F(ConfigTool, ADocumentTheDaemonRefusesOnReloadIsTakenBackOut) {
  const fs::path held = daemon_.root() / "held";
  fs::create_directories(held / "rem.db.lock");
  const json before = json::parse(stored_text());
  const ToolRun r = tool({"set", "tools.reminders.sqlite_path", "\"" + (held / "rem.db").string() + "\"", "--reload"});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.err.find("the daemon refused it, so the previous configuration is stored again"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find((held / "rem.db.lock").string()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("saved, but"), std::string::npos) << r.err;
  const json after = json::parse(stored_text());
  EXPECT_EQ(after, before) << after.dump();
  EXPECT_FALSE(after["tools"].contains("reminders") && after["tools"]["reminders"].contains("sqlite_path"))
      << after.dump();

  const ToolRun next = tool({"set", "llm.rate_limits.requests_per_minute", "41", "--reload"});
  ASSERT_EQ(next.status, 0) << next.all();
  EXPECT_NE(next.err.find("The daemon applied it: Config reloaded"), std::string::npos) << next.err;
  EXPECT_EQ(budget_config()["rate_limits"]["requests_per_minute"], 41);
}

TEST_F(ConfigTool, NoSecretIsEverPrinted) {
  // One of each secret-bearing field kind.
  const std::vector<std::string> secrets = {
      "sk-main-secret-1",   "sk-memory-secret-1", "base-pass-1",     "prompt-token-1", "github-pat-1",
      "github-header-1",    "zapier-token-1",     "zapier-url-1",    "zapier-header-1", "mcp-pass-1",
      "mcp-header-1",       "http-header-1",      "http-custom-1",   "http-default-1", "http-base-1",
      "search-key-1",       "brain-key-1"};
  json doc = qm::config::Config::convention_defaults(daemon_.db()).serialize();
  doc["openai"]["api_key"] = "sk-main-secret-1";
  doc["openai"]["base_url"] = "https://user:base-pass-1@" + daemon_.model().base_url().substr(7);
  doc["memory"]["openai"] = {{"api_key", "sk-memory-secret-1"}};
  doc["prompt_source"] = {{"type", "url"}, {"url", "https://docs.example/p.md?token=prompt-token-1"}};
  doc["tools"]["github"] = {{"pat", "github-pat-1"}, {"headers", {{"Authorization", "Bearer github-header-1"}}}};
  doc["tools"]["zapier"] = {{"token", "zapier-token-1"},
                            {"url", "https://mcp.zapier.example/api/mcp?token=zapier-url-1"},
                            {"headers", {{"X-Custom", "zapier-header-1"}}}};
  doc["tools"]["mcp"]["servers"] = json::array(
      {{{"name", "m"}, {"url", "https://u:mcp-pass-1@mcp.example/"}, {"headers", {{"X-Api-Key", "mcp-header-1"}}}}});
  doc["tools"]["http_call"] = {
      {"servers", json::array({{{"name", "h"}, {"url", "https://api.example/"}, {"headers", {{"Cookie", "http-header-1"}}}}})},
      {"custom_headers", {{"Authorization", "Basic http-custom-1"}}},
      {"default_headers", {{"X-Trace", "http-default-1"}}},
      {"base_url", "https://admin:http-base-1@api.example"}};
  doc["tools"]["search_internet"] = {{"api_key", "search-key-1"}};
  doc["brains"] = json::array({{{"name", "abstraction_extraction"}, {"config", {{"openai", {{"api_key", "brain-key-1"}}}}}}});
  const fs::path file = write_file("secrets.json", doc.dump(2));
  const ToolRun imported = tool({"import", file.string()});
  ASSERT_EQ(imported.status, 0) << imported.all();
  const std::string stored = stored_text();
  for (const auto& s : secrets) ASSERT_NE(stored.find(s), std::string::npos) << s;

  std::vector<ToolRun> runs{imported, tool({"show"})};
  for (const char* path : {"openai", "openai.api_key", "openai.base_url", "memory", "prompt_source", "tools",
                           "tools.github", "tools.github.pat", "tools.github.headers.Authorization", "tools.zapier",
                           "tools.mcp.servers", "tools.mcp.servers.0", "tools.http_call", "tools.search_internet",
                           "brains", "brains.0.config"}) {
    runs.push_back(tool({"get", path}));
    EXPECT_EQ(runs.back().status, 0) << path << ": " << runs.back().all();
  }
  EXPECT_NE(json::parse(runs[1].out, nullptr, false)["openai"]["api_key"], nullptr) << runs[1].out;
  // A change of another value writes notes and messages, never a secret.
  runs.push_back(tool({"set", "openai.model", "\"gpt-5-mini\""}));
  EXPECT_NE(runs.back().err.find("note: openai.model"), std::string::npos) << runs.back().err;
  // The editor gets placeholders; leaving them keeps every secret.
  const fs::path seen = daemon_.root() / "edited-copy.json";
  runs.push_back(tool({"edit"}, {{"EDITOR", editor("copy.sh", "cp \"$1\" '" + seen.string() + "'\n")}}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().all();
  const std::string edited = qm::test::read_file(seen);
  EXPECT_NE(edited.find("[secret #1]"), std::string::npos) << edited;

  for (const auto& r : runs) {
    for (const auto& s : secrets) EXPECT_EQ(r.all().find(s), std::string::npos) << s << " in: " << r.all();
  }
  for (const auto& s : secrets) EXPECT_EQ(edited.find(s), std::string::npos) << s;
  const std::string after = stored_text();
  for (const auto& s : secrets) EXPECT_NE(after.find(s), std::string::npos) << s;
}

TEST_F(ConfigTool, ImportReplacesTheDocumentAndTheReloadAppliesIt) {
  json doc = qm::config::Config::convention_defaults(daemon_.db()).serialize();
  doc["openai"]["base_url"] = daemon_.model().base_url();
  doc["llm"]["rate_limits"]["requests_per_minute"] = 41;
  doc["tool_policy"]["max_tool_calls_per_request"] = 7;
  write_file("prompt.md", "# Imported prompt\n");
  doc["prompt_source"] = (daemon_.root() / "prompt.md").string();  // read from the file
  const ToolRun r = tool({"import", write_file("import.json", doc.dump()).string(), "--reload"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(budget_config()["rate_limits"]["requests_per_minute"], 41);
  EXPECT_EQ(tool({"get", "tool_policy.max_tool_calls_per_request"}).out, "7\n");
  EXPECT_EQ(json::parse(tool({"get", "prompt_source"}).out),
            (json{{"type", "database"}, {"markdown", "# Imported prompt\n"}}));
  // Stored as the daemon writes it, and copied into the secret store.
  const std::string stored = stored_text();
  EXPECT_EQ(stored, qm::config::config_store::parse_document(stored)->serialize_text().value());
  const auto copy = qm::test::read_file(daemon_.root() / "secrets" / "fallback" / "YXBwX2NvbmZpZ19qc29u");
  EXPECT_EQ(qm::config::config_store::parse_document(copy).value(), qm::config::config_store::parse_document(stored).value());
}

TEST_F(ConfigTool, EditSavesWhatTheEditorWroteAndLeavesNoFileBehind) {
  const fs::path perms = daemon_.root() / "perms.txt";
  const std::string change = editor("change.sh",
                                    "stat -c '%a' \"$1\" \"$(dirname \"$1\")\" > '" + perms.string() + "'\n"
                                    "sed -i 's/\"requests_per_minute\": 20/\"requests_per_minute\": 43/' \"$1\"\n");
  const ToolRun r = tool({"edit", "--reload"}, {{"EDITOR", change}});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(budget_config()["rate_limits"]["requests_per_minute"], 43);
  EXPECT_EQ(qm::test::read_file(perms), "600\n700\n");
  EXPECT_TRUE(fs::is_empty(runtime_dir()));

  // An invalid edit, with nobody at a terminal to edit again: refused, nothing saved.
  const std::string before = stored_text();
  const std::string zero = editor("zero.sh", "sed -i 's/\"requests_per_minute\": 43/\"requests_per_minute\": 0/' \"$1\"\n");
  const ToolRun refused = tool({"edit"}, {{"EDITOR", zero}});
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_NE(refused.err.find("field: llm.rate_limits.requests_per_minute"), std::string::npos) << refused.err;
  EXPECT_EQ(stored_text(), before);
  EXPECT_TRUE(fs::is_empty(runtime_dir()));

  const ToolRun failed = tool({"edit"}, {{"EDITOR", editor("fail.sh", "echo x >> \"$1\"; exit 3\n")}});
  EXPECT_EQ(failed.status, 1) << failed.all();
  EXPECT_NE(failed.err.find("status 3; nothing saved"), std::string::npos) << failed.err;
  EXPECT_EQ(stored_text(), before);
  const ToolRun untouched = tool({"edit"}, {{"EDITOR", "true"}});
  EXPECT_EQ(untouched.status, 0) << untouched.all();
  EXPECT_NE(untouched.err.find("No change"), std::string::npos) << untouched.err;
  EXPECT_TRUE(fs::is_empty(runtime_dir()));
}

TEST_F(ConfigTool, WritesBesideTheRunningDaemonWithoutItsLock) {
  std::atomic<int> created{0};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      const Reply r = call(daemon_.port(), "POST", "/crm/contacts/create", qm::test::json_token_headers(), false,
                           json{{"user_id", "lock-user"}, {"full_name", "Person " + std::to_string(i)}}.dump());
      if (r.status == 200) ++created;
    }
  });
  for (int i = 0; i < 5; ++i) {
    const ToolRun r = tool({"set", "tools.crm.limit", std::to_string(50 + i)});
    EXPECT_EQ(r.status, 0) << r.all();
  }
  writer.join();
  EXPECT_EQ(created.load(), 20);
  EXPECT_EQ(tool({"get", "tools.crm.limit"}).out, "54\n");
  // The daemon still holds its lock: the program never needed it.
  const int fd = ::open((daemon_.db() + ".lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(ConfigTool, ExitStatusesAndMessages) {
  qm::test::TempDir elsewhere;
  qm::test::TempDir wrong_key;
  fs::create_directories(wrong_key.path() / "secrets");
  std::ofstream(wrong_key.path() / "secrets" / "db_encryption_key") << "not-the-key";
  struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"show"}, {}, 0, "\"provider\""},
      {{"--help"}, {}, 0, "PATH is the keys"},
      {{"--db", (daemon_.root() / "data" / "none.db").string(), "show"}, {}, 1, "no database at"},
      {{"show"}, {{"QUILLMOTE_BOT_APP_ROOT", elsewhere.path().string()}}, 1, "no database key"},
      {{"set", "tools.crm.limit", "3"}, {{"QUILLMOTE_BOT_APP_ROOT", wrong_key.path().string()}}, 1, "does not open"},
      {{"get", "no.such.field"}, {}, 1, "nothing at no.such.field"},
      {{"import", daemon_.root().string()}, {}, 1, "cannot read " + daemon_.root().string() + ": Is a directory"},
      {{"set", "openai.model", "gpt-4.1"}, {}, 1, "is not JSON"},
      // Deeper than the daemon reads: it would refuse the whole document.
      {{"set", "tools.extra", std::string(200, '[') + std::string(200, ']')}, {}, 1, "nested deeper than 128"},
      {{"set", "a..b", "1"}, {}, 1, "invalid path"},
      {{"set", "tools.mcp.servers.3.url", "\"x\""}, {}, 1, "refused"},
      {{"set", "tools.crm.limit", "9", "--reload"}, {{"QUILLMOTE_BOT_TOKEN", "wrong-token"}}, 1, "refused the token"},
      {{"set", "tools.crm.limit", "8", "--reload"}, {{"QUILLMOTE_BOT_TOKEN", std::nullopt}}, 1, "no daemon token"},
      // The value is stored now: the reload is still asked for, and nothing claims a save.
      {{"set", "tools.crm.limit", "8", "--reload"}, {{"QUILLMOTE_BOT_TOKEN", "wrong-token"}}, 1,
       "already holds this.\nquillmote-bot-config: not applied: "},
      {{"frobnicate"}, {}, 2, "unknown subcommand \"frobnicate\"; it is one of show, get, set, edit and import"},
      {{"--db", (daemon_.root() / "data" / "none.db").string(), "shw"}, {}, 2, "unknown subcommand \"shw\""},
      {{}, {}, 2, "A subcommand is required"},
      {{"set", "openai.model"}, {}, 2, "VALUE is required"},
      {{"--port", "70000", "show"}, {}, 2, ""},
  };
  for (const auto& c : cases) {
    const ToolRun r = tool(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "(no arguments)" : c.args[0]) << ": " << r.all();
    EXPECT_NE(r.all().find(c.says), std::string::npos) << r.all();
    if (c.status != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
  // A key that does not open the file is reported, never "recovered": the
  // database stays where it is and the daemon goes on.
  for (const auto& entry : fs::directory_iterator(daemon_.root() / "data")) {
    EXPECT_EQ(entry.path().filename().string().find(".recovery-"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(elsewhere.path() / "secrets")) << "no key is made for a strange root";
  EXPECT_EQ(call(daemon_.port(), "GET", "/agent/jobs?user_id=user", auth()).status, 200);
  // The value of a failed reload was saved all the same, as the message says.
  EXPECT_EQ(tool({"get", "tools.crm.limit"}).out, "8\n");
}

// The edits the README gives for turning the autonomy heartbeat off, made
// with the program before the daemon's first start on the document.
class HeartbeatOff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    db_ = (dir_.path() / "data" / "quillmote-bot.db").string();
    ::setenv("QUILLMOTE_BOT_APP_ROOT", dir_.path().c_str(), 1);
    ::setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    ASSERT_TRUE(qm::test::store_model_config(dir_.path(), db_, model_.base_url()));
    const Env env{{"QUILLMOTE_BOT_APP_ROOT", dir_.path().string()}, {"QUILLMOTE_BOT_DISABLE_KEYRING", "1"}};
    for (const auto& [path, value] : {std::pair{"tools.settings.autonomy_cooldown_seconds", "4000000000"},
                                      std::pair{"llm.budgets.background.per_request_usd", "1e-9"}}) {
      const ToolRun r = run_tool({"--db", db_, "set", path, value}, env);
      ASSERT_EQ(r.status, 0) << r.all();
    }
  }

  // The heartbeat ticks' UI events with this status so far, in order.
  std::vector<json> ticks(const std::string& status) const {
    std::vector<json> out;
    std::istringstream lines(qm::test::read_file(dir_.path() / "data" / "ui_events.log"));
    for (std::string line; std::getline(lines, line);) {
      auto e = json::parse(line, nullptr, false);
      if (e.is_object() && e["event_type"] == "autonomy" && e["status"] == status) out.push_back(e);
    }
    return out;
  }

  // The `nth` (from 0) tick event with this status, once it is logged; null after 30 s.
  json wait_for_tick(const std::string& status, std::size_t nth) const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      const auto found = ticks(status);
      if (found.size() > nth) return found[nth];
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  json heartbeat_jobs(int port) const {
    const Reply r = call(port, "GET", "/agent/jobs?user_id=user", auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["jobs"];
  }

  qm::test::TempDir dir_;
  qm::test::FakeModelServer model_;
  std::string db_;
};

TEST_F(HeartbeatOff, NoHeartbeatReachesTheModelAtStartReloadOrRestart) {
  auto daemon = std::make_unique<qm::test::Daemon>(dir_.path(), db_);
  int port = daemon->wait_for_port(30s).value_or(0);
  ASSERT_NE(port, 0) << daemon->log();
  // Start-up and the wake-up job's first run each ask for a tick: one queues
  // the heartbeat job, the cooldown holds the other back.
  const json queued = wait_for_tick("queued", 0);
  ASSERT_TRUE(queued.is_object()) << qm::test::read_file(dir_.path() / "data" / "ui_events.log");
  ASSERT_TRUE(wait_for_tick("skipped", 0).is_object()) << daemon->log();
  const auto job_id = queued["payload"]["job_id"];
  // The one heartbeat job fails on the background budget before any model call.
  json job;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    const json jobs = heartbeat_jobs(port);
    if (jobs.size() == 1 && jobs[0]["status"] == "failed") {
      job = jobs[0];
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(job.is_object()) << heartbeat_jobs(port).dump() << daemon->log();
  EXPECT_EQ(job["id"], job_id);
  const Reply detail = call(port, "GET", "/agent/jobs/detail?user_id=user&job_id=" + job_id.dump(), auth());
  EXPECT_NE(detail.body.find("budget exceeded"), std::string::npos) << detail.body;

  // A reload's wake-up tick is held back by the cooldown.
  ASSERT_EQ(call(port, "POST", "/reload_config", auth()).status, 200);
  const json skipped = wait_for_tick("skipped", 1);
  ASSERT_TRUE(skipped.is_object()) << daemon->log();
  EXPECT_EQ(skipped["payload"]["source"], "wakeup");
  EXPECT_EQ(skipped["payload"]["reason"], "cooldown");

  // A restart's admitted tick is handed the same job back.
  daemon.reset();
  std::error_code ec;
  fs::remove(dir_.path() / "data" / "ui_events.log", ec);
  daemon = std::make_unique<qm::test::Daemon>(dir_.path(), db_, "daemon-again.log");
  port = daemon->wait_for_port(30s).value_or(0);
  ASSERT_NE(port, 0) << daemon->log();
  const json again = wait_for_tick("queued", 0);
  ASSERT_TRUE(again.is_object()) << daemon->log();
  EXPECT_EQ(again["payload"]["job_id"], job_id);
  ASSERT_TRUE(wait_for_tick("skipped", 0).is_object()) << daemon->log();
  EXPECT_EQ(heartbeat_jobs(port).size(), 1u);
  EXPECT_EQ(model_.request_count(qm::test::ModelEndpoint::ChatCompletions), 0u);
}

}  // namespace
