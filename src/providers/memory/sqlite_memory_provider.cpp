// Construction, connections, appending and the message embedding task.
#include "providers/memory/sqlite_memory_provider.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "core/no_wait.h"
#include "core/runtime_paths.h"
#include "db/sqlcipher.h"
#include "db/sqlite_vec.h"
#include "logging/logging.h"
#include "providers/memory/background_pool.h"
#include "providers/memory/memory_internal.h"
#include "providers/memory/memory_schema.h"
#include "providers/memory/memory_text.h"

namespace qm::providers::memory {

// ---- shared state

std::optional<std::vector<float>> EmbeddingCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void EmbeddingCache::put(const std::string& key, std::vector<float> value) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(value);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_ && !order_.empty()) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, std::move(value));
  index_[key] = order_.begin();
}

std::size_t EmbeddingCache::size() {
  std::lock_guard lock(mu_);
  return order_.size();
}

void TaskCounter::started() {
  std::lock_guard lock(mu_);
  ++running_;
}

void TaskCounter::finished() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

void TaskCounter::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

VectorSearchConnections::Lease::~Lease() {
  if (owner_ && conn_) owner_->give_back(std::move(conn_));
}

Result<VectorSearchConnections::Lease> VectorSearchConnections::acquire() {
  std::unique_ptr<db::Connection> stale;  // closed outside the lock
  bool open_one = false;
  {
    std::lock_guard lock(slot_->mu);
    if (!slot_->leased && slot_->idle) {
      if (Clock::now() - slot_->idle_since < kIdleTimeout) {
        slot_->leased = true;
        return Lease(this, std::move(slot_->idle));
      }
      stale = std::move(slot_->idle);
    }
    if (!slot_->leased && !slot_->opening) open_one = slot_->opening = true;
  }
  stale.reset();
  if (open_one) {
    const bool started = shared_idle_threads().run([slot = slot_, path = db_path_] {
      auto opened = [&]() -> Result<db::Connection> {
        db::Connection c = QM_TRY(db::Connection::open(path));
        QM_TRY(db::apply_sqlcipher_key_async(c));
        QM_TRY(c.exec(kCacheSizePragma));
        return c;
      }();
      std::unique_ptr<db::Connection> spare;  // closed outside the lock
      std::lock_guard lock(slot->mu);
      slot->opening = false;
      slot->opened.notify_all();
      if (!opened) return;
      spare = std::move(slot->idle);
      slot->idle = std::make_unique<db::Connection>(std::move(opened).value());
      slot->idle_since = Clock::now();
    });
    if (!started) {
      std::lock_guard lock(slot_->mu);
      slot_->opening = false;
    }
  }
  // Outside the lock: an acquire may wait. The thread's deferred writes are
  // usage records, never vector rows, so the search need not wait for them.
  return Lease(QM_TRY(pool_->acquire_beside_deferred()));
}

VectorSearchConnections::~VectorSearchConnections() {
  std::unique_ptr<db::Connection> idle;  // closed here, not by the opening thread
  std::unique_lock lock(slot_->mu);
  slot_->opened.wait(lock, [&] { return !slot_->opening; });
  idle = std::move(slot_->idle);
}

void VectorSearchConnections::give_back(std::unique_ptr<db::Connection> conn) {
  conn->reset_statements();  // no read snapshot outlives the search
  bool keep = !conn->in_transaction() || conn->exec("ROLLBACK").ok();
  std::unique_ptr<db::Connection> spare;  // closed after the lock is released
  std::lock_guard lock(slot_->mu);
  slot_->leased = false;
  if (!keep) {
    spare = std::move(conn);
    return;
  }
  spare = std::move(slot_->idle);
  slot_->idle = std::move(conn);
  slot_->idle_since = Clock::now();
}

// ---- construction

Result<std::int64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return Error::runtime("system clock is set before the Unix epoch");
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

SqliteMemoryProviderConfig SqliteMemoryProviderConfig::from_memory_config(const config::MemoryConfig* section) {
  SqliteMemoryProviderConfig cfg;
  cfg.embedding_model_name = normalize_embedding_model(section ? section->embedding_model : std::nullopt);
  if (section == nullptr) return cfg;
  if (section->sqlite_path) cfg.db_path = *section->sqlite_path;
  if (section->summary_threshold) cfg.summary_threshold = static_cast<std::size_t>(*section->summary_threshold);
  cfg.retention_days = section->retention_days;
  if (section->vector_index_max_mb) cfg.vector_index_max_bytes = std::size_t{*section->vector_index_max_mb} << 20;
  return cfg;
}

Result<SqliteMemoryProvider> SqliteMemoryProvider::create(SqliteMemoryProviderConfig config) {
  if (config.db_path.empty()) config.db_path = runtime_paths::default_db_path();
  QM_TRY(db::load_sqlite_vec());
  // Directory, shared migrations and the complete memory schema, then the pool.
  auto pool = QM_TRY(db::open_store_pool(config.db_path, [](db::Connection& c) { return ensure_memory_tables(c); }));
  auto shared = std::make_shared<Shared>();
  shared->pool = std::move(pool);
  shared->vector_search = std::make_unique<VectorSearchConnections>(config.db_path, shared->pool);
  // Never the file's last connections for a first read, and never a wait for one.
  auto readers = [weak = std::weak_ptr<db::Pool>(shared->pool)]() -> Result<db::PooledConnection> {
    auto pool = weak.lock();
    if (!pool) return Error::runtime("memory store closed");
    // Beside the thread's deferred writes, as the search's own connection.
    if (pool->open_connections() + 2 < db::Pool::kMaxConnections) return pool->acquire_beside_deferred();
    no_wait::Scope idle_only;
    return pool->acquire_beside_deferred();
  };
  shared->vector_index = std::make_unique<VectorIndex>(config.vector_index_max_bytes, std::move(readers));
  return SqliteMemoryProvider(std::move(config), std::move(shared));
}

Result<db::PooledConnection> SqliteMemoryProvider::conn() const { return shared_->pool->acquire(); }

Result<void> SqliteMemoryProvider::repair_messages_fts() const {
  auto c = QM_TRY(db::open_sqlcipher_connection_sync(config_.db_path));
  return repair_messages_fts_sync(c);
}

void SqliteMemoryProvider::spawn(std::string_view what, std::string_view user_id, std::function<void()> work) const {
  // The task's own copy keeps the shared state alive until it ends. It lets
  // go of that copy, and of the work's, before it counts as finished: a
  // store that waited for its tasks must not be freed later on the worker
  // (at exit, under the handlers that free what its connections use).
  struct Task {
    SqliteMemoryProvider self;
    std::function<void()> work;
  };
  auto tasks = shared_->tasks;
  tasks->started();
  const bool taken = run_detached(std::string(user_id), [tasks, task = std::make_shared<std::optional<Task>>(
                                                                    Task{*this, std::move(work)})] {
    (*task)->work();
    task->reset();
    tasks->finished();
  });
  if (!taken) {
    tasks->finished();
    logging::warn(kMemoryLogTarget, "memory background queue is full; " + std::string(what) + " skipped");
  }
}

void SqliteMemoryProvider::wait_for_background_tasks() const { shared_->tasks->wait_idle(); }

std::size_t SqliteMemoryProvider::vector_index_bytes() const { return shared_->vector_index->bytes(); }
std::size_t SqliteMemoryProvider::vector_index_users() const { return shared_->vector_index->users(); }

// ---- appending

namespace {

// Reset read on a connection already held; no row or no table reads as 0.
std::int64_t reset_on(db::Connection& c, std::string_view user_id) {
  auto st = c.prepare_cached("SELECT reset_at FROM history_resets WHERE user_id = ?1 LIMIT 1");
  if (!st) return 0;
  (*st)->bind(1, user_id);
  auto row = (*st)->step();
  const std::int64_t reset = row && *row ? (*st)->column_int64(0) : 0;
  (*st)->reset();  // an unfinished statement would keep a read open on a pooled connection
  return reset;
}

std::string format_elapsed(std::chrono::steady_clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  char buf[48];
  if (us >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.1fs", us / 1e6);
  } else if (us >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.1fms", us / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fµs", us);
  }
  return buf;
}

// The message's row on a connection already held, inside the caller's write; its id.
Result<std::int64_t> insert_message(db::Connection& c, std::string_view user_id, std::string_view role,
                                    std::string_view content, std::int64_t timestamp) {
  {
    auto st = c.prepare_cached("INSERT INTO messages (user_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return step_error("append_message", "insert_message", st.error());
    (*st)->bind(1, user_id).bind(2, role).bind(3, content).bind(4, timestamp);
    if (auto ran = (*st)->run(); !ran) return step_error("append_message", "insert_message", ran.error());
  }
  auto st = c.prepare_cached("SELECT last_insert_rowid() AS id");
  if (!st) return step_error("append_message", "query_last_rowid", st.error());
  auto row = (*st)->step();
  if (!row) return step_error("append_message", "query_last_rowid", row.error());
  if (!*row) return step_error("append_message", "query_last_rowid", Error::runtime("no row"));
  const std::int64_t id = (*st)->column_int64(0);
  (*st)->reset();
  return id;
}

// The time a message appended now gets: the clock, read inside the write,
// but never at or before the user's reset, so one appended while or just
// after a clearing ran stays visible.
Result<std::int64_t> append_time(db::Connection& c, std::string_view user_id) {
  const std::int64_t now = QM_TRY(unix_now());
  const std::int64_t reset = reset_on(c, user_id);
  return now > reset ? now : reset + 1;
}

}  // namespace

Result<void> SqliteMemoryProvider::append_message(std::string_view user_id, std::string_view role,
                                                  std::string_view content) const {
  return append_messages(user_id, {{role, content}});
}

Result<void> SqliteMemoryProvider::append_messages(
    std::string_view user_id, const std::vector<std::pair<std::string_view, std::string_view>>& messages) const {
  if (messages.empty()) return {};
  std::vector<std::int64_t> ids;
  std::int64_t timestamp = 0;
  // The clock and the reset are read inside the write, so a clearing commits
  // either before it (and this message stays visible) or after it.
  auto wrote = shared_->pool->write([&](db::Connection& c) -> Result<void> {
    timestamp = QM_TRY(append_time(c, user_id));
    for (const auto& [role, content] : messages) {
      ids.push_back(QM_TRY(insert_message(c, user_id, role, content, timestamp)));
    }
    return {};
  });
  if (!wrote) return std::move(wrote).error();
  std::vector<StoredMessage> stored;
  stored.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    stored.push_back({std::string(messages[i].first), std::string(messages[i].second), ids[i]});
  }
  after_append(user_id, std::move(stored), timestamp);
  spawn_retention(user_id);  // one sweep covers every message of the call
  return {};
}

void SqliteMemoryProvider::after_append(std::string_view user_id, std::vector<StoredMessage> messages,
                                        std::int64_t timestamp) const {
  const auto summaries = std::count_if(messages.begin(), messages.end(),
                                       [](const StoredMessage& m) { return m.role == "assistant"; });
  if (config_.embedding_model) {
    spawn("message embedding", user_id,
          [self = *this, user = std::string(user_id), messages = std::move(messages), timestamp] {
            self.embed_messages(user, messages, timestamp);
          });
  }
  for (std::ptrdiff_t i = 0; i < summaries; ++i) {
    spawn("summary", user_id, [self = *this, user = std::string(user_id)] {
      (void)self.summarize_with_threshold(user, self.config_.summary_threshold);
    });
  }
}

void SqliteMemoryProvider::spawn_retention(std::string_view user_id) const {
  if (!config_.retention_days) return;
  spawn("retention sweep", user_id, [self = *this, user = std::string(user_id), days = *config_.retention_days] {
    (void)self.apply_retention(user, days);
  });
}

void SqliteMemoryProvider::embed_messages(const std::string& user_id, const std::vector<StoredMessage>& messages,
                                          std::int64_t timestamp) const {
  const std::string budget_model = config_.embedding_model_name.value_or(std::string(kDefaultEmbeddingModel));
  const std::string model_text =
      config_.embedding_model_name ? "Some(\"" + *config_.embedding_model_name + "\")" : std::string("None");
  // Each message's usage record commits at once beside the next message's
  // call: the user's other budget checks must see a call already made, and
  // a crash must not lose it. This thread's later reservations count it
  // before its commit is through. The last message's record, with no call
  // after it, commits with the vector rows, which are one write; each record
  // and row stands or fails on its own.
  db::DeferredWrites writes;
  struct Embedded {
    const StoredMessage* message;
    std::vector<float> embedding;
  };
  std::vector<Embedded> embedded;
  for (const StoredMessage& m : messages) {
    const auto started = std::chrono::steady_clock::now();
    auto metadata = [&] {
      nlohmann::ordered_json out;
      out["role"] = m.role;
      out["row_id"] = m.id;
      return out;
    };
    MemoryBudgetReservationHandle reservation;
    if (config_.budget) {
      auto reserved = config_.budget->reserve_embedding(
          {user_id, "memory_append_embedding", budget_model, {m.content}, metadata(), /*queued=*/true});
      if (!reserved) {
        logging::info(kMemoryLogTarget, "Embedding budget gate failed: " + reserved.error().display());
        continue;
      }
      reservation = std::move(reserved).value();
    }
    auto reply = config_.embedding_model->embed_with_metadata({m.content}, config_.embedding_model_name);
    if (!reply) {
      logging::info(kMemoryLogTarget, "Embedding failed: " + reply.error().display());
      continue;
    }
    logging::info(kMemoryLogTarget, "Embedding computed in " +
                                        format_elapsed(std::chrono::steady_clock::now() - started) +
                                        " (role=" + m.role + ", chars=" + std::to_string(m.content.size()) +
                                        ", model=" + model_text + ")");
    if (config_.budget) {
      const bool last = &m == &messages.back();
      (void)config_.budget->commit_embedding(std::move(reservation), reply->usage, metadata(),
                                             last ? LedgerCommit::with_next_write : LedgerCommit::started);
    }
    if (!reply->vectors.empty()) embedded.push_back({&m, std::move(reply->vectors.front())});
  }
  if (!embedded.empty()) {
    // The rows as one write, each in a nested write of its own; the
    // in-process vector copy hears of them once that write commits.
    std::vector<Result<void>> stored(embedded.size());
    auto wrote = shared_->pool->write_beside([&](db::Connection&) -> Result<void> {
      for (std::size_t i = 0; i < embedded.size(); ++i) {
        const StoredMessage& m = *embedded[i].message;
        stored[i] = store_vector_row(m.id, user_id, m.role, m.content, timestamp, embedded[i].embedding);
      }
      return {};
    });
    for (std::size_t i = 0; i < embedded.size(); ++i) {
      // A row's own failure, else the write's.
      const Result<void>& row = !stored[i] ? stored[i] : wrote;
      if (row) {
        logging::info(kMemoryLogTarget, "Vector stored in sqlite-vec (dim=" +
                                            std::to_string(embedded[i].embedding.size()) +
                                            ", role=" + embedded[i].message->role + ")");
      } else {
        logging::info(kMemoryLogTarget, "sqlite-vec add error: " + row.error().display());
      }
    }
  }
  (void)writes.settle();
}

}  // namespace qm::providers::memory
