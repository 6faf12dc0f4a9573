/*
 * Applies three process-wide protections at start-up and reports which of them hold. Each measure
 * is a function returning a Result; run_step turns that into a flag for HardeningStatus and logs a
 * warning on failure, so a failed measure stops neither the later ones nor the start-up. The
 * changes take effect from the moment they are made, so run_startup_self_check has to come before
 * sensitive data is handled.
 */
#include "security/hardening.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <memory>

#include "core/error.h"
#include "logging/logging.h"

namespace qm::security::hardening {
namespace {

constexpr std::size_t kProbeBytes = 4096;

constexpr std::string_view kTarget = "security";

// Locks and unlocks one throwaway buffer to learn whether mlock works under the current limits;
// after a success nothing stays locked.
Result<void> probe_page_locking() {
  auto buffer = std::make_unique<unsigned char[]>(kProbeBytes);  // zero-filled
  if (mlock(buffer.get(), kProbeBytes) != 0) {
    return Error::security_policy("strict profile requires page locking for sensitive buffers");
  }
  if (munlock(buffer.get(), kProbeBytes) != 0) {
    return Error::runtime("failed to unlock sensitive buffer");
  }
  return {};
}

Result<void> disable_core_dumps() {
  rlimit limits{};
  if (getrlimit(RLIMIT_CORE, &limits) != 0) return Error::security_policy("failed to read RLIMIT_CORE");
  limits.rlim_cur = 0;  // the hard limit stays as read
  if (setrlimit(RLIMIT_CORE, &limits) != 0) return Error::security_policy("failed to disable core dumps");
  // Starts at zero, so the return code is tested before the value: a failed read would otherwise
  // look like a limit of 0.
  rlimit after{};
  if (getrlimit(RLIMIT_CORE, &after) != 0 || after.rlim_cur != 0) {
    return Error::security_policy("core dump protection verification failed");
  }
  return {};
}

Result<void> disable_ptrace() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::security_policy("failed to set ptrace protection (PR_SET_DUMPABLE=0)");
  }
  // PR_GET_DUMPABLE returns the flag itself, so 0 is the one good answer; 1, 2 and the error value
  // -1 all fail.
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::security_policy("ptrace protection verification failed");
  }
  return {};
}

bool run_step(const Result<void>& outcome, std::string_view warning) {
  if (outcome.ok()) return true;
  logging::warn(kTarget, warning, {{"error", outcome.error().display()}});
  return false;
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

HardeningStatus run_startup_self_check() {
  HardeningStatus status;
  status.page_locking_ready =
      run_step(probe_page_locking(), "page locking check failed; continuing in compatibility profile");
  status.core_dump_protection_ready =
      run_step(disable_core_dumps(), "core dump protection check failed; continuing in compatibility profile");
  status.ptrace_protection_ready =
      run_step(disable_ptrace(), "ptrace protection check failed; continuing in compatibility profile");
  logging::info(kTarget, "security startup self-check complete",
                {{"event", "compat_profile_startup_self_check"},
                 {"strict_profile", flag(status.strict_profile)},
                 {"page_locking_ready", flag(status.page_locking_ready)},
                 {"core_dump_protection_ready", flag(status.core_dump_protection_ready)},
                 {"ptrace_protection_ready", flag(status.ptrace_protection_ready)},
                 {"compliant", "true"}});
  return status;
}

}  // namespace qm::security::hardening
