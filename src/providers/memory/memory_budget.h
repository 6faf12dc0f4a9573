// The metering the memory store wraps around its model calls. The agent
// assembly adapts the language-model budget manager to it; without one the
// store calls its models unmetered. Dropping a reservation without a commit
// records nothing and releases what it holds.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "interfaces/providers/llm_provider.h"

namespace qm::providers::memory {

class MemoryBudgetReservation {
 public:
  virtual ~MemoryBudgetReservation() = default;
};
using MemoryBudgetReservationHandle = std::unique_ptr<MemoryBudgetReservation>;

// A structured request of the store (summary, rerank): always the priority
// model tier in the background budget lane, with no job id of its own.
struct MemoryChatBudgetRequest {
  std::string user_id;
  std::string request_kind;
  std::string system_prompt;
  std::string user_prompt;
  std::vector<std::string> extra_prompts;  // counted in the estimate (the schema's JSON text)
  std::uint32_t completion_tokens = 0;
  nlohmann::ordered_json metadata;
  // The store's detached work waits in line for a concurrency permit instead
  // of being refused, and never takes the last one from a user's turn.
  bool queued = false;
};

struct MemoryEmbeddingBudgetRequest {
  std::string user_id;
  std::string request_kind;
  std::string model;
  std::vector<std::string> inputs;
  nlohmann::ordered_json metadata;
  bool queued = false;  // as above
};

// When a usage record commits: before the call returns; or, on a thread
// inside a db::DeferredWrites scope, with the thread's next write to the file,
// or started at once on another thread while the caller goes on. The thread's
// next use of the file waits for a record it did not see committed.
enum class LedgerCommit { now, with_next_write, started };

class MemoryBudget {
 public:
  virtual ~MemoryBudget() = default;
  // A refusal is the error (the manager has recorded the denial).
  virtual Result<MemoryBudgetReservationHandle> reserve_chat(const MemoryChatBudgetRequest& request) const = 0;
  virtual Result<void> commit_chat(MemoryBudgetReservationHandle reservation,
                                   const std::optional<interfaces::providers::LlmUsageMetadata>& usage,
                                   const nlohmann::ordered_json& metadata,
                                   LedgerCommit when = LedgerCommit::now) const = 0;
  virtual Result<MemoryBudgetReservationHandle> reserve_embedding(
      const MemoryEmbeddingBudgetRequest& request) const = 0;
  virtual Result<void> commit_embedding(MemoryBudgetReservationHandle reservation,
                                        const std::optional<interfaces::providers::EmbeddingUsageMetadata>& usage,
                                        const nlohmann::ordered_json& metadata,
                                        LedgerCommit when = LedgerCommit::now) const = 0;
};

}  // namespace qm::providers::memory
