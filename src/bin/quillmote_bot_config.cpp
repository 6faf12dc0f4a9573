// quillmote-bot-config: the daemon's configuration from the command line.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "config_tool/commands.h"
#include "logging/logging.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output carries the answer; warnings go to standard error.
  qm::logging::init_tracing_to_stderr("warn");
  const int status = qm::config_tool::run(argc, argv);
  // Every write has committed; the pools' background work need not be wound down.
  std::fflush(nullptr);
  std::_Exit(status);
}
