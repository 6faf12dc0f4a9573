// A fresh directory under the system temp dir, removed with its contents.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace qm::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Keys the databases under `root` with a random raw 256-bit key (the
// engine's x'<hex>' form) unless root/secrets/db_encryption_key is there:
// a connection is then keyed without the 256,000 rounds a passphrase is
// derived with, some 0.15 s of CPU each. Tests about keys write or make
// their own, which are passphrases. False when the file could not be made.
bool seed_raw_db_key(const std::filesystem::path& root);

// The same as a member of a fixture, after the root it keys; a root it
// could not key makes its own key as a fresh one does, only slower.
struct RawDbKey {
  explicit RawDbKey(const std::filesystem::path& root) { seed_raw_db_key(root); }
};

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qm::test
