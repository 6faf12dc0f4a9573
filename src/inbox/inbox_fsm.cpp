/*
 * Turns status and action words into enum values and looks up the status an action leads to. Both
 * word readers run the same matching template over their own list of pairs, while transition reads
 * a fixed grid. The enums' declaration order is part of the data here: the status texts and the
 * grid's rows and columns are indexed by it, so a new or moved enumerator has to be matched in
 * each.
 */
#include "inbox/inbox_fsm.h"

#include <array>
#include <string>
#include <utility>

#include "core/text.h"

namespace qm::inbox {
namespace {

constexpr std::array<std::string_view, 6> kStatusTexts = {"new", "acknowledged", "in_progress",
                                                          "blocked", "done", "dismissed"};

using S = InboxStatus;
using A = InboxAction;
// An empty optional, so a refused move stands out as "no" in the grid.
constexpr std::optional<S> no;

// Rows: current status; columns: the actions in declaration order.
constexpr std::array<std::array<std::optional<S>, 7>, 6> kTable = {{
    //   acknowledge        start           block         complete  reopen         dismiss       snooze
    {S::Acknowledged, S::InProgress, S::Blocked, S::Done, no, S::Dismissed, S::New},  // new
    {no, S::InProgress, S::Blocked, S::Done, no, S::Dismissed, S::New},               // acknowledged
    {no, no, S::Blocked, S::Done, no, S::Dismissed, S::New},                          // in_progress
    {no, S::InProgress, no, S::Done, no, S::Dismissed, S::New},                       // blocked
    {no, no, no, no, S::InProgress, no, no},                                          // done
    {no, no, no, no, no, no, no},                                                     // dismissed
}};

// Includes each word status_text can return, so a stored status reads back as the same value.
constexpr std::pair<std::string_view, S> kStatusWords[] = {
    {"new", S::New},           {"acknowledged", S::Acknowledged}, {"ack", S::Acknowledged},
    {"in_progress", S::InProgress}, {"in progress", S::InProgress}, {"started", S::InProgress},
    {"blocked", S::Blocked},   {"done", S::Done},                 {"complete", S::Done},
    {"completed", S::Done},    {"dismissed", S::Dismissed},       {"archived", S::Dismissed},
};

template <class Words>
auto read_word(const Words& words, std::string_view text) -> std::optional<decltype(words[0].second)> {
  std::string word(text::trim(text));
  if (word.empty()) return std::nullopt;
  for (char& c : word) {
    // Shifts only A to Z, leaving the bytes of other UTF-8 characters as they are: " Done " is
    // trimmed, becomes "done" and matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [w, value] : words) {
    if (w == word) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view status_text(InboxStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

std::optional<InboxAction> parse_inbox_action(std::string_view text) { return read_word(kActionWords, text); }
std::optional<InboxStatus> parse_inbox_status_state(std::string_view text) { return read_word(kStatusWords, text); }

namespace inbox_fsm {
std::optional<InboxStatus> transition(InboxStatus current, InboxAction action) {
  // Both values must be declared enumerators, since the indexes are unchecked. Done with Reopen
  // reads row 4, column 4: InProgress.
  return kTable[static_cast<std::size_t>(current)][static_cast<std::size_t>(action)];
}
}  // namespace inbox_fsm

}  // namespace qm::inbox
