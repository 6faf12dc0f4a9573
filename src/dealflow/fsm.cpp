/*
 * Turns typed stage words into canonical stages and decides moves by scanning the header's two
 * tables. The move check and the promotion compare exactly, so callers pass their words through
 * normalize_stage or stage_or_folded first.
 */
#include "dealflow/fsm.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace qm::dealflow {

namespace fsm {

std::optional<std::string> normalize_stage(std::string_view word) {
  const std::string_view trimmed = text::trim(word);
  if (trimmed.empty()) return std::nullopt;
  const std::string folded = text::ascii_lower(trimmed);
  for (const auto& [alias, stage] : kStageWords) {
    if (alias == folded) return std::string(stage);
  }
  return std::nullopt;
}

bool can_transition(std::string_view from, std::string_view to) {
  if (from == to) return true;
  for (const auto& [a, b] : kStageMoves) {
    if (a == from && b == to) return true;
  }
  return false;
}

}  // namespace fsm

std::string auto_progress_stage_for_expected_close(std::string_view stage, std::optional<std::int64_t> expected_close_at,
                                                   std::int64_t now) {
  // The test against INT64_MAX keeps the sum from overflowing. With now = 1000000 the latest close
  // that promotes is 2209600; a close already past, but above 0, promotes too.
  if (stage == "lead" && expected_close_at && *expected_close_at > 0 &&
      (now > INT64_MAX - kAutoQualifyWindowSeconds || *expected_close_at <= now + kAutoQualifyWindowSeconds)) {
    return "qualified";
  }
  return std::string(stage);
}

std::string stage_or_folded(std::string_view word) {
  if (auto canonical = fsm::normalize_stage(word)) return *canonical;
  return text::ascii_lower(text::trim(word));
}

bool is_closed_stage(std::string_view stage) { return stage == "closed_won" || stage == "closed_lost"; }

}  // namespace qm::dealflow
