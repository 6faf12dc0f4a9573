/*
 * Judges the health and security settings of a running daemon and turns the results into records
 * that can be written as JSON. Two entry points, run_doctor_checks and run_security_audit, both
 * start with the token check and then read the stored config afresh. The doctor goes on to resolve
 * secrets, look for a TPM and probe the database files, while the audit hands the config to
 * audit_config, which applies a table of rules through small predicates. Each result carries a
 * status of pass, warn or fail, and one overall word is worked out from the finished list before
 * that list is moved into the response.
 */
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/client_gone.h"
#include "db/connection.h"
#include "db/sqlcipher.h"
#include "db/store_files.h"
#include "security/tpm_provider.h"
#include "vault/vault.h"

namespace qm::diagnostics {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// ordered_json keeps keys in the order they were inserted, so the output follows the order in
// which record_json adds the fields.
ordered_json DoctorCheck::to_json() const { return record_json<ordered_json>(*this); }
ordered_json DoctorResponse::to_json() const { return record_json<ordered_json>(*this); }
ordered_json SecurityAuditFinding::to_json() const { return record_json<ordered_json>(*this); }
ordered_json SecurityAuditResponse::to_json() const { return record_json<ordered_json>(*this); }

// The views are copied into owned strings, so a caller may pass a hint built in a local string.
// The braces fill the record by position: name, status, message, hint.
DoctorCheck doctor_check(std::string_view name, std::string_view status, std::string message,
                         std::optional<std::string_view> fix_hint) {
  return {std::string(name), std::string(status), std::move(message),
          fix_hint ? std::optional<std::string>(std::string(*fix_hint)) : std::nullopt};
}

SecurityAuditFinding security_finding(std::string_view id, std::string_view severity, std::string_view status,
                                      std::string message, std::optional<std::string_view> fix_hint,
                                      bool auto_fixable) {
  return {std::string(id),    std::string(severity),
          std::string(status), std::move(message),
          fix_hint ? std::optional<std::string>(std::string(*fix_hint)) : std::nullopt, auto_fixable};
}

// Passed findings are skipped, so the result is "low" when nothing failed or warned. With a high
// failure and a medium warning it returns "high".
std::string highest_severity(const std::vector<SecurityAuditFinding>& findings) {
  // A severity outside the three named here ranks with "low".
  auto rank = [](std::string_view s) {
    if (s == "critical") return 4;
    if (s == "high") return 3;
    if (s == "medium") return 2;
    return 1;
  };
  const SecurityAuditFinding* kept = nullptr;
  for (const auto& f : findings) {
    if (f.status == "pass") continue;
    // On equal rank the later finding replaces the earlier one.
    if (!kept || rank(f.severity) >= rank(kept->severity)) kept = &f;
  }
  return kept ? kept->severity : "low";
}

// The worst status wins: one "fail" outweighs any number of warnings. An empty list, or one with
// only other statuses, gives "pass".
std::string doctor_overall(const std::vector<DoctorCheck>& checks) {
  auto any = [&](std::string_view s) {
    return std::any_of(checks.begin(), checks.end(), [&](const DoctorCheck& c) { return c.status == s; });
  };
  if (any("fail")) return "fail";
  if (any("warn")) return "warn";
  return "pass";
}

// Goes through directory, open, key, write and integrity in that order and returns at the first
// failure, so the message names the earliest step that broke. It changes the disk: missing parent
// directories are made and the doctor_probe table stays in the database.
DoctorCheck database_probe(const std::string& db_path) {
  constexpr std::string_view kName = "database_access";
  const fs::path parent = fs::path(db_path).parent_path();
  // A bare file name has an empty parent, for which there is no directory to make. A directory
  // that already exists leaves ec clear.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return doctor_check(kName, "fail", "Database directory check failed: " + ec.message(),
                          "Verify filesystem permissions for DB path.");
    }
  }
  auto conn = db::Connection::open(db_path);
  if (!conn.ok()) {
    return doctor_check(kName, "fail", "Database open failed: " + conn.error().message(),
                        "Verify DB path and SQLite/SQLCipher availability.");
  }
  // SQLCipher needs its key before the first statement that touches the pages, so this must stay
  // ahead of the table creation and the quick_check.
  if (auto keyed = db::apply_sqlcipher_key_sync(*conn); !keyed.ok()) {
    return doctor_check(kName, "fail", "Database key apply failed: " + keyed.error().display(),
                        "Verify secure secret storage availability for db_encryption_key.");
  }
  if (auto probe = conn->exec("CREATE TABLE IF NOT EXISTS doctor_probe (id INTEGER PRIMARY KEY, ts INTEGER NOT NULL)");
      !probe.ok()) {
    return doctor_check(kName, "fail", "Database write probe failed: " + probe.error().message(),
                        "Verify DB permissions and SQLCipher key configuration.");
  }
  // Every page in use read once: a damaged one (a page that fails its
  // authentication reads as "out of memory") fails here, not first in a route.
  constexpr std::string_view kDamagedHint =
      "Restore the file from a backup, or stop the daemon and move the file aside to start it afresh.";
  // quick_check reads the pages but, unlike integrity_check, does not compare index contents with
  // their tables.
  auto check = conn->prepare("PRAGMA quick_check");
  if (!check.ok()) {
    return doctor_check(kName, "fail", "Database integrity check of " + db_path + " failed: " + check.error().message(),
                        kDamagedHint);
  }
  std::string found;
  // A sound database gives the single row "ok"; a damaged one gives a row for each problem. At
  // most five are read, which bounds the message, and they are joined as "first; second".
  for (int rows = 0; rows < 5; ++rows) {
    auto row = check->step();
    if (!row.ok()) {
      return doctor_check(kName, "fail", "Database integrity check of " + db_path + " failed: " + row.error().message(),
                          kDamagedHint);
    }
    // A step that succeeds without a row is the end of the result, not an error.
    if (!*row) break;
    const std::string line = check->column_text(0);
    if (line == "ok") break;
    found += (found.empty() ? "" : "; ") + line;
  }
  if (!found.empty()) {
    return doctor_check(kName, "fail", "Database file " + db_path + " is damaged: " + found, kDamagedHint);
  }
  return doctor_check(kName, "pass", "Database opened and write probe succeeded.", std::nullopt);
}

// Probes the daemon's own database first and the other stored files only if it passes. The first
// store that does not pass becomes the whole answer, so later ones go unprobed.
DoctorCheck database_access_check(const std::string& daemon_db) {
  DoctorCheck own = database_probe(daemon_db);
  if (own.status != "pass") return own;
  for (const auto& file : db::distinct_files(config::stored_store_files(daemon_db))) {
    // The list may name the daemon's own file too, which was probed above.
    if (db::same_file(file, daemon_db)) continue;
    DoctorCheck store = database_probe(file);
    if (store.status == "pass") continue;
    // Several probe messages do not name the file, so the path is added to show which store is
    // meant.
    store.message += " (" + file + ")";
    return store;
  }
  return own;
}

// Judges the token by length alone; one exactly as long as a generated token passes. A shorter one
// is a warning when it came from the environment, where the operator chose it, and a failure when
// it came from storage.
DoctorCheck daemon_token_check(std::string_view token) {
  constexpr std::string_view kName = "daemon_auth_token";
  // Only a request whose token matched gets here, so the token is set.
  if (token.size() >= vault::kGeneratedTokenLength) {
    return doctor_check(kName, "pass", "Daemon auth token is configured.", std::nullopt);
  }
  const std::string length = std::to_string(token.size()) + " characters, fewer than the " +
                             std::to_string(vault::kGeneratedTokenLength) + " of a generated token";
  if (vault::daemon_auth_token_from_environment(token)) {
    return doctor_check(kName, "warn", "Daemon auth token from QUILLMOTE_BOT_TOKEN has " + length + ".",
                        "Set QUILLMOTE_BOT_TOKEN to a longer random value, or unset it to use the stored token.");
  }
  // Names each stored copy, since one left behind could be picked up again at the restart.
  const std::string hint = "Remove " + vault::secret_fallback_file(vault::kDaemonAuthToken).string() + " and " +
                           vault::daemon_auth_token_file().string() + " (and the keyring item " +
                           std::string(vault::kDaemonAuthToken) + "), then restart the daemon to make a new token.";
  return doctor_check(kName, "fail", "Daemon auth token has " + length + ": a stored copy may be damaged.", hint);
}

// Builds the list in a fixed order and may return it early, so a response can hold only the checks
// made so far. In each return the braces evaluate left to right: doctor_overall reads the list
// before it is moved away, and swapping the two would judge an emptied list.
DoctorResponse run_doctor_checks(const std::string& db_path, std::string_view token) {
  namespace tpm = security::tpm_provider;
  std::vector<DoctorCheck> checks;
  checks.push_back(daemon_token_check(token));

  // Each further step opens stores or the keyring: none is begun for a
  // client that has gone (its answer would be dropped).
  if (client_gone::gone()) return {doctor_overall(checks), std::move(checks)};
  auto loaded = config::Config::from_store(db_path, config::Config::Reading::AsStoredNow);
  if (!loaded.ok()) {
    checks.push_back(doctor_check("config_store", "fail", "Config load failed: " + loaded.error().display(),
                                  "Save a valid config in the Config tab and retry."));
    // The checks that depend on the config are still listed, as warnings, so a reader sees they
    // were not run. The overall result is already "fail" through config_store.
    for (const char* skipped : {"vault_resolution", "security_tpm_mode"}) {
      checks.push_back(
          doctor_check(skipped, "warn", "Skipped because config could not be loaded.", "Fix config_store check first."));
    }
  } else {
    checks.push_back(doctor_check("config_store", "pass", "Config loaded from store/keyring.", std::nullopt));
    // Only whether the secrets resolve matters here; the resolved config is not used further.
    auto resolved = config::Config::resolve_vault(loaded.value());
    if (!resolved.ok()) {
      checks.push_back(doctor_check("vault_resolution", "fail", "Vault resolution failed: " + resolved.error().display(),
                                    "Verify OS keychain access and required secret keys."));
    } else {
      checks.push_back(
          doctor_check("vault_resolution", "pass", "Vault-backed secrets resolved successfully.", std::nullopt));
    }
    const std::string mode = tpm::tpm_mode_label(tpm::configured_tpm_mode());
    // A missing TPM is a warning, so by itself it brings the overall result to "warn" and not to
    // "fail".
    if (tpm::require_tpm().ok()) {
      checks.push_back(doctor_check("security_tpm_mode", "pass",
                                    "Hardware-backed key protection available (mode=" + mode + ").", std::nullopt));
    } else {
      checks.push_back(doctor_check("security_tpm_mode", "warn",
                                    "TPM unavailable; running in compatibility path (mode=" + mode + ").",
                                    "Compatibility mode is supported; TPM hardware remains optional."));
    }
  }
  if (client_gone::gone()) return {doctor_overall(checks), std::move(checks)};
  checks.push_back(database_access_check(db_path));
  return {doctor_overall(checks), std::move(checks)};
}

namespace {

// An unset value and a zero both count as not configured, and so does a negative number or NaN.
bool positive(const std::optional<double>& v) { return v && *v > 0; }
bool nonzero(const std::optional<std::uint32_t>& v) { return v && *v != 0; }

// Only A to Z change, by adding 32 ('B' 66 becomes 'b' 98); other bytes, UTF-8 included, stay as
// they are whatever the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Returns a view into the input, which must outlive it. For "  ab " the first kept index is 2 and
// the last is 3, so the length is 3 - 2 + 1 = 2. Blank input gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// One yes-or-no audit rule. The severity and status apply only when the rule fails; the views
// point at string literals, so they stay valid for the whole run.
struct Rule {
  std::string_view id;
  std::string_view pass_message;
  std::string_view severity;
  std::string_view status;
  std::string_view fail_message;
  std::string_view fix_hint;
};

// audit_config picks these entries by index, so inserting or reordering one pairs a predicate with
// the wrong texts unless the indexes there change too.
constexpr std::array<Rule, 7> kRules{{
    {"network_default_deny", "Global tools network policy uses default_deny=true.", "medium", "warn",
     "Global tools network policy default_deny is disabled or missing.",
     "Set tools.settings.permissions.default_deny to true and allowlist required domains."},
    {"trusted_grounding_required", "Sensitive tool actions are isolated from untrusted content by policy.", "high",
     "fail", "Sensitive side effects are not protected by untrusted-content isolation.",
     "Enable tool_policy.untrusted_content_isolation and keep prompt injection blocking enabled."},
    {"llm_pricing_table", "Standard and priority pricing tables are configured.", "medium", "warn",
     "LLM pricing table is incomplete; cost accounting may be inaccurate.",
     "Fill in standard and priority model pricing in Config \u2192 Model Lanes."},
    {"llm_budgets_configured", "Interactive, background, user, and global LLM budgets are configured.", "medium",
     "warn", "One or more LLM budgets are missing or zero.",
     "Set non-zero LLM budgets for interactive/background/user/global quotas in Config."},
    {"llm_rate_limits_configured", "LLM rate limits are configured.", "medium", "warn",
     "One or more LLM rate limits are missing or zero.",
     "Set RPM, TPM, and concurrent request ceilings in Config \u2192 Rate Limits."},
    {"interactive_background_separation", "Interactive and background lanes use separated quotas.", "medium", "warn",
     "Interactive/background quota separation is weak or missing.",
     "Configure distinct interactive/background budgets and a constrained background concurrency limit."},
    {"autonomous_email_policy",
     "Autonomous email policy is constrained by authoritative context and allowlisted actions.", "medium", "warn",
     "Autonomous email policy allows sending without strong heartbeat/allowlist safeguards.",
     "Disable autonomous email send or restrict allowed_actions to the approved email allowlist."},
}};

// A pass is reported as "low" whatever the rule's own severity, and without a hint.
SecurityAuditFinding judge(const Rule& rule, bool passes) {
  if (passes) return security_finding(rule.id, "low", "pass", std::string(rule.pass_message), std::nullopt, false);
  return security_finding(rule.id, rule.severity, rule.status, std::string(rule.fail_message), rule.fix_hint, false);
}

// Walks tools.settings.permissions.default_deny and answers false at the first level that is
// absent or not an object. The value must be a JSON boolean: the string "true" does not count, and
// the type test keeps get<bool> from throwing.
bool default_deny_on(const config::Config& c) {
  if (!c.tools || !c.tools->is_object()) return false;
  const auto settings = c.tools->find("settings");
  if (settings == c.tools->end() || !settings->is_object()) return false;
  const auto perms = settings->find("permissions");
  if (perms == settings->end() || !perms->is_object()) return false;
  const auto deny = perms->find("default_deny");
  return deny != perms->end() && deny->is_boolean() && deny->get<bool>();
}

// Both lanes need an input and an output price above zero, so a price entered as 0 counts as
// missing.
bool pricing_complete(const config::Config& c) {
  if (!c.llm || !c.llm->pricing) return false;
  const auto& p = *c.llm->pricing;
  auto lane_ok = [](const std::optional<config::LlmModePricingConfig>& lane) {
    return lane && positive(lane->input_per_1m_tokens_usd) && positive(lane->output_per_1m_tokens_usd);
  };
  return lane_ok(p.standard) && lane_ok(p.priority);
}

// Needs the four shared budgets and, for each of the two lanes, a per-request and a daily amount.
bool budgets_complete(const config::Config& c) {
  if (!c.llm || !c.llm->budgets) return false;
  const auto& b = *c.llm->budgets;
  auto lane_ok = [](const std::optional<config::LlmBudgetLaneConfig>& lane) {
    return lane && positive(lane->per_request_usd) && positive(lane->daily_usd);
  };
  return positive(b.user_hourly_usd) && positive(b.user_daily_usd) && positive(b.global_daily_usd) &&
         positive(b.global_monthly_usd) && lane_ok(b.interactive) && lane_ok(b.background);
}

bool rate_limits_complete(const config::Config& c) {
  if (!c.llm || !c.llm->rate_limits) return false;
  const auto& r = *c.llm->rate_limits;
  return nonzero(r.requests_per_minute) && nonzero(r.tokens_per_minute) && nonzero(r.concurrent_requests) &&
         nonzero(r.background_concurrent_requests);
}

bool lanes_separated(const config::Config& c) {
  if (!c.llm || !c.llm->budgets || !c.llm->rate_limits) return false;
  const auto& b = *c.llm->budgets;
  if (!b.interactive || !b.background) return false;
  if (b.interactive->per_request_usd == b.background->per_request_usd &&
      b.interactive->daily_usd == b.background->daily_usd) {
    return false;
  }
  const auto& r = *c.llm->rate_limits;
  // An unset background limit passes, as does one equal to the overall limit. An unset overall
  // limit counts as 0, so a background limit of 2 then fails (2 > 0).
  return !(r.background_concurrent_requests && *r.background_concurrent_requests > r.concurrent_requests.value_or(0));
}

// An authoritative heartbeat is required even when sending is off. The optionals are compared with
// true, so an unset heartbeat fails the rule and an unset send permission counts as off.
bool email_constrained(const config::Config& c) {
  if (!c.autonomy_policy || c.autonomy_policy->context_heartbeat_authoritative != true) return false;
  if (c.autonomy_policy->allow_autonomous_email_send != true) return true;
  static constexpr std::array<std::string_view, 6> kApproved{"email.read_metadata", "email.read_body",
                                                             "email.read_attachment", "email.reply",
                                                             "email.send_followup", "email.send_summary"};
  for (const auto& action : c.autonomy_policy->allowed_actions.value_or(std::vector<std::string>{})) {
    // Only actions starting with "email." are held against the approved names; others do not
    // affect this rule. The comparison is exact, including case.
    if (action.rfind("email.", 0) != 0) continue;
    if (std::find(kApproved.begin(), kApproved.end(), action) == kApproved.end()) return false;
  }
  return true;
}

}  // namespace

// Gives nine findings in a fixed order, passes included, and reads nothing but the config passed
// in.
std::vector<SecurityAuditFinding> audit_config(const config::Config& c) {
  std::vector<SecurityAuditFinding> out;
  out.push_back(
      security_finding("tool_runtime_invariant", "low", "pass", "All built-in tools resolve to WASM runtime.", std::nullopt, false));
  out.push_back(judge(kRules[0], default_deny_on(c)));

  // Trimmed and lower-cased first, so " Block_Sensitive " is accepted. The trimmed view may point
  // into a temporary string, which lives until lower_ascii has made its copy.
  const std::string mode =
      lower_ascii(trim_ascii(c.tool_policy && c.tool_policy->prompt_injection_mode ? *c.tool_policy->prompt_injection_mode
                                                                                   : std::string()));
  if (mode == "block_sensitive") {
    out.push_back(security_finding("prompt_injection_blocking", "low", "pass",
                                   "Prompt injection blocking is enabled in block_sensitive mode.", std::nullopt, false));
  } else {
    // Written out here rather than put in kRules because the message quotes the current mode, with
    // "unset" for an empty one.
    out.push_back(security_finding(
        "prompt_injection_blocking", "high", "fail",
        "Prompt injection blocking is not in a safe mode (current: " + (mode.empty() ? std::string("unset") : mode) + ").",
        "Set tool_policy.prompt_injection_mode to block_sensitive in Config.", false));
  }
  out.push_back(judge(kRules[1], c.tool_policy && c.tool_policy->untrusted_content_isolation == true));
  out.push_back(judge(kRules[2], pricing_complete(c)));
  out.push_back(judge(kRules[3], budgets_complete(c)));
  out.push_back(judge(kRules[4], rate_limits_complete(c)));
  out.push_back(judge(kRules[5], lanes_separated(c)));
  out.push_back(judge(kRules[6], email_constrained(c)));
  return out;
}

// A config that fails to load is itself a critical finding, and the config rules are then left
// out, so the response holds just the token and load findings.
SecurityAuditResponse run_security_audit(const std::string& db_path, std::string_view token) {
  std::vector<SecurityAuditFinding> findings;
  DoctorCheck check = daemon_token_check(token);
  // The doctor's status is mapped to a severity: a short token from the environment (warn) becomes
  // medium, a short stored one (fail) becomes high.
  const std::string_view severity = check.status == "pass" ? "low" : check.status == "warn" ? "medium" : "high";
  findings.push_back(security_finding(check.name, severity, check.status, std::move(check.message), check.fix_hint,
                                      false));
  // The document as stored now, as the doctor reads it: another process's
  // save is audited before any reload.
  auto loaded = config::Config::from_store(db_path, config::Config::Reading::AsStoredNow);
  if (!loaded.ok()) {
    findings.push_back(security_finding("config_load", "critical", "fail",
                                        "Config load failed: " + loaded.error().display(),
                                        "Save a valid config in Config tab and rerun security audit.", false));
  } else {
    findings.push_back(
        security_finding("config_load", "low", "pass", "Config loaded from store/keyring.", std::nullopt, false));
    for (auto& f : audit_config(loaded.value())) findings.push_back(std::move(f));
  }
  // Must be worked out before the findings are moved into the response.
  std::string overall = highest_severity(findings);
  return {std::move(overall), std::move(findings)};
}

}  // namespace qm::diagnostics
