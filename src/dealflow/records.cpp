#include "dealflow/records.h"

#include <chrono>

#include "core/text.h"

namespace qm::dealflow {

std::optional<std::string> resolve_dealflow_db_path(const nlohmann::json& config) {
  return resolve_tool_sqlite_path(config, "dealflow");
}

std::optional<std::string> resolve_tool_sqlite_path(const nlohmann::json& config, std::string_view tool) {
  if (!config.is_object()) return std::nullopt;
  const auto tools = config.find("tools");
  if (tools == config.end() || !tools->is_object()) return std::nullopt;
  const auto entry = tools->find(tool);
  if (entry == tools->end() || !entry->is_object()) return std::nullopt;
  const auto path = entry->find("sqlite_path");
  if (path == entry->end() || !path->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(path->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::int64_t now_ts() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace qm::dealflow
