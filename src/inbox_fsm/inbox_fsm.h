// The inbox status of an item and which inbox action may move it where.
#pragma once
#include <optional>
#include <string_view>

namespace qm::inbox_fsm {

enum class InboxStatus { New, Acknowledged, InProgress, Blocked, Done, Dismissed };
enum class InboxAction { Acknowledge, Start, Block, Complete, Reopen, Dismiss, Snooze };

// The stored texts: "new", "acknowledged", "in_progress", "blocked", "done", "dismissed".
std::string_view status_text(InboxStatus status);
std::optional<InboxStatus> parse_status(std::string_view text);
// "acknowledge", "start", "block", "complete", "reopen", "dismiss", "snooze".
std::string_view action_text(InboxAction action);
std::optional<InboxAction> parse_action(std::string_view text);

// The status `action` leads to from `current`; none when it is not allowed.
// Snooze sends an open item back to new, done is left only by reopen, and
// dismissed is final.
std::optional<InboxStatus> transition(InboxStatus current, InboxAction action);

}  // namespace qm::inbox_fsm
