#include "db/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <algorithm>

#include "db/connection.h"
#include "db/sqlcipher.h"

namespace qm::db {

namespace fs = std::filesystem;

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DatabaseLock> DatabaseLock::acquire(const std::string& db_path, bool note_pid) {
  const std::string lock_path = db_path + ".lock";
  const fs::path parent = fs::path(lock_path).parent_path();
  if (!parent.empty()) {
    fs::path built;
    for (const auto& part : parent) {
      built /= part;
      std::error_code ec;
      if (fs::is_directory(built, ec)) continue;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::runtime("cannot create database directory " + built.string() + ": " +
                              std::system_category().message(errno));
      }
    }
  }
  // A link in the lock file's place is never followed (the pid written into
  // it would overwrite whatever it leads to), and a FIFO there never waited on.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    const std::string why = err == ELOOP ? "it is a symbolic link" : std::system_category().message(err);
    return Error::runtime("cannot open database lock file " + lock_path + ": " + why);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::runtime("cannot open database lock file " + lock_path + ": not a regular file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Error::runtime("database " + db_path + " is already in use by another quillmote-botd (lock file " +
                            lock_path + ")");
    }
    return Error::runtime("cannot lock " + lock_path + ": " + std::system_category().message(err));
  }
  // The holder's process id, for a user who wonders which daemon it is.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (note_pid && ::ftruncate(fd, 0) == 0) (void)!::write(fd, pid.data(), pid.size());
  DatabaseLock lock;
  lock.fd_ = fd;
  lock.path_ = lock_path;
  return lock;
}

}  // namespace qm::db

namespace qm::db {

namespace {

// The file itself, whatever the spelling: links in the directories resolved.
std::string real_path(const std::string& db_path) {
  const std::string normal = db::normalized_db_path(db_path);
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(normal, ec);
  return ec ? normal : real.string();
}

}  // namespace

Result<void> DatabaseLockSet::hold(const std::string& db_path) {
  // In-memory databases and URIs name no file of their own to lock.
  if (!db::names_a_file(db_path)) return {};
  const std::string file = real_path(db_path);
  std::lock_guard lock(mu_);
  if (std::find(files_.begin(), files_.end(), file) != files_.end()) return {};
  locks_.push_back(QM_TRY(DatabaseLock::acquire(file, inside_app_root(file))));
  files_.push_back(file);
  return {};
}

std::vector<std::string> DatabaseLockSet::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

}  // namespace qm::db
