// What a turn takes of texts that the store or the model wrote: each history
// entry and recalled memory, the memory context as a whole, and the model's
// reply that is answered and stored. A longer text is cut on a character
// boundary and marked, so that no stored text prices every later prompt of
// its user out. Cutting comes before the context is laid out.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::services::query {

inline constexpr std::size_t kStoredTextLimit = 8000;
inline constexpr std::size_t kMemoryContextLimit = 131072;
inline constexpr std::size_t kReplyLimit = 65536;
inline constexpr std::string_view kStoredTextCutMark = "\n...\n[STORED TEXT TRUNCATED]";
inline constexpr std::string_view kMemoryContextCutMark = "\n...\n[MEMORY CONTEXT TRUNCATED]";
inline constexpr std::string_view kReplyCutMark = "\n...\n[REPLY TRUNCATED]";

// Entries that the history filters leave out whole stay whole (and are left
// out); a cut that falls inside a line the line filter would leave out ends
// before that line.
void bound_history_entries(std::vector<std::string>& entries);
// Memories that the filter leaves out stay whole (and are left out).
void bound_recalled_memories(std::vector<std::string>& memories);
void bound_memory_context(std::string& memory_context);
void bound_reply(std::string& reply);

// A reply that arrives in pieces: each piece as far as the bound allows, the
// mark after the last byte let through, nothing after that.
class ReplyBound {
 public:
  // None once the reply has been cut.
  std::optional<std::string> pass(std::string piece);

 private:
  std::size_t taken_ = 0;
  bool cut_ = false;
};

}  // namespace qm::services::query
