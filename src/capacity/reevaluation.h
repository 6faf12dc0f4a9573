// Re-running the deal admission check when something that shapes an owner's
// capacity changes, with the admission events it announces. Shared by the
// capacity routes and by the handlers whose changes feed a single deal. Each
// store is opened in its file of `files`.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capacity/records.h"
#include "core/error.h"
#include "core/ui_event.h"
#include "db/store_files.h"
#include "dealflow/records.h"

namespace qm::capacity {

// "deal_capacity_blocked" (status "blocked") when the list is not empty, else
// "deal_capacity_admitted" with the deal's stage; tool "capacity".
void announce_deal_admission(const UiEventSender& events, const std::string& user_id, std::int32_t deal_id,
                             const std::string& owner_id, const std::vector<std::string>& blockers,
                             const std::string& recommended_action, const std::string& stage,
                             std::string_view trigger);

// The admission an admit request asks for, from the deal's evaluation:
// blocked by its codes, or admitted, a lead moving on to "qualified" (a move
// that fails is the error); announced either way.
struct RequestedAdmission {
  std::vector<std::string> blockers;
  dealflow::Deal deal;
};
Result<RequestedAdmission> admit_evaluated_deal(const std::string& deals_file, const UiEventSender& events,
                                                const std::string& user_id, const std::string& owner_id,
                                                dealflow::Deal deal, const DealCapacityEvaluation& evaluation,
                                                std::string_view trigger);

// One deal of the user, owned by its stored owner (the user when it has none).
// Another user's deal is left alone and counts as success.
Result<void> reevaluate_deal_capacity_on_signal(const db::StoreFiles& files, const UiEventSender& events,
                                                const std::string& user_id, std::int32_t deal_id,
                                                std::string_view trigger);

// Every open deal of the user whose owner matches `owner_id` (ASCII case
// ignored), one after another; failures are logged, never returned.
void reevaluate_open_deals_for_owner_on_signal(const db::StoreFiles& files, const UiEventSender& events,
                                               const std::string& user_id, const std::string& owner_id,
                                               std::string_view trigger);

// After a to-do item was completed: re-evaluates the deal it is linked to, if
// any ("todo_completed"); a failure is logged.
void reevaluate_deal_of_completed_todo(const db::StoreFiles& files, const UiEventSender& events,
                                       const std::string& user_id, std::int32_t todo_id);

}  // namespace qm::capacity
