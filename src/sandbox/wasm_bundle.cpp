#include "sandbox/wasm_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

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

// Leaves the file alone when it already holds the bytes: then `before`
// (taken ahead of the comparison) describes bytes known to be right.
Result<bool> install(const fs::path& target, std::span<const unsigned char> bytes, struct stat& before) {
  if (::stat(target.c_str(), &before) == 0) {
    auto current = read_file(target);
    if (!current.ok()) {
      return Error::runtime("Failed to read bundled WASM module " + path_text(target) + ": " +
                            current.error().message());
    }
    if (std::equal(current->begin(), current->end(), bytes.begin(), bytes.end())) return true;
  }
  const fs::path temp = QM_TRY(write_temp(target, bytes));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::runtime("Failed to replace bundled WASM module " + path_text(target) + ": " + std::strerror(err));
  }
  return false;
}

// Every tool call asks for the modules, so a directory whose files were found
// right is remembered with what stat said of them: while the directory and
// every file still look the same (inode, size, mode, owner, change times;
// any write or rename moves the change time), nothing is read again.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  timespec mtime{};
  timespec ctime{};
};

Seen seen_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_uid, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool still(const fs::path& path, const Seen& seen) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_dev == seen.dev && st.st_ino == seen.ino && st.st_size == seen.size && st.st_mode == seen.mode &&
         st.st_uid == seen.uid && same_time(st.st_mtim, seen.mtime) && same_time(st.st_ctim, seen.ctime);
}

struct Verified {
  std::string dir;
  const EmbeddedFile* files = nullptr;
  std::size_t count = 0;
  Seen dir_seen;
  std::vector<Seen> file_seen;
};

std::mutex g_verified_mutex;
std::vector<Verified> g_verified;  // one entry per directory and file set

auto same_entry(const fs::path& dir, std::span<const EmbeddedFile> files) {
  return [&dir, files](const Verified& v) {
    return v.dir == dir.native() && v.files == files.data() && v.count == files.size();
  };
}

// True when the directory and every file (only the `needed` one, when it is
// among them) still look as they did when they were last found right; an
// entry that no longer holds is dropped.
bool unchanged_since_verified(const fs::path& dir, std::span<const EmbeddedFile> files, std::string_view needed) {
  std::lock_guard lock(g_verified_mutex);
  const auto it = std::find_if(g_verified.begin(), g_verified.end(), same_entry(dir, files));
  if (it == g_verified.end()) return false;
  const bool one = !needed.empty() && std::any_of(files.begin(), files.end(), [&](const EmbeddedFile& f) {
    return f.name == needed;
  });
  bool same = still(dir, it->dir_seen);
  for (std::size_t i = 0; same && i < files.size(); ++i) {
    if (one && files[i].name != needed) continue;
    same = still(dir / std::string(files[i].name), it->file_seen[i]);
  }
  if (!same) g_verified.erase(it);
  return same;
}

void remember_verified(const fs::path& dir, std::span<const EmbeddedFile> files, const struct stat& dir_st,
                       std::vector<Seen> file_seen) {
  std::lock_guard lock(g_verified_mutex);
  auto it = std::find_if(g_verified.begin(), g_verified.end(), same_entry(dir, files));
  if (it == g_verified.end()) {
    it = g_verified.insert(g_verified.end(), Verified{dir.native(), files.data(), files.size()});
  }
  it->dir_seen = seen_of(dir_st);
  it->file_seen = std::move(file_seen);
}

Result<void> provision_dir(const fs::path& dir, std::span<const EmbeddedFile> files, std::string_view needed) {
  if (unchanged_since_verified(dir, files, needed)) return {};
  if (auto err = create_dirs(dir)) {
    return Error::runtime("Failed to create WASM tools directory " + path_text(dir) + ": " + *err);
  }
  if (!is_trusted_module_dir(dir)) {
    return Error::runtime("Refusing WASM tools directory " + path_text(dir) +
                          ": not owned by this user, or writable by group or others");
  }
  // Taken before the files are looked at: a change to the directory meanwhile
  // makes the next call look again.
  struct stat dir_st {};
  const bool dir_known = ::stat(dir.c_str(), &dir_st) == 0;
  bool all_right = dir_known;
  std::vector<Seen> file_seen;
  file_seen.reserve(files.size());
  for (const auto& file : files) {
    struct stat before {};
    const bool was_right = QM_TRY(install(dir / std::string(file.name), file.bytes, before));
    all_right = all_right && was_right;
    file_seen.push_back(seen_of(before));
  }
  // Only files found right are remembered; one just written is compared again next time.
  if (all_right) remember_verified(dir, files, dir_st, std::move(file_seen));
  return {};
}

}  // namespace

Result<fs::path> provision(const std::vector<fs::path>& candidates, std::span<const EmbeddedFile> files,
                           std::string_view needed) {
  std::vector<std::string> tried;
  std::optional<Error> last;
  for (const auto& dir : candidates) {
    tried.push_back(path_text(dir));
    auto done = provision_dir(dir, files, needed);
    if (done.ok()) return dir;
    last = std::move(done).error();
  }
  std::string list;
  for (std::size_t i = 0; i < tried.size(); ++i) list += (i ? ", " : "") + tried[i];
  return Error::runtime("Could not provision bundled WASM tool modules. Tried: [" + list + "]. Last error: " +
                        (last ? last->display() : std::string("no candidate directories available")));
}

Result<fs::path> ensure_bundled_wasm_tools(std::string_view needed) {
  return provision(runtime_paths::default_wasm_dir_candidates(), embedded::tool_modules(), needed);
}

}  // namespace qm::sandbox::wasm_bundle
