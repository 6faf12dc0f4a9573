// What of a user's history and recalled memories goes into a turn's prompt:
// copies of the context document, autonomy status lines and lines about API
// keys or authorization headers are left out; the rest is laid out as one
// memory-context text after the due-reminders block. Also the text the
// prompt-injection screen reads of it: all of it but the user's own past
// messages, told apart by the entries themselves, never by a line's look.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::services::query {

inline constexpr std::size_t kHistoryLimit = 12;
inline constexpr std::size_t kMemorySearchLimit = 5;
inline constexpr std::string_view kRelevantMemoryHeader =
    "RELEVANT MEMORY (unverified; use only if clearly applicable to the user's request):\n";

// Whether memories are searched for this message: a topic word, or at least
// 12 bytes and 3 words once trimmed.
bool should_include_semantic_memory(std::string_view message);
// The entries without context-document copies and status summaries, joined
// by line feeds.
std::string sanitize_history_entries(std::vector<std::string> entries);
// The role an entry of the memory's history starts with ("[YYYY-MM-DD HH:MM]
// role: ..."); none for text of another form. Only the entry's own start
// counts: a line inside its text that looks like one is text.
std::optional<std::string_view> history_entry_role(std::string_view entry);
// A stored entry (a history entry or a recalled memory) as the prompt shows
// it: its own "[time] " or "[time] role: " start as written, the text after
// it rendered as untrusted text, its later lines indented under the first.
std::string render_memory_entry(std::string_view entry);
// The text of the user's own message that comes last in the entries (role
// "user"), its entry's start left off; empty when none is the user's.
std::string last_user_message(const std::vector<std::string>& entries);
// The entries the screen reads: every one but the user's own messages.
std::vector<std::string> entries_to_screen(const std::vector<std::string>& entries);
std::string build_memory_context(std::string history, std::vector<std::string> memories,
                                 std::optional<std::string> due_reminders);
bool should_skip_memory_line(std::string_view line);
bool is_context_document_memory(std::string_view text);
bool looks_like_autonomy_status_summary(std::string_view text);

}  // namespace qm::services::query
