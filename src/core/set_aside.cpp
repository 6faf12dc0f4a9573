#include "core/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "core/text.h"

namespace qm::set_aside {
namespace fs = std::filesystem;

namespace {

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::string lossy(const fs::path& p) { return text::to_utf8_lossy(p.string()); }

}  // namespace

int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link fails on an existing name
  // too. A directory cannot be linked; it moves only to a name still free.
  struct stat st{};
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Result<fs::path> move_aside(const fs::path& path) {
  // A bare name has an empty parent: the archive lands in the working directory.
  const std::string stem = path.filename().string() + ".recovery-" + std::to_string(unix_now());
  fs::path target = path.parent_path() / (stem + ".bak");
  int err = rename_noreplace(path, target);
  // An archive of the same second stays; the new one takes the next free number.
  for (int n = 1; err == EEXIST && n < 1000; ++n) {
    target = path.parent_path() / (stem + "-" + std::to_string(n) + ".bak");
    err = rename_noreplace(path, target);
  }
  if (err != 0) return Error::runtime(lossy(path) + " -> " + lossy(target) + ": " + std::system_category().message(err));
  return target;
}

}  // namespace qm::set_aside
