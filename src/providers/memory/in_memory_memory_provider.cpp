/*
 * Keeps messages per user in a map of vectors, in order of arrival, and turns them into text lines
 * only when they are read. Histories and documents have separate locks, so document queries never
 * wait for message writes. Reads share a lock and return copies, which stay usable after a later
 * append or clear.
 */
#include "providers/memory/in_memory_memory_provider.h"

#include <mutex>

#include "providers/memory/memory_text.h"
#include "providers/memory/sqlite_memory_provider.h"

namespace qm::providers::memory {

Result<void> InMemoryMemoryProvider::append_message(std::string_view user_id, std::string_view role,
                                                    std::string_view content) const {
  std::unique_lock lock(history_mu_);
  auto& list = history_[std::string(user_id)];
  // Read under the lock, so messages are stamped in the order they are stored. If the clock fails,
  // nothing is appended; at most an empty list remains, which reads like an unknown user.
  const std::int64_t now = QM_TRY(unix_now());
  list.push_back({std::string(role), std::string(content), now});
  return {};
}

Result<std::vector<std::string>> InMemoryMemoryProvider::get_history(std::string_view user_id,
                                                                     std::size_t limit) const {
  std::shared_lock lock(history_mu_);
  std::vector<std::string> lines;
  auto it = history_.find(std::string(user_id));
  if (it == history_.end()) return lines;
  const auto& list = it->second;
  // Compared before subtracting, since the sizes are unsigned: 10 messages with limit 3 start at
  // 7, while 2 messages with limit 3, or limit 0, start at 0.
  const std::size_t start = (limit != 0 && list.size() > limit) ? list.size() - limit : 0;
  lines.reserve(list.size() - start);
  for (std::size_t i = start; i < list.size(); ++i) {
    lines.push_back(history_line(list[i].timestamp, list[i].role, list[i].content));
  }
  return lines;
}

Result<void> InMemoryMemoryProvider::clear_history(std::string_view user_id) const {
  std::unique_lock lock(history_mu_);
  history_.erase(std::string(user_id));
  return {};
}

// The sort argument is ignored; documents come back in stored order.
std::vector<nlohmann::json> InMemoryMemoryProvider::find(std::string_view collection, nlohmann::json query,
                                                         std::optional<interfaces::providers::SortSpec>) const {
  std::shared_lock lock(documents_mu_);
  auto it = documents_.find(std::string(collection));
  if (it == documents_.end()) return {};
  // A null query returns everything, even documents that are not objects, which the loop below
  // would skip.
  if (query.is_null()) return it->second;
  std::vector<nlohmann::json> kept;
  for (const auto& value : it->second) {
    if (!value.is_object()) continue;
    bool match = true;
    // Each query member must be present with an equal value: {"a":1} keeps {"a":1,"b":2} and drops
    // {"b":2}. An empty object, or a query that is not an object, sets no condition and keeps
    // every object.
    if (query.is_object()) {
      for (auto f = query.begin(); f != query.end() && match; ++f) {
        auto m = value.find(f.key());
        match = m != value.end() && *m == f.value();
      }
    }
    if (match) kept.push_back(value);
  }
  return kept;
}

std::uint64_t InMemoryMemoryProvider::count_documents(std::string_view collection, nlohmann::json query) const {
  // Takes no lock here because find locks documents_mu_ itself, and one thread must not lock a
  // shared_mutex twice.
  return find(collection, std::move(query), std::nullopt).size();
}

Result<std::vector<std::string>> InMemoryMemoryProvider::search(std::string_view, std::string_view,
                                                                std::size_t) const {
  return std::vector<std::string>{};
}

}  // namespace qm::providers::memory
