/*
 * Reads module files whole and tests paths with stat(), judging module directories by owner and
 * mode bits.
 */
#include "sandbox/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/file_read.h"
#include "core/text.h"

namespace qm::sandbox {

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  // Far above any module the interpreter would run.
  constexpr std::size_t kMaxModuleFileBytes = 256u << 20;
  auto read = QM_TRY(file_read::read_regular_file(path, kMaxModuleFileBytes));
  // An empty optional, as opposed to an error, is reported with the system's text for a file that
  // does not exist.
  if (!read) return Error::runtime(std::strerror(ENOENT));
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_trusted_module_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Mode 0755 passes, while 0775 fails on the group write bit. The owner is compared with the
  // effective user, not the real one.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string path_text(const std::filesystem::path& path) { return text::to_utf8_lossy(path.string()); }

}  // namespace qm::sandbox
