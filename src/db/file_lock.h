// One daemon per database: an exclusive lock on "<database>.lock", held for
// the life of the process (the kernel drops it when the process ends).
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::db {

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
  // `note_pid`: the lock file is rewritten with this process's id; without
  // it the file is only locked (one outside the application root may be
  // another root's, left as it is).
  static Result<DatabaseLock> acquire(const std::string& db_path, bool note_pid = true);

  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The locks of every database file this process works on, one per file (by
// its real path: two spellings or a linked directory are one file), held
// until the process ends.
class DatabaseLockSet {
 public:
  // Locks the file unless this set holds it already (in-memory databases
  // and URIs are left alone).
  Result<void> hold(const std::string& db_path);
  // The locked database files, in the order they were first locked.
  std::vector<std::string> files() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> files_;
  std::vector<DatabaseLock> locks_;
};

}  // namespace qm::db
