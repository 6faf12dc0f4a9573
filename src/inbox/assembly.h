// The unified inbox of one user, built afresh on every call from the user's
// reminders, to-do items, scheduled tasks and plans (each store in its own
// file, db/store_files.h), with the statuses the user stored
// (inbox_item_states) applied; then de-duplicated, filtered,
// sorted by urgency and paged. It only reads: due reminders stay as they are.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "inbox/due_time.h"
#include "inbox/item.h"

namespace qm::inbox {

// Every listed item shows the status stored for it, however long ago it was
// set. Without `include_done` each source is read for its open records only
// (plans: those that still give an open step, each step judged by its own
// status), and items whose status is "done" or "dismissed" are dropped. A
// reminder, to-do or task that is done stays done whatever status was stored
// for it, and a stored "done" on one that is open again no longer counts; a
// plan step or plan shows its stored status. Order: priority (urgent, high,
// normal, other), due time (none last), newer first; ties keep reminders,
// to-dos, tasks, plans. The page is cut from that one merged order, so pages
// side by side hold every item once: reminders, to-dos and tasks are read in
// it, at most `limit + offset` kept rows of each; plans are all read, since
// their steps' priorities and due times come from their texts.
Result<std::vector<InboxItemResponse>> build_inbox_items(const std::string& db_path, const std::string& user_id,
                                                         std::uint64_t limit, std::uint64_t offset, bool include_done,
                                                         const DueClock& clock = system_due_clock());

// How many of the user's open inbox items wait on the user
// (inbox_item_actionable), all of them counted: the same items, statuses and
// plan steps as build_inbox_items without done items, read a page at a time
// and never held together.
Result<std::uint64_t> count_actionable_items(const std::string& db_path, const std::string& user_id,
                                             const DueClock& clock = system_due_clock());

// The one item of `origin_ref` as the inbox with done items shows it, read
// from its own record however far down the inbox it stands; none when the
// user's inbox has no such item (another user's record, a to-do behind its
// plan step, a ref of no record).
Result<std::optional<InboxItemResponse>> find_inbox_item(const std::string& db_path, const std::string& user_id,
                                                         const std::string& origin_ref,
                                                         const DueClock& clock = system_due_clock());

}  // namespace qm::inbox
