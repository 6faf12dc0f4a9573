// The capacity routes of the real daemon: settings and logs written and read
// back, deal evaluation and admission for the user's own deals only, the
// re-evaluation of open deals after a capacity signal with its admission
// events, and every view and trend. Deals and to-do items are seeded straight
// into the daemon's database (same application root, same key).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "capacity/store.h"
#include "config/config.h"
#include "dealflow/store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "todo/store.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::call;
using qm::test::Reply;


// Unwraps a result inside an expression, so that calls can be nested, as in opening a store and
// creating a row in it. The error's text is read only when the check has failed, because gtest
// evaluates the streamed message on failure alone.
template <class T>
T ok(qm::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}

// One daemon serves the whole suite, so what one test stores is still there for the next. The
// tests stay apart by using user ids of their own, and counts are taken by deal id. A new test
// needs a fresh user id, or it will find another test's profile and overrides.
class CapacityHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new qm::test::SuiteDaemon();
    db_ = suite_->db();
    port_ = suite_->port();
  }
  // CapacityChat inherits this teardown but has its own set-up. The suites run one after the
  // other, so the pointer deleted here is assigned again before the next suite uses it.
  static void TearDownTestSuite() { delete suite_; }
  // A port of 0 means that the daemon did not come up. A fatal failure in SetUp keeps the test
  // body from running, so the daemon's log is reported once instead of a string of failed calls.
  void SetUp() override { ASSERT_NE(port_, 0) << suite_->log(); }

  static Reply post(const std::string& path, const json& body) {
    return call(port_, "POST", "/crm/capacity/" + path, qm::test::json_token_headers(), false, body.dump());
  }
  // For requests expected to succeed. The parse is told not to throw, so a body that is not JSON
  // gives a discarded value, and the status check has already put the raw body in the report.
  static json post_ok(const std::string& path, const json& body) {
    const Reply r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The query is joined on as it stands, with no escaping, so callers must pass text that is
  // already fit for a URL.
  static json get_ok(const std::string& path, const std::string& query) {
    const Reply r = call(port_, "GET", "/crm/capacity/" + path + "?" + query, qm::test::token_headers());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Writes the deal through the store and not through a route, so the daemon gets no request that
  // could count as a capacity signal. A deal without an owner is the user's own, which the
  // re-evaluation tests depend on.
  static std::int32_t deal(const std::string& user, const std::string& title, std::optional<std::int32_t> points,
                           const std::string& stage = "lead", std::optional<std::string> owner = std::nullopt) {
    qm::dealflow::DealFields f;
    f.story_points = points;
    f.stage = stage;
    f.owner = std::move(owner);
    return ok(ok(qm::dealflow::DealflowStore::open(db_)).create_deal(user, title, f)).id;
  }
  // Reads the stage from the database, so a test can tell a stored change from one that is merely
  // reported in an answer.
  static std::string stage_of(std::int32_t id) {
    return ok(ok(qm::dealflow::DealflowStore::open(db_)).get_deal(id)).stage;
  }
  // Counts the stored evaluations of a deal, which is how the tests show that a refused or
  // passed-over deal was not evaluated. COUNT yields a row even when nothing matches, so the step
  // must report one for a count of 0 too.
  static std::int64_t evaluations_of(std::int32_t deal_id) {
    auto store = ok(qm::capacity::CapacityStore::open(db_));
    auto c = ok(store.conn());
    auto st = ok(c->prepare("SELECT COUNT(*) FROM deal_capacity_evaluations WHERE deal_id = ?"));
    st.bind(1, deal_id);
    EXPECT_TRUE(ok(st.step()));
    return st.column_int64(0);
  }
  // The logged admission events of a deal, waiting briefly for the log writer.
  static std::vector<json> admission_events(std::int32_t deal_id, std::size_t at_least) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The file is read at least once, and from its beginning on each pass. The list is therefore
    // emptied first, or events found on an earlier pass would be counted twice.
    do {
      out.clear();
      std::istringstream lines(qm::test::read_file(suite_->root() / "data" / "ui_events.log"));
      for (std::string line; std::getline(lines, line);) {
        auto j = json::parse(line, nullptr, false);
        // A line the writer has only half finished does not parse. It is skipped here and picked
        // up whole on a later pass. The discarded check must come first, since value() throws on
        // anything but an object.
        if (j.is_discarded() || j.value("tool", "") != "capacity") continue;
        if (j["payload"].value("deal_id", 0) == deal_id) out.push_back(std::move(j));
      }
      // Stops at the number asked for but returns whatever was found, more or fewer. Callers
      // compare the exact size, so both a surplus event and a timeout show up as a failure.
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  // These statics belong to the base class, so CapacityChat fills the same three and the helpers
  // above work for both suites.
  static inline qm::test::SuiteDaemon* suite_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(CapacityHttp, SettingsAndLogsAreStoredAndReadBack) {
  const std::string u = "settings";
  json r = post_ok("working_profile", {{"user_id", u}, {"owner_id", "ann"}, {"weekly_hours_target", 20.0},
                                       {"focus_time_policy", "deep"}, {"committed_story_points_override", 12}});
  EXPECT_EQ(r["status"], "ok");
  // Kept to show that the next call changes this same profile row and does not add a second one.
  const std::int64_t id = r["profile"]["id"];
  EXPECT_EQ(r["profile"]["weekly_hours_target"], 20.0);
  EXPECT_EQ(r["profile"]["low_confidence"], false);
  EXPECT_EQ(r["profile"]["workday_template"], nullptr);
  // The override is left out, which clears it: the stored 12 becomes null. The focus policy, which
  // this route was not sent either, keeps its value.
  r = post_ok("commitment_override", {{"user_id", u}, {"owner_id", "ann"}});
  EXPECT_EQ(r["profile"]["id"], id);
  EXPECT_EQ(r["profile"]["committed_story_points_override"], nullptr);
  EXPECT_EQ(r["profile"]["focus_time_policy"], "deep");
  // The two refusals come from different places. A negative override is answered with a message of
  // the route's own, while negative weekly hours get as far as the database and fail its CHECK
  // constraint.
  const Reply negative = post("commitment_override", {{"user_id", u}, {"owner_id", "ann"}, {"committed_story_points_override", -1}});
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(json::parse(negative.body)["error"], "capacity_points_override must be >= 0");
  const Reply refused = post("working_profile", {{"user_id", u}, {"owner_id", "ann"}, {"weekly_hours_target", -1.0}});
  EXPECT_EQ(refused.status, 400);
  // rfind from position 0 is a prefix test. The rest of the message, which follows the constraint
  // failure, is left open.
  EXPECT_EQ(json::parse(refused.body)["error"].get<std::string>().rfind("runtime error: CHECK constraint failed", 0), 0u);

  // The profile's 20 weekly hours over a 7-day window are what the execution view offers.
  const json snap = get_ok("execution", "user_id=" + u + "&owner_id=ann&window_start=0&window_end=604800");
  EXPECT_EQ(snap["snapshot"]["available_hours"], 20.0);
  EXPECT_EQ(snap["snapshot"]["burnout_risk_score_bps"], nullptr);

  // Only the focus length is sent, and the short break is filled in with 5 minutes. The plan read
  // below must then use the stored 50.
  r = post_ok("recovery_policy", {{"user_id", u}, {"owner_id", "ann"}, {"focus_minutes", 50}});
  EXPECT_EQ(r["recovery_policy"]["focus_minutes"], 50);
  EXPECT_EQ(r["recovery_policy"]["short_break_minutes"], 5);
  EXPECT_EQ(post("recovery_policy", {{"user_id", u}, {"owner_id", "ann"}, {"focus_minutes", 0}}).status, 400);
  const json plan = get_ok("pomodoro_plan", "user_id=" + u + "&owner_id=ann&window_start=0&window_end=86400");
  EXPECT_EQ(plan["plan"]["focus_minutes"], 50);

  // Neither the completed flag nor a source is sent: a cycle counts as completed unless told
  // otherwise, and its source stays null.
  r = post_ok("focus_cycles", {{"user_id", u}, {"owner_id", "ann"}, {"start_at", 1000}, {"end_at", 2500},
                               {"cycle_type", "focus"}});
  EXPECT_EQ(r["cycle"]["completed"], true);
  EXPECT_EQ(r["cycle"]["source"], nullptr);
  // The end must lie strictly after the start, so equal times are refused.
  const Reply same = post("focus_cycles", {{"user_id", u}, {"owner_id", "ann"}, {"start_at", 5}, {"end_at", 5},
                                           {"cycle_type", "focus"}});
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(json::parse(same.body)["error"], "end_at must be greater than start_at");
  // The times 5 and 6 are valid here, which leaves the unknown cycle type as the reason for the
  // 400.
  EXPECT_EQ(post("focus_cycles", {{"user_id", u}, {"owner_id", "ann"}, {"start_at", 5}, {"end_at", 6},
                                  {"cycle_type", "nap"}}).status,
            400);
  // The window 0 to 3000 takes in the completed cycle from 1000 to 2500. The score is the same
  // 1200 that the view test expects for a user with nothing stored.
  EXPECT_EQ(get_ok("burnout", "user_id=" + u + "&owner_id=ann&window_start=0&window_end=3000")["burnout_risk_score_bps"],
            1200);

  // With no hours and no window given, the override stands for 0 hours over 14 days: 14 times
  // 86400 is 1209600 seconds.
  r = post_ok("overrides", {{"user_id", u}, {"owner_id", "ann"}, {"reason", "Travel"}});
  EXPECT_EQ(r["override_event"]["hours_override"], 0.0);
  EXPECT_EQ(r["override_event"]["window_end"].get<std::int64_t>() - r["override_event"]["window_start"].get<std::int64_t>(),
            1209600);
  // The trend window is built around the creation time the daemon reported, so the test does not
  // depend on its own clock. Twenty seconds fit in a single weekly entry.
  const std::int64_t at = r["override_event"]["created_at"];
  const json trend = get_ok("override_trend", "user_id=" + u + "&owner_id=ann&window_start=" + std::to_string(at - 10) +
                                                  "&window_end=" + std::to_string(at + 10));
  ASSERT_EQ(trend["trend"]["weekly"].size(), 1u);
  EXPECT_EQ(trend["trend"]["weekly"][0]["override_count"], 1);
  // Reasons are grouped in lower case: "Travel" was sent and "travel" comes back.
  EXPECT_EQ(trend["trend"]["weekly"][0]["top_reasons"][0]["reason"], "travel");

  // Answers keep their declared key order.
  const Reply raw = post("focus_cycles", {{"user_id", u}, {"owner_id", "ann"}, {"start_at", 3000}, {"end_at", 3100},
                                          {"cycle_type", "short_break"}, {"completed", false}});
  // Compared as raw text because a parsed json object sorts its keys, which would put "cycle"
  // before "status" and hide the order that was sent.
  EXPECT_EQ(raw.body.rfind("{\"status\":\"ok\",\"cycle\":{\"id\":", 0), 0u) << raw.body;
}

TEST_F(CapacityHttp, EvaluatesAndAdmitsOnlyTheUsersOwnDeals) {
  const std::string u = "evaluator";
  const std::int32_t mine = deal(u, "small lead", 2);
  const std::int32_t theirs = deal("someone-else", "their lead", 2);
  // No profile is stored for this user, so the evaluations run on the defaults. The deal's 2 story
  // points come back as the required 2.0.
  const json body{{"user_id", u}, {"owner_id", "human:default"}, {"deal_id", mine}};

  json r = post_ok("evaluate", body);
  EXPECT_EQ(r["result"]["evaluation"]["recommended_action"], "admit");
  EXPECT_EQ(r["result"]["required_story_points_new_job"], 2.0);
  EXPECT_EQ(r["result"]["snapshot"]["owner_id"], "human:default");
  json costly = body;
  // The added cost is the one difference between the two bodies, so the cash blocker and the
  // change from admit to block come from it.
  costly["required_upfront_cost_minor"] = 500;
  r = post_ok("blockers", costly);
  EXPECT_EQ(r["blocker_codes"], json({"cash"}));
  EXPECT_EQ(r["recommended_action"], "block");
  EXPECT_EQ(r["deal_id"], mine);

  // A blocked admission is still a 200. The refusal is in the answer: admitted is false, the deal
  // is null and the stored stage stays at lead.
  r = post_ok("admit", costly);
  EXPECT_EQ(r["admitted"], false);
  EXPECT_EQ(r["deal"], nullptr);
  EXPECT_EQ(stage_of(mine), "lead");
  r = post_ok("admit", body);
  EXPECT_EQ(r["admitted"], true);
  EXPECT_EQ(r["blocker_codes"], json::array());
  EXPECT_EQ(r["deal"]["stage"], "qualified");
  // Four requests have been evaluated by now, but just the two admit calls log an event. They are
  // read in file order, the blocked one first.
  const auto events = admission_events(mine, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_type"], "deal_capacity_blocked");
  EXPECT_EQ(events[0]["status"], "blocked");
  EXPECT_EQ(events[0]["payload"]["blocker_codes"], json({"cash"}));
  EXPECT_EQ(events[1]["event_type"], "deal_capacity_admitted");
  // An admitted event carries the deal's resulting stage as its status, where a blocked one
  // carries the word "blocked".
  EXPECT_EQ(events[1]["status"], "qualified");
  EXPECT_EQ(events[1]["payload"]["trigger"], "capacity_admit_request");
  EXPECT_EQ(events[1]["payload"]["origin_ref"], "deal:" + std::to_string(mine));
  // One row for evaluate, one for blockers and one for each of the two admit calls: a blocked
  // admission is stored as well.
  EXPECT_EQ(evaluations_of(mine), 4);

  // Another user's deal: refused on every route before anything is evaluated.
  for (const char* route : {"evaluate", "blockers", "admit"}) {
    const Reply refused = post(route, {{"user_id", u}, {"owner_id", "human:default"}, {"deal_id", theirs}});
    EXPECT_EQ(refused.status, 403) << route;
    EXPECT_EQ(json::parse(refused.body)["error"], "Deal does not belong to user") << route;
    // The refusal must not carry any capacity figures along with its error.
    EXPECT_EQ(refused.body.find("snapshot"), std::string::npos);
    // Zero is turned down as a value with a 400, while an id that is well formed but has no row
    // gives a 404. Neither is reported as someone else's deal.
    const Reply zero = post(route, {{"user_id", u}, {"owner_id", "o"}, {"deal_id", 0}});
    EXPECT_EQ(zero.status, 400);
    EXPECT_EQ(json::parse(zero.body)["error"], "deal_id must be greater than 0");
    const Reply missing = post(route, {{"user_id", u}, {"owner_id", "o"}, {"deal_id", 999999}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::parse(missing.body)["error"], "runtime error: Record not found");
  }
  EXPECT_EQ(evaluations_of(theirs), 0);

  // The token is checked from the head, before the body is read: an
  // unreadable body is a 422 only with it.
  const Reply unreadable = call(port_, "POST", "/crm/capacity/evaluate", {"content-type: application/json"}, false,
                                R"({"user_id":"u","owner_id":"o"})");
  EXPECT_EQ(unreadable.status, 401) << unreadable.body;
  EXPECT_EQ(call(port_, "POST", "/crm/capacity/evaluate", qm::test::json_token_headers(), false,
                 R"({"user_id":"u","owner_id":"o"})")
                .status,
            422);
  // The same complete body that was evaluated above, now without the token.
  const Reply unauthorized = call(port_, "POST", "/crm/capacity/evaluate", {"content-type: application/json"}, false,
                                  body.dump());
  EXPECT_EQ(unauthorized.status, 401);
}

TEST_F(CapacityHttp, ACapacitySignalReevaluatesTheOwnersOpenDeals) {
  const std::string u = "signalled";
  const std::int32_t lead = deal(u, "open lead", 1, "lead", "human:default");
  // Differs from the signal's owner in spaces and capitals, to show that owners are matched
  // trimmed and without regard to case.
  const std::int32_t proposal = deal(u, "open proposal", 1, "proposal", " HUMAN:Default ");
  const std::int32_t closed = deal(u, "closed deal", 1, "closed_won", "human:default");
  const std::int32_t other_owner = deal(u, "another owner's lead", 1, "lead", "bob");
  const std::int32_t unowned = deal(u, "unowned lead", 1);  // the user's own: matched by the user id only

  post_ok("working_profile", {{"user_id", u}, {"owner_id", "human:default"}, {"weekly_hours_target", 40.0}});
  // The answer to the profile request does not mean that the log has been written, so the event is
  // waited for.
  auto events = admission_events(lead, 1);
  ASSERT_EQ(events.size(), 1u) << suite_->log();
  EXPECT_EQ(events[0]["event_type"], "deal_capacity_admitted");
  EXPECT_EQ(events[0]["payload"]["trigger"], "capacity_profile_updated");
  EXPECT_EQ(events[0]["payload"]["stage"], "qualified");
  EXPECT_EQ(stage_of(lead), "qualified");
  events = admission_events(proposal, 1);
  ASSERT_EQ(events.size(), 1u);
  // The spaces are gone but the capitals stay: matching ignores case, yet the evaluation runs
  // under the owner as the deal spells it. The end of this test depends on that difference.
  EXPECT_EQ(events[0]["payload"]["owner_id"], "HUMAN:Default");
  // Admission moves a lead to qualified but leaves a deal that is already further along where it
  // is.
  EXPECT_EQ(events[0]["status"], "proposal");
  // Read after both open deals have logged their events. Taken before the signal was handled, a
  // count of 0 would prove nothing.
  EXPECT_EQ(evaluations_of(closed), 0);
  EXPECT_EQ(evaluations_of(other_owner), 0);
  EXPECT_EQ(evaluations_of(unowned), 0);
  // Here the owner is the user id itself, which is what a deal without an owner is matched by.
  post_ok("recovery_policy", {{"user_id", u}, {"owner_id", u}});
  events = admission_events(unowned, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["owner_id"], u);
  EXPECT_EQ(events[0]["payload"]["trigger"], "capacity_recovery_policy_updated");

  // Each signal re-evaluates once; the override route is no signal.
  post_ok("focus_cycles", {{"user_id", u}, {"owner_id", "human:default"}, {"start_at", 10}, {"end_at", 20},
                           {"cycle_type", "focus"}});
  post_ok("overrides", {{"user_id", u}, {"owner_id", "human:default"}});
  post_ok("commitment_override", {{"user_id", u}, {"owner_id", "human:default"}, {"committed_story_points_override", 0}});
  // The lead's three events come from the profile, the focus cycle and the commitment override.
  // The recovery policy was for another owner, and an event from the override route would push the
  // last one out of its place.
  events = admission_events(lead, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["payload"]["trigger"], "capacity_focus_cycle_updated");
  EXPECT_EQ(events[1]["status"], "qualified");
  EXPECT_EQ(events[2]["payload"]["trigger"], "capacity_commitment_override_updated");
  EXPECT_EQ(events[2]["event_type"], "deal_capacity_blocked");  // nothing is available any more
  // Compared as an array, so the order of the codes counts too.
  EXPECT_EQ(events[2]["payload"]["blocker_codes"], json({"story_points", "risk", "sustainability"}));
  EXPECT_EQ(evaluations_of(lead), 3);
  // The padded, capitalised owner matched the signal, but its profile is its own: still admitted.
  events = admission_events(proposal, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["event_type"], "deal_capacity_admitted");
}

TEST_F(CapacityHttp, CompletingADealsToDoThroughTheInboxReevaluatesThatDeal) {
  const std::string u = "finisher";
  // Has no owner, so the re-evaluation must fall back on the user's id.
  const std::int32_t linked = deal(u, "linked lead", 3);
  // The items and their results are seeded through the store, which leaves the inbox transition as
  // the one request that can set off a re-evaluation.
  auto todos = ok(qm::todo::TodoStore::open(db_));
  const auto item = ok(todos.create_item_with_links(u, "Send the quote", std::nullopt, std::nullopt, std::nullopt,
                                                    linked, std::nullopt));
  ok(todos.create_result(item.id, u, "email", "Quote sent", std::nullopt, std::nullopt));  // linked items need one
  const Reply r = call(port_, "POST", "/inbox/transition", qm::test::json_token_headers(), false,
                       json{{"user_id", u}, {"origin_ref", "todo:" + std::to_string(item.id)}, {"action", "complete"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto events = admission_events(linked, 1);
  ASSERT_EQ(events.size(), 1u) << suite_->log();
  EXPECT_EQ(events[0]["payload"]["trigger"], "todo_completed");
  EXPECT_EQ(events[0]["payload"]["owner_id"], u);  // no owner: the user's own
  EXPECT_EQ(events[0]["payload"]["stage"], "qualified");
  EXPECT_EQ(evaluations_of(linked), 1);

  // A deal gone since: the completion still answers, and the warning names
  // both the deal and the to-do.
  const std::int32_t gone = deal(u, "gone lead", 3);
  const auto orphan = ok(todos.create_item_with_links(u, "Chase the gone lead", std::nullopt, std::nullopt,
                                                      std::nullopt, gone, std::nullopt));
  ok(todos.create_result(orphan.id, u, "call", "No answer", std::nullopt, std::nullopt));
  {
    // The row is deleted behind the daemon's back, so the to-do still links to an id that no
    // longer exists. The block ends the store's life before the daemon is called.
    auto deals = ok(qm::dealflow::DealflowStore::open(db_));
    ASSERT_TRUE(ok(deals.conn())->exec("DELETE FROM deals WHERE id = " + std::to_string(gone)).ok());
  }
  const Reply done = call(port_, "POST", "/inbox/transition", qm::test::json_token_headers(), false,
                          json{{"user_id", u}, {"origin_ref", "todo:" + std::to_string(orphan.id)}, {"action", "complete"}}
                              .dump());
  ASSERT_EQ(done.status, 200) << done.body;
  // The log is read once, without waiting, so the warning has to be written by the time the
  // completion is answered.
  std::istringstream lines(suite_->log());
  std::string warning;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("capacity re-evaluation failed on todo completion") != std::string::npos) warning = line;
  }
  // If no line matched, the warning is empty and both searches fail.
  EXPECT_NE(warning.find("deal_id=" + std::to_string(gone)), std::string::npos) << warning;
  EXPECT_NE(warning.find("todo_id=" + std::to_string(orphan.id)), std::string::npos) << warning;
}

TEST_F(CapacityHttp, EveryViewAndTrendAnswersItsRecord) {
  // Nothing is stored for this user, and the window is left out, so the figures below are the
  // defaults.
  const std::string q = "user_id=viewer&owner_id=human:default";
  const json progress = get_ok("story_points", q);
  EXPECT_EQ(progress["progress"]["committed_story_points"], 0);
  EXPECT_EQ(progress["progress"]["committed_story_points_override"], nullptr);
  const json plan = get_ok("pomodoro_plan", q);
  EXPECT_EQ(plan["plan"]["focus_cycles"], 96);
  EXPECT_EQ(get_ok("burnout", q)["burnout_risk_score_bps"], 1200);
  // Twice the 40 hours that the chat test expects for a user without a profile over a 7-day
  // window.
  EXPECT_EQ(get_ok("execution", q)["snapshot"]["available_hours"], 80.0);
  for (const char* trend : {"adherence_trend", "burnout_mitigation_trend", "prediction_quality_trend", "override_trend",
                            "forecast_error_trend"}) {
    const json t = get_ok(trend, q);
    // Without a window a trend covers four weekly entries. A window that starts and ends at 100 is
    // no error but an empty list.
    EXPECT_EQ(t["trend"]["weekly"].size(), 4u) << trend;
    EXPECT_EQ(t["trend"]["owner_id"], "human:default") << trend;
    EXPECT_TRUE(get_ok(trend, q + "&window_start=100&window_end=100")["trend"]["weekly"].empty()) << trend;
  }
  EXPECT_EQ(get_ok("burnout_mitigation_trend", q)["trend"]["threshold_bps"], 7000);
  // The query is read before the token.
  EXPECT_EQ(call(port_, "GET", "/crm/capacity/burnout?user_id=viewer", {}).status, 400);
  // The two requests without a token differ in the owner id: leaving it out gives a 400, and a
  // complete query gets as far as the 401.
  EXPECT_EQ(call(port_, "GET", "/crm/capacity/burnout?" + q, {}).status, 401);
  EXPECT_EQ(call(port_, "GET", "/crm/capacity/execution?" + q + "&window_start=x", qm::test::token_headers()).status, 400);
}

// The model makes the scripted call of the step its turn names ("capacity
// step N."), then answers once the result has come back. Keyed by the
// prompt, so the start-up autonomy tick cannot take a step.
class CapacityChat : public CapacityHttp {
 protected:
  // Takes the place of the base set-up, so the daemon starts with a raised request limit and its
  // model answers from the script.
  static void SetUpTestSuite() {
    // Each turn takes two model requests, and the start-up autonomy tick shares the allowance.
    suite_ = new qm::test::SuiteDaemon([](qm::config::Config& c) {
      // Each level is created only when it is absent, so settings already present are kept.
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
    });
    db_ = suite_->db();
    port_ = suite_->port();
    suite_->model().set_default(qm::test::ModelEndpoint::ChatCompletions,
                                qm::test::FakeReply([](const qm::test::ModelRequest& request) {
                                  const auto& messages = request.json["messages"];
                                  // A request without messages is treated as an empty object,
                                  // since value() needs an object to look in.
                                  const json last = messages.empty() ? json::object() : messages.back();
                                  const json content = last.value("content", json(""));
                                  const std::string text = content.is_string() ? content.get<std::string>() : "";
                                  // An observation in the last message means that the tool has
                                  // run. Making the call again at that point would keep the turn
                                  // going round.
                                  if (text.find("OBSERVATION") == std::string::npos) {
                                    const std::lock_guard lock(steps_mutex_);
                                    // The index is unsigned, so it is tested before it is lowered:
                                    // with three steps it runs 2, 1, 0 and stops. The full stop in
                                    // the marker keeps "step 1." from matching inside "step 10.".
                                    for (std::size_t n = steps_.size(); n-- > 0;) {
                                      if (text.find("capacity step " + std::to_string(n) + ".") != std::string::npos) {
                                        return qm::test::FakeReply::tool_calls({{"", "capacity", steps_[n].dump()}})
                                            .render(request);
                                      }
                                    }
                                  }
                                  // Reached once an observation is back, and also by prompts that
                                  // name no step, such as the start-up tick's.
                                  return qm::test::FakeReply::text("Noted.").render(request);
                                }));
  }

  // One turn of `user` whose model calls `capacity` with `args`; the marker
  // of the turn, which its observation is found by.
  static std::pair<Reply, std::string> turn(const std::string& user, const json& args) {
    std::string marker;
    {
      // The lock is released before the request goes out. The model's answer takes the same mutex
      // while this call waits for the turn, so holding it would leave the two waiting on each
      // other.
      const std::lock_guard lock(steps_mutex_);
      // The number is the index the step is about to get, so the first turn is "capacity step 0.".
      // Steps are not removed, which keeps the markers distinct.
      marker = "capacity step " + std::to_string(steps_.size()) + ".";
      steps_.push_back(args);
    }
    const Reply r = call(port_, "POST", "/process_text", qm::test::json_token_headers(), false,
                         json{{"user_id", user}, {"text", "Please do " + marker}}.dump());
    return {r, marker};
  }

  // The observation of the turn with `marker` that the model was sent, or "".
  static std::string observation_of(const std::string& marker) {
    // Looks through the recorded requests from the start and takes the first message holding both
    // the word and the marker. The text before the word is cut off, so checks on the result are
    // not met by what precedes it.
    for (const auto& req : suite_->model().requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
      for (const auto& m : req.json.value("messages", json::array())) {
        const json content = m.value("content", json(""));
        if (!content.is_string()) continue;
        const std::string text = content.get<std::string>();
        const auto at = text.find("OBSERVATION");
        if (at != std::string::npos && text.find(marker) != std::string::npos) return text.substr(at);
      }
    }
    return {};
  }

  // Guards the steps, which the test adds to while the model's answers read them.
  static inline std::mutex steps_mutex_;
  static inline std::vector<json> steps_;
};

// The capacity tool has no module: a chat turn's call runs its own execute,
// for the turn's user whatever user the model names, its answer is the
// model's next observation and its writes are what the routes read.
TEST_F(CapacityChat, ChatTurnsCallTheToolForTheTurnsUser) {
  const std::string u = "capacity-chat";
  // Taken before the turns run. The trend below looks 600 seconds to either side of it, which
  // leaves room for slow turns and still fits one weekly entry.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The expected texts have a space after the colon because that is how the observation is
  // written, unlike the routes' compact answers. The 12 sent as a whole number comes back as 12.0.
  const struct {
    json args;
    std::string seen;  // in the observation
  } steps[] = {
      {{{"action", "upsert_working_profile"}, {"user_id", "capacity-victim"}, {"owner_id", "ann"},
        {"weekly_hours_target", 12}, {"committed_story_points_override", 7}},
       "\"weekly_hours_target\": 12.0"},
      {{{"action", "record_capacity_override"}, {"user_id", u}, {"owner_id", "ann"}, {"hours_override", 3.5},
        {"reason", "Chat travel"}},
       "\"hours_override\": 3.5"},
      {{{"action", "get_burnout_risk"}, {"owner_id", "ann"}}, "\"burnout_risk_score_bps\": "},
  };
  for (const auto& step : steps) {
    const auto [reply, marker] = turn(u, step.args);
    ASSERT_EQ(reply.status, 200) << reply.body << suite_->log();
    EXPECT_EQ(reply.body, R"({"text":"Noted."})");
    const std::string observed = observation_of(marker);
    EXPECT_NE(observed.find(step.seen), std::string::npos) << step.args.dump() << "\n" << observed;
    EXPECT_EQ(observed.find("WASM module"), std::string::npos) << observed;
    // The first step names another user, and that name must not turn up in what the model is told.
    EXPECT_EQ(observed.find("capacity-victim"), std::string::npos) << observed;
  }

  // The profile is the turn user's; the named user has only the default one.
  const std::string week = "&owner_id=ann&window_start=0&window_end=604800";
  EXPECT_EQ(get_ok("execution", "user_id=" + u + week)["snapshot"]["available_hours"], 12.0);
  // Had the write gone to the user the model named, this would be 12 as well. The 40 is what a
  // user without a profile gets.
  EXPECT_EQ(get_ok("execution", "user_id=capacity-victim" + week)["snapshot"]["available_hours"], 40.0);
  const json trend = get_ok("override_trend", "user_id=" + u + "&owner_id=ann&window_start=" +
                                                  std::to_string(now - 600) + "&window_end=" + std::to_string(now + 600));
  ASSERT_EQ(trend["trend"]["weekly"].size(), 1u) << trend.dump();
  EXPECT_EQ(trend["trend"]["weekly"][0]["override_count"], 1);
  EXPECT_EQ(trend["trend"]["weekly"][0]["top_reasons"][0]["reason"], "chat travel");

  // The tool's own refusal is skipped as a module's is; the turn is answered.
  const auto [refused, marker] = turn(u, {{"action", "no_such_action"}, {"owner_id", "ann"}});
  // The unknown action does not fail the turn: the request is a 200, and the refusal is seen only
  // in the observation sent to the model.
  EXPECT_EQ(refused.status, 200) << refused.body;
  const std::string observed = observation_of(marker);
  EXPECT_NE(observed.find("\"status\": \"skipped\""), std::string::npos) << observed;
  EXPECT_NE(observed.find("\"error\": \"Unknown capacity action\""), std::string::npos) << observed;
}

}  // namespace
