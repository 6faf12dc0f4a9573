// The user side of a turn as the model sees it: the due-reminders block, the
// context-document block of autonomy turns, and the prompt text of
// provenance-labelled blocks around the instruction and the user's message.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reminders/reminder_store.h"

namespace qm::services::query {

inline constexpr std::size_t kDueReminderLimit = 10;
inline constexpr std::size_t kContextDocumentLimit = 8000;
inline constexpr std::string_view kContextTruncationMark = "\n...\n[CONTEXT_DOC TRUNCATED]";

// For the ordinary generation.
extern const std::string_view kFullInstruction;
// For the structured, image and streamed generations.
extern const std::string_view kShortInstruction;

// Full Unicode lower-casing.
std::string lowered(std::string_view text);
// Lower-cased, it holds both "autonomous" and "heartbeat".
bool is_autonomy_tick(std::string_view text);

// None for no reminders.
std::optional<std::string> due_reminders_block(const std::vector<reminders::ReminderItem>& due);
// None for no document or a blank one. A longer document is cut at 8000
// bytes, or just before the character that would be split there.
std::optional<std::string> autonomy_context_block(const std::optional<std::string>& context_document);
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Whose words the turn's text is: the user's own message, or the text of work
// the model or the heartbeat queued (a job, a scheduled task, a wake-up),
// which is shown as data of that work and never under the user's heading.
enum class MessageSource { User, QueuedWork };

std::string build_prompt_text(std::string_view memory_context, const std::optional<std::string>& prompt,
                              std::string_view instruction, std::string_view message, std::string_view user_id,
                              MessageSource source = MessageSource::User);

}  // namespace qm::services::query
