// The capacity tool's interface and actions over a real store, and the deal
// tool reaching the admission check through it.
#include <gtest/gtest.h>

#include "capacity/cash_source.h"
#include "capacity/signals.h"
#include "capacity_env.h"
#include "support/tool_refusal.h"
#include "tools/capacity_tool.h"

namespace {

using nlohmann::json;
using qm::test::add_deal;
using qm::test::capacity_store;
using qm::test::ok;
using qm::test::query_int;
using qm::test::test_user;
using qm::tools::CapacityTool;

// Capacity, deals and to-do items in one file: the evaluations refer to the deals.
json config_for(const std::string& path) {
  // The capacity path is padded with blanks to show that they are trimmed: the tool must still end
  // up on the same file as capacity_store().
  return {{"tools",
           {{"capacity", {{"sqlite_path", "  " + path + "  "}}}, {"todo", {{"sqlite_path", path}}}}}};
}

// Gives each test a fresh tool and a user named after the test. The database is shared by the
// whole binary, so a query that counts rows has to filter by that user or by a deal of its own.
class CapacityToolTest : public ::testing::Test {
 protected:
  // An ASSERT macro returns from the function and cannot be used in a constructor, hence EXPECT.
  CapacityToolTest() { EXPECT_TRUE(tool.configure(config_for(qm::test::shared_db())).ok()); }
  // Runs a call that must succeed, filling in the two ids only where the caller left them out. The
  // arguments are taken by value, so the caller's JSON does not gain these ids.
  json run(json args) {
    // Indexing a JSON array with a string key throws, so only objects are completed.
    if (args.is_object()) {
      if (!args.contains("user_id")) args["user_id"] = user;
      if (!args.contains("owner_id")) args["owner_id"] = "human:default";
    }
    return ok(tool.execute(std::move(args)));
  }
  // Refused unrun, as a module refuses (invalid_args).
  std::string refusal(json args) { return qm::test::refusal_text(tool.execute(std::move(args))); }
  // Failed: the store's errors and another user's deal.
  std::string failure(json args) {
    auto r = tool.execute(std::move(args));
    // The streamed dump is evaluated only when the expectation fails, that is, when the result
    // does hold a value.
    EXPECT_FALSE(r.ok()) << r->dump();
    return r.ok() ? std::string() : r.error().message();
  }
  CapacityTool tool;
  std::string user = test_user();
};

TEST_F(CapacityToolTest, AnnouncesItsThirteenActions) {
  const json schema = tool.parameters();
  // The schema must come out the same on every request.
  EXPECT_EQ(schema, tool.parameters());
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], json({"action", "user_id", "owner_id"}));
  const json& actions = schema["properties"]["action"]["enum"];
  EXPECT_EQ(actions, json({"upsert_working_profile", "upsert_recovery_policy", "add_focus_cycle",
                           "evaluate_deal_capacity", "get_execution_capacity", "get_burnout_risk", "get_pomodoro_plan",
                           "get_pomodoro_adherence_trend", "get_burnout_mitigation_trend", "record_capacity_override",
                           "get_capacity_override_trend", "get_forecast_error_trend",
                           "get_capacity_prediction_quality_trend"}));
  // The count catches a property added or dropped without this test being updated; the lines below
  // compare whole property objects, so an extra member such as a description would fail them.
  EXPECT_EQ(schema["properties"].size(), 26u);
  EXPECT_EQ(schema["properties"]["weekly_hours_target"], json({{"type", "number"}}));
  EXPECT_EQ(schema["properties"]["completed"], json({{"type", "boolean"}}));
  EXPECT_EQ(tool.name(), "capacity");
  // A write needs CRM authority; a report is a read.
  const auto write = tool.metadata({{"action", "add_focus_cycle"}});
  EXPECT_EQ(write.action_classes, std::vector<std::string>{"crm.update_contact"});
  EXPECT_EQ(write.required_authority, qm::interfaces::AuthorityRequirement::TrustedAuthority);
  EXPECT_EQ(write.side_effect, qm::interfaces::SideEffect::Local);
  const auto report = tool.metadata({{"action", "get_burnout_risk"}});
  EXPECT_TRUE(report.action_classes.empty());
  EXPECT_EQ(report.side_effect, qm::interfaces::SideEffect::None);
}

// Each call breaks one rule, apart from the array, which lacks everything and shows that user_id
// is checked first. Actions must match exactly, with no trimming or change of case. Integers must
// fit 32 bits: 1 << 40 and -(1 << 33) are refused rather than cut down. A deal id in a string,
// "12", counts as missing.
TEST_F(CapacityToolTest, RefusesCallsItCannotPlace) {
  struct Case {
    json args;
    const char* message;
  } cases[] = {
      {json::array(), "Missing user_id"},
      {{{"action", "get_burnout_risk"}, {"owner_id", "o"}}, "Missing user_id"},
      {{{"action", "get_burnout_risk"}, {"user_id", "u"}, {"owner_id", 7}}, "Missing owner_id"},
      {{{"user_id", "u"}, {"owner_id", "o"}}, "Unknown capacity action"},
      {{{"action", 3}, {"user_id", "u"}, {"owner_id", "o"}}, "Unknown capacity action"},
      {{{"action", "Get_burnout_risk"}, {"user_id", "u"}, {"owner_id", "o"}}, "Unknown capacity action"},
      {{{"action", " get_burnout_risk"}, {"user_id", "u"}, {"owner_id", "o"}}, "Unknown capacity action"},
      {{{"action", "get_burnout"}, {"user_id", "u"}, {"owner_id", "o"}}, "Unknown capacity action"},
      {{{"action", "add_focus_cycle"}, {"user_id", "u"}, {"owner_id", "o"}, {"end_at", 9}}, "Missing start_at"},
      {{{"action", "add_focus_cycle"}, {"user_id", "u"}, {"owner_id", "o"}, {"start_at", 5}, {"end_at", nullptr}},
       "Missing end_at"},
      {{{"action", "evaluate_deal_capacity"}, {"user_id", "u"}, {"owner_id", "o"}, {"deal_id", "12"}}, "Missing deal_id"},
      {{{"action", "upsert_recovery_policy"}, {"user_id", "u"}, {"owner_id", "o"}, {"focus_minutes", 1LL << 40}},
       "focus_minutes is out of range"},
      {{{"action", "get_execution_capacity"}, {"user_id", "u"}, {"owner_id", "o"},
        {"committed_story_points_override", -(1LL << 33)}},
       "committed_story_points_override is out of range"},
  };
  // Goes through refusal and not run, because run would fill in the very ids some cases leave out.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.message) << c.args.dump();
}

TEST_F(CapacityToolTest, RecordsCyclesProfilesAndPolicies) {
  // Values of the wrong type are ignored here, not refused: the string "false" leaves completed at
  // its default of true, and the number 4 leaves cycle_type at "focus".
  const json cycle = run({{"action", "add_focus_cycle"}, {"start_at", 100}, {"end_at", 200}, {"completed", "false"},
                          {"cycle_type", 4}});
  EXPECT_EQ(cycle["status"], "ok");
  EXPECT_EQ(cycle["cycle"]["cycle_type"], "focus");
  EXPECT_EQ(cycle["cycle"]["completed"], true);
  EXPECT_EQ(cycle["cycle"]["source"], nullptr);
  // JSON objects keep their keys sorted, so the text must begin with "completed" and "created_at".
  // A rfind limited to position 0 is a prefix test.
  EXPECT_EQ(cycle.dump().rfind("{\"cycle\":{\"completed\":true,\"created_at\":", 0), 0u) << cycle.dump();
  EXPECT_EQ(run({{"action", "add_focus_cycle"}, {"start_at", 300}, {"end_at", 400}, {"completed", false}})["cycle"]["completed"],
            false);
  // A cycle of no length gets past the tool's own argument checks and is stopped by the table's
  // constraint, so it is a failure and not a refusal.
  EXPECT_NE(failure({{"action", "add_focus_cycle"}, {"user_id", user}, {"owner_id", "o"}, {"start_at", 5}, {"end_at", 5}})
                .find("CHECK constraint failed"),
            std::string::npos);

  // The last two arguments are not taken up by this action: the answer below still shows null and
  // false for them. The whole number 35 comes back as a floating-point 35.0.
  json profile = run({{"action", "upsert_working_profile"}, {"weekly_hours_target", 35}, {"focus_time_policy", "deep"},
                      {"committed_story_points_override", 9}, {"low_confidence", true}});
  EXPECT_EQ(profile["profile"]["weekly_hours_target"], 35.0);
  EXPECT_TRUE(profile["profile"]["weekly_hours_target"].is_number_float());
  EXPECT_EQ(profile["profile"]["committed_story_points_override"], nullptr);
  EXPECT_EQ(profile["profile"]["low_confidence"], false);
  EXPECT_EQ(profile["profile"]["timezone"], "UTC");
  // An upsert writes the whole profile and does not merge: the omitted policy turns null and the
  // hours return from 35 to the default 40.
  profile = run({{"action", "upsert_working_profile"}});
  EXPECT_EQ(profile["profile"]["focus_time_policy"], nullptr);
  EXPECT_EQ(profile["profile"]["weekly_hours_target"], 40.0);

  // 50.0 is a floating-point number and not an integer, so focus_minutes stays at its default of
  // 25, while the integer 30 is accepted.
  const json policy = run({{"action", "upsert_recovery_policy"}, {"focus_minutes", 50.0}, {"long_break_minutes", 30}});
  EXPECT_EQ(policy["recovery_policy"]["focus_minutes"], 25);
  EXPECT_EQ(policy["recovery_policy"]["long_break_minutes"], 30);

  // With no hours and no window given, the override stands at 0 hours over 14 days: 14 * 86400 =
  // 1209600 seconds.
  const json overridden = run({{"action", "record_capacity_override"}, {"reason", "travel"}});
  EXPECT_EQ(overridden["override"]["hours_override"], 0.0);
  EXPECT_EQ(overridden["override"]["window_end"].get<std::int64_t>() -
                overridden["override"]["window_start"].get<std::int64_t>(),
            1209600);
}

// Every time the tool takes is Unix seconds or an ISO 8601 time with its
// offset; any other value is refused unrun, never read as none (which made a
// window start now or a focus cycle's time a missing one).
TEST_F(CapacityToolTest, ReadsEachTimeAsWrittenOrRefusesIt) {
  constexpr std::int64_t kAt = 1925089445;  // 2031-01-02T03:04:05Z
  const struct {
    const char* action;
    const char* key;
    json others;          // the rest of a call that succeeds with the time
    const char* record;   // the answer's record and its member that shows the time
    const char* member;
  } times[] = {
      {"add_focus_cycle", "start_at", {{"end_at", kAt + 1500}}, "cycle", "start_at"},
      {"add_focus_cycle", "end_at", {{"start_at", kAt - 1500}}, "cycle", "end_at"},
      {"record_capacity_override", "window_start", {{"window_end", kAt + 3600}}, "override", "window_start"},
      {"record_capacity_override", "window_end", {{"window_start", kAt - 3600}}, "override", "window_end"},
      {"record_capacity_override", "expires_at", json::object(), "override", "expires_at"},
      {"get_pomodoro_plan", "window_start", {{"window_end", kAt + 3600}}, "plan", "window_start"},
      {"get_forecast_error_trend", "window_end", {{"window_start", kAt - 604800}}, "trend", "window_end"},
  };
  // Five spellings of the same instant. In the second, 05:34:05 less 2:30 is 03:04:05 and the
  // fraction is dropped; in the third, 22:04:05 plus five hours runs over into the next day.
  // Blanks around the text, a small "t" and an offset without a colon are accepted, as are whole
  // seconds in a string.
  const json read[] = {"2031-01-02T03:04:05Z", " 2031-01-02t05:34:05.250+02:30 ", "2031-01-01 22:04:05-0500", kAt,
                       "1925089445"};
  // Refused for want of an offset, for having no time of day, for a fraction on a count of
  // seconds, for being plain words, or for being a boolean.
  const json unreadable[] = {"2031-01-02T03:04:05", "2031-01-02", "1925089445.0", "next friday", 1925089445.5, true};
  // Counts this user's rows in both tables the writing actions of the list can reach, so one
  // number shows whether a refused call stored anything.
  const auto cycles = [&] {
    return query_int(capacity_store(), "SELECT COUNT(*) FROM focus_cycles WHERE user_id = '" + user + "'") +
           query_int(capacity_store(), "SELECT COUNT(*) FROM capacity_overrides WHERE user_id = '" + user + "'");
  };
  for (const auto& t : times) {
    SCOPED_TRACE(std::string(t.action) + " " + t.key);
    // Rebuilt for each entry, so a time or id set for one action does not carry over to the next.
    json call = t.others;
    call["action"] = t.action;
    for (const json& given : read) {
      call[t.key] = given;
      EXPECT_EQ(run(call)[t.record][t.member], kAt) << given.dump();
    }
    // Taken after the readable times, which do add rows for the writing actions; from here on the
    // count must stand still.
    const auto written = cycles();
    for (const json& given : unreadable) {
      call[t.key] = given;
      // refusal does not complete the ids as run does; without these two lines the answer would be
      // about a missing user_id.
      call["user_id"] = user;
      call["owner_id"] = "o";
      EXPECT_EQ(refusal(call), std::string(t.key) + " must be Unix seconds or an ISO 8601 time with its UTC offset")
          << given.dump();
    }
    EXPECT_EQ(cycles(), written);
  }
  // A time under a key the action does not take is not read.
  EXPECT_EQ(run({{"action", "upsert_working_profile"}, {"window_start", "soon"}})["status"], "ok");
}

TEST_F(CapacityToolTest, ReportsAnswerUnderTheirMembers) {
  const json burnout = run({{"action", "get_burnout_risk"}});
  // Comparing the whole text also rules out extra members. An owner with no recorded cycles scores
  // 1200, not 0.
  EXPECT_EQ(burnout.dump(), R"({"burnout_risk_score_bps":1200,"status":"ok"})");
  const json plan = run({{"action", "get_pomodoro_plan"}});
  // The default plan covers a week: 40 hours are 2400 minutes, and 2400 / 25 gives 96 focus
  // cycles.
  EXPECT_EQ(plan["plan"]["focus_cycles"], 96);
  EXPECT_EQ(plan["plan"]["window_end"].get<std::int64_t>() - plan["plan"]["window_start"].get<std::int64_t>(), 604800);
  const json snap = run({{"action", "get_execution_capacity"}});
  // The snapshot looks 14 days ahead by default, so 40 hours a week make 80. Its burnout score
  // stays null; the score comes from the separate action above.
  EXPECT_EQ(snap["snapshot"]["available_hours"], 80.0);
  EXPECT_EQ(snap["snapshot"]["burnout_risk_score_bps"], nullptr);
  // A start beyond the default end: the snapshot's window check refuses it.
  EXPECT_FALSE(tool.execute({{"action", "get_execution_capacity"}, {"user_id", user}, {"owner_id", "o"},
                             {"window_start", 9'000'000'000LL}})
                   .ok());
  for (const char* action : {"get_forecast_error_trend", "get_capacity_override_trend", "get_pomodoro_adherence_trend",
                             "get_burnout_mitigation_trend", "get_capacity_prediction_quality_trend"}) {
    const json trend = run({{"action", action}});
    EXPECT_EQ(trend["trend"]["weekly"].size(), 4u) << action;
    EXPECT_EQ(trend["trend"]["owner_id"], "human:default");
    // Unlike the snapshot, a trend whose start lies beyond its default end still succeeds, with no
    // weeks in it.
    EXPECT_TRUE(run({{"action", action}, {"window_start", 9'000'000'000LL}})["trend"]["weekly"].empty()) << action;
  }
}

// Reports 250 for whatever user and owner it is asked about, enough to cover the cost of 200 used
// below.
struct FixedCash : qm::capacity::CashSource {
  qm::Result<std::optional<std::int64_t>> current_cash_minor(const std::string&, const std::string&) const override {
    return std::optional<std::int64_t>(250);
  }
};

TEST_F(CapacityToolTest, EvaluatesOnlyTheUsersOwnDeals) {
  const std::int32_t mine = add_deal(user, "mine", 2);
  const std::int32_t theirs = add_deal(user + ".other", "theirs", 2);
  // Filters by the deal and not by the user, so an evaluation stored under either user would be
  // noticed.
  const auto evaluations = [&] {
    return query_int(capacity_store(), "SELECT COUNT(*) FROM deal_capacity_evaluations WHERE deal_id = " + std::to_string(theirs));
  };
  // A deal of another user and a deal that does not exist give different messages, and neither may
  // leave an evaluation behind.
  EXPECT_EQ(failure({{"action", "evaluate_deal_capacity"}, {"user_id", user}, {"owner_id", "o"}, {"deal_id", theirs}}),
            "Deal not found for user");
  EXPECT_EQ(evaluations(), 0);
  EXPECT_EQ(failure({{"action", "evaluate_deal_capacity"}, {"user_id", user}, {"owner_id", "o"}, {"deal_id", 999999}}),
            "Record not found");

  json r = run({{"action", "evaluate_deal_capacity"}, {"deal_id", mine}, {"required_upfront_cost_minor", 200}});
  EXPECT_EQ(r["result"]["evaluation"]["cash_pass"], false);  // no ledger: cash on hand counts 0
  EXPECT_EQ(r["result"]["evaluation"]["blocker_codes"], "cash");
  EXPECT_EQ(r["result"]["required_story_points_new_job"], 2.0);
  // The source is installed for the whole process, not handed to the tool, and the existing tool
  // picks it up on its next call: 250 covers 200.
  qm::capacity::install_cash_source(std::make_shared<FixedCash>());
  r = run({{"action", "evaluate_deal_capacity"}, {"deal_id", mine}, {"required_upfront_cost_minor", 200}});
  EXPECT_EQ(r["result"]["evaluation"]["cash_pass"], true);
  // The given 100 replaces the source's 250 and falls short of 200.
  r = run({{"action", "evaluate_deal_capacity"}, {"deal_id", mine}, {"required_upfront_cost_minor", 200},
           {"current_cash_minor", 100}});
  EXPECT_EQ(r["result"]["evaluation"]["cash_pass"], false);  // a given figure wins
  // Later tests in this binary must find no source installed.
  qm::capacity::install_cash_source(nullptr);
}

TEST_F(CapacityToolTest, SignalsEachChangeOfTheOwnersCapacityOnce) {
  std::vector<std::string> seen;
  // The listener holds a reference to seen, so it has to be removed before this test returns.
  qm::capacity::install_signal_listener(
      [&](const std::string& u, const std::string& o, std::string_view trigger) { seen.push_back(u + "|" + o + "|" + std::string(trigger)); });
  run({{"action", "upsert_working_profile"}});
  run({{"action", "upsert_recovery_policy"}});
  run({{"action", "add_focus_cycle"}, {"start_at", 1}, {"end_at", 2}});
  // Neither an override nor a report signals; only the first three calls appear in the expected
  // list.
  run({{"action", "record_capacity_override"}});
  run({{"action", "get_burnout_risk"}});
  (void)tool.execute({{"action", "upsert_recovery_policy"}, {"user_id", user}, {"owner_id", "human:default"},
                      {"focus_minutes", 0}});  // refused: no signal
  qm::capacity::install_signal_listener({});
  const std::string who = user + "|human:default|";
  EXPECT_EQ(seen, (std::vector<std::string>{who + "capacity_profile_updated", who + "capacity_recovery_policy_updated",
                                            who + "capacity_focus_cycle_updated"}));
}

TEST_F(CapacityToolTest, KeepsTheStoreItFirstOpened) {
  // This first call opens the store. It has to come before the second configure, or there would be
  // no open store to keep.
  run({{"action", "get_burnout_risk"}});
  const std::string other = qm::test::capacity_env().db_path("elsewhere.db");
  ASSERT_TRUE(tool.configure(config_for(other)).ok());
  run({{"action", "upsert_working_profile"}});
  EXPECT_EQ(ok(tool.get_store())->path(), capacity_store().path());
  // The new path is accepted but not opened, so no file may appear there.
  EXPECT_FALSE(std::filesystem::exists(other));
}

// The deal tool gets its capacity check passed in at construction and reads the same
// configuration, so both tools work on one database.
TEST(DealCapacityActions, TheDealToolAdmitsThroughTheCapacityStore) {
  const std::string user = test_user();
  qm::tools::DealflowTool deals({}, qm::tools::capacity_for_deals());
  ASSERT_TRUE(deals.configure(config_for(qm::test::shared_db())).ok());
  const std::int32_t lead = add_deal(user, "small lead", 1);
  json r = ok(deals.execute({{"action", "admit_deal_if_capacity_allows"}, {"user_id", user}, {"deal_id", lead}}));
  EXPECT_EQ(r["admitted"], true);
  // Admission also moves the deal on from "lead" to "qualified".
  EXPECT_EQ(r["deal"]["stage"], "qualified");
  // No owner is given in the call or on the deal, so the default owner is used.
  EXPECT_EQ(r["owner_id"], "human:default");
  const std::int32_t big = add_deal(user, "big lead", 500);
  r = ok(deals.execute({{"action", "list_capacity_blockers"}, {"user_id", user}, {"deal_id", big}}));
  // The deal tool answers with an array of codes, whereas the stored evaluation keeps them as one
  // string.
  EXPECT_EQ(r["blocker_codes"], json({"story_points", "risk", "sustainability"}));
  EXPECT_EQ(r["recommended_action"], "block");
  r = ok(deals.execute({{"action", "evaluate_deal_capacity"}, {"user_id", user}, {"deal_id", big}}));
  EXPECT_EQ(r["admissible"], false);
  EXPECT_EQ(r["result"]["snapshot"]["owner_id"], "human:default");
}

}  // namespace
