#include "services/query/context_bounds.h"

#include "services/query/memory_context.h"
#include "services/query/prompt_text.h"

namespace qm::services::query {
namespace {

// Cuts at `end` (a character boundary) and marks.
void cut_at(std::string& text, std::size_t end, std::string_view mark) {
  text.resize(end);
  text += mark;
}

void cut_marked(std::string& text, std::size_t limit, std::string_view mark) {
  if (text.size() > limit) cut_at(text, utf8_prefix(text, limit).size(), mark);
}

}  // namespace

void bound_history_entries(std::vector<std::string>& entries) {
  for (auto& entry : entries) {
    if (entry.size() <= kStoredTextLimit) continue;
    if (is_context_document_memory(entry) || looks_like_autonomy_status_summary(entry)) continue;
    std::size_t end = utf8_prefix(entry, kStoredTextLimit).size();
    // The line filter reads whole lines: a line it would leave out keeps
    // none of its start either.
    const std::size_t newline = end == 0 ? std::string::npos : entry.rfind('\n', end - 1);
    const std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
    const std::size_t line_end = entry.find('\n', end);
    std::string_view line = std::string_view(entry).substr(line_start, line_end - line_start);
    if (line_end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (should_skip_memory_line(line)) end = newline == std::string::npos ? 0 : newline;
    cut_at(entry, end, kStoredTextCutMark);
  }
}

void bound_recalled_memories(std::vector<std::string>& memories) {
  for (auto& memory : memories) {
    if (memory.size() > kStoredTextLimit && !should_skip_memory_line(memory)) {
      cut_marked(memory, kStoredTextLimit, kStoredTextCutMark);
    }
  }
}

void bound_memory_context(std::string& memory_context) {
  cut_marked(memory_context, kMemoryContextLimit, kMemoryContextCutMark);
}

void bound_reply(std::string& reply) { cut_marked(reply, kReplyLimit, kReplyCutMark); }

std::optional<std::string> ReplyBound::pass(std::string piece) {
  if (cut_) return std::nullopt;
  if (taken_ + piece.size() > kReplyLimit) {
    cut_at(piece, utf8_prefix(piece, kReplyLimit - taken_).size(), kReplyCutMark);
    cut_ = true;
  }
  taken_ += piece.size();
  return piece;
}

}  // namespace qm::services::query
