// quillmote-botd: the daemon's entry point. Builds the runtime, installs the
// logger, reads the command line, makes sure the daemon token exists and
// runs the daemon until SIGTERM or SIGINT has it stop in order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "core/process_memory.h"
#include "daemon/cli.h"
#include "daemon/runtime.h"
#include "daemon/startup.h"
#include "daemon/stop_signals.h"
#include "logging/logging.h"
#include "vault/vault.h"

int main(int argc, char** argv) {
  // A peer that hangs up must be an ordinary write error, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: only the watcher ever takes the stop signals,
  // and every thread's allocations follow the tuned allocator.
  qm::daemon::block_stop_signals();
  qm::process_memory::tune();

  std::unique_ptr<qm::daemon::Runtime> runtime;
  try {
    runtime = std::make_unique<qm::daemon::Runtime>();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 101;
  }

  qm::logging::init_tracing("quillmote_botd");
  auto parsed = qm::daemon::parse_cli(argc, argv);
  if (auto* exit = std::get_if<qm::daemon::CliExit>(&parsed)) return exit->status;
  const auto& cli = std::get<qm::daemon::Cli>(parsed);
  const qm::daemon::ShutdownSignal stop = qm::daemon::watch_stop_signals();

  qm::Result<void> result = [&]() -> qm::Result<void> {
    const std::string token = QM_TRY(qm::vault::ensure_daemon_auth_token());
    return qm::daemon::run_with_shutdown(*runtime, cli.host, cli.port, cli.db, token, stop);
  }();
  // Served and drained, or start-up stopped where it failed: the runtime
  // joins its pools; background work on threads of its own (the memory
  // store's embeddings) may still be going, so the static destructors must
  // not run under it, whichever way the daemon ends. Every transaction is
  // atomic, so cutting such work short loses nothing committed.
  runtime.reset();
  if (!result.ok()) std::cerr << "Error: " << result.error().debug() << "\n";
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(result.ok() ? 0 : 1);
}
