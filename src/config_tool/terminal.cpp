/*
 * Talks to the person on standard error, which leaves standard output free for results, and reads
 * answers from standard input.
 */
#include "config_tool/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

namespace qm::config_tool {

bool interactive() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

std::string read_input(std::string_view prompt) {
  // Piped input is taken to its end, with any final newline kept; the terminal branch drops it.
  if (::isatty(STDIN_FILENO) != 1) {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::cerr << prompt << std::flush;
  termios saved{};
  const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios hidden = saved;
    hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
  }
  std::string line;
  std::getline(std::cin, line);
  // Echo must come back before returning, or the shell would stay silent afterwards.
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The typed Enter was not echoed either, so the line is ended here.
  std::cerr << "\n";
  return line;
}

bool ask_yes(std::string_view question) {
  std::cerr << question << " [Y/n] " << std::flush;
  std::string answer;
  // End of input counts as no, unlike an empty line.
  if (!std::getline(std::cin, answer)) return false;
  return answer.empty() || answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace qm::config_tool
