/*
 * Gives memory providers default operations composed from the append, history and clear calls that
 * each implementation supplies.
 */
#include "interfaces/providers/memory_provider.h"

namespace qm::interfaces::providers {

namespace {

// A document that is no object, a missing key and a value that is not a string all give the
// fallback, so a numeric `content` is appended as empty text.
std::string member_text(const nlohmann::json& document, const char* key, const char* fallback) {
  if (document.is_object()) {
    const auto it = document.find(key);
    if (it != document.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace

Result<void> MemoryProvider::store(std::string_view user_id, std::vector<nlohmann::json> documents) const {
  for (const auto& document : documents) {
    // The texts are temporaries that die after this call, so an implementation must copy what it
    // keeps.
    QM_TRY(append_message(user_id, member_text(document, "role", "user"), member_text(document, "content", "")));
  }
  return {};
}

Result<void> MemoryProvider::append_messages(
    std::string_view user_id, const std::vector<std::pair<std::string_view, std::string_view>>& messages) const {
  for (const auto& [role, content] : messages) QM_TRY(append_message(user_id, role, content));
  return {};
}

Result<std::string> MemoryProvider::retrieve(std::string_view user_id) const {
  const auto lines = QM_TRY(get_history(user_id, 0));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator precedes each line but the first, so there is no trailing line feed and an
    // empty history gives empty text.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<void> MemoryProvider::delete_(std::string_view user_id) const { return clear_history(user_id); }

// The arguments are ignored, so an empty list does not show that nothing is stored.
std::vector<nlohmann::json> MemoryProvider::find(std::string_view, nlohmann::json, std::optional<SortSpec>) const {
  return {};
}

std::uint64_t MemoryProvider::count_documents(std::string_view, nlohmann::json) const { return 0; }

}  // namespace qm::interfaces::providers
