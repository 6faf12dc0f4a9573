#include "sandbox/wasm_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/runtime_paths.h"
#include "sandbox/file_util.h"
#include "sandbox/tool_modules.h"

namespace qm::sandbox::wasm_bundle {
namespace {

namespace fs = std::filesystem;

// mkdir -p; directories it creates are private to the daemon's user.
std::optional<std::string> create_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::string(std::strerror(err == EEXIST ? ENOTDIR : err));
  }
  return std::nullopt;
}

// A name no other call (in this process or another) is using at the same time.
fs::path temp_name(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  return fs::path(target.string() + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
                  ".tmp");
}

// Writes the bytes under a fresh temporary name; answers that name or the error text.
Result<fs::path> write_temp(const fs::path& target, std::span<const unsigned char> bytes) {
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_name(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  const auto failed = [&](int err) -> Error {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Error::runtime("Failed to write bundled WASM module " + path_text(temp) + ": " + std::strerror(err));
  };
  if (fd < 0) return Error::runtime("Failed to write bundled WASM module " + path_text(temp) + ": " + std::strerror(errno));
  // The umask must not leave the module unreadable or make it writable to others.
  if (::fchmod(fd, 0644) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    fd = -1;
    return failed(errno);
  }
  return temp;
}

// Leaves the file alone when it already holds the bytes.
Result<void> install(const fs::path& target, std::span<const unsigned char> bytes) {
  if (path_exists(target)) {
    auto current = read_file(target);
    if (!current.ok()) {
      return Error::runtime("Failed to read bundled WASM module " + path_text(target) + ": " +
                            current.error().message());
    }
    if (std::equal(current->begin(), current->end(), bytes.begin(), bytes.end())) return {};
  }
  const fs::path temp = QM_TRY(write_temp(target, bytes));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::runtime("Failed to replace bundled WASM module " + path_text(target) + ": " + std::strerror(err));
  }
  return {};
}

Result<void> provision_dir(const fs::path& dir, std::span<const EmbeddedFile> files) {
  if (auto err = create_dirs(dir)) {
    return Error::runtime("Failed to create WASM tools directory " + path_text(dir) + ": " + *err);
  }
  if (!is_trusted_module_dir(dir)) {
    return Error::runtime("Refusing WASM tools directory " + path_text(dir) +
                          ": not owned by this user, or writable by group or others");
  }
  for (const auto& file : files) QM_TRY(install(dir / std::string(file.name), file.bytes));
  return {};
}

}  // namespace

Result<fs::path> provision(const std::vector<fs::path>& candidates, std::span<const EmbeddedFile> files) {
  std::vector<std::string> tried;
  std::optional<Error> last;
  for (const auto& dir : candidates) {
    tried.push_back(path_text(dir));
    auto done = provision_dir(dir, files);
    if (done.ok()) return dir;
    last = std::move(done).error();
  }
  std::string list;
  for (std::size_t i = 0; i < tried.size(); ++i) list += (i ? ", " : "") + tried[i];
  return Error::runtime("Could not provision bundled WASM tool modules. Tried: [" + list + "]. Last error: " +
                        (last ? last->display() : std::string("no candidate directories available")));
}

Result<fs::path> ensure_bundled_wasm_tools() {
  return provision(runtime_paths::default_wasm_dir_candidates(), embedded::tool_modules());
}

}  // namespace qm::sandbox::wasm_bundle
