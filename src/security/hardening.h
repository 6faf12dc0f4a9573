// Start-up hardening: keep secrets out of core files and away from debuggers.
// Each measure is verified after it is taken; a failure only warns.
#pragma once

namespace qm::security::hardening {

struct HardeningStatus {
  bool strict_profile = false;  // always false: the compatibility profile runs
  bool page_locking_ready = false;
  bool core_dump_protection_ready = false;
  bool ptrace_protection_ready = false;
};

// Runs the page-locking probe, zeroes the soft core-dump limit and marks the
// process non-dumpable, in that order. The changes last for the process.
HardeningStatus run_startup_self_check();

}  // namespace qm::security::hardening
