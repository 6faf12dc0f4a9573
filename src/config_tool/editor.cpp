/*
 * Gives an edit a directory of its own and runs the editor there as a child process. ScratchDir
 * owns the directory and deletes it on destruction, so the object must outlive both run_editor and
 * the reading of the edited file. run_editor blocks until the editor ends and puts the caller's
 * signal handling back before it returns.
 */
#include "config_tool/editor.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qm::config_tool {
namespace {

namespace fs = std::filesystem;

fs::path scratch_base() {
  // A relative value is passed over, as is one that names no existing directory.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    std::error_code ec;
    if (fs::is_directory(runtime, ec)) return runtime;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

std::string editor_command() {
  for (const char* name : {"EDITOR", "VISUAL"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "vi";
}

}  // namespace

Result<ScratchDir> ScratchDir::make() {
  std::string pattern = (scratch_base() / "quillmote-bot-config-XXXXXX").string();
  // mkdtemp makes the directory 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error::runtime("cannot make a private directory for the edit: " + std::system_category().message(errno));
  }
  return ScratchDir(fs::path(pattern));
}

ScratchDir::~ScratchDir() {
  // An object that was moved from has an empty path and removes nothing, so the directory goes
  // once, with its last owner.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<int> run_editor(const fs::path& file) {
  // The shell splits the editor's own arguments but keeps the quoted "$1" whole, so a file name
  // with spaces stays one argument. EDITOR="vi -n" runs as vi -n "$1".
  const std::string command = editor_command() + " \"$1\"";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {}, old_quit {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  // The signals are ignored before the fork, so an interrupt cannot end this program in between.
  // The child restores them first, since an ignored signal stays ignored across exec.
  const pid_t child = ::fork();
  if (child == 0) {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), "sh", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _Exit skips the exit handlers and stream buffers copied from
    // the parent.
    std::_Exit(127);
  }
  int status = 0;
  pid_t waited = -1;
  if (child > 0) {
    do {
      waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  // Kept before the sigaction calls, which may overwrite errno.
  const int err = errno;
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  if (child < 0 || waited < 0) return Error::runtime("cannot run the editor: " + std::system_category().message(err));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qm::config_tool
