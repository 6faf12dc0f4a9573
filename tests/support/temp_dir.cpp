/*
 * Makes scratch directories, writes a random database key file and changes environment variables
 * for a scope. TempDir and ScopedEnv undo their work in their destructors, so two ScopedEnv
 * objects for one name have to end in reverse order to bring back the first value.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool seed_raw_db_key(const std::filesystem::path& root) {
  const std::filesystem::path dir = root / "secrets";
  std::error_code ec;
  if (std::filesystem::exists(dir / "db_encryption_key", ec)) return true;
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "x'";
  // Each byte gives two digits, high half first: 0xa7 adds "a7". 32 bytes make 64 digits, 67
  // characters with the x and both quotes.
  for (int i = 0; i < 32; ++i) {
    const unsigned byte = random() & 0xff;
    key += kHex[byte >> 4];
    key += kHex[byte & 15];
  }
  key += '\'';
  // With O_EXCL the open fails, and the function returns false, if the file appeared after the
  // check above.
  const int fd = ::open((dir / "db_encryption_key").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  return written;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace qm::test
