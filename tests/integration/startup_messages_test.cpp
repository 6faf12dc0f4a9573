// What the real daemon tells a person at start-up: where the API key goes
// when there is none, that the file mirror stands in for an unreachable
// keyring, a QUILLMOTE_LOG that is no filter, colour only on a terminal, a
// UI event log that cannot be written, a damaged copy of its token, and the
// setting to check when nothing answers at the model service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using qm::test::eventually;

constexpr std::string_view kMissingKeyExit =
    "Error: Config(\"Missing OpenAI API key. Open Quillmote Bot UI \u2192 Config \u2192 'OpenAI API Key (Required)', "
    "enter your key, save settings, then restart the daemon.\")";

enum class Output { Pipe, File, Terminal };

struct DaemonRun {
  int status = -1;  // -1: killed after the time limit
  std::string out;  // standard output and error together
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One daemon on a fresh application root until it exits (or 30 s pass): the
// keyring off, the harness's token, no filter or colour variables unless
// `env` sets them; `env` may also remove a variable (nullopt).
DaemonRun run_daemon(const fs::path& root, const Env& env, Output output) {
  int master = -1;
  int pipe_fds[2] = {-1, -1};
  const fs::path file = root / "out.log";
  pid_t pid = -1;
  if (output == Output::Terminal) {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    if (output == Output::Pipe && ::pipe(pipe_fds) != 0) return {};
    pid = ::fork();
  }
  if (pid == 0) {
    if (output == Output::Pipe) {
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    } else if (output == Output::File) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::setenv("QUILLMOTE_BOT_APP_ROOT", root.c_str(), 1);
    ::setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    ::setenv("QUILLMOTE_BOT_TOKEN", qm::test::kDaemonToken, 1);
    for (const char* name : {"NO_COLOR", "QUILLMOTE_LOG", "SPDLOG_LEVEL", "TERM", "COLORTERM"}) ::unsetenv(name);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (::chdir(root.c_str()) != 0) std::_Exit(126);
    const std::string bin = std::string(QM_BINARY_DIR) + "/bin/quillmote-botd";
    const std::string db = (root / "data" / "quillmote-bot.db").string();
    ::execl(bin.c_str(), bin.c_str(), "--port", "0", "--db", db.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  DaemonRun run;
  const int fd = output == Output::Terminal ? master : pipe_fds[0];
  if (output == Output::Pipe) ::close(pipe_fds[1]);
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool exited = false;
  int raw = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          run.out.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        // The end of the output (EIO on a terminal whose last writer went).
        if (::waitpid(pid, &raw, 0) == pid) exited = true;
        break;
      }
    }
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      exited = true;
      break;
    }
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (fd >= 0) ::close(fd);
  if (output == Output::File) run.out = qm::test::read_file(file);
  if (exited && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  return run;
}

TEST(StartupMessages, NoApiKeyNamesWhereTheKeyGoesThenExitsOne) {
  struct Case {
    const char* name;
    Env env;
    std::size_t keyring_notices;
    // What the key file holds before the start; none: there is no file.
    std::optional<std::string> key_file;
  };
  for (const Case& c : {
           // A relative root: the line still gives the whole path.
           Case{"keyring off", {{"QUILLMOTE_BOT_APP_ROOT", "."}}, 0, std::nullopt},
           Case{"keyring unreachable",
                {{"QUILLMOTE_BOT_DISABLE_KEYRING", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmote-test-bus"}},
                1,
                std::nullopt},
           // What `printf '%s' "$OPENAI_API_KEY" > file` leaves with the variable unset.
           Case{"empty key file", {}, 0, ""},
           Case{"key file of white space", {}, 0, " \n"},
       }) {
    qm::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    if (c.key_file) {
      fs::create_directories(root / "secrets" / "fallback");
      fs::permissions(root / "secrets", fs::perms::owner_all);
      fs::permissions(root / "secrets" / "fallback", fs::perms::owner_all);
      std::ofstream(root / "secrets" / "fallback" / "b3BlbmFpX2FwaV9rZXk") << *c.key_file;
      fs::permissions(root / "secrets" / "fallback" / "b3BlbmFpX2FwaV9rZXk",
                      fs::perms::owner_read | fs::perms::owner_write);
    }
    const DaemonRun r = run_daemon(root, c.env, Output::Pipe);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    const std::string key_file = (root / "secrets" / "fallback" / "b3BlbmFpX2FwaV9rZXk").string();
    const auto line = r.out.find("No OpenAI API key");
    ASSERT_NE(line, std::string::npos) << c.name << "\n" << r.out;
    const std::string text = r.out.substr(line, r.out.find('\n', line) - line);
    EXPECT_NE(text.find("keyring_command=\"secret-tool store --label='quillmote-bot openai_api_key' service "
                        "quillmote-bot username openai_api_key\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("file=" + key_file), std::string::npos) << text;
    EXPECT_EQ(text.find("No OpenAI API key: file is empty; write the key into it") != std::string::npos,
              c.key_file.has_value())
        << c.name << ": " << text;
    // The specified text stays, once, as the last line, after the explanation.
    EXPECT_EQ(count(r.out, "Missing OpenAI API key"), 1u) << r.out;
    const auto exit_line = r.out.rfind(kMissingKeyExit);
    ASSERT_NE(exit_line, std::string::npos) << r.out;
    EXPECT_GT(exit_line, line);
    EXPECT_EQ(r.out.substr(exit_line), std::string(kMissingKeyExit) + "\n");

    EXPECT_EQ(count(r.out, "Keyring unreachable; secrets are read from and written to their owner-only files"),
              c.keyring_notices)
        << c.name << "\n" << r.out;
    if (c.keyring_notices) {
      EXPECT_NE(r.out.find("dir=" + (root / "secrets" / "fallback").string() + " error="), std::string::npos) << r.out;
      // The new database key went to its file mirror instead.
      EXPECT_TRUE(fs::exists(root / "secrets" / "fallback" / "ZGJfZW5jcnlwdGlvbl9rZXk"));
    }
  }
}

TEST(StartupMessages, AQuillmoteLogThatIsNoFilterIsWarnedAboutAndTheDefaultApplies) {
  struct Case {
    std::optional<std::string> filter;
    bool warned;
    bool info_shown;
  };
  for (const Case& c : {
           Case{"garbage", true, true},
           Case{"info,garbage", true, true},
           Case{"quillmote_botd", true, true},  // a target needs "=level"
           Case{"info,quillmote_bot=loud", true, true},
           Case{"warn", false, false},
           Case{"   ", false, true},  // blank counts as unset
           Case{std::nullopt, false, true},
       }) {
    qm::test::TempDir dir;
    const DaemonRun r = run_daemon(dir.path(), {{"QUILLMOTE_LOG", c.filter}}, Output::Pipe);
    const std::string label = c.filter.value_or("(unset)");
    EXPECT_EQ(r.status, 1) << label << "\n" << r.out;
    const auto warning = r.out.find("QUILLMOTE_LOG is not a filter");
    EXPECT_EQ(warning != std::string::npos, c.warned) << label << "\n" << r.out;
    if (c.warned) {
      EXPECT_EQ(count(r.out, "QUILLMOTE_LOG is not a filter"), 1u);
      EXPECT_NE(r.out.find("filter=\"info,quillmote_bot=debug,quillmote_botd=debug\"", warning), std::string::npos)
          << r.out;
    }
    EXPECT_EQ(r.out.find("info quillmote_bot::daemon: Daemon config: prompt_source=") != std::string::npos,
              c.info_shown)
        << label << "\n" << r.out;
    // The start-up failure is an error: every filter here lets it through.
    EXPECT_NE(r.out.find("No OpenAI API key"), std::string::npos) << label << "\n" << r.out;
  }
}

TEST(StartupMessages, ColourCodesOnlyOnATerminal) {
  struct Case {
    const char* name;
    Output output;
    Env env;
    bool coloured;
  };
  for (const Case& c : {
           Case{"pipe", Output::Pipe, {{"TERM", "xterm-256color"}}, false},
           Case{"file", Output::File, {{"TERM", "xterm-256color"}}, false},
           Case{"terminal", Output::Terminal, {{"TERM", "xterm-256color"}}, true},
           Case{"terminal with NO_COLOR", Output::Terminal, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, false},
       }) {
    qm::test::TempDir dir;
    const DaemonRun r = run_daemon(dir.path(), c.env, c.output);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    ASSERT_NE(r.out.find("No OpenAI API key"), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.coloured) << c.name << "\n" << r.out;
  }
}

TEST(StartupMessages, AUiEventLogThatCannotBeWrittenIsWarnedAboutOnce) {
  // For a while every append fails: the log's directory is a file, or the
  // log is a FIFO no one reads (which must never hold the writer).
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a file for a directory");
    qm::test::TempDir logs;
    const fs::path blocker = fifo ? logs.path() / "ui.log" : logs.path() / "blocked";
    if (fifo) {
      ASSERT_EQ(::mkfifo(blocker.c_str(), 0600), 0);
    } else {
      std::ofstream(blocker) << "not a directory";
    }
    const fs::path log = fifo ? blocker : blocker / "ui.log";
    qm::test::SuiteDaemon daemon([&](qm::config::Config& config) {
      qm::test::roomy_rate_limits(config);
      if (!config.tools) config.tools = nlohmann::json::object();
      (*config.tools)["settings"]["ui_event_log_path"] = log.string();
    });
    ASSERT_NE(daemon.port(), 0) << daemon.log();
    constexpr std::string_view kWarning = "UI event log cannot be written; events are not kept on disk";
    auto contact = [&](const std::string& name) {
      const nlohmann::json body{{"user_id", "u"}, {"full_name", name}};
      return qm::test::call(daemon.port(), "POST", "/crm/contacts/create", qm::test::json_token_headers(), false,
                            body.dump())
          .status;
    };
    ASSERT_TRUE(eventually([&] { return count(daemon.log(), kWarning) > 0; })) << daemon.log();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(contact("Lost Contact " + std::to_string(i)), 200);

    // Once the file can be made, the next events reach it; every event
    // before them has been tried by then, so the count is final.
    fs::remove(blocker);
    ASSERT_EQ(contact("Marker Contact"), 200);
    ASSERT_TRUE(eventually([&] { return qm::test::read_file(log).find("Marker Contact") != std::string::npos; }))
        << daemon.log();
    const std::string out = daemon.log();
    EXPECT_EQ(count(out, kWarning), 1u) << out;
    const auto at = out.find(kWarning);
    EXPECT_NE(out.find("path=" + log.string(), at), std::string::npos) << out;
  }
}

// The token file is right and its mirror (read first, with the keyring off)
// is damaged in the ways a crash or a careless edit leaves it.
TEST(StartupMessages, ADamagedDaemonTokenCopyIsRefusedOrWarnedAboutAndReported) {
  const std::string good = "Q2xlYW4tdG9rZW4tb2YtZm9ydHktdGhyZWUtY2hhcnM";  // a generated token's 43 characters
  ASSERT_EQ(good.size(), 43u);
  struct Case {
    const char* name;
    std::optional<std::string> env_token;  // nullopt: the stored copies are read
    std::optional<std::string> mirror;     // nullopt: no mirror file
    // Empty: the daemon serves with `serves_with`; else it exits 1 with this error.
    std::string refusal;
    std::string serves_with;
    bool warned;           // the copies differ
    const char* verdict;   // the doctor's daemon_auth_token status
  };
  const std::string mirror_path = "secrets/fallback/ZGFlbW9uX2F1dGhfdG9rZW4";
  for (const Case& c : {
           Case{"copies agree", std::nullopt, good, "", good, false, "pass"},
           Case{"no mirror", std::nullopt, std::nullopt, "", good, false, "pass"},
           Case{"mirror of one letter", std::nullopt, std::string("a\n"), "", "a", true, "fail"},
           Case{"mirror of half the token", std::nullopt, good.substr(0, 21), "", good.substr(0, 21), true, "fail"},
           Case{"mirror of two control bytes", std::nullopt, std::string("\x01\x02"), mirror_path, "", false, ""},
           Case{"mirror with a line feed inside", std::nullopt, good.substr(0, 20) + "\n" + good.substr(20),
                mirror_path, "", false, ""},
           // Not text: the mirror reads as absent and the token file stands.
           Case{"mirror of two bytes that are no UTF-8", std::nullopt, std::string("\xff\xfe"), "", good, true, "pass"},
           Case{"short QUILLMOTE_BOT_TOKEN", std::string(qm::test::kDaemonToken), good, "", qm::test::kDaemonToken,
                false, "warn"},
           Case{"QUILLMOTE_BOT_TOKEN with a control byte", std::string("abc\x7f") + good, good, "QUILLMOTE_BOT_TOKEN",
                "", false, ""},
       }) {
    qm::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    qm::test::FakeModelServer model;
    const std::string db = (root / "data" / "quillmote-bot.db").string();
    ASSERT_TRUE(qm::test::store_model_config(root, db, model.base_url(), qm::test::roomy_rate_limits));
    std::ofstream(root / "secrets" / "daemon_auth_token") << good << "\n";
    if (c.mirror) std::ofstream(root / mirror_path, std::ios::binary) << *c.mirror;
    qm::test::Daemon daemon(root, db, "daemon.log", 0, c.env_token);
    const std::string warning = "The daemon token's stored copies differ; the first found is used";
    if (!c.refusal.empty()) {
      EXPECT_EQ(daemon.exit_status(), 1) << c.name << "\n" << daemon.log();
      const std::string log = daemon.log();
      const auto at = log.find("Error: ");
      ASSERT_NE(at, std::string::npos) << c.name << "\n" << log;
      const std::string error = log.substr(at);
      EXPECT_NE(error.find("holds control bytes"), std::string::npos) << c.name << "\n" << error;
      const std::string source = c.refusal == mirror_path ? (root / mirror_path).string() : c.refusal;
      EXPECT_NE(error.find("daemon token in " + source), std::string::npos) << c.name << "\n" << error;
      continue;
    }
    const auto port = daemon.wait_for_port();
    ASSERT_TRUE(port) << c.name << "\n" << daemon.log();
    const std::string log = daemon.log();
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << c.name << "\n" << log;
    if (c.warned) {
      const std::string line = log.substr(log.find(warning), log.find('\n', log.find(warning)) - log.find(warning));
      const bool mirror_used = c.serves_with != good;
      const std::string used = (root / (mirror_used ? mirror_path : "secrets/daemon_auth_token")).string();
      const std::string other = (root / (mirror_used ? "secrets/daemon_auth_token" : mirror_path)).string();
      EXPECT_NE(line.find("used=" + used), std::string::npos) << c.name << "\n" << line;
      EXPECT_NE(line.find("differs=" + other), std::string::npos) << c.name << "\n" << line;
    }
    const std::vector<std::string> auth{"authorization: Bearer " + c.serves_with};
    if (c.serves_with != good) {
      EXPECT_EQ(qm::test::call(*port, "POST", "/doctor", {"authorization: Bearer " + good}).status, 401) << c.name;
    }
    const auto doctor = qm::test::call(*port, "POST", "/doctor", auth);
    ASSERT_EQ(doctor.status, 200) << c.name << "\n" << doctor.body;
    const auto check = nlohmann::json::parse(doctor.body)["checks"][0];
    EXPECT_EQ(check["name"], "daemon_auth_token");
    EXPECT_EQ(check["status"], c.verdict) << c.name << "\n" << check.dump();
    const auto audit = qm::test::call(*port, "POST", "/security_audit", auth);
    ASSERT_EQ(audit.status, 200) << c.name;
    const auto finding = nlohmann::json::parse(audit.body)["findings"][0];
    EXPECT_EQ(finding["id"], "daemon_auth_token");
    EXPECT_EQ(finding["status"], c.verdict) << c.name << "\n" << finding.dump();
    if (std::string_view(c.verdict) == "pass") {
      EXPECT_EQ(check["message"], "Daemon auth token is configured.");
    } else {
      EXPECT_NE(check["message"].get<std::string>().find(std::to_string(c.serves_with.size()) + " characters"),
                std::string::npos)
          << check.dump();
      EXPECT_EQ(finding["severity"], std::string_view(c.verdict) == "fail" ? "high" : "medium") << finding.dump();
    }
  }
}

// A stored copy of the token that is there but cannot be read (a directory,
// a FIFO, a device, a link to nothing) is passed over with a warning naming
// it when the other copy holds the token; when no copy can be read, start-up
// stops naming each, rather than making a token no client could know.
TEST(StartupMessages, ATokenCopyThatCannotBeReadIsNamedAndNeverReplacedUnseen) {
  const std::string good = "R29vZC10b2tlbi1vZi1mb3J0eS10aHJlZS1jaGFycw";
  const std::string mirror_path = "secrets/fallback/ZGFlbW9uX2F1dGhfdG9rZW4";
  const std::string file_path = "secrets/daemon_auth_token";
  // What stands at a copy's path: the token, nothing, or something unreadable.
  enum class At { Token, Nothing, Directory, Fifo, Device, DanglingLink };
  const auto make = [&](const fs::path& path, At at) {
    fs::create_directories(path.parent_path());
    switch (at) {
      case At::Token: std::ofstream(path) << good << "\n"; break;
      case At::Nothing: break;
      case At::Directory: fs::create_directories(path / "inside"); break;
      case At::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case At::Device: fs::create_symlink("/dev/zero", path); break;
      case At::DanglingLink: fs::create_symlink(path.parent_path() / "moved-away", path); break;
    }
  };
  struct Case {
    const char* name;
    At mirror, file;
    const char* why;  // the reason said for the unreadable copy (or copies)
  };
  for (const Case& c : {
           Case{"token file a directory", At::Token, At::Directory, "Is a directory"},
           Case{"mirror a directory", At::Directory, At::Token, "Is a directory"},
           Case{"token file a FIFO", At::Token, At::Fifo, "not a regular file"},
           Case{"mirror a link to a device", At::Device, At::Token, "not a regular file"},
           Case{"token file a link to nothing", At::Token, At::DanglingLink, "a symbolic link to a missing file"},
           Case{"both directories", At::Directory, At::Directory, "Is a directory"},
           Case{"token file a directory, no mirror", At::Nothing, At::Directory, "Is a directory"},
           Case{"mirror a FIFO, no token file", At::Fifo, At::Nothing, "not a regular file"},
       }) {
    qm::test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    qm::test::FakeModelServer model;
    const std::string db = (root / "data" / "quillmote-bot.db").string();
    ASSERT_TRUE(qm::test::store_model_config(root, db, model.base_url(), qm::test::roomy_rate_limits));
    fs::remove(root / mirror_path);
    fs::remove(root / file_path);
    make(root / mirror_path, c.mirror);
    make(root / file_path, c.file);
    const std::vector<std::pair<std::string, At>> copies{{(root / mirror_path).string(), c.mirror},
                                                         {(root / file_path).string(), c.file}};
    const bool served = c.mirror == At::Token || c.file == At::Token;
    qm::test::Daemon daemon(root, db, "daemon.log", 0, std::nullopt);
    if (!served) {
      ASSERT_EQ(daemon.exit_status(), std::optional<int>(1)) << c.name << "\n" << daemon.log();
      const std::string log = daemon.log();
      const auto at = log.find("Error: ");
      ASSERT_NE(at, std::string::npos) << c.name << "\n" << log;
      const std::string error = log.substr(at);
      EXPECT_NE(error.find("The daemon token cannot be read from "), std::string::npos) << c.name << "\n" << error;
      for (const auto& [path, there] : copies) {
        if (there == At::Nothing) continue;
        EXPECT_NE(error.find(path + " (" + c.why + ")"), std::string::npos) << c.name << "\n" << error;
      }
      EXPECT_EQ(log.find("Daemon listener bound"), std::string::npos) << c.name << "\n" << log;
      // Nothing was made or written over: the copies are as they were.
      for (const auto& [path, there] : copies) {
        std::error_code ec;
        EXPECT_EQ(fs::exists(fs::symlink_status(path, ec)), there != At::Nothing) << c.name << ": " << path;
        if (there == At::Directory) EXPECT_TRUE(fs::is_directory(path)) << c.name << ": " << path;
      }
      continue;
    }
    const auto port = daemon.wait_for_port();
    ASSERT_TRUE(port) << c.name << "\n" << daemon.log();
    const std::string log = daemon.log();
    const std::string warning = "A stored copy of the daemon token cannot be read; the token found elsewhere is used";
    for (const auto& [path, there] : copies) {
      if (there == At::Token || there == At::Nothing) continue;
      const auto line_at = log.find("unreadable=" + path);
      ASSERT_NE(line_at, std::string::npos) << c.name << "\n" << log;
      const auto begin = log.rfind('\n', line_at) + 1;
      const std::string line = log.substr(begin, log.find('\n', line_at) - begin);
      EXPECT_NE(line.find(warning), std::string::npos) << c.name << "\n" << line;
      EXPECT_NE(line.find(c.why), std::string::npos) << c.name << "\n" << line;
    }
    EXPECT_EQ(log.find("stored copies differ"), std::string::npos) << c.name << "\n" << log;
    const std::vector<std::string> auth{"authorization: Bearer " + good};
    EXPECT_EQ(qm::test::call(*port, "POST", "/doctor", auth).status, 200) << c.name;
    EXPECT_EQ(qm::test::call(*port, "POST", "/doctor", {"authorization: Bearer x" + good}).status, 401) << c.name;
  }
}

// Nothing listens at the configured model service: a chat turn's error says
// where the daemon looked and which setting says so.
TEST(StartupMessages, AModelServiceThatNothingAnswersIsNamedWithItsSetting) {
  const auto [fd, port] = qm::test::bind_loopback(false);
  ASSERT_GE(fd, 0);
  ::close(fd);  // bound once, never listened on: connections to it are refused
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  qm::test::SuiteDaemon daemon([&](qm::config::Config& config) {
    qm::test::roomy_rate_limits(config);
    config.openai->base_url = base;
  });
  ASSERT_NE(daemon.port(), 0) << daemon.log();
  const nlohmann::json body{{"user_id", "u"}, {"text", "Summarise the plan for my week"}};
  const auto r = qm::test::call(daemon.port(), "POST", "/process_text", qm::test::json_token_headers(), false,
                                body.dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("nothing answers at " + base + ": check openai.base_url"), std::string::npos) << r.body;
}

}  // namespace
