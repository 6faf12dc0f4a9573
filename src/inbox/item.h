// One entry of the unified inbox, whatever its source: a reminder, a to-do
// item, a scheduled task, a plan step, or a whole plan to review. Every entry
// names its source with an origin reference: "reminder:<id>", "todo:<id>",
// "task:<id>", "plan_step:<plan id>:<step position>" or "plan:<plan id>";
// stored inbox statuses are keyed by it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::inbox {

struct InboxItemResponse {
  std::string id;           // always origin_ref
  std::string source_type;  // "reminder", "todo", "task", "plan_step" (plan review items too)
  std::int32_t source_id = 0;  // the plan's id for plan items
  std::string title;
  std::optional<std::string> details;
  std::string owner = "human";
  std::string status;
  std::string priority = "normal";
  std::optional<std::int64_t> due_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool requires_human_action = true;
  std::string origin_ref;
  std::optional<std::int32_t> contact_id;
  std::optional<std::int32_t> deal_id;
  std::vector<std::string> dependency_refs;
  std::optional<std::string> t_shirt_size;
  std::optional<std::int32_t> story_points;
  std::optional<std::int32_t> estimate_optimistic_minutes;
  std::optional<std::int32_t> estimate_likely_minutes;
  std::optional<std::int32_t> estimate_pessimistic_minutes;
  std::optional<std::string> dod;
  bool requires_result = false;
  bool has_result = false;
  std::optional<std::string> last_result_modality;
};

// All 25 keys in declaration order; an absent value is null.
template <class F>
void each_field(const InboxItemResponse& i, F&& f) {
  f("id", i.id);
  f("source_type", i.source_type);
  f("source_id", i.source_id);
  f("title", i.title);
  f("details", i.details);
  f("owner", i.owner);
  f("status", i.status);
  f("priority", i.priority);
  f("due_at", i.due_at);
  f("created_at", i.created_at);
  f("updated_at", i.updated_at);
  f("requires_human_action", i.requires_human_action);
  f("origin_ref", i.origin_ref);
  f("contact_id", i.contact_id);
  f("deal_id", i.deal_id);
  f("dependency_refs", i.dependency_refs);
  f("t_shirt_size", i.t_shirt_size);
  f("story_points", i.story_points);
  f("estimate_optimistic_minutes", i.estimate_optimistic_minutes);
  f("estimate_likely_minutes", i.estimate_likely_minutes);
  f("estimate_pessimistic_minutes", i.estimate_pessimistic_minutes);
  f("dod", i.dod);
  f("requires_result", i.requires_result);
  f("has_result", i.has_result);
  f("last_result_modality", i.last_result_modality);
}
nlohmann::ordered_json to_json(const InboxItemResponse& item);

std::string reminder_ref(std::int32_t id);
std::string todo_ref(std::int32_t id);
std::string task_ref(std::int32_t id);
std::string plan_ref(std::int32_t plan_id);

// The source and id a reference names: "reminder", "todo" or "task" with the
// record's id, "plan" with the plan id of either plan ref (its step position
// unread). None for any other text; whether the text is exactly the ref of
// that record is left to the item built from it.
struct OriginRef {
  std::string_view source;
  std::int32_t id = 0;
};
std::optional<OriginRef> parse_origin_ref(std::string_view ref);
// The plan id of "plan_step:<id>:<position>" or "plan:<id>".
std::optional<std::int32_t> plan_id_of_ref(std::string_view ref);

}  // namespace qm::inbox
