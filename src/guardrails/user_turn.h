// The current user message inside a composed turn prompt.
#pragma once
#include <string>
#include <string_view>

namespace qm::guardrails {

// The heading of the user-message block the prompt builders write.
inline constexpr std::string_view kUserTurnMarker = "[TRUSTED_USER_TURN] CURRENT USER MESSAGE:\n";

// The text after the LAST user-turn marker, up to the "\n\nUSER IDENTIFIER:"
// that follows it, trimmed; the last one because memory or extra prompt text
// earlier in the prompt may quote the marker. Without a marker, the whole
// prompt up to the first "\n\nUSER IDENTIFIER:".
std::string extract_user_turn(std::string_view prompt);

}  // namespace qm::guardrails
