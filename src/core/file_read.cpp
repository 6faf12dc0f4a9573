#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qm::file_read {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

Error not_read(std::string why) { return Error::runtime(std::move(why)); }

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return not_read(errno_text(errno));
  }
  // Looked at before it is opened, so no device is ever opened; opened
  // non-blocking and looked at again, so a FIFO swapped in meanwhile is never
  // waited on.
  const auto kind = [](const struct stat& st) -> std::optional<std::string> {
    if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    return std::nullopt;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && S_ISLNK(link.st_mode)) return not_read("a symbolic link to a missing file");
    return not_read(errno_text(errno));
  }
  if (auto wrong = kind(st)) return not_read(std::move(*wrong));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return not_read(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return not_read(errno_text(errno));
  if (auto wrong = kind(st)) return not_read(std::move(*wrong));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return not_read("larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return not_read(errno_text(errno));
    }
    if (n == 0) break;
    // A file growing as it is read is held to the same bound.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      return not_read("larger than " + std::to_string(max_bytes) + " bytes");
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace qm::file_read
