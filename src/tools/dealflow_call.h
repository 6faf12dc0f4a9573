// What every dealflow action works with: the call's arguments read by the
// tool's lenient rules, its user, the deal store and the deal it is about.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dealflow/store.h"
#include "tools/dealflow_tool.h"

namespace qm::tools {

struct DealflowTool::Call {
  const nlohmann::json& args;
  std::string user_id;
  std::shared_ptr<const qm::dealflow::DealflowStore> store;
  std::int64_t limit = 50;
  std::int64_t now = 0;
};

namespace dealflow::detail {

inline constexpr std::int64_t kDaySeconds = 86400;

// Which keys name the deal, in the order tried.
enum class DealIdReader { IdOnly, DealIdFirst, IdFirst, DealIdOnly };

// The deal id by the reader, or the words of its "Missing ..." refusal (for QM_TRY_ARG).
Result<std::int32_t> read_deal_id(const nlohmann::json& args, DealIdReader reader);
// The deal, refused when it is another user's ("Deal not found for user").
Result<qm::dealflow::Deal> owned_deal(const DealflowTool::Call& call, std::int32_t id);
// An integer within the signed 32-bit range; larger ones count as absent.
std::optional<std::int32_t> int32_arg(const nlohmann::json& args, std::string_view key);
// A text argument trimmed; blank counts as absent.
std::optional<std::string> trimmed_arg(const nlohmann::json& args, std::string_view key);
nlohmann::json ok(nlohmann::json members);

template <class T>
nlohmann::json to_array(const std::vector<T>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace dealflow::detail
}  // namespace qm::tools
