// Internal to the memory store's sources: the state every copy shares and
// small helpers of its statements.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "db/pool.h"
#include "providers/memory/sqlite_memory_provider.h"

namespace qm::providers::memory {

// Least-recently-used query embeddings; a lookup counts as a use.
class EmbeddingCache {
 public:
  explicit EmbeddingCache(std::size_t capacity) : capacity_(capacity) {}
  std::optional<std::vector<float>> get(const std::string& key);
  void put(const std::string& key, std::vector<float> value);
  std::size_t size();

 private:
  using Entry = std::pair<std::string, std::vector<float>>;
  std::mutex mu_;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Work started by the store and not yet finished.
class TaskCounter {
 public:
  void started();
  void finished();
  void wait_idle();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

struct SqliteMemoryProvider::Shared {
  std::shared_ptr<db::Pool> pool;
  // Serialises appends, the summariser's writes, retention and clearing.
  std::mutex write_lock;
  EmbeddingCache embedding_cache{256};
  TaskCounter tasks;
};

// "<operation> step=<step> failed: <engine text>"
inline Error step_error(std::string_view operation, std::string_view step, const Error& cause) {
  return Error::runtime(std::string(operation) + " step=" + std::string(step) + " failed: " + cause.message());
}

// The busy timeout every blocking vector and clearing operation sets first.
// The key itself was applied with sqlite3_key_v2 when the pool opened the
// connection, so it is never spliced into SQL here.
inline Result<void> prepare_blocking_connection(db::Connection& conn, std::string_view operation) {
  if (auto ran = conn.exec("PRAGMA busy_timeout = 5000;"); !ran) {
    return step_error(operation, "pragma_busy_timeout", ran.error());
  }
  (void)conn.exec("PRAGMA cipher_log_level = ERROR;");
  return {};
}

inline bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

inline std::int64_t to_i64(std::size_t n) {
  return n > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

}  // namespace qm::providers::memory
