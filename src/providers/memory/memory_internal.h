// Internal to the memory store's sources: the state every copy shares and
// small helpers of its statements.
#pragma once
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/alongside.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "providers/memory/sqlite_memory_provider.h"
#include "providers/memory/vector_index.h"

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

// The connection the vector search runs on, apart from the shared pool. A
// search reads the pages of the user's vector rows, and a page read from the
// file is decrypted first; a large page cache on a connection that is reused
// spares that on the next search until another connection changes the file.
// There is one such connection: a search that finds it taken runs on a
// connection of the shared pool instead, whose key is already derived (a new
// keyed connection costs a fifth of a second of key derivation).
class VectorSearchConnections {
 public:
  using Clock = std::chrono::steady_clock;
  // 128 MiB (negative: KiB): holds the vector rows of 10,000 messages of
  // 1536 dimensions (about 90 MB of pages). Pages are taken as they are read.
  static constexpr std::string_view kCacheSizePragma = "PRAGMA cache_size = -131072;";
  static constexpr std::chrono::seconds kIdleTimeout{600};

  class Lease {
   public:
    Lease(Lease&& o) noexcept
        : owner_(o.owner_), conn_(std::move(o.conn_)), pooled_(std::move(o.pooled_)) {
      o.owner_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    db::Connection& operator*() { return conn_ ? *conn_ : pooled_->get(); }
    db::Connection* operator->() { return &**this; }

   private:
    friend class VectorSearchConnections;
    Lease(VectorSearchConnections* owner, std::unique_ptr<db::Connection> conn)
        : owner_(owner), conn_(std::move(conn)) {}
    explicit Lease(db::PooledConnection pooled) : owner_(nullptr), pooled_(std::move(pooled)) {}
    VectorSearchConnections* owner_;
    std::unique_ptr<db::Connection> conn_;
    std::optional<db::PooledConnection> pooled_;
  };

  VectorSearchConnections(std::string db_path, std::shared_ptr<db::Pool> pool)
      : db_path_(std::move(db_path)), pool_(std::move(pool)) {}
  // Waits for a connection being opened: none is opened once the store is gone.
  ~VectorSearchConnections();
  // The search's own connection when it is idle; otherwise a pooled one. A
  // missing own connection is opened on another thread meanwhile (a keyed
  // open costs a fifth of a second of key derivation).
  Result<Lease> acquire();

 private:
  // What the thread opening the connection hands it back to.
  struct Slot {
    std::mutex mu;
    std::unique_ptr<db::Connection> idle;
    Clock::time_point idle_since;
    bool leased = false;   // the connection is out with a search
    bool opening = false;  // being opened on another thread
    std::condition_variable opened;
  };
  void give_back(std::unique_ptr<db::Connection> conn);
  std::string db_path_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// The file generation and schema cookie at which a committed write last saw
// the vector tables standing: a row stored under both needs no CREATE
// statements. A table or trigger dropped by any program moves the cookie on,
// a file replaced or moved aside the generation.
class VectorTablesSeen {
 public:
  bool at(std::uint64_t generation, std::int64_t schema) {
    std::lock_guard lock(mu_);
    return generation_ == generation && schema_ == schema;
  }
  void note(std::uint64_t generation, std::int64_t schema) {
    std::lock_guard lock(mu_);
    generation_ = generation;
    schema_ = schema;
  }

 private:
  std::mutex mu_;
  std::uint64_t generation_ = 0;  // generations start at 1
  std::int64_t schema_ = -1;
};

struct SqliteMemoryProvider::Shared {
  std::shared_ptr<db::Pool> pool;
  VectorTablesSeen vector_tables;
  std::unique_ptr<VectorSearchConnections> vector_search;
  std::unique_ptr<VectorIndex> vector_index;
  EmbeddingCache embedding_cache{256};
  // Apart: a task counts itself finished after letting go of the rest.
  std::shared_ptr<TaskCounter> tasks = std::make_shared<TaskCounter>();
};

// "<operation> step=<step> failed: <engine text>"
inline Error step_error(std::string_view operation, std::string_view step, const Error& cause) {
  return Error::runtime(std::string(operation) + " step=" + std::string(step) + " failed: " + cause.message());
}

// The busy timeout every blocking vector and clearing operation sets first.
// The key itself was applied with sqlite3_key_v2 when the pool opened the
// connection, so it is never spliced into SQL here; the engine's log level
// is process-wide and was set then too (writing it again races with every
// connection that reads it).
inline Result<void> prepare_blocking_connection(db::Connection& conn, std::string_view operation) {
  if (auto ran = db::apply_busy_timeout(conn); !ran) {
    return step_error(operation, "pragma_busy_timeout", ran.error());
  }
  return {};
}

inline bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

inline std::int64_t to_i64(std::size_t n) {
  return n > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

}  // namespace qm::providers::memory
