// The tool audit log: every record opens the file for appending, writes one
// compact JSON line in a single write and closes it, so concurrent records
// never mix. The file is created owner-only: it names tools and secrets.
// Texts from the model (details, previews) are cut and the file rotates at
// a size (logging/json_lines.h).
#include <chrono>
#include <filesystem>

#include "logging/json_lines.h"
#include "plugins/tool_registry.h"

namespace qm::plugins {
namespace {

using nlohmann::json;

// Writes an absent value as null, so the key is still present in the record and readers find the
// same fields each time.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

// Common end of the audit methods below: it takes the record over, stamps it and appends it. With
// no log path configured it reports success before touching the disk or the clock, so callers
// needn't check whether auditing is on.
Result<void> ToolRegistry::append_audit_record(json record) const {
  const auto path = audit_log_path();
  if (!path) return {};

  const std::filesystem::path file(*path);
  // A bare file name has no parent, and asking to create an empty path would fail. Directories
  // that already exist are no error, and the error_code form turns a failure into a returned error
  // instead of an exception.
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Error::runtime(ec.message());
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Error::runtime("system clock is set before the Unix epoch");
  // Whole seconds, replacing any "timestamp" the caller set. The record must be a JSON object,
  // since a string key on an array or a plain value throws.
  record["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  return logging::append_log_record(*path, std::move(record));
}

// Carries no "type" key, unlike the other records built here, so a reader tells tool calls by its
// absence.
Result<void> ToolRegistry::audit_tool_call(std::string_view tool, std::string_view status) const {
  return append_audit_record({{"status", status}, {"tool", tool}});
}

Result<void> ToolRegistry::audit_sandbox_decision(std::string_view tool, std::string_view runtime,
                                                  std::string_view reason) const {
  return append_audit_record({{"reason", reason}, {"runtime", runtime}, {"tool", tool}, {"type", "sandbox_decision"}});
}

// `reason_codes` becomes a JSON array, [] when there are none, while the optional fields become
// null. `details` may be any JSON value and is copied in with its structure kept, not turned into
// text.
Result<void> ToolRegistry::audit_tool_policy_decision(std::string_view tool, std::string_view decision,
                                                      const std::vector<std::string>& reason_codes,
                                                      const std::optional<std::string>& authority_basis,
                                                      const std::optional<std::string>& domain,
                                                      const std::optional<json>& details) const {
  return append_audit_record({{"authority_basis", optional_text(authority_basis)},
                              {"decision", decision},
                              {"details", details ? *details : json(nullptr)},
                              {"domain", optional_text(domain)},
                              {"reason_codes", reason_codes},
                              {"tool", tool},
                              {"type", "tool_policy_decision"}});
}

// The preview is passed on at full length here, so any shortening is left to the append step.
Result<void> ToolRegistry::audit_prompt_security_event(std::string_view source, std::string_view severity,
                                                       const std::vector<std::string>& reason_codes,
                                                       std::string_view preview) const {
  return append_audit_record({{"preview", preview},
                              {"reason_codes", reason_codes},
                              {"severity", severity},
                              {"source", source},
                              {"type", "prompt_security_event"}});
}

}  // namespace qm::plugins
