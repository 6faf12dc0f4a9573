#include "db/sqlite_vec.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <mutex>
#include <system_error>

namespace qm::db {
namespace fs = std::filesystem;

fs::path sqlite_vec_library_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path dir = ec ? fs::current_path(ec) : exe.parent_path();
  return dir / "vec0.so";
}

namespace {

Result<void> load_once() {
  const fs::path path = sqlite_vec_library_path();
  if (!fs::exists(path)) {
    return Error::runtime("sqlite-vec extension not found: " + path.string());
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error::runtime("sqlite-vec extension could not be loaded from " + path.string() + ": " +
                          (why ? why : "unknown error"));
  }
  void* entry = dlsym(handle, "sqlite3_vec_init");
  if (entry == nullptr) {
    return Error::runtime("sqlite-vec extension at " + path.string() + " has no sqlite3_vec_init");
  }
  // The handle stays open for the life of the process.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry));
  return {};
}

}  // namespace

Result<void> load_sqlite_vec() {
  static std::once_flag once;
  static Result<void> outcome;
  std::call_once(once, [] { outcome = load_once(); });
  return outcome;
}

}  // namespace qm::db
