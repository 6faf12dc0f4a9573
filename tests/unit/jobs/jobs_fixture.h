// Shared pieces of the job tests: one private application root per binary
// (keyring off), a scripted agent, UI event capture and audit-file reading.
#pragma once
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/ui_event.h"
#include "jobs/agent_facade.h"
#include "logging/logging.h"
#include "support/temp_dir.h"

namespace qm::test {

struct JobsTestEnv {
  TempDir root;
  ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  RawDbKey db_key{root.path()};
  ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
};

inline JobsTestEnv& jobs_test_env() {
  static JobsTestEnv env;
  return env;
}
inline const bool kJobsTestEnvReady = (jobs_test_env(), true);

inline std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
// A fresh directory per test run (repeats included) for its files.
inline std::filesystem::path own_dir() {
  static int runs = 0;
  static const ::testing::TestInfo* current = nullptr;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != current) {
    current = info;
    ++runs;
  }
  return jobs_test_env().root.path() / (test_name() + "-" + std::to_string(runs));
}
// A database file of the running test alone.
inline std::string own_db_path() { return (own_dir() / "data" / "q.db").string(); }
inline std::string own_file(const std::string& name) { return (own_dir() / name).string(); }

struct RecordedTurn {
  std::string user_id;
  std::string text;
  AuthorityGrant grant;
};

class FakeAgent : public jobs::AgentFacade {
 public:
  Result<jobs::TurnResult> process(const std::string& user_id, const std::string& text,
                                           const AuthorityGrant& grant) override {
    std::lock_guard lock(mu);
    turns.push_back({user_id, text, grant});
    if (during_turn) during_turn(text);
    if (replies.empty()) return jobs::TurnResult::from_text("done: " + text);
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  void set_heartbeat_markdown(std::optional<std::string> m) override {
    std::lock_guard lock(mu);
    heartbeat = std::move(m);
    ++heartbeat_sets;
  }
  void set_prompt_markdown(std::optional<std::string> m) override {
    std::lock_guard lock(mu);
    prompt = std::move(m);
    ++prompt_sets;
  }
  void brain_tick() override { ++brain_ticks; }

  std::mutex mu;
  std::deque<Result<jobs::TurnResult>> replies;
  // Runs inside each turn, on the turn's thread (as the tool gate does).
  std::function<void(const std::string& text)> during_turn;
  std::vector<RecordedTurn> turns;
  std::optional<std::string> heartbeat = "old heartbeat";
  std::optional<std::string> prompt = "old prompt";
  int heartbeat_sets = 0;
  int prompt_sets = 0;
  std::atomic<int> brain_ticks{0};
};

inline jobs::AgentSource source_of(const std::shared_ptr<FakeAgent>& agent) {
  return [agent] { return agent; };
}

// A UI event channel whose receiver keeps everything sent.
struct EventCapture {
  EventCapture() {
    auto [tx, rx] = UiEventChannel::channel(4096);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  std::vector<UiEvent> take() {
    std::vector<UiEvent> out;
    for (;;) {
      auto got = receiver.try_recv();
      if (auto* e = std::get_if<UiEvent>(&got)) {
        out.push_back(std::move(*e));
        continue;
      }
      if (std::holds_alternative<BroadcastLagged>(got)) continue;
      return out;
    }
  }
  UiEventSender sender;
  UiEventReceiver receiver;
};

inline std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Captures the daemon target's log lines ("<level> <message> ...") for one scope.
class LogCapture {
 public:
  LogCapture() : logger_(logging::logger("quillmote_bot::daemon")) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { logger_->sinks().pop_back(); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace qm::test
