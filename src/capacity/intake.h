// The capacity verdict on a deal asked in with intake, from its capacity
// evaluation: blocked (deferred as well when sustainability blocks a
// request that is not urgent), deferred under strain, or admitted. The
// verdict only adds events and may move an admitted lead on; it never
// undoes the deal.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dealflow/records.h"

namespace qm::capacity {

// The deal's owner, trimmed; the user when it has none.
std::string effective_owner(const dealflow::Deal& deal, const std::string& user_id);

// One event of the verdict; `extra` joins the deal's id and origin.
struct IntakeNotice {
  std::string type;
  std::string status;
  nlohmann::json extra;
};
struct IntakeVerdict {
  std::vector<IntakeNotice> notices;
  // Set when admitted: the "deal_capacity_admitted" payload, to which the
  // stage the deal stands at afterwards is added.
  std::optional<nlohmann::json> admission;
};
IntakeVerdict judge_intake(const nlohmann::json& result, const std::optional<std::string>& blocker_codes,
                           const std::string& recommended_action, const std::string& owner,
                           const std::optional<std::string>& urgency);

}  // namespace qm::capacity
