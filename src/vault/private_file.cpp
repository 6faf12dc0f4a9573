/*
 * Reads and writes small owner-only files and makes the random tokens that name and fill them. A
 * replacement goes through a temporary file beside its target: directories first, then content,
 * mode, sync, close and last the rename, so the target's name changes hands in one step. Log-like
 * files take the other path, where lines are appended under a process-wide lock and the file is
 * moved aside once it grows too large. System call failures come back as runtime errors carrying
 * the system's text, while the text reader folds its failures into nullopt.
 */
#include "vault/private_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/file_read.h"
#include "core/text.h"

namespace qm::vault {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Owns one descriptor and closes it on scope exit, so the early error returns below don't leak it.
// Code that must see close's own result takes the descriptor out or sets fd to -1, or it would be
// closed twice.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset(int next = -1) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }
};

// write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// the count already done. Empty content makes no call and succeeds.
Result<void> write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::runtime(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents come first, since mkdir makes one level only. The recursion ends at an existing
  // directory or, for a relative path, at the empty parent.
  QM_TRY(create_private_dirs(dir.parent_path()));
  // EEXIST is let through because another process may make the directory between the check and the
  // call; the test below then turns a plain file of that name into ENOTDIR.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::runtime(errno_text(errno));
  }
  if (!fs::is_directory(dir, ec)) return Error::runtime(errno_text(ENOTDIR));
  return {};
}

Result<bool> create_private_file(const fs::path& path) {
  // O_EXCL makes the check and the creation one step, and it also reports EEXIST for a symbolic
  // link, even one that leads nowhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Error::runtime(errno_text(errno));
  }
  ::close(fd);
  return true;
}

fs::path rotated_file(const fs::path& path) {
  fs::path previous = path;
  previous += ".1";
  return previous;
}

Result<void> append_private_line(const fs::path& path, std::string_view line, std::uint64_t rotate_at) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line).push_back('\n');
  static std::mutex appending;
  std::lock_guard lock(appending);
  // Non-blocking, so a FIFO put in the file's place with no reader fails the
  // append rather than holding its writer for good.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  Fd f;
  f.fd = ::open(path.c_str(), kFlags, 0600);
  if (f.fd < 0) return Error::runtime(errno_text(errno));
  struct stat st{};
  // The line feed counts: with rotate_at 100 and 90 bytes on disk, a 9-byte line makes exactly 100
  // and stays, a 10-byte line makes 101 and rotates. An empty file isn't rotated, so a line longer
  // than the limit is still written.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) + bytes.size() > rotate_at) {
    // The kept file is owner-only whatever mode an older daemon gave it.
    (void)::fchmod(f.fd, 0600);
    if (::rename(path.c_str(), rotated_file(path).c_str()) == 0) {
      // The open descriptor follows the renamed file, so without this reopening the line would
      // land in the kept one.
      f.reset(::open(path.c_str(), kFlags, 0600));
      if (f.fd < 0) return Error::runtime(errno_text(errno));
    }
  }
  QM_TRY(write_all(f.fd, bytes));
  // Taken out of f before closing, so that a close error can be reported and the destructor finds
  // nothing left to close.
  const int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0) return Error::runtime(errno_text(errno));
  return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view content) {
  QM_TRY(create_private_dirs(path.parent_path()));
  const std::string token = QM_TRY(random_url_safe_token());
  fs::path tmp = path;
  // The temporary name stays in the target's directory because rename can't cross file systems;
  // the random part keeps concurrent writers apart.
  tmp += ".tmp-" + token.substr(0, 12);
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd < 0) return Error::runtime(errno_text(errno));
  auto fail = [&](int err) -> Result<void> {
    ::unlink(tmp.c_str());
    return Error::runtime(errno_text(err));
  };
  if (auto w = write_all(f.fd, content); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  // The umask can only take bits away from the 0600 given to open; this sets the mode exactly.
  if (::fchmod(f.fd, 0600) != 0) return fail(errno);
  // Synced before the rename, so that a crash doesn't leave the target's name on content that
  // never reached the disk.
  if (::fsync(f.fd) != 0) return fail(errno);
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return fail(errno);
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::optional<std::string> read_text_file(const fs::path& path) {
  // Secrets and the configuration's copy are far smaller than this.
  constexpr std::size_t kMaxBytes = 64u << 20;
  auto read = file_read::read_regular_file(path, kMaxBytes);
  if (!read || !*read || !text::is_valid_utf8(**read)) return std::nullopt;
  return std::move(**read);
}

std::string base64url_nopad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact length: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Through unsigned char, since a negative char would spread its sign bits over the neighbouring
  // bytes.
  auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters: "M" (0x4D) becomes 0x4D0000, whose top six-bit groups
  // are 19 and 16, so "TQ".
  if (rest == 1) {
    const unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> os_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked, so the loop fills the rest; the device fallback
    // also starts at done.
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSYS) return Error::runtime(errno_text(errno));
      // Kernels without the call: the random device.
      std::ifstream dev("/dev/urandom", std::ios::binary);
      if (!dev.read(out.data() + done, static_cast<std::streamsize>(n - done))) {
        return Error::runtime("failed to read /dev/urandom");
      }
      return out;
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

Result<std::string> random_url_safe_token() {
  const std::string bytes = QM_TRY(os_random_bytes(32));
  return base64url_nopad(bytes);
}

}  // namespace qm::vault
