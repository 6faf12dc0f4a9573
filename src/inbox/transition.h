// A manual transition of one inbox item. The item is read afresh from its own
// record, however far down the inbox it stands; complete, reopen and snooze
// first change the record behind a to-do, reminder or task item, and the new
// status is stored only when that worked, so the stored status never claims
// what the record does not show.
// Every other pair changes only the inbox status.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/ui_event.h"
#include "inbox/inbox_fsm.h"
#include "inbox/item.h"

namespace qm::inbox {

// Owned by "human", waiting on a person, and new, acknowledged, in progress
// or blocked.
bool inbox_item_actionable(const InboxItemResponse& item);

struct TransitionRefusal {
  enum class Kind { invalid, not_owned, not_found, failed } kind;
  std::string message;
};
struct InboxTransition {
  InboxItemResponse item;
  std::string from;
  std::string to;
};
struct TransitionOutcome {
  std::optional<InboxTransition> done;
  std::optional<TransitionRefusal> refusal;
};
// `now` is when a snoozed reminder's quarter of an hour starts (its due time
// when later).
TransitionOutcome transition_inbox_item(const std::string& db_path, const std::string& user_id,
                                        const std::string& origin_ref, InboxAction action, std::int64_t now);

// "inbox_transition", then "<source>_state_changed" for a to-do, reminder or
// task item; `action` is the word as asked.
void announce_inbox_transition(const UiEventSender& events, const std::string& user_id, const std::string& action,
                               const std::string& origin_ref, const InboxTransition& transition, std::int64_t now);

}  // namespace qm::inbox
