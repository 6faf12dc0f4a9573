// The windows a usage summary covers (GET /llm/budget/summary).
#pragma once
#include <array>
#include <string_view>

namespace qm::llm_budgeting {

// Read trimmed and case-folded; the first is what any other word (or none) reads.
inline constexpr std::array<std::string_view, 2> kSummaryWindows = {"day", "hour"};

}  // namespace qm::llm_budgeting
