// The two slots of a store-backed tool: the configured database path and the
// store, opened on the first call that needs it and then kept. Each slot has
// its own lock, held only to copy or replace the value, never while opening.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "core/runtime_paths.h"

namespace qm::tools {

template <class Store>
class LazyStore {
 public:
  // Never waits: fails with `busy_message` while a call is reading the path.
  Result<void> set_path(std::optional<std::string> path, const char* busy_message) {
    std::unique_lock lock(path_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return Error::runtime(busy_message);
    path_ = std::move(path);
    return {};
  }

  // The open store, else one opened on the configured path or the daemon's
  // default database path. A failed open leaves the slot empty for a retry.
  Result<std::shared_ptr<const Store>> get() {
    {
      std::shared_lock lock(store_mu_);
      if (store_) return store_;
    }
    std::string path;
    {
      std::shared_lock lock(path_mu_);
      path = path_ ? *path_ : runtime_paths::default_db_path();
    }
    auto opened = std::make_shared<const Store>(QM_TRY(Store::open(path)));
    std::unique_lock lock(store_mu_);
    store_ = opened;
    return opened;
  }

  std::optional<std::string> path() const {
    std::shared_lock lock(path_mu_);
    return path_;
  }
  bool has_store() const {
    std::shared_lock lock(store_mu_);
    return store_ != nullptr;
  }

 private:
  mutable std::shared_mutex path_mu_;
  std::optional<std::string> path_;
  mutable std::shared_mutex store_mu_;
  std::shared_ptr<const Store> store_;
};

}  // namespace qm::tools
