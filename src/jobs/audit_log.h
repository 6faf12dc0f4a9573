// The jobs' JSON-lines audit files: one compact JSON record per line, keys in
// ascending order (records are plain nlohmann::json). Each append opens the
// file (created owner-only, 0600; missing directories 0700), writes the line
// in one call and closes it. Records are bounded and the files rotate at a
// size (logging/json_lines.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::jobs {

Result<void> append_audit_record(const std::string& path, const nlohmann::json& record);

// {"payload","reminder_id","status","timestamp","user_id"}; no path: nothing
// written, success.
Result<void> write_reminder_audit_log(const std::optional<std::string>& path, std::int64_t timestamp,
                                      const std::string& user_id, std::int32_t reminder_id, std::string_view status,
                                      const nlohmann::json& payload);

}  // namespace qm::jobs
