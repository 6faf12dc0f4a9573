/*
 * Narrows one view of the prompt from both ends and copies only the result.
 */
#include "guardrails/user_turn.h"

#include "core/text.h"

namespace qm::guardrails {

std::string extract_user_turn(std::string_view prompt) {
  std::string_view turn = prompt;
  if (const auto marker = prompt.rfind(kUserTurnMarker); marker != std::string_view::npos) {
    turn = prompt.substr(marker + kUserTurnMarker.size());
  }
  // Runs after the marker cut, so an identifier heading earlier in the prompt cannot end the turn.
  if (const auto id = turn.find("\n\nUSER IDENTIFIER:"); id != std::string_view::npos) turn = turn.substr(0, id);
  return std::string(text::trim(turn));
}

}  // namespace qm::guardrails
