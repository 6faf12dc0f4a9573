// Whether a plain model reply claims a completed change to one of the user's
// records ("I have created the reminder"): the tool loop does not accept such
// a reply before any tool has run in the turn.
#pragma once
#include <string_view>

namespace qm::services::agent {

// A first-person past-tense claim and a record word anywhere in the trimmed
// text; the two need not be related. Never fails.
bool looks_like_unverified_action_claim(std::string_view text);

}  // namespace qm::services::agent
