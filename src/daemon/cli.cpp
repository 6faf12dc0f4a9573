/*
 * Turns the command line into a Cli or an exit status; the parser writes straight into the Cli's
 * fields, so values not given keep the defaults set beforehand.
 */
#include "daemon/cli.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "core/runtime_paths.h"

namespace qm::daemon {

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  static const std::string default_db = runtime_paths::default_db_path();

  Cli cli{"127.0.0.1", 7878, default_db};
  CLI::App app{"QuillMote Bot local daemon", "quillmote-botd"};
  // Set before the options are added, because each option takes its defaults on creation; a
  // repeated --port is then a usage error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--host", cli.host, "Address to listen on")->type_name("HOST")->capture_default_str();
  app.add_option("--port", cli.port, "Port to listen on")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--db", cli.db, "Path of the encrypted database")->type_name("DB")->capture_default_str();

  try {
    // CallForHelp derives from ParseError, so its handler must come first or --help would exit
    // with 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return CliExit{0};
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\nUsage: quillmote-botd [--host HOST] [--port PORT] [--db DB]\n"
              << "For more information, try '--help'.\n";
    return CliExit{2};
  }
  return cli;
}

}  // namespace qm::daemon
