// The autonomy routes over a real job store in a private application root:
// the shared cooldown gate, the idempotent manual tick, the status view and
// the history filter. The gate and the snapshots are process-wide, so each
// test starts them afresh.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_jobs/store.h"
#include "daemon/routes/autonomy.h"
#include "daemon/routes/crm.h"
#include "jobs/autonomy.h"
#include "daemon/route_table.h"
#include "daemon/runtime_schedule.h"
#include "support/temp_dir.h"

namespace {

using namespace qm;
using namespace qm::daemon;
using namespace qm::daemon::routes;

constexpr const char* kAutonomyToken = "autonomy-token";

// Members are built in the order they are declared, so root has to come first: the variables and
// the key after it use its path.
struct Env {
  test::TempDir root;
  test::ScopedEnv app_root{"QUILLMOTE_BOT_APP_ROOT", root.path().c_str()};
  test::RawDbKey db_key{root.path()};
  test::ScopedEnv no_keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
};

Env& env() {
  // Built on the first call and kept until the process ends, so all tests here share one directory
  // and one database file.
  static Env e;
  return e;
}

// Keeps the body as text so that tests can compare it exactly, key order included; json() gives a
// view for looking up single fields.
struct RouteAnswer {
  int status = 0;
  std::string body;
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Hands requests straight to the router, with no socket between. A new fixture is made for each
// test, but the job store and the cooldown state live on, so the constructor and destructor reset
// the cooldown and each test works with its own user name.
class AutonomyRoutes : public ::testing::Test {
 protected:
  AutonomyRoutes() {
    state.auth_token = kAutonomyToken;
    state.db_path = (env().root.path() / "data" / "autonomy.db").string();
    add_table_routes(router, state, CrmServices{});
    // A last run at 0 lies so far back that the 60 second cooldown is over, so a test's first tick
    // goes through without force.
    jobs::autonomy_last_run_ts().store(0);
    jobs::set_autonomy_cooldown_seconds(60);
  }
  ~AutonomyRoutes() override {
    // Resets again on the way out, because a test may leave a changed cooldown or last run behind
    // for whatever runs next in this process.
    jobs::autonomy_last_run_ts().store(0);
    jobs::set_autonomy_cooldown_seconds(60);
    clear_daemon_runtime_schedule();
  }

  // Builds the request a server would hand over: the part after the first question mark becomes
  // the query, a POST is marked as JSON, and the token goes in x-api-key unless the test leaves it
  // out.
  RouteAnswer call(const std::string& method, const std::string& path, const std::string& body = {}, bool token = true) {
    http::HttpRequest req;
    req.method = method;
    const auto q = path.find('?');
    // Without a question mark q is npos, and the whole path is taken.
    req.path = path.substr(0, q);
    if (q != std::string::npos) req.query = path.substr(q + 1);
    if (method == "POST") req.headers.add("content-type", "application/json");
    if (token) req.headers.add("x-api-key", kAutonomyToken);
    req.body = body;
    const http::HttpResponse res = router.handle(req);
    return {res.status, res.body};
  }
  RouteAnswer tick(const nlohmann::json& body) { return call("POST", "/autonomy/tick", body.dump()); }
  RouteAnswer status(const std::string& user) { return call("GET", "/autonomy/status?user_id=" + user); }

  // Each test its own user, so jobs of other tests stay out of the way.
  std::string user() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  // Opens the database file that the routes were given, so a test can read what a route stored or
  // prepare jobs for it to find.
  agent_jobs::AgentJobStore store() const { return agent_jobs::agent_job_store_from_db_path(state.db_path).value(); }

  // Declared before the router, so it is built first and destroyed last; the routes are registered
  // with it.
  AppState state;
  http::Router router;
};

TEST_F(AutonomyRoutes, CooldownIsSharedAndForceBypassesIt) {
  const RouteAnswer first = tick({{"user_id", user()}});
  ASSERT_EQ(first.status, 202) << first.body;
  const auto j = first.json();
  EXPECT_EQ(j["status"], "queued");
  EXPECT_EQ(j["message"], "Autonomy tick queued as job #" + std::to_string(j["job_id"].get<int>()));
  EXPECT_EQ(j["cooldown_remaining_seconds"], 60);

  // Another user inside the cooldown, force null counting as false.
  const std::int64_t last = now_ts() - 1;
  // Puts the last run one second back, so at most 59 of the 60 seconds can remain.
  jobs::autonomy_last_run_ts().store(last);
  const RouteAnswer blocked = tick({{"user_id", "someone-else"}, {"force", nullptr}});
  const std::int64_t answered_by = now_ts();
  EXPECT_EQ(blocked.status, 429);
  auto refusal = nlohmann::ordered_json::parse(blocked.body);
  // What remains depends on the second the tick was read in, which a loaded
  // machine may move on.
  const std::int64_t remaining = refusal["cooldown_remaining_seconds"];
  EXPECT_LE(remaining, 59);
  // The lower bound allows for the time the request took: answered within the same second it is 60
  // - 1 = 59, one second later 58.
  EXPECT_GE(remaining, 60 - (answered_by - last));
  // Sets the one changing number to a fixed value so that the rest, with its key order, can be
  // compared as text.
  refusal["cooldown_remaining_seconds"] = 0;
  EXPECT_EQ(refusal.dump(),
            R"({"status":"cooldown","job_id":null,"message":"Cooldown active. Use force=true to bypass.",)"
            R"("cooldown_remaining_seconds":0})");

  // A clock set back: more than the whole cooldown remains.
  jobs::autonomy_last_run_ts().store(now_ts() + 100);
  // The last run is 100 seconds ahead, so about 60 + 100 = 160 seconds remain; the figure is not
  // cut down to the cooldown's length.
  EXPECT_GT(tick({{"user_id", user()}}).json()["cooldown_remaining_seconds"].get<int>(), 60);

  const RouteAnswer forced = tick({{"user_id", user()}, {"force", true}});
  EXPECT_EQ(forced.status, 202) << forced.body;
  // The stored time was ahead of the clock, so this holds only if the forced tick replaces it
  // rather than keeping the later of the two.
  EXPECT_LE(jobs::autonomy_last_run_ts().load(), now_ts()) << "the forced tick restarts the cooldown from its own time";
}

TEST_F(AutonomyRoutes, UserIdIsTrimmedDefaultsToSystemAndMayNotBeBlank) {
  // Forced, so that the cooldown cannot be what answers and the 400 comes from the blank name.
  const RouteAnswer blank = tick({{"user_id", "   "}, {"force", true}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"user_id cannot be empty"})");

  const RouteAnswer trimmed = tick({{"user_id", "  " + user() + " "}, {"force", true}});
  ASSERT_EQ(trimmed.status, 202);
  EXPECT_EQ(store().get_job(trimmed.json()["job_id"]).value().user_id, user());

  // Needs force because the tick before it has started the cooldown.
  const RouteAnswer system = tick({{"force", true}});
  ASSERT_EQ(system.status, 202) << system.body;
  const auto job = store().get_job(system.json()["job_id"]).value();
  EXPECT_EQ(job.user_id, "system");
  EXPECT_EQ(job.title, "Autonomy heartbeat tick");
  EXPECT_EQ(job.priority, 0);
  const auto payload = nlohmann::json::parse(job.payload_json.value());
  EXPECT_EQ(payload["source"], "manual");
  EXPECT_EQ(payload["text"], "Autonomous heartbeat tick");
}

TEST_F(AutonomyRoutes, RefusalsHaveTheirStatusAndText) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/autonomy/tick"}, {"GET", "/autonomy/status"}, {"GET", "/autonomy/history"}}) {
    // The POST carries a valid body, so only the missing token can be the cause of the refusal.
    const RouteAnswer a = call(method, path, method == "POST" ? "{}" : "", false);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body, R"({"error":"Unauthorized"})");
  }
  // A route that reads a body checks the token from the head, before the
  // body; a query is still read before the token.
  EXPECT_EQ(call("POST", "/autonomy/tick", "", false).status, 401);
  // The same empty body as above, now with the token, gets a 400, which shows that the 401 came
  // before the body was looked at.
  EXPECT_EQ(call("POST", "/autonomy/tick", "").status, 400);
  EXPECT_EQ(call("GET", "/autonomy/history?limit=x").status, 400);
}

TEST_F(AutonomyRoutes, ForcedTickInTheSameWindowReportsTheExistingJob) {
  // One window for the whole test.
  jobs::set_autonomy_cooldown_seconds(1000000000);
  // Passes without force despite the huge cooldown: the last run is at 0, and the Unix time since
  // then is more than 1000000000 seconds.
  const int id = tick({{"user_id", user()}}).json()["job_id"];
  // Force gets past the cooldown but does not make a second job: the answer is still 202, with the
  // first job's id.
  const RouteAnswer again = tick({{"user_id", user()}, {"force", true}});
  ASSERT_EQ(again.status, 202);
  EXPECT_EQ(again.json()["job_id"], id);
  EXPECT_EQ(again.json()["status"], "queued");
  // The limit of 10 leaves room for more, so a third event would show in the count.
  const auto events = store().list_events(id, 10).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "autonomy tick queued");

  // The job has run; the worker recorded its outcome.
  ASSERT_TRUE(store().update_job_status(id, "running").ok());
  ASSERT_TRUE(store().update_job_status(id, "passed").ok());
  // No worker runs in this test, so the outcome it would have recorded is set by hand.
  jobs::set_autonomy_last_snapshot_for_user(user(), "passed", std::string("Seeded 2 contacts"), id);

  // The job is finished by now, yet a forced tick in the same window still reports it, with its
  // final status, instead of queueing a new one.
  const RouteAnswer late = tick({{"user_id", user()}, {"force", true}});
  ASSERT_EQ(late.status, 202);
  EXPECT_EQ(late.json()["status"], "passed");
  EXPECT_EQ(late.json()["job_id"], id);
  EXPECT_EQ(late.json()["message"], "Autonomy tick already handled as job #" + std::to_string(id) + " (passed)");
  // Read after the late tick, so this also shows that the repeat did not overwrite the recorded
  // outcome with a queued one.
  const auto s = status(user()).json();
  EXPECT_EQ(s["last_tick_status"], "passed");
  EXPECT_EQ(s["last_tick_output"], "Seeded 2 contacts");
  EXPECT_EQ(s["last_tick_job_id"], id);
}

TEST_F(AutonomyRoutes, StatusViews) {
  const auto fresh = status(user());
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.json()["last_tick_status"], "never");
  EXPECT_TRUE(fresh.json()["last_tick_output"].is_null());
  EXPECT_TRUE(fresh.json()["last_tick_job_id"].is_null());
  EXPECT_EQ(fresh.json()["cooldown_remaining_seconds"], 0);
  EXPECT_EQ(fresh.json()["cooldown_seconds"], 60);
  // No schedule installed and no stored configuration: the wake-up job's own default.
  EXPECT_EQ(fresh.json()["wakeup_poll_seconds"], 1800);

  // This time and read_by enclose the tick and the view, so the checks hold however long the calls
  // take.
  const std::int64_t before = now_ts();
  const int id = tick({{"user_id", user()}}).json()["job_id"];
  const auto after = status(user()).json();
  const std::int64_t read_by = now_ts();
  EXPECT_EQ(after["last_tick_status"], "queued");
  EXPECT_EQ(after["last_tick_job_id"], id);
  EXPECT_TRUE(after["last_tick_output"].is_null());
  const std::int64_t ticked_at = after["last_tick_ts"];
  EXPECT_GE(ticked_at, before);
  EXPECT_LE(ticked_at, read_by);
  // next_tick_earliest_ts is the time of the view plus what remains, and what
  // remains is the cooldown less the seconds between the tick and the view,
  // however many a loaded machine let pass.
  const std::int64_t remaining = after["cooldown_remaining_seconds"];
  // Works the time of the view back from two fields: an earliest next tick at 1060 with 58
  // remaining means that it was read at 1002.
  const std::int64_t viewed_at = after["next_tick_earliest_ts"].get<std::int64_t>() - remaining;
  EXPECT_GE(viewed_at, ticked_at);
  EXPECT_LE(viewed_at, read_by);
  // With a tick at 1000 and a view at 1002 this gives 60 - 2 = 58. The floor of 0 covers a run so
  // slow that the cooldown has already passed.
  EXPECT_EQ(remaining, std::max<std::int64_t>(0, 60 - (viewed_at - ticked_at)));
  const auto keys = std::vector<std::string>{"last_tick_ts",     "last_tick_status",         "last_tick_output",
                                             "last_tick_job_id", "cooldown_seconds",         "cooldown_remaining_seconds",
                                             "wakeup_poll_seconds", "next_tick_earliest_ts"};
  // Parsed with the type that keeps key order, since the plain one would sort the keys and hide a
  // changed order.
  const auto ordered = nlohmann::ordered_json::parse(status(user()).body);
  std::vector<std::string> got;
  for (const auto& [k, v] : ordered.items()) got.push_back(k);
  EXPECT_EQ(got, keys);

  // The interval in force is the installed schedule's.
  auto schedule = std::make_shared<RuntimeScheduleSettings>();
  schedule->wakeup_poll_seconds = 300;
  // Takes effect for the next view without building the routes again. The fixture's destructor
  // clears it, so other tests get the default back.
  install_daemon_runtime_schedule(schedule);
  EXPECT_EQ(status(user()).json()["wakeup_poll_seconds"], 300);
}

TEST_F(AutonomyRoutes, StatusFallsBackToTheHeartbeatJobAndItsRun) {
  // Writes the job through the store instead of ticking, so no snapshot exists for this user and
  // the view has to rely on the stored job and run.
  const auto s = store();
  const auto job = s.create_job(user(), "Autonomy heartbeat tick").value();
  ASSERT_TRUE(s.update_job_status(job.id, "running").ok());
  const auto run = s.start_run(job.id).value();
  // The run supplies the output text that the view shows; the job's own status is set separately
  // on the next line.
  ASSERT_TRUE(s.complete_run(run.id, "failed", std::string("model unavailable"), std::nullopt).ok());
  ASSERT_TRUE(s.update_job_status(job.id, "failed").ok());
  const auto j = status(user()).json();
  EXPECT_EQ(j["last_tick_status"], "failed");
  EXPECT_EQ(j["last_tick_output"], "model unavailable");
  EXPECT_EQ(j["last_tick_job_id"], job.id);
}

TEST_F(AutonomyRoutes, HistoryKeepsOnlyAutonomyJobs) {
  const auto s = store();
  // Only the two titles that begin with a capital Autonomy are kept; the same heartbeat title in
  // small letters is left out, so letter case counts.
  for (const char* title : {"Autonomy heartbeat tick", "Something else", "autonomy heartbeat tick",
                            "Autonomy deferred follow-up"}) {
    ASSERT_TRUE(s.create_job(user(), title).ok());
  }
  const auto all = call("GET", "/autonomy/history?user_id=" + user());
  ASSERT_EQ(all.status, 200) << all.body;
  // A multiset ignores the order of the list but would still show a job listed twice.
  std::multiset<std::string> titles;
  const auto listed = all.json();
  for (const auto& job : listed["jobs"]) titles.insert(job["title"].get<std::string>());
  EXPECT_EQ(titles, (std::multiset<std::string>{"Autonomy heartbeat tick", "Autonomy deferred follow-up"}));
  // A limit of 0 is raised to 1 rather than giving an empty list or an error.
  EXPECT_EQ(call("GET", "/autonomy/history?user_id=" + user() + "&limit=0").json()["jobs"].size(), 1u);
  // A user without jobs gets an empty list.
  EXPECT_TRUE(call("GET", "/autonomy/history?user_id=nobody-here").json()["jobs"].empty());
}

}  // namespace
