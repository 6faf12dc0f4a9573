// What a store-backed tool keeps between calls: the files of the stores it
// reaches, set together by configure, and each store, opened on the first
// call that needs it and then kept. Each has its own lock, held only to copy
// or replace the value, never while opening.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/runtime_paths.h"
#include "db/store_files.h"

namespace qm::tools {

// Every store's file comes from its own rule over the configured document
// (db/store_files.h), else the daemon's database, so the tool writes where
// the routes, jobs and the search index read.
class ToolFiles {
 public:
  // An empty daemon database stands for the default database path.
  explicit ToolFiles(std::string daemon_db = {}) : daemon_db_(std::move(daemon_db)) {}

  // All files at once; never waits: fails with `busy_message` while a call
  // is reading them, and then nothing changes.
  Result<void> configure(const nlohmann::json& document, const char* busy_message) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return Error::runtime(busy_message);
    document_ = document;
    return {};
  }

  std::string file(db::Store store) const {
    auto lock = reading();
    return db::store_file(store, document_, daemon_db());
  }
  // The file the store's rule names, none when it falls back to the daemon's database.
  std::optional<std::string> configured(db::Store store) const {
    auto lock = reading();
    return db::configured_store_file(store, document_);
  }
  db::StoreFiles files() const {
    auto lock = reading();
    return db::store_files(document_, daemon_db());
  }

  // A read of the files in progress: configure is refused while one is held.
  std::shared_lock<std::shared_mutex> reading() const { return std::shared_lock(mu_); }

 private:
  std::string daemon_db() const { return daemon_db_.empty() ? runtime_paths::default_db_path() : daemon_db_; }

  mutable std::shared_mutex mu_;
  std::string daemon_db_;
  nlohmann::json document_ = nlohmann::json::object();
};

template <class Store>
class LazyStore {
 public:
  LazyStore(const ToolFiles& files, db::Store which) : files_(files), which_(which) {}

  // The open store, else one opened on the store's file. A failed open
  // leaves the slot empty for a retry.
  Result<std::shared_ptr<const Store>> get() {
    {
      std::shared_lock lock(store_mu_);
      if (store_) return store_;
    }
    auto opened = std::make_shared<const Store>(QM_TRY(open_store()));
    std::unique_lock lock(store_mu_);
    store_ = opened;
    return opened;
  }

  std::optional<std::string> path() const { return files_.configured(which_); }
  bool has_store() const {
    std::shared_lock lock(store_mu_);
    return store_ != nullptr;
  }

 private:
  // A store that reads other stores is given all their files.
  Result<Store> open_store() const {
    if constexpr (requires(const db::StoreFiles& f) { Store::open(f); }) {
      return Store::open(files_.files());
    } else {
      return Store::open(files_.file(which_));
    }
  }

  const ToolFiles& files_;
  db::Store which_;
  mutable std::shared_mutex store_mu_;
  std::shared_ptr<const Store> store_;
};

}  // namespace qm::tools
