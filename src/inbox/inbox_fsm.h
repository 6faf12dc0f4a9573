// The inbox status of an item, the actions a user names to change it, the
// readers that take both from free text, and which action may move an item
// where.
#pragma once
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace qm::inbox {

enum class InboxStatus { New, Acknowledged, InProgress, Blocked, Done, Dismissed };
enum class InboxAction { Acknowledge, Start, Block, Complete, Reopen, Dismiss, Snooze };

// The words of the actions, each action's own word first.
inline constexpr std::array<std::pair<std::string_view, InboxAction>, 13> kActionWords{{
    {"acknowledge", InboxAction::Acknowledge},
    {"ack", InboxAction::Acknowledge},
    {"start", InboxAction::Start},
    {"block", InboxAction::Block},
    {"blocked", InboxAction::Block},
    {"complete", InboxAction::Complete},
    {"done", InboxAction::Complete},
    {"reopen", InboxAction::Reopen},
    {"undo", InboxAction::Reopen},
    {"undone", InboxAction::Reopen},
    {"dismiss", InboxAction::Dismiss},
    {"dismissed", InboxAction::Dismiss},
    {"snooze", InboxAction::Snooze},
}};

// The canonical (stored) word: "new", "acknowledged", "in_progress",
// "blocked", "done", "dismissed".
std::string_view status_text(InboxStatus status);

// Both readers trim Unicode white space, lower-case ASCII letters and then
// compare whole words; nothing else is folded ("in-progress" is no word).
// Actions: acknowledge/ack, start, block/blocked, complete/done,
// reopen/undo/undone, dismiss/dismissed, snooze.
std::optional<InboxAction> parse_inbox_action(std::string_view text);
// Statuses: new, acknowledged/ack, in_progress/"in progress"/started, blocked,
// done/complete/completed, dismissed/archived.
std::optional<InboxStatus> parse_inbox_status_state(std::string_view text);

namespace inbox_fsm {
// The status `action` leads to from `current`; none when it is not allowed.
// Snooze sends an open item back to new, done is left only by reopen (to
// in_progress), and dismissed is final.
std::optional<InboxStatus> transition(InboxStatus current, InboxAction action);
}  // namespace inbox_fsm

}  // namespace qm::inbox
