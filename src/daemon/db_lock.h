// One daemon per database: an exclusive lock on "<database>.lock", held for
// the life of the process (the kernel drops it when the process ends).
#pragma once
#include <string>

#include "core/error.h"

namespace qm::daemon {

class DatabaseLock {
 public:
  DatabaseLock() = default;
  DatabaseLock(DatabaseLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  DatabaseLock& operator=(DatabaseLock&& o) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  ~DatabaseLock();

  // Creates the database's directory (0700) when missing and takes the lock
  // without waiting. Held elsewhere: a Runtime error naming the database.
  static Result<DatabaseLock> acquire(const std::string& db_path);

  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qm::daemon
