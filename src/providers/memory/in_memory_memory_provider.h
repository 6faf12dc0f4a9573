// The memory store used when persistent memory is off: each user's messages
// in process memory until cleared or the process ends. No summaries,
// embeddings, recall, resets or retention.
#pragma once
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "interfaces/providers/memory_provider.h"

namespace qm::providers::memory {

struct Message {
  std::string role;
  std::string content;
  std::int64_t timestamp = 0;
};

class InMemoryMemoryProvider final : public interfaces::providers::MemoryProvider {
 public:
  InMemoryMemoryProvider() = default;

  Result<void> append_message(std::string_view user_id, std::string_view role,
                              std::string_view content) const override;
  // Every role, "context" included; the last `limit` messages when limit > 0.
  Result<std::vector<std::string>> get_history(std::string_view user_id, std::size_t limit) const override;
  Result<void> clear_history(std::string_view user_id) const override;
  // Filters the stored documents of a collection by the query's members.
  std::vector<nlohmann::json> find(std::string_view collection, nlohmann::json query,
                                   std::optional<interfaces::providers::SortSpec> sort) const override;
  std::uint64_t count_documents(std::string_view collection, nlohmann::json query) const override;
  // Always empty.
  Result<std::vector<std::string>> search(std::string_view user_id, std::string_view query,
                                          std::size_t limit) const override;

 private:
  mutable std::shared_mutex history_mu_;
  mutable std::unordered_map<std::string, std::vector<Message>> history_;
  mutable std::shared_mutex documents_mu_;
  // Nothing adds documents; find and count_documents read it.
  std::unordered_map<std::string, std::vector<nlohmann::json>> documents_;
};

}  // namespace qm::providers::memory
