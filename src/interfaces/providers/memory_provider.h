// The conversation-memory interface: implementations provide appending,
// reading, clearing and searching a user's history; store, retrieve,
// delete_, find and count_documents have defaults built on the first three.
// Shared between threads, so every operation is const; implementations
// serialise what they must with their own locks.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::interfaces::providers {

// Field name and direction pairs of find().
using SortSpec = std::vector<std::pair<std::string, std::int32_t>>;

// Nine operations; the declaration order is the contract's order.
class MemoryProvider {
 public:
  virtual ~MemoryProvider() = default;

  virtual Result<void> append_message(std::string_view user_id, std::string_view role,
                                      std::string_view content) const = 0;
  // A turn's messages (role, content), in order. The default appends them
  // one by one, stopping at the first failure; a store may write them in
  // one transaction (all or none).
  virtual Result<void> append_messages(std::string_view user_id,
                                       const std::vector<std::pair<std::string_view, std::string_view>>& messages) const;
  // One line per message, oldest first; limit 0 means no limit.
  virtual Result<std::vector<std::string>> get_history(std::string_view user_id, std::size_t limit) const = 0;
  virtual Result<void> clear_history(std::string_view user_id) const = 0;
  // Appends each document's `role` (else "user") and `content` (else ""),
  // in order, stopping at the first failure.
  virtual Result<void> store(std::string_view user_id, std::vector<nlohmann::json> documents) const;
  // The whole history joined with line feeds.
  virtual Result<std::string> retrieve(std::string_view user_id) const;
  // `delete` is reserved in C++; this is clear_history by default.
  virtual Result<void> delete_(std::string_view user_id) const;
  // Synchronous; the defaults answer an empty list and 0.
  virtual std::vector<nlohmann::json> find(std::string_view collection, nlohmann::json filter,
                                           std::optional<SortSpec> sort) const;
  virtual std::uint64_t count_documents(std::string_view collection, nlohmann::json filter) const;
  virtual Result<std::vector<std::string>> search(std::string_view user_id, std::string_view query,
                                                  std::size_t limit) const = 0;
};

using MemoryProviderHandle = std::shared_ptr<const MemoryProvider>;

}  // namespace qm::interfaces::providers
