/*
 * Runs the startup self-check for real and compares three views of it: process limits and flags
 * read back from the kernel, the returned status, and the log lines caught by a temporary sink.
 * The normal path runs inside the test process. The path where page locking is denied gives up
 * root and locked memory, so it runs in a death-test child whose exit code carries the verdict.
 */
#include "security/hardening.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <memory>

#include "logging/logging.h"

namespace qm::security::hardening {
namespace {

// Captures what the self-check logs under the "security" target.
class SecurityLogCapture {
 public:
  // Create this before the self-check runs, as earlier lines are not caught. The level drops to
  // trace so the logger filters nothing out, and the ring keeps the newest 64 lines.
  SecurityLogCapture()
      : logger_(logging::logger("security")), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    // Level and message only, without a timestamp, so tests can compare whole lines such as "info
    // security startup...".
    sink_->set_pattern("%l %v");
    saved_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~SecurityLogCapture() {
    auto& sinks = logger_->sinks();
    // Takes out just this object's sink; the logger's other sinks stay attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(saved_level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum saved_level_;
};

TEST(HardeningTest, CoreDumpsOffAndProcessNotDumpableAfterwards) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);

  SecurityLogCapture capture;
  const HardeningStatus status = run_startup_self_check();

  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, 0u);
  // The soft limit falls to zero while the hard limit must stay as it was.
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);

  EXPECT_FALSE(status.strict_profile);
  EXPECT_TRUE(status.core_dump_protection_ready);
  EXPECT_TRUE(status.ptrace_protection_ready);

  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  const std::string& done = lines.back();
  EXPECT_EQ(done.rfind("info security startup self-check complete", 0), 0u) << done;
  EXPECT_NE(done.find("event=compat_profile_startup_self_check"), std::string::npos);
  EXPECT_NE(done.find("strict_profile=false"), std::string::npos);
  EXPECT_NE(done.find("core_dump_protection_ready=true"), std::string::npos);
  EXPECT_NE(done.find("ptrace_protection_ready=true"), std::string::npos);
  EXPECT_NE(done.find("compliant=true"), std::string::npos);
  // Page locking depends on the machine's limits, so a single log line is demanded just when it
  // worked.
  if (status.page_locking_ready) {
    EXPECT_EQ(lines.size(), 1u) << "no warning when every step succeeds";
  }
}

// Runs in a child process: it drops root (and with it CAP_IPC_LOCK, which
// ignores the locked-memory limit) and sets that limit to zero.
int run_with_page_locking_denied() {
  // The group goes first, because a process that has given up root may no longer change it. Exit
  // code 2 means the setup failed, 1 that the self-check misbehaved.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
  rlimit none{};
  if (getrlimit(RLIMIT_MEMLOCK, &none) != 0) return 2;
  none.rlim_cur = 0;
  if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) return 2;

  SecurityLogCapture capture;
  const HardeningStatus status = run_startup_self_check();
  const auto lines = capture.lines();
  // A denied lock costs one warning ahead of the completion line, and the run still counts as
  // compliant.
  const bool ok =
      !status.page_locking_ready && status.core_dump_protection_ready && status.ptrace_protection_ready &&
      lines.size() == 2 &&
      lines[0] ==
          "warning page locking check failed; continuing in compatibility profile error=\"security policy error: "
          "strict profile requires page locking for sensitive buffers\"\n" &&
      lines[1].find("page_locking_ready=false") != std::string::npos &&
      lines[1].find("compliant=true") != std::string::npos;
  if (!ok) {
    for (const auto& l : lines) std::fprintf(stderr, "%s", l.c_str());
  }
  return ok ? 0 : 1;
}

TEST(HardeningTest, PageLockingFailureOnlyWarns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces mlock with a call that always succeeds";
#endif
  // The threadsafe style starts the test binary afresh for the child instead of carrying on from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(run_with_page_locking_denied()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::security::hardening
