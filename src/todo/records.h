// The to-do records: stored rows, the items and results handed out, the list
// filter, and their JSON forms (every key always written).
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_fields.h"

namespace qm::todo {

// The nineteen columns of todo_items, in table order.
struct TodoRow {
  std::int32_t id = 0;
  std::string user_id;
  std::string title;
  std::optional<std::string> notes;
  std::int32_t position = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::int32_t> estimate_optimistic_minutes;
  std::optional<std::int32_t> estimate_likely_minutes;
  std::optional<std::int32_t> estimate_pessimistic_minutes;
  std::optional<std::int64_t> due_at;
  std::optional<std::string> dependency_refs;  // as stored
  std::optional<std::int32_t> contact_id;
  std::optional<std::int32_t> deal_id;
  bool requires_result = false;
  std::optional<std::string> dod;
};

// An item as the rest of the system sees it; only map_row makes one.
struct TodoItem {
  std::int32_t id = 0;
  std::string user_id;
  std::string title;
  std::optional<std::string> notes;
  std::int32_t position = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::int32_t> estimate_optimistic_minutes;
  std::optional<std::int32_t> estimate_likely_minutes;
  std::optional<std::int32_t> estimate_pessimistic_minutes;
  std::optional<std::int64_t> due_at;
  std::vector<std::string> dependency_refs;
  std::optional<std::int32_t> contact_id;
  std::optional<std::int32_t> deal_id;
  bool requires_result = false;
  std::optional<std::string> dod;

  bool operator==(const TodoItem&) const = default;
};

// A row to insert: the columns but id, texts borrowed from the caller.
struct NewTodo {
  std::string_view user_id;
  std::string_view title;
  std::optional<std::string_view> notes;
  std::int32_t position = 1;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string_view> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::int32_t> estimate_optimistic_minutes;
  std::optional<std::int32_t> estimate_likely_minutes;
  std::optional<std::int32_t> estimate_pessimistic_minutes;
  std::optional<std::int64_t> due_at;
  std::optional<std::string_view> dependency_refs;  // JSON text
  std::optional<std::int32_t> contact_id;
  std::optional<std::int32_t> deal_id;
  bool requires_result = false;
  std::optional<std::string_view> dod;
};

struct TodoResultRow {
  std::int32_t id = 0;
  std::int32_t todo_id = 0;
  std::string user_id;
  std::string modality;
  std::string summary;
  std::optional<std::string> details;
  std::int64_t occurred_at = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct TodoResult {
  std::int32_t id = 0;
  std::int32_t todo_id = 0;
  std::string user_id;
  std::string modality;
  std::string summary;
  std::optional<std::string> details;
  std::int64_t occurred_at = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const TodoResult&) const = default;
};

// The filter of item lists.
class TodoStatus {
 public:
  enum Value : std::uint8_t { Open, Completed, All };
  constexpr TodoStatus(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // Exactly "open" or "completed"; anything else, or nothing, is All.
  static TodoStatus from_option(std::optional<std::string_view> word);

 private:
  Value v_;
};

// Stored references, read as a JSON array of strings, a JSON string or a
// ",|;"-separated list, else taken from the notes.
TodoItem map_row(TodoRow row);
TodoResult map_result_row(TodoResultRow row);

// Whole Unix seconds; 0 before 1970.
std::int64_t now_ts();

// The JSON members, in order (core/record_fields.h).
template <class F>
void each_field(const TodoItem& t, F&& f) {
  f("id", t.id);
  f("user_id", t.user_id);
  f("title", t.title);
  f("notes", t.notes);
  f("position", t.position);
  f("created_at", t.created_at);
  f("updated_at", t.updated_at);
  f("completed_at", t.completed_at);
  f("t_shirt_size", t.t_shirt_size);
  f("story_points", t.story_points);
  f("estimate_optimistic_minutes", t.estimate_optimistic_minutes);
  f("estimate_likely_minutes", t.estimate_likely_minutes);
  f("estimate_pessimistic_minutes", t.estimate_pessimistic_minutes);
  f("due_at", t.due_at);
  f("dependency_refs", t.dependency_refs);
  f("contact_id", t.contact_id);
  f("deal_id", t.deal_id);
  f("requires_result", t.requires_result);
  f("dod", t.dod);
}

template <class F>
void each_field(const TodoResult& r, F&& f) {
  f("id", r.id);
  f("todo_id", r.todo_id);
  f("user_id", r.user_id);
  f("modality", r.modality);
  f("summary", r.summary);
  f("details", r.details);
  f("occurred_at", r.occurred_at);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

// Works for nlohmann::json (keys sorted) and nlohmann::ordered_json (declared order).
template <class J>
void to_json(J& j, const TodoItem& t) {
  j = record_json<J>(t);
}

template <class J>
void to_json(J& j, const TodoResult& r) {
  j = record_json<J>(r);
}

}  // namespace qm::todo
