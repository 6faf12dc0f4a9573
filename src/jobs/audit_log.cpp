/*
 * Builds audit records and appends them to a JSON-lines file; the reminder writer shapes its
 * record, then goes through the general append, which makes the parent directory first.
 */
#include "jobs/audit_log.h"

#include <filesystem>

#include "logging/json_lines.h"
#include "vault/private_file.h"

namespace qm::jobs {

Result<void> append_audit_record(const std::string& path, const nlohmann::json& record) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, so there is no directory to make. If making one
  // fails, the error returns before anything is appended.
  if (!parent.empty()) QM_TRY(vault::create_private_dirs(parent));
  return logging::append_log_record(path, record);
}

Result<void> write_reminder_audit_log(const std::optional<std::string>& path, std::int64_t timestamp,
                                      const std::string& user_id, std::int32_t reminder_id, std::string_view status,
                                      const nlohmann::json& payload) {
  if (!path) return {};
  nlohmann::json record = nlohmann::json::object();
  record["timestamp"] = timestamp;
  record["user_id"] = user_id;
  record["reminder_id"] = reminder_id;
  record["status"] = status;
  record["payload"] = payload;
  return append_audit_record(*path, record);
}

}  // namespace qm::jobs
