// The daemon's command line: --host, --port and --db, long options only.
#pragma once
#include <cstdint>
#include <string>
#include <variant>

namespace qm::daemon {

struct Cli {
  std::string host;
  std::uint16_t port;
  std::string db;
};

// What parsing decided: a Cli to run with, or an exit status after the
// parser printed help (0, to stdout) or a usage error (2, to stderr).
struct CliExit {
  int status;
};

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace qm::daemon
