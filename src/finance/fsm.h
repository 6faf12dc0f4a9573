// The two status machines of the ledger. The same rules stand as triggers
// in the database; these are consulted before a write so a refused move gets
// the operation's own message.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm::finance::fsm {

// The canonical intent status of a loosely written word, or none.
std::optional<std::string> normalize_payment_intent_status(std::string_view word);
// The canonical settlement status of a loosely written word, or none.
std::optional<std::string> normalize_settlement_status(std::string_view word);

// Both words canonical; an unchanged status is always allowed.
bool can_transition_payment_intent(std::string_view from, std::string_view to);
// Whether a settlement row with status `next` may follow the intent's latest
// settlement status (absent: the intent has none yet). Both normalised here.
bool can_append_settlement_transition(const std::optional<std::string_view>& previous, std::string_view next);

}  // namespace qm::finance::fsm
