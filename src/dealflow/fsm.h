// The seven deal stages, the words that name them, the moves between them
// and the promotion of a lead whose close is near. Pure functions.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::dealflow {

inline constexpr std::string_view kInvalidStageAllowed =
    "Allowed: lead, qualified, proposal, negotiation, contract, closed_won, closed_lost";
// The stage of a deal created without one.
inline constexpr std::string_view kNewDealStage = "lead";
// A lead closing within this many seconds is treated as qualified.
inline constexpr std::int64_t kAutoQualifyWindowSeconds = 1209600;

namespace fsm {

// Every word a stage is named by (trimmed, ASCII case folded) with the stage
// it names; each stage names itself.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kStageWords{{
    {"lead", "lead"},
    {"new", "lead"},
    {"prospect", "lead"},
    {"prospecting", "lead"},
    {"discovery", "lead"},
    {"renewal", "lead"},
    {"qualified", "qualified"},
    {"qualification", "qualified"},
    {"proposal", "proposal"},
    {"quote", "proposal"},
    {"quoted", "proposal"},
    {"plan", "proposal"},
    {"planning", "proposal"},
    {"negotiation", "negotiation"},
    {"negotiating", "negotiation"},
    {"contract", "contract"},
    {"close", "contract"},
    {"closing", "contract"},
    {"closed_won", "closed_won"},
    {"closed won", "closed_won"},
    {"closed-won", "closed_won"},
    {"won", "closed_won"},
    {"closed_lost", "closed_lost"},
    {"closed lost", "closed_lost"},
    {"closed-lost", "closed_lost"},
    {"lost", "closed_lost"},
}};

// Every move between stages besides staying put.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kStageMoves{{
    {"lead", "qualified"},
    {"lead", "closed_lost"},
    {"qualified", "proposal"},
    {"qualified", "closed_lost"},
    {"proposal", "negotiation"},
    {"proposal", "closed_lost"},
    {"negotiation", "contract"},
    {"negotiation", "closed_lost"},
    {"contract", "closed_won"},
    {"contract", "closed_lost"},
    {"closed_lost", "lead"},
}};

// The canonical stage a typed word names (trimmed, ASCII case folded), or none.
std::optional<std::string> normalize_stage(std::string_view word);
// Whether a deal in `from` may be put in `to`; both canonical, compared exactly.
bool can_transition(std::string_view from, std::string_view to);

}  // namespace fsm

// "qualified" for exactly "lead" with 0 < expected_close_at <= now + 14 days;
// otherwise the stage unchanged.
std::string auto_progress_stage_for_expected_close(std::string_view stage, std::optional<std::int64_t> expected_close_at,
                                                   std::int64_t now);

// The canonical word, else the word trimmed and ASCII-lower-cased (which then
// only matches itself).
std::string stage_or_folded(std::string_view word);

bool is_closed_stage(std::string_view stage);

}  // namespace qm::dealflow
