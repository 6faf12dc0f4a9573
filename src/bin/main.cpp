// quillmote-botd: the daemon's entry point.
#include <csignal>
#include <iostream>

#include "daemon/cli.h"

int main(int argc, char** argv) {
  // A peer that hangs up must be an ordinary write error, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = qm::daemon::parse_cli(argc, argv);
  if (auto* exit = std::get_if<qm::daemon::CliExit>(&parsed)) return exit->status;

  // The serving start-up is not part of this build yet: say what would run.
  const char* help[] = {"quillmote-botd", "--help"};
  std::cerr << "quillmote-botd: the HTTP service is not available in this build; options accepted:\n";
  auto shown = qm::daemon::parse_cli(2, help);
  return std::get<qm::daemon::CliExit>(shown).status;
}
