/*
 * Turns stored to-do and result rows into the items and results handed out, and supplies the list
 * filter and the clock. Most of the work is in the dependency references: map_row reads the stored
 * text through read_stored_refs, normalizes it, and turns to the item's notes when nothing is
 * left. The other columns pass through unchanged, and no state is kept between calls.
 */
#include "todo/records.h"

#include "db/store_files.h"

#include <chrono>

#include "core/json_text.h"
#include "core/text.h"
#include "todo/sizing.h"

namespace qm::todo {
namespace {

// Blank pieces are dropped, so "a, b;;c" gives a, b and c.
std::vector<std::string> split_raw(std::string_view raw) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t cut = raw.find_first_of(",|;");
    std::string_view piece = text::trim(raw.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    // The last piece is already taken here; with npos, cut + 1 would wrap to 0 and the loop would
    // never end.
    if (cut == std::string_view::npos) break;
    raw.remove_prefix(cut + 1);
  }
  return out;
}

std::vector<std::string> read_stored_refs(const std::string& stored) {
  // JSON is tried first because split_raw would cut an array at its commas and leave brackets and
  // quotes in the pieces.
  const nlohmann::json parsed = json_text::parse_or_discarded(stored);
  if (parsed.is_array() &&
      std::all_of(parsed.begin(), parsed.end(), [](const nlohmann::json& e) { return e.is_string(); })) {
    std::vector<std::string> out;
    for (const auto& e : parsed) out.push_back(e.get<std::string>());
    return out;
  }
  if (parsed.is_string()) return {parsed.get<std::string>()};
  return split_raw(stored);
}

}  // namespace

TodoStatus TodoStatus::from_option(std::optional<std::string_view> word) {
  if (word && *word == "open") return Open;
  if (word && *word == "completed") return Completed;
  return All;
}

TodoItem map_row(TodoRow row) {
  std::vector<std::string> refs;
  if (row.dependency_refs) refs = normalize_dependency_refs(read_stored_refs(*row.dependency_refs));
  // A stored empty array also ends up here. The notes must be read before the return below moves
  // them out of the row.
  if (refs.empty() && row.notes) refs = parse_dependency_refs_from_notes(*row.notes);
  return TodoItem{row.id,
                  std::move(row.user_id),
                  std::move(row.title),
                  std::move(row.notes),
                  row.position,
                  row.created_at,
                  row.updated_at,
                  row.completed_at,
                  std::move(row.t_shirt_size),
                  row.story_points,
                  row.estimate_optimistic_minutes,
                  row.estimate_likely_minutes,
                  row.estimate_pessimistic_minutes,
                  row.due_at,
                  std::move(refs),
                  row.contact_id,
                  row.deal_id,
                  row.requires_result,
                  std::move(row.dod)};
}

TodoResult map_result_row(TodoResultRow row) {
  return TodoResult{row.id,
                    row.todo_id,
                    std::move(row.user_id),
                    std::move(row.modality),
                    std::move(row.summary),
                    std::move(row.details),
                    row.occurred_at,
                    row.created_at,
                    row.updated_at};
}

std::int64_t now_ts() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace qm::todo
