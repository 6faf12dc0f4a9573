/*
 * Checks how single findings and checks are boiled down to one verdict, which settings the audit
 * rules accept, and how the database probe and the complete doctor and audit runs behave on real
 * files. The audit tests start from a configuration that passes, change it through defaults_with,
 * and pick one result by its id. The tests that touch files run on a fixture that points the
 * application root at a fresh temporary directory and switches the keyring off. They store no
 * configuration, so the complete runs show what is still reported without one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <fstream>
#include "db/pool.h"
#include "db/sqlcipher.h"
#include "diagnostics/diagnostics.h"
#include "support/temp_dir.h"

namespace {

using namespace qm::diagnostics;

// Builds a finding whose id, message and hint stay the same, so that the severity and status are
// the only inputs that differ between the cases.
SecurityAuditFinding f(const char* severity, const char* status) {
  return security_finding("x", severity, status, "m", std::nullopt, false);
}

TEST(HighestSeverity, RanksTheFindingsThatDoNotPass) {
  // An empty list and one where everything passes both give "low". Status is compared exactly, so
  // "Pass" does not count as passing. "low" and "info" rank alike and the later one wins. An
  // unknown spelling such as "High" comes back as written when it stands alone, but gives way to a
  // medium finding after it.
  struct Case {
    std::vector<SecurityAuditFinding> findings;
    const char* expected;
  } cases[] = {
      {{}, "low"},
      {{f("critical", "pass"), f("high", "pass")}, "low"},
      {{f("critical", "pass"), f("medium", "warn")}, "medium"},
      {{f("high", "warn"), f("critical", "fail")}, "critical"},
      {{f("critical", "fail"), f("high", "warn")}, "critical"},
      {{f("low", "warn"), f("info", "warn")}, "info"},
      {{f("info", "warn"), f("low", "warn")}, "low"},
      {{f("High", "fail")}, "High"},
      {{f("High", "fail"), f("medium", "warn")}, "medium"},
      {{f("critical", "Pass")}, "critical"},
  };
  for (const auto& c : cases) EXPECT_EQ(highest_severity(c.findings), c.expected);
}

TEST(DoctorOverall, FailBeatsWarnBeatsPass) {
  auto c = [](const char* s) { return doctor_check("n", s, "m", std::nullopt); };
  EXPECT_EQ(doctor_overall({}), "pass");
  EXPECT_EQ(doctor_overall({c("pass"), c("warn")}), "warn");
  // The failing check stands between a warning and a pass, so neither the first nor the last
  // status can decide the outcome.
  EXPECT_EQ(doctor_overall({c("warn"), c("fail"), c("pass")}), "fail");
}

TEST(DiagnosticRecords, AbsentHintIsWrittenAsNull) {
  // Compares the exact text, which fixes the key order as well: name comes first, where an
  // alphabetical order would begin with fix_hint.
  EXPECT_EQ(doctor_check("a", "pass", "ok", std::nullopt).to_json().dump(),
            R"({"name":"a","status":"pass","message":"ok","fix_hint":null})");
  EXPECT_EQ(security_finding("i", "low", "pass", "ok", std::nullopt, false).to_json().dump(),
            R"({"id":"i","severity":"low","status":"pass","message":"ok","fix_hint":null,"auto_fixable":false})");
}

// Returns a reference into the given vector, so the caller has to keep that vector alive in a
// variable. A missing id throws, which gtest reports as a failure of the running test.
const SecurityAuditFinding& finding(const std::vector<SecurityAuditFinding>& all, std::string_view id) {
  for (const auto& x : all) {
    if (x.id == id) return x;
  }
  throw std::runtime_error("no finding " + std::string(id));
}

// Starts from the convention defaults and sets default_deny to the boolean true. The change is
// applied last, so it can also overwrite the tools section set here.
qm::config::Config defaults_with(std::function<void(qm::config::Config&)> change) {
  auto c = qm::config::Config::convention_defaults("/tmp/x.db");
  c.tools = nlohmann::json{{"settings", {{"permissions", {{"default_deny", true}}}}}};
  change(c);
  return c;
}

TEST(SecurityAudit, DefaultsWithDefaultDenyPassEveryRule) {
  const auto all = audit_config(defaults_with([](auto&) {}));
  // The count is checked as well as the statuses, so a rule that is added or lost is noticed even
  // if the rest still pass.
  EXPECT_EQ(all.size(), 9u);
  for (const auto& x : all) EXPECT_EQ(x.status, "pass") << x.id << ": " << x.message;
}

TEST(SecurityAudit, RulesFollowTheConfiguration) {
  // Each row departs from a configuration that passes every rule, so the status of the named rule
  // comes from that change. Removing the llm section appears twice because two rules react to it.
  // Zero prices, budgets and limits count as not configured, and the text "true" does not count as
  // the boolean. The changes reach through nested sections, which the defaults therefore have to
  // fill in.
  struct Case {
    const char* what;
    std::function<void(qm::config::Config&)> change;
    const char* id;
    const char* status;
  } cases[] = {
      {"no llm section", [](auto& c) { c.llm.reset(); }, "llm_pricing_table", "warn"},
      {"no llm section", [](auto& c) { c.llm.reset(); }, "interactive_background_separation", "warn"},
      {"default_deny as text", [](auto& c) { c.tools = nlohmann::json{{"settings", {{"permissions", {{"default_deny", "true"}}}}}}; },
       "network_default_deny", "warn"},
      {"mode in capitals with spaces", [](auto& c) { c.tool_policy->prompt_injection_mode = " Block_Sensitive "; },
       "prompt_injection_blocking", "pass"},
      {"zero price", [](auto& c) { c.llm->pricing->standard->output_per_1m_tokens_usd = 0.0; }, "llm_pricing_table", "warn"},
      {"zero budget", [](auto& c) { c.llm->budgets->user_daily_usd = 0.0; }, "llm_budgets_configured", "warn"},
      {"zero rate limit", [](auto& c) { c.llm->rate_limits->tokens_per_minute = 0u; }, "llm_rate_limits_configured", "warn"},
      {"same daily, other per-request",
       [](auto& c) { c.llm->budgets->background->daily_usd = c.llm->budgets->interactive->daily_usd; },
       "interactive_background_separation", "pass"},
      {"identical lanes", [](auto& c) { c.llm->budgets->background = c.llm->budgets->interactive; },
       "interactive_background_separation", "warn"},
      {"background above general concurrency",
       [](auto& c) {
         // Background work may run 4 requests at once while the general limit is 2, so the
         // background lane does not stay below the general one.
         c.llm->rate_limits->background_concurrent_requests = 4u;
         c.llm->rate_limits->concurrent_requests = 2u;
       },
       "interactive_background_separation", "warn"},
      {"background with no general limit",
       [](auto& c) {
         // A background limit of 1 is not enough by itself: without a general limit there is
         // nothing to measure it against, and the rule warns.
         c.llm->rate_limits->background_concurrent_requests = 1u;
         c.llm->rate_limits->concurrent_requests.reset();
       },
       "interactive_background_separation", "warn"},
      {"email allowed with approved actions",
       [](auto& c) {
         c.autonomy_policy->context_heartbeat_authoritative = true;
         c.autonomy_policy->allow_autonomous_email_send = true;
         c.autonomy_policy->allowed_actions = std::vector<std::string>{"email.reply", "calendar.read"};
       },
       "autonomous_email_policy", "pass"},
      {"email allowed with delete",
       [](auto& c) {
         // Differs from the passing row above in one action, email.delete in place of
         // calendar.read, so that action alone turns the result into a warning.
         c.autonomy_policy->context_heartbeat_authoritative = true;
         c.autonomy_policy->allow_autonomous_email_send = true;
         c.autonomy_policy->allowed_actions = std::vector<std::string>{"email.reply", "email.delete"};
       },
       "autonomous_email_policy", "warn"},
  };
  for (const auto& c : cases) {
    // Builds a new configuration for every row, so the changes do not pile up.
    const auto all = audit_config(defaults_with(c.change));
    EXPECT_EQ(finding(all, c.id).status, c.status) << c.what;
  }
}

TEST(SecurityAudit, AbsentInjectionModeFailsNamingItUnset) {
  const auto all = audit_config(defaults_with([](auto& c) { c.tool_policy->prompt_injection_mode.reset(); }));
  const auto& x = finding(all, "prompt_injection_blocking");
  EXPECT_EQ(x.severity, "high");
  // The message puts the word "unset" where the current mode would stand.
  EXPECT_EQ(x.message, "Prompt injection blocking is not in a safe mode (current: unset).");
}

// Member order matters: the directory has to exist before root reads its path, and since members
// are destroyed in reverse, both environment settings end before the directory does.
class DoctorTest : public ::testing::Test {
 protected:
  qm::test::TempDir dir;
  qm::test::ScopedEnv root{"QUILLMOTE_BOT_APP_ROOT", dir.path().c_str()};
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
};

TEST_F(DoctorTest, ProbePassesTwiceOnAHealthyDatabase) {
  // Neither the data directory nor the file exists yet, so the first probe has to create them and
  // the second one meets an existing database.
  const std::string db = (dir.path() / "data" / "app.db").string();
  EXPECT_EQ(database_probe(db).status, "pass");
  const auto again = database_probe(db);
  EXPECT_EQ(again.status, "pass");
  EXPECT_EQ(again.message, "Database opened and write probe succeeded.");
}

// A page of a table that no longer reads fails the check, naming the file,
// though the file opens, keys and takes the probe's write.
TEST_F(DoctorTest, ProbeFailsADamagedFileNamingIt) {
  const std::string db = (dir.path() / "data" / "app.db").string();
  ASSERT_EQ(database_probe(db).status, "pass");
  std::int64_t root_page = 0;
  {
    auto conn = qm::db::open_sqlcipher_connection_sync(db).value();
    ASSERT_TRUE(conn.exec("CREATE TABLE hurt(v TEXT); INSERT INTO hurt VALUES('h')").ok());
    // Asks the schema table for the page where the new table's tree starts. With one short row,
    // that page holds the table's data.
    auto st = conn.prepare("SELECT rootpage FROM sqlite_master WHERE name = 'hurt'").value();
    ASSERT_TRUE(st.step().value());
    root_page = st.column_int64(0);
  }
  // By now the block above has closed the connection, so the file is not changed from outside
  // while that connection is using it.
  qm::db::reset_path_state(db);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so with 4096-byte pages the page starts at (root_page - 1) *
    // 4096. For page 3 the write begins at 8192 + 512 = 8704, and its 256 bytes stay within that
    // page. Opening with both in and out keeps the rest of the file instead of truncating it.
    f.seekp((root_page - 1) * 4096 + 512);
    const std::string junk(256, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const auto check = database_probe(db);
  EXPECT_EQ(check.status, "fail");
  EXPECT_NE(check.message.find(db), std::string::npos) << check.message;
  EXPECT_TRUE(check.fix_hint.has_value());
}

TEST_F(DoctorTest, ProbeStopsAtADirectoryThatCannotBeMade) {
  // An ordinary file stands where a parent directory is needed, so creating "sub" beneath it has
  // to fail.
  const auto blocker = dir.path() / "file";
  { std::FILE* fh = std::fopen(blocker.c_str(), "w"); std::fclose(fh); }
  const auto check = database_probe((blocker / "sub" / "app.db").string());
  EXPECT_EQ(check.name, "database_access");
  EXPECT_EQ(check.status, "fail");
  EXPECT_EQ(check.message.rfind("Database directory check failed: ", 0), 0u) << check.message;
}

TEST_F(DoctorTest, WithoutAStoredConfigTheDependentChecksAreSkipped) {
  const auto r = run_doctor_checks((dir.path() / "data" / "app.db").string(), std::string(43, 't'));
  // Asserted rather than expected, because the lines below index into the list by position.
  ASSERT_EQ(r.checks.size(), 5u);
  const char* names[] = {"daemon_auth_token", "config_store", "vault_resolution", "security_tpm_mode", "database_access"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.checks[i].name, names[i]);
  EXPECT_EQ(r.checks[1].status, "fail");
  EXPECT_EQ(r.checks[2].message, "Skipped because config could not be loaded.");
  EXPECT_EQ(r.checks[3].status, "warn");
  // The database check does not depend on the stored configuration, so it still runs and passes.
  // The failed config_store check alone makes the overall result "fail".
  EXPECT_EQ(r.checks[4].status, "pass");
  EXPECT_EQ(r.overall, "fail");
}

TEST_F(DoctorTest, AuditOfAnUnloadableConfigHasTwoFindings) {
  const auto r = run_security_audit((dir.path() / "data" / "app.db").string(), std::string(43, 't'));
  // When the configuration cannot be loaded, the rules that read it are not reported. What remains
  // is one other finding and config_load, and the overall severity is critical.
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[1].id, "config_load");
  EXPECT_EQ(r.overall, "critical");
}

}  // namespace
