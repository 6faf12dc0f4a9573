#include "inbox/item.h"

namespace qm::inbox {

namespace {
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const InboxItemResponse& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = i.id;
  j["source_type"] = i.source_type;
  j["source_id"] = i.source_id;
  j["title"] = i.title;
  j["details"] = or_null(i.details);
  j["owner"] = i.owner;
  j["status"] = i.status;
  j["priority"] = i.priority;
  j["due_at"] = or_null(i.due_at);
  j["created_at"] = i.created_at;
  j["updated_at"] = i.updated_at;
  j["requires_human_action"] = i.requires_human_action;
  j["origin_ref"] = i.origin_ref;
  j["contact_id"] = or_null(i.contact_id);
  j["deal_id"] = or_null(i.deal_id);
  j["dependency_refs"] = i.dependency_refs;
  j["t_shirt_size"] = or_null(i.t_shirt_size);
  j["story_points"] = or_null(i.story_points);
  j["estimate_optimistic_minutes"] = or_null(i.estimate_optimistic_minutes);
  j["estimate_likely_minutes"] = or_null(i.estimate_likely_minutes);
  j["estimate_pessimistic_minutes"] = or_null(i.estimate_pessimistic_minutes);
  j["dod"] = or_null(i.dod);
  j["requires_result"] = i.requires_result;
  j["has_result"] = i.has_result;
  j["last_result_modality"] = or_null(i.last_result_modality);
  return j;
}

std::string reminder_ref(std::int32_t id) { return "reminder:" + std::to_string(id); }
std::string todo_ref(std::int32_t id) { return "todo:" + std::to_string(id); }
std::string task_ref(std::int32_t id) { return "task:" + std::to_string(id); }
std::string plan_ref(std::int32_t plan_id) { return "plan:" + std::to_string(plan_id); }

}  // namespace qm::inbox
