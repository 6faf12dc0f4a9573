// Sizes, estimates and modalities read from to-do text, and the cleaning of
// dependency reference lists. Pure functions; the patterns are compiled once.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qm::todo {

struct TodoSizing {
  std::string t_shirt_size;  // XS, S, M, L, XL or XXL
  std::int32_t story_points = 1;
  std::int32_t estimate_optimistic_minutes = 0;
  std::int32_t estimate_likely_minutes = 0;
  std::int32_t estimate_pessimistic_minutes = 0;

  bool operator==(const TodoSizing&) const = default;
};

struct ExplicitSizing {
  std::optional<std::string> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::int32_t> likely_minutes;

  bool any() const { return t_shirt_size || story_points || likely_minutes; }
};

// Explicit "T-Shirt Size:", "Story Points:" and "Time Estimate:" lines win;
// otherwise a keyword score over the lower-cased text decides.
TodoSizing infer_todo_sizing(std::string_view title, const std::optional<std::string>& notes);
// The first match of each explicit line in the text.
ExplicitSizing parse_explicit_todo_sizing(std::string_view text);

// The spellings of a result's modality (trimmed, ASCII lower-cased) with the
// modality each names.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kModalityWords{{
    {"call", "call"},
    {"phone", "call"},
    {"phone_call", "call"},
    {"email", "email"},
    {"mail", "email"},
    {"text", "text"},
    {"sms", "text"},
    {"message", "text"},
    {"meeting", "meeting"},
    {"in_person", "meeting"},
    {"in-person", "meeting"},
    {"other", "other"},
}};

// "call", "email", "text", "meeting" or "other", from the accepted spellings.
Result<std::string> normalize_modality(std::string_view modality);
// Trimmed, lower-cased, empty and repeated entries dropped, first order kept.
std::vector<std::string> normalize_dependency_refs(const std::vector<std::string>& refs);
// References named after "Depends on:", "Blocked by:" and the like in notes.
std::vector<std::string> parse_dependency_refs_from_notes(std::string_view notes);

// ASCII-only case mapping, as the stored texts expect.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

}  // namespace qm::todo
