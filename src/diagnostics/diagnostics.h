// POST /doctor and POST /security_audit: the check and finding records with
// their lists, the two item constructors every check and finding goes
// through, the overall-severity rule, the database probe, and the two lists
// themselves.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/record_fields.h"

namespace qm::diagnostics {

struct DoctorCheck {
  std::string name;
  std::string status;
  std::string message;
  std::optional<std::string> fix_hint;
  nlohmann::ordered_json to_json() const;
  bool operator==(const DoctorCheck&) const = default;
};
template <class F>
void each_field(const DoctorCheck& c, F&& f) {
  f("name", c.name);
  f("status", c.status);
  f("message", c.message);
  f("fix_hint", c.fix_hint);
}

struct DoctorResponse {
  std::string overall;
  std::vector<DoctorCheck> checks;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const DoctorResponse& r, F&& f) {
  f("overall", r.overall);
  f("checks", r.checks);
}

struct SecurityAuditFinding {
  std::string id;
  std::string severity;
  std::string status;
  std::string message;
  std::optional<std::string> fix_hint;
  bool auto_fixable = false;
  nlohmann::ordered_json to_json() const;
  bool operator==(const SecurityAuditFinding&) const = default;
};
template <class F>
void each_field(const SecurityAuditFinding& s, F&& f) {
  f("id", s.id);
  f("severity", s.severity);
  f("status", s.status);
  f("message", s.message);
  f("fix_hint", s.fix_hint);
  f("auto_fixable", s.auto_fixable);
}

struct SecurityAuditResponse {
  std::string overall;
  std::vector<SecurityAuditFinding> findings;
  nlohmann::ordered_json to_json() const;
};
template <class F>
void each_field(const SecurityAuditResponse& r, F&& f) {
  f("overall", r.overall);
  f("findings", r.findings);
}

DoctorCheck doctor_check(std::string_view name, std::string_view status, std::string message,
                         std::optional<std::string_view> fix_hint);
SecurityAuditFinding security_finding(std::string_view id, std::string_view severity, std::string_view status,
                                      std::string message, std::optional<std::string_view> fix_hint,
                                      bool auto_fixable);

// Of the findings that do not pass, the severity word of the highest ranked
// (critical > high > medium > anything else; the later of equals); "low" when
// none is left.
std::string highest_severity(const std::vector<SecurityAuditFinding>& findings);
// "fail" if any check fails, else "warn" if any warns, else "pass".
std::string doctor_overall(const std::vector<DoctorCheck>& checks);

// The "database_access" check: parent directory, plain open, key,
// CREATE TABLE IF NOT EXISTS doctor_probe, then PRAGMA quick_check (a
// damaged file fails, naming it and what the check found). Blocking.
DoctorCheck database_probe(const std::string& db_path);

// database_probe on the daemon's database and then on every other file a
// store lives in under the stored configuration; the first failure is the
// check, naming the store file it met.
DoctorCheck database_access_check(const std::string& daemon_db);

// The "daemon_auth_token" check of the token the daemon runs with: "pass",
// or for one shorter than a generated token "fail" (a stored copy, likely
// damaged) or "warn" (QUILLMOTE_BOT_TOKEN, the owner's own choice).
DoctorCheck daemon_token_check(std::string_view token);

// The five checks of POST /doctor. Blocking (configuration, secrets, database).
DoctorResponse run_doctor_checks(const std::string& db_path, std::string_view token);
// The findings of POST /security_audit for the configuration stored at db_path.
SecurityAuditResponse run_security_audit(const std::string& db_path, std::string_view token);
// The findings 3 to 11 for a loaded configuration.
std::vector<SecurityAuditFinding> audit_config(const config::Config& config);

}  // namespace qm::diagnostics
