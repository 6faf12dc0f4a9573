// enable, disable and delete of one scheduled prompt by id, shared by the
// tasks and wakeup tools (their stores read, toggle and remove alike).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/authority_grant.h"
#include "core/error.h"
#include "tools/refusal.h"
#include "tools/tasks_tool.h"

namespace qm::tools {

inline constexpr std::string_view kScheduledNotFound = "Record not found";

// Another user's record is refused exactly like a missing one, so nothing
// of it changes and the call is skipped; so is a delete that found the row
// gone by the time it ran.
template <class Store>
Result<nlohmann::json> change_scheduled(const Store& store, std::string_view action, std::int32_t id,
                                        const std::string& user) {
  auto task = QM_TRY(store.get_task(id));
  if (!task || task->user_id != user) return Error::refusal(std::string(kScheduledNotFound));
  if (action == "delete") return changed_one("deleted", QM_TRY(store.delete_task(id)), kScheduledNotFound);
  if (action != "enable") return scheduling_ok("task", QM_TRY(store.set_enabled(id, false)));
  return scheduling_ok("task", QM_TRY(store.set_enabled(id, true, grant_for_reenabled_work(task->creator))));
}

}  // namespace qm::tools
