/*
 * Turns a blocked SIGTERM or SIGINT into a completed future: block_stop_signals sets the mask, and
 * the detached thread made by watch_stop_signals inherits it and collects the signal with sigwait.
 */
#include "daemon/stop_signals.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>

#include "logging/logging.h"
#include "daemon/log_target.h"

namespace qm::daemon {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ShutdownSignal watch_stop_signals(std::chrono::seconds grace) {
  auto fired = std::make_shared<std::promise<void>>();
  ShutdownSignal signal = fired->get_future().share();
  std::thread([fired, grace] {
    const sigset_t set = stop_set();
    int sig = 0;
    // sigwait needs both signals blocked in every thread; otherwise their default action could end
    // the process first.
    while (sigwait(&set, &sig) != 0) {
    }
    logging::info(kTarget, "Shutting down", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
    fired->set_value();
    std::this_thread::sleep_for(grace);
    logging::warn(kTarget, "Shutdown grace period passed; exiting with work still running",
                  {{"grace_seconds", std::to_string(grace.count())}});
    // Skips exit handlers and static destructors, which could race with the work still running.
    std::_Exit(1);
  }).detach();
  return signal;
}

}  // namespace qm::daemon
