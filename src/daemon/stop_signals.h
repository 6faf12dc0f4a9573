// SIGTERM and SIGINT as the daemon's shutdown signal: the first one starts
// the orderly stop (workers, scheduler, a drained server); if the process is
// still there after the grace period it ends anyway.
#pragma once
#include <chrono>

#include "daemon/startup.h"

namespace qm::daemon {

inline constexpr std::chrono::seconds kShutdownGrace{10};

// Blocks both signals in the calling thread and so in every thread started
// after it; call first thing in main, before any thread exists.
void block_stop_signals();

// Waits for either signal on a thread of its own. The returned signal
// completes on the first one; `grace` later the process exits with status 1
// unless it has ended by then.
ShutdownSignal watch_stop_signals(std::chrono::seconds grace = kShutdownGrace);

}  // namespace qm::daemon
