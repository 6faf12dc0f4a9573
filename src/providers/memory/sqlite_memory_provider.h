// The persistent memory store: every user's messages in the encrypted
// database with full-text indexes, one embedding per message, summaries into
// memories with entities, facts and edges, history reads, resets, retention,
// clearing, and keyword-then-vector recall. Copies share the connection pool,
// the write lock, the query-embedding cache and the background work.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "db/pool.h"
#include "interfaces/providers/llm_provider.h"
#include "interfaces/providers/memory_provider.h"
#include "providers/memory/memory_budget.h"

namespace qm::providers::memory {

using interfaces::providers::LlmProviderHandle;

inline constexpr std::size_t kDefaultSummaryThreshold = 12;
inline constexpr std::size_t kDefaultVectorIndexMiB = 256;
inline constexpr std::string_view kMemoryLogTarget = "quillmote_bot::providers::memory";

struct SqliteMemoryProviderConfig {
  std::string db_path;  // empty: runtime_paths::default_db_path()
  LlmProviderHandle summary_model;
  LlmProviderHandle embedding_model;
  std::optional<std::string> embedding_model_name;  // normalize_embedding_model's result
  LlmProviderHandle rerank_model;
  std::shared_ptr<const MemoryBudget> budget;  // none: models are called unmetered
  std::size_t summary_threshold = kDefaultSummaryThreshold;
  std::optional<std::uint32_t> retention_days;
  // What the in-process copies of users' vector rows may take (0: none kept).
  std::size_t vector_index_max_bytes = kDefaultVectorIndexMiB << 20;

  // Path, embedding model name, threshold, retention and the vector index
  // bound from the memory section.
  static SqliteMemoryProviderConfig from_memory_config(const config::MemoryConfig* section);
};

// One vector hit: content and timestamp.
using VectorHit = std::pair<std::string, std::int64_t>;

class SqliteMemoryProvider final : public interfaces::providers::MemoryProvider {
 public:
  // Registers the vector extension, creates the directory, migrates, brings
  // the memory tables to the complete schema and opens the pool.
  static Result<SqliteMemoryProvider> create(SqliteMemoryProviderConfig config);

  Result<void> append_message(std::string_view user_id, std::string_view role,
                              std::string_view content) const override;
  // In one transaction: one sync for a turn's messages, and never half a turn.
  Result<void> append_messages(std::string_view user_id,
                               const std::vector<std::pair<std::string_view, std::string_view>>& messages) const override;
  Result<std::vector<std::string>> get_history(std::string_view user_id, std::size_t limit) const override;
  Result<void> clear_history(std::string_view user_id) const override;
  Result<std::vector<std::string>> search(std::string_view user_id, std::string_view query,
                                          std::size_t limit) const override;

  // The parts the operations above are built from.
  Result<db::PooledConnection> conn() const;
  Result<std::int64_t> get_history_reset_ts(std::string_view user_id) const;
  Result<void> summarize_with_threshold(std::string_view user_id, std::size_t threshold) const;
  Result<void> apply_retention(std::string_view user_id, std::uint32_t days) const;
  Result<void> store_vector_row(std::int64_t message_id, std::string_view user_id, std::string_view role,
                                std::string_view content, std::int64_t timestamp,
                                const std::vector<float>& embedding) const;
  Result<void> delete_vector_rows(std::string_view user_id) const;
  Result<std::vector<std::string>> search_fts(std::string_view user_id, std::string_view query,
                                              std::size_t limit) const;
  Result<std::vector<std::string>> search_vector(std::string_view user_id, std::string_view query,
                                                 std::size_t limit) const;
  Result<std::vector<VectorHit>> search_vector_rows(std::string_view user_id, const std::vector<float>& embedding,
                                                    std::int64_t reset_at, std::size_t limit) const;
  Result<std::vector<std::string>> rerank_with_model(std::string_view user_id, std::string_view query,
                                                     const std::vector<std::string>& candidates,
                                                     std::size_t limit) const;
  // On a fresh connection of its own: the message full-text repair script.
  Result<void> repair_messages_fts() const;

  // Blocks until the background work this store started (embeddings,
  // summaries, retention sweeps) has finished.
  void wait_for_background_tasks() const;

  // What the in-process vector index holds now, and for how many users.
  std::size_t vector_index_bytes() const;
  std::size_t vector_index_users() const;

  const std::string& db_path() const { return config_.db_path; }
  std::size_t summary_threshold() const { return config_.summary_threshold; }

 private:
  struct Shared;
  SqliteMemoryProvider(SqliteMemoryProviderConfig config, std::shared_ptr<Shared> shared)
      : config_(std::move(config)), shared_(std::move(shared)) {}

  // Background work of the user, after the user's earlier work.
  void spawn(std::string_view what, std::string_view user_id, std::function<void()> work) const;
  // One stored message, as its background work needs it.
  struct StoredMessage {
    std::string role, content;
    std::int64_t id = 0;
  };
  // The background work one append call starts: the embeddings of its
  // messages as one task, a summary after each assistant message.
  void after_append(std::string_view user_id, std::vector<StoredMessage> messages, std::int64_t timestamp) const;
  void spawn_retention(std::string_view user_id) const;
  // Writes the codes of the user's rows the vector index read in full (it
  // holds the claim to).
  void fill_vector_codes(std::string user_id) const;
  // Whether the user has messages or memories older than `cutoff`.
  Result<bool> older_than(std::string_view user_id, std::int64_t cutoff) const;
  // Each message's embedding on its own (its reservation, call, usage record
  // and vector row, a failure its own), committed together.
  void embed_messages(const std::string& user_id, const std::vector<StoredMessage>& messages,
                      std::int64_t timestamp) const;
  // The reset time it stamped.
  Result<std::int64_t> clear_history_with_pool(std::string_view user_id) const;

  SqliteMemoryProviderConfig config_;
  std::shared_ptr<Shared> shared_;
};

// Whole Unix seconds; a clock before 1970 is a Runtime error.
Result<std::int64_t> unix_now();

}  // namespace qm::providers::memory
