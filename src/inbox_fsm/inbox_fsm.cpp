/*
 * Keeps the inbox state machine in constant tables, two lists of texts and a grid of next
 * statuses, all indexed by the numeric values of the enums. The enumerators, the texts and the
 * grid's rows and columns must therefore change order together. The functions hold no state, and
 * an unknown word or a forbidden move gives an empty optional.
 */
#include "inbox_fsm/inbox_fsm.h"

#include <array>

namespace qm::inbox_fsm {
namespace {

// Position is meaning: "blocked" stands at index 3, the value of InboxStatus::Blocked.
constexpr std::array<std::string_view, 6> kStatusTexts = {"new", "acknowledged", "in_progress",
                                                          "blocked", "done", "dismissed"};
constexpr std::array<std::string_view, 7> kActionTexts = {"acknowledge", "start", "block", "complete",
                                                          "reopen", "dismiss", "snooze"};

using S = InboxStatus;
// Marks a cell whose action is refused from that row's status.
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

// The index of the match becomes the enum value: "block" is found at 2, which is
// InboxAction::Block. The match is exact, so "Block" finds nothing.
template <class E, std::size_t N>
std::optional<E> parse(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The value must be a declared enumerator, as the index is not checked. The view points at a
// literal and stays valid.
std::string_view status_text(InboxStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }
std::optional<InboxStatus> parse_status(std::string_view text) { return parse<InboxStatus>(kStatusTexts, text); }
std::string_view action_text(InboxAction action) { return kActionTexts[static_cast<std::size_t>(action)]; }
std::optional<InboxAction> parse_action(std::string_view text) { return parse<InboxAction>(kActionTexts, text); }

std::optional<InboxStatus> transition(InboxStatus current, InboxAction action) {
  // Blocked with Start reads row 3, column 1 and gives InProgress; Done with Complete reads row 4,
  // column 3, which is empty.
  return kTable[static_cast<std::size_t>(current)][static_cast<std::size_t>(action)];
}

}  // namespace qm::inbox_fsm
