#include "inbox/item.h"

#include "core/record_fields.h"

namespace qm::inbox {

nlohmann::ordered_json to_json(const InboxItemResponse& i) { return record_json<nlohmann::ordered_json>(i); }

std::string reminder_ref(std::int32_t id) { return "reminder:" + std::to_string(id); }
std::string todo_ref(std::int32_t id) { return "todo:" + std::to_string(id); }
std::string task_ref(std::int32_t id) { return "task:" + std::to_string(id); }
std::string plan_ref(std::int32_t plan_id) { return "plan:" + std::to_string(plan_id); }

}  // namespace qm::inbox
