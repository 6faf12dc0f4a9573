// The agent-job, stream, log and signer routes of the real daemon, started on
// a configuration whose model endpoint is the fake model server. Jobs that
// must stay queued are scheduled a day ahead so the workers leave them alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <functional>
#include <memory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "agent_jobs/store.h"
#include "config/config.h"
#include "reminders/reminder_store.h"
#include "tasks/task_store.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/gate_daemon.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using qm::test::call;
using qm::test::Daemon;
using qm::test::events_of;
using qm::test::Reply;
using qm::test::stream;

// Drives a real daemon process over HTTP and checks its answers together with what it leaves in
// its database and logs. The Operations tests share one daemon, one database and one fake model
// server, and keep apart by using user ids of their own. The run-cutting tests at the end build a
// JobDaemon per case instead, so that they can signal the process and start it again on the same
// root. Some tests open the daemon's stores directly to plant or read states, which needs the root
// and keyring settings put in the environment beforehand. Times handed to the daemon are whole
// seconds of the system clock, as this helper returns them.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}


// The members are static, so the daemon started for the first test also serves the later ones, and
// what one test stores is still there for the next. A new test needs its own user id, and a check
// that spans users can ask for a lower bound but not for an exact count.
class Operations : public ::testing::Test {
 protected:
  // The order matters: the model server must exist before its address can go into the
  // configuration, and the configuration must be stored before the daemon starts on it. A failure
  // on the way leaves port_ at 0, which SetUp then reports for each test.
  static void SetUpTestSuite() {
    // Comes before any test starts client threads, since libcurl's global set-up should not run
    // beside other use of the library.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    // The test reaches the daemon's database too, with the same key.
    ::setenv("QUILLMOTE_BOT_APP_ROOT", dir_->path().c_str(), 1);
    ::setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    // Starts from the tools already configured, if there are any, and changes just two reminder
    // settings, so the rest of that configuration survives.
    auto tools = [](qm::config::Config& config) {
      json tools = config.tools.value_or(json::object());
      // The blanks around the path are part of the test: LogRoutesAnswerTheNewestMatchingLines
      // writes to data/delivery.log without them, so it passes only if the daemon trims the
      // setting and resolves it against its root.
      tools["reminders"]["audit_log_path"] = "  data/delivery.log  ";
      tools["reminders"]["poll_seconds"] = 86400;  // the dispatch job stays out of the reminder stream's way
      config.tools = tools;
    };
    const bool stored = qm::test::store_model_config(dir_->path(), db_, server_->base_url(), tools);
    // daemon_ stays null here, which SetUp checks before it asks for the log, and which delete
    // accepts at the end.
    if (!stored) return;
    daemon_ = new Daemon(dir_->path(), db_);
    // A daemon that reports no port within 30 s becomes port 0, the one value SetUp refuses.
    port_ = daemon_->wait_for_port(30s).value_or(0);
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation: the daemon goes before the model server it was told to
    // call and before the directory it was started on.
    delete daemon_;
    delete server_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a daemon that did not start
  // shows up as its own log and not as a row of failed requests to port 0.
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config not stored"); }

  // A job that stays queued for a day unless moved.
  static json create(const std::string& user, const std::string& title, json extra = json::object()) {
    // The day-ahead time is a default: update() overwrites members of the same name, so an `extra`
    // that carries scheduled_at would replace it, while one with just a priority leaves it alone.
    json body{{"user_id", user}, {"title", title}, {"scheduled_at", now_s() + 86400}};
    body.update(extra);
    const Reply r = call(port_, "POST", "/agent/jobs", qm::test::json_token_headers(), false, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["job"];
  }
  // `route` is the last path segment: cancel, retry or delete. The reply is handed back unchecked
  // because many callers expect a refusal.
  static Reply mutate(const std::string& route, const std::string& user, std::int64_t id) {
    return call(port_, "POST", "/agent/jobs/" + route, qm::test::json_token_headers(), false, json{{"user_id", user}, {"job_id", id}}.dump());
  }
  // `user` and `extra` go into the query string as they are, so a user id must need no URL
  // encoding and `extra` must bring its own leading '&'.
  static Reply detail(const std::string& user, std::int64_t id, const std::string& extra = "") {
    return call(port_, "GET", "/agent/jobs/detail?user_id=" + user + "&job_id=" + std::to_string(id) + extra, qm::test::token_headers());
  }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline int port_ = 0;
};

TEST_F(Operations, CreatingAJobTrimsClampsAndHonoursTheIdempotencyKey) {
  // Two rules in one request: the blanks around the title are dropped, and a priority of 5000 is
  // brought down to the upper bound of 1000. The lines after it show the lower bound (-3 becomes
  // 0) and the default of 100 when none is given.
  const json job = create("creator", "  Write report  ", {{"priority", 5000}});
  EXPECT_EQ(job["title"], "Write report");
  EXPECT_EQ(job["priority"], 1000);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(create("creator", "low", {{"priority", -3}})["priority"], 0);
  EXPECT_EQ(create("creator", "plain")["priority"], 100);

  // Three blanks trim to an empty title, so the emptiness check has to come after the trimming for
  // this to be refused.
  const Reply blank = call(port_, "POST", "/agent/jobs", qm::test::json_token_headers(), false, R"({"user_id":"creator","title":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"title cannot be empty"})");

  // The key is trimmed as well: " k1 " and "k1" are the same key, so the second create answers
  // with the first job's id in spite of its different title.
  const json first = create("creator", "once", {{"idempotency_key", " k1 "}});
  const json again = create("creator", "once more", {{"idempotency_key", "k1"}});
  EXPECT_EQ(first["id"], again["id"]);
  const Reply d = detail("creator", first["id"]);
  ASSERT_EQ(d.status, 200) << d.body;
  const json doc = json::parse(d.body);
  // One event from each of the two creates: the repeated one makes no new job but still leaves its
  // "job queued" line on the existing job.
  ASSERT_EQ(doc["events"].size(), 2u);
  for (const auto& e : doc["events"]) EXPECT_EQ(e["message"], "job queued");
  EXPECT_EQ(doc["events"][0]["seq"], 1);
  EXPECT_TRUE(doc["runs"].empty());
  // rfind(prefix, 0) == 0 means "starts with". The raw text is compared because nlohmann::json
  // sorts object members by name when it parses, so the order in which the daemon wrote them can't
  // be seen in the parsed document.
  EXPECT_EQ(d.body.rfind(R"({"job":{"id":)", 0), 0u) << d.body;
}

TEST_F(Operations, ListingFiltersByStatusAndUserAndBoundsTheLimit) {
  const json a = create("lister", "a");
  const json b = create("lister", "b");
  create("someone-else", "c");
  // Puts the two jobs of this user in different states, so that each status filter below has one
  // job to find and one to leave out.
  ASSERT_EQ(mutate("cancel", "lister", b["id"]).status, 200);
  auto ids = [](const Reply& r) {
    std::vector<std::int64_t> out;
    EXPECT_EQ(r.status, 200) << r.body;
    // The document needs a name: before C++23, a range-for written directly over
    // json::parse(...)["jobs"] would walk an object that is already destroyed.
    const json doc = json::parse(r.body);
    for (const auto& j : doc["jobs"]) out.push_back(j["id"]);
    return out;
  };
  using Ids = std::vector<std::int64_t>;
  // The filter takes other spellings than the stored ones: "Pending" finds the queued job, and
  // "canceled" with one l finds the job whose status is "cancelled".
  EXPECT_EQ(ids(call(port_, "GET", "/agent/jobs?user_id=lister&status=Pending", qm::test::token_headers())), (Ids{a["id"]}));
  EXPECT_EQ(ids(call(port_, "GET", "/agent/jobs?user_id=lister&status=canceled", qm::test::token_headers())), (Ids{b["id"]}));
  // An absent, empty, "all" or unknown status means no filter, so both jobs come back. A misspelt
  // status therefore widens the list and does not fail.
  for (const char* all : {"", "&status=", "&status=all", "&status=whatever"}) {
    EXPECT_EQ(ids(call(port_, "GET", std::string("/agent/jobs?user_id=lister") + all, qm::test::token_headers())).size(), 2u) << all;
  }
  // A limit of 0 is raised to 1: one of the two jobs is listed, neither none nor both.
  EXPECT_EQ(ids(call(port_, "GET", "/agent/jobs?user_id=lister&limit=0", qm::test::token_headers())).size(), 1u);
  const Reply bad = call(port_, "GET", "/agent/jobs?user_id=lister&limit=many");
  EXPECT_EQ(bad.status, 400);  // the reader's refusal, before the token
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string", 0), 0u) << bad.body;
  // The same route without a token but with a readable query is a 401, which shows that the 400
  // above came from the limit alone.
  EXPECT_EQ(call(port_, "GET", "/agent/jobs?user_id=lister").status, 401);
}

// Creates from several clients commit in groups while other clients read the
// list (a read tried on the connection's thread, and on the blocking pool
// when it would wait): every create is acknowledged with its own job, no
// read fails or sees the list shrink, and the list ends with every job.
TEST_F(Operations, ConcurrentCreatesAndListReadsSeeEveryAcknowledgedJob) {
  constexpr int kWriters = 8;
  constexpr int kEach = 10;
  // Readers loop until this reaches 0, so they keep reading for as long as any writer is still
  // creating jobs.
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> bad_creates{0}, bad_reads{0}, shrunk{0};
  std::vector<std::thread> clients;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the thread runs. The rest may be
    // captured by reference, as it outlives the join below.
    clients.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string title = "w" + std::to_string(w) + "-" + std::to_string(i);
        const json body{{"user_id", "grouped"}, {"title", title}, {"scheduled_at", now_s() + 86400}};
        const Reply r = call(port_, "POST", "/agent/jobs", qm::test::json_token_headers(), false, body.dump());
        const json doc = json::parse(r.body, nullptr, false);
        // The title in the reply must be the one this client sent. Commits are grouped, so a
        // mix-up that hands one client another's job would show here, since the titles ("w3-7" and
        // so on) are unique.
        if (r.status != 200 || !doc.contains("job") || doc["job"]["title"] != title) ++bad_creates;
      }
      --writers_left;
    });
  }
  for (int reader = 0; reader < 4; ++reader) {
    clients.emplace_back([&] {
      // Each reader keeps its own last count. Comparing between readers would prove nothing, as
      // their requests overlap and may finish in any order.
      std::size_t seen = 0;
      while (writers_left > 0) {
        const Reply r = call(port_, "GET", "/agent/jobs?user_id=grouped", qm::test::token_headers());
        const json doc = json::parse(r.body, nullptr, false);
        if (r.status != 200 || !doc.contains("jobs")) {
          ++bad_reads;
          // A failed read leaves `seen` as it was, so the next good read is still compared with
          // the last good count.
          continue;
        }
        if (doc["jobs"].size() < seen) ++shrunk;
        seen = doc["jobs"].size();
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad_creates, 0);
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(shrunk, 0);
  // The limit is given because 8 writers times 10 jobs makes 80, and a smaller default could cut
  // the list; 500 leaves room.
  const Reply all = call(port_, "GET", "/agent/jobs?user_id=grouped&limit=500", qm::test::token_headers());
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(json::parse(all.body)["jobs"].size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(Operations, LookupRefusalsCarryTheirStatusAndText) {
  const json job = create("owner", "mine");
  // The replies are fetched while the array is being initialised, from top to bottom, so the
  // requests are all done before the loop compares anything. The refused delete comes last and
  // must leave the job in place. Note that detail turns down an id of 0 as out of range with 400,
  // while cancel looks it up and answers 404.
  const struct {
    Reply reply;
    long status;
    const char* body;
  } cases[] = {
      {detail("owner", 0), 400, R"({"error":"job_id must be greater than 0"})"},
      {detail("owner", -1), 400, R"({"error":"job_id must be greater than 0"})"},
      {detail("intruder", job["id"]), 403, R"({"error":"runtime error: Job does not belong to user"})"},
      {detail("owner", 99999999), 404, R"({"error":"runtime error: Record not found"})"},
      {mutate("cancel", "owner", 0), 404, R"({"error":"runtime error: Record not found"})"},
      {mutate("delete", "intruder", job["id"]), 403, R"({"error":"runtime error: Job does not belong to user"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.body;
    EXPECT_EQ(c.reply.body, c.body);
  }
  // A body is taken in only with the token: without it the head is refused
  // first, readable or not.
  const Reply unreadable = call(port_, "POST", "/agent/jobs/cancel", {"content-type: application/json"}, false, R"({"user_id":"x"})");
  EXPECT_EQ(unreadable.status, 401);
  // The same incomplete body as above, now with the token: it is read this time, and the missing
  // job_id makes it a 422.
  EXPECT_EQ(call(port_, "POST", "/agent/jobs/cancel", qm::test::json_token_headers(), false, R"({"user_id":"x"})").status,
            422);
  EXPECT_EQ(call(port_, "POST", "/agent/jobs/cancel", {"content-type: application/json"}, false,
                 json{{"user_id", "owner"}, {"job_id", job["id"]}}.dump())
                .status,
            401);
}

TEST_F(Operations, CancelRetryAndDeleteFollowTheJobStateMachine) {
  const json job = create("mover", "move me");
  const std::int64_t id = job["id"];
  const Reply cancelled = mutate("cancel", "mover", id);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const json c1 = json::parse(cancelled.body);
  EXPECT_EQ(c1["status"], "ok");
  EXPECT_EQ(c1["job"]["status"], "cancelled");
  EXPECT_TRUE(c1["job"]["finished_at"].is_number());
  EXPECT_EQ(mutate("cancel", "mover", id).status, 200);  // to itself again

  // Cancelled is an end state for retry: the transition back to queued is refused with 409, and
  // the text names both states.
  const Reply refused = mutate("retry", "mover", id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"runtime error: Invalid job status transition: cancelled -> queued"})");
  const auto events = json::parse(detail("mover", id).body)["events"];
  // One line from the creation and one from each of the two cancels: cancelling again changes no
  // state but is still recorded.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["message"], "job cancelled");
  EXPECT_EQ(events[2]["message"], "job cancelled");

  // A job a worker holds: the test plays the worker on the same database.
  const json held = create("mover", "held");
  auto store = qm::agent_jobs::AgentJobStore::open(db_);
  ASSERT_TRUE(store.ok()) << store.error().display();
  // The workers leave this job alone because it is scheduled a day ahead, so the running state set
  // here holds until the test changes it.
  ASSERT_TRUE(store->update_job_status(held["id"].get<std::int32_t>(), "running").ok());
  const Reply busy = mutate("delete", "mover", held["id"]);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":"Cannot delete a running job. Cancel it first."})");
  EXPECT_EQ(mutate("retry", "mover", held["id"]).status, 409);
  // Retry is refused from running, so the job has to be moved to failed before the retry below can
  // succeed.
  ASSERT_TRUE(store->update_job_status(held["id"].get<std::int32_t>(), "failed").ok());
  const Reply retried = mutate("retry", "mover", held["id"]);
  ASSERT_EQ(retried.status, 200) << retried.body;
  const json r = json::parse(retried.body)["job"];
  EXPECT_EQ(r["status"], "queued");
  // A retry clears the marks of the earlier run but keeps scheduled_at. The job thus stays a day
  // ahead, and no worker takes it while the test looks at it.
  EXPECT_TRUE(r["started_at"].is_null());
  EXPECT_TRUE(r["finished_at"].is_null());
  EXPECT_EQ(r["scheduled_at"], held["scheduled_at"]);

  // This is the job cancelled at the start: a finished job may be deleted, and a lookup of it
  // afterwards answers 404.
  const Reply deleted = mutate("delete", "mover", id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"status":"ok","deleted":true,"job_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(detail("mover", id).status, 404);
}

TEST_F(Operations, HealthCountsEveryUsersJobs) {
  EXPECT_EQ(call(port_, "GET", "/agent/jobs/health").status, 401);
  create("health-a", "waiting");
  create("health-b", "waiting");
  // The workers mark their first tick a poll interval after start-up.
  Reply r;
  json h;
  // Asks up to 200 times with 50 ms between, so about 10 s plus the time of the calls. Until the
  // first tick the timestamp may be missing or 0, and both count as not yet.
  for (int i = 0; i < 200; ++i) {
    r = call(port_, "GET", "/agent/jobs/health", qm::test::token_headers());
    ASSERT_EQ(r.status, 200) << r.body;
    h = json::parse(r.body);
    if (h["last_tick_ts"].is_number_integer() && h["last_tick_ts"].get<std::int64_t>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // At least two and not exactly two: the count spans all users, and other tests of this suite
  // leave queued jobs in the same database.
  EXPECT_GE(h["queue_depth"].get<std::int64_t>(), 2);
  EXPECT_EQ(h["worker_running"], true);
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(r.body.rfind(R"({"status":"ok","alert_level":)", 0), 0u) << r.body;
  // Asked again after the loop, which also ends when its tries run out; without this, workers that
  // never tick would go unnoticed.
  EXPECT_TRUE(h["last_tick_ts"].get<std::int64_t>() > 0);
}

// Snapshots of many DATA frames (and HTTP/1.1 chunks written beside their
// frames) arrive whole, one after another, over both protocols.
TEST_F(Operations, LargeJobSnapshotsArriveWholeOneAfterAnother) {
  const std::string user = "snapshot-user";
  // With a payload of 1500 characters each, 40 jobs make a snapshot of more than 60,000 bytes, too
  // much for a single HTTP/2 frame of the default 16,384-byte limit.
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    const json job{{"user_id", user},
                   {"title", "job " + std::to_string(i)},
                   {"payload_json", json{{"t", std::string(1500, 'p')}}.dump()},
                   {"scheduled_at", 4102444800}};
    ASSERT_EQ(call(port_, "POST", "/agent/jobs", qm::test::json_token_headers(), false, job.dump()).status, 200);
  }
  // Tells the stream helper when to stop: once the body so far holds three events. The time limit
  // is the other way out, which is why the count is checked again afterwards.
  const auto three = [](const std::string& body) { return events_of(body).size() >= 3; };
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    const Reply r = stream(port_, "/agent/jobs/stream?user_id=" + user + "&limit=500", three, 30s,
                           qm::test::token_headers(), h2);
    ASSERT_EQ(r.status, 200);
    const auto snapshots = events_of(r.body);
    ASSERT_GE(snapshots.size(), 3u) << r.body.size();
    for (const auto& s : snapshots) {
      ASSERT_TRUE(s.is_object()) << r.body.substr(0, 300);
      // A snapshot cut short or run together with the next would fail to parse or hold a different
      // number of jobs, so each one is checked, not just the last.
      EXPECT_EQ(s["jobs"].size(), static_cast<std::size_t>(kJobs));
    }
    // 3 snapshots of 40 jobs with 1500 payload characters are 180,000 bytes before any other
    // member, which shows that the payloads themselves were sent.
    EXPECT_GT(r.body.size(), 3u * kJobs * 1500);
    EXPECT_EQ(r.body.rfind("data: {", 0), 0u);
  }
}

TEST_F(Operations, StreamsFollowAJobThatAWorkerRuns) {
  const std::string user = "live-user";
  // Each thread writes one of these, and the test reads them after the joins, so they need no
  // lock.
  Reply jobs_stream, ui_stream, h2_stream;
  // True once a snapshot shows the user's job as passed. Index 0 is enough because this user has a
  // single job, and the check for an empty list must come first, as the snapshot sent before the
  // job exists has no element 0.
  auto passed_shown = [](const std::string& body) {
    for (const auto& e : events_of(body)) {
      if (e.is_object() && !e["jobs"].empty() && e["jobs"][0]["status"] == "passed") return true;
    }
    return false;
  };
  std::thread jobs([&] {
    jobs_stream = stream(port_, "/agent/jobs/stream?user_id=" + user, passed_shown, 30s, qm::test::token_headers());
  });
  std::thread ui([&] {
    ui_stream = stream(port_, "/ui_events?user_id=" + user,
                       [&](const std::string& body) {
                         for (const auto& e : events_of(body)) {
                           if (e.is_object() && e["event_type"] == "agent_job" && e["status"] == "passed") return true;
                         }
                         return false;
                       },
                       30s, qm::test::token_headers());
  });
  std::thread over_h2([&] {
    h2_stream = stream(port_, "/agent/jobs/stream?user_id=" + user, passed_shown, 30s, qm::test::token_headers(), true);
  });
  std::this_thread::sleep_for(1500ms);  // every stream is open (the job stream has sent its first snapshot)
  // No scheduled_at, unlike the jobs from create(), so a worker may take it at once and the
  // streams get to see it run.
  const Reply queued = call(port_, "POST", "/agent/jobs", qm::test::json_token_headers(), false, json{{"user_id", user}, {"title", "Say hello"}}.dump());
  ASSERT_EQ(queued.status, 200) << queued.body;
  jobs.join();
  ui.join();
  over_h2.join();

  for (const Reply* r : {&jobs_stream, &ui_stream, &h2_stream}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->headers.find("text/event-stream"), std::string::npos) << r->headers;
    EXPECT_NE(r->headers.find("no-cache"), std::string::npos) << r->headers;
  }
  // The streams also end at their 30 s limit, so a finished join does not mean that the job
  // passed; the condition is asked again on what arrived.
  ASSERT_TRUE(passed_shown(jobs_stream.body)) << jobs_stream.body.substr(0, 2000) << daemon_->log();
  ASSERT_TRUE(passed_shown(h2_stream.body)) << h2_stream.body.substr(0, 2000);
  const auto snapshots = events_of(jobs_stream.body);
  EXPECT_TRUE(snapshots.front()["jobs"].empty());  // sent at once, before the job existed
  EXPECT_EQ(jobs_stream.body.rfind(R"(data: {"jobs":[],"timestamp":)", 0), 0u) << jobs_stream.body.substr(0, 200);
  // The raw string holds two real line breaks: the text must run from the last member over the
  // closing brace into the blank line that ends a server-sent event.
  EXPECT_NE(jobs_stream.body.find(R"("user_id":"live-user"}

)"), std::string::npos);
  // Job members come sorted by name inside a snapshot.
  EXPECT_NE(jobs_stream.body.find(R"({"created_at":)"), std::string::npos);

  const auto ui_events = events_of(ui_stream.body);
  ASSERT_FALSE(ui_events.empty()) << ui_stream.body;
  for (const auto& e : ui_events) {
    ASSERT_TRUE(e.is_object()) << ui_stream.body;
    // A user's stream carries more than the user's own events: those of "system" and those of type
    // autonomy or boot reach everyone. Anything else here would be another user's event leaking
    // in.
    const bool visible = e["user_id"] == user || e["user_id"] == "system" || e["event_type"] == "autonomy" ||
                         e["event_type"] == "boot";
    EXPECT_TRUE(visible) << e.dump();
  }
  EXPECT_EQ(ui_stream.body.rfind(R"(data: {"event_type":)", 0), 0u) << ui_stream.body.substr(0, 200);
  EXPECT_EQ(ui_stream.body.find("keep-alive"), std::string::npos);
}

TEST_F(Operations, StreamRefusalsAreJsonOrTheReadersText) {
  // A null condition means that nothing in the body ends the stream early. A refusal is a complete
  // answer, and 5 s bounds the wait should a stream be opened after all.
  const Reply no_token = stream(port_, "/agent/jobs/stream?user_id=u", nullptr, 5s, {});
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, R"({"error":"Unauthorized"})");
  EXPECT_EQ(no_token.headers.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(stream(port_, "/ui_events", nullptr, 5s, {}).status, 401);
  // user_id is required on this route, and its absence is found before the token is looked at:
  // 400, where /ui_events above answers 401 to a request that has neither.
  const Reply no_user = stream(port_, "/reminder_stream", nullptr, 5s, {});
  EXPECT_EQ(no_user.status, 400);
  EXPECT_EQ(no_user.body.rfind("Failed to deserialize query string", 0), 0u) << no_user.body;
}

TEST_F(Operations, DueRemindersGoOutTenASecondAndAreMarkedOnceSent) {
  const std::string user = "reminded";
  auto store = qm::reminders::ReminderStore::open(db_);
  ASSERT_TRUE(store.ok()) << store.error().display();
  // The twelve fall due one second apart, from 60 s to 49 s ago: all are overdue when the stream
  // opens, and their distinct times give the order that the title checks rely on.
  const std::int64_t due = now_s() - 60;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(store->create_reminder(user, "reminder " + std::to_string(i), due + i).ok());
  }
  ASSERT_TRUE(store->create_reminder(user, "later", now_s() + 86400).ok());
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> arrivals;
  const Reply r = stream(port_, "/reminder_stream?user_id=" + user,
                         [&](const std::string& body) {
                           // Notes the time at each call. The last call is the one that saw the
                           // twelfth event, so arrivals.back() is when the final reminders came
                           // in.
                           arrivals.push_back(std::chrono::steady_clock::now() - started);
                           return events_of(body).size() >= 12;
                         },
                         10s, qm::test::token_headers());
  const auto events = events_of(r.body);
  ASSERT_EQ(events.size(), 12u) << r.body;
  EXPECT_EQ(events[0]["title"], "reminder 0");
  EXPECT_EQ(events[11]["title"], "reminder 11");
  // Checked on the raw text for the member order, with the due time of the oldest reminder in
  // front.
  EXPECT_EQ(r.body.rfind(R"(data: {"due_at":)" + std::to_string(due) + R"(,"id":)", 0), 0u) << r.body.substr(0, 100);
  EXPECT_GE(arrivals.back(), 1s);  // the last two came on the next tick, a period after the first

  // Marked as they were sent, ten on one tick and two on a later second; no
  // second stream gets them, the later one is still open.
  const auto sent = store->list_reminders(user, qm::reminders::ReminderStatus::Completed, 0);
  ASSERT_TRUE(sent.ok());
  ASSERT_EQ(sent->size(), 12u);
  // Ten reminders share the first tick, so the first ten entries must carry this very second, and
  // the last two one at least a second later. The times are whole seconds, which makes an exact
  // comparison possible for the ten.
  const std::int64_t first_tick = sent->front().fired_at.value_or(0);
  for (std::size_t i = 0; i < sent->size(); ++i) {
    const auto& item = (*sent)[i];
    EXPECT_EQ(item.completed_at, item.fired_at) << item.title;
    if (i < 10) EXPECT_EQ(item.fired_at, first_tick) << item.title;
    if (i >= 10) EXPECT_GE(item.fired_at.value_or(0), first_tick + 1) << item.title;
  }
  const auto open = store->list_reminders(user, qm::reminders::ReminderStatus::Open, 0);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().title, "later");
  // 1500 ms is longer than the one-second tick, so a reminder still wrongly unsent would have had
  // time to show up.
  const Reply second = stream(port_, "/reminder_stream?user_id=" + user, nullptr, 1500ms, qm::test::token_headers());
  EXPECT_TRUE(events_of(second.body).empty()) << second.body;
}

TEST_F(Operations, LogRoutesAnswerTheNewestMatchingLines) {
  const fs::path delivery = dir_->path() / "data" / "delivery.log";
  // A delivery log that does not exist yet is an empty list with status 200, not an error. This
  // has to be asked before the block below creates the file.
  const Reply absent = call(port_, "GET", "/reminders/delivery_events?user_id=alice", qm::test::token_headers());
  EXPECT_EQ(absent.status, 200);
  EXPECT_EQ(absent.body, R"({"events":[]})");
  {
    std::ofstream out(delivery, std::ios::app);
    // A line nested too deep to be read is skipped like one that is not JSON.
    out << R"({"user_id":"alice","reminder_id":0,"pad":)" << std::string(100000, '[') << std::string(100000, ']') << "}\n";
    // Ids run from 1 to 60 in file order, so the ids in an answer tell directly which lines were
    // picked. Id 0 is left to lines that must not appear for alice.
    for (int i = 1; i <= 60; ++i) out << R"({"timestamp":1,"user_id":"alice","reminder_id":)" << i << R"(,"status":"sent"})" << "\n";
    out << R"({"user_id":"bob","reminder_id":0})" << "\n" << R"({"user_id":5})" << "\nnot json\n";
  }
  auto ids = [](const Reply& r) {
    std::vector<int> out;
    EXPECT_EQ(r.status, 200) << r.body;
    const json doc = json::parse(r.body);
    for (const auto& e : doc["events"]) out.push_back(e["reminder_id"]);
    return out;
  };
  const auto fifty = ids(call(port_, "GET", "/reminders/delivery_events?user_id=alice", qm::test::token_headers()));
  // Without a limit the newest 50 of alice's 60 lines are answered, oldest first: 11 to 60. Bob's
  // line and the unreadable ones are newer or older but take none of the 50 places.
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty.front(), 11);
  EXPECT_EQ(fifty.back(), 60);
  // As with the job list, a limit of 0 counts as 1, and the one line answered is the newest.
  EXPECT_EQ(ids(call(port_, "GET", "/reminders/delivery_events?user_id=alice&limit=0", qm::test::token_headers())), (std::vector<int>{60}));
  // A very large limit gives all 60 and not 61: the deeply nested line also names alice but is
  // skipped.
  EXPECT_EQ(ids(call(port_, "GET", "/reminders/delivery_events?user_id=alice&limit=100000", qm::test::token_headers())).size(), 60u);
  // Without a user the last three readable lines are answered whoever they belong to, even one
  // whose user_id is a number. "not json" is the last line of the file and uses up no place.
  // Members keep the order in which the log has them.
  const Reply all = call(port_, "GET", "/reminders/delivery_events?limit=3", qm::test::token_headers());
  EXPECT_EQ(all.body, R"({"events":[{"timestamp":1,"user_id":"alice","reminder_id":60,"status":"sent"},)"
                      R"({"user_id":"bob","reminder_id":0},{"user_id":5}]})");
  EXPECT_EQ(call(port_, "GET", "/reminders/delivery_events").status, 401);

  {
    // Opened to append, because the daemon writes its own events to this log too; those must
    // survive and may stand between the lines added here.
    std::ofstream out(dir_->path() / "data" / "ui_events.log", std::ios::app);
    out << R"({"event_type":"tool","user_id":"audit-a","n":0,"pad":)" << std::string(100000, '[')
        << std::string(100000, ']') << "}\n";
    for (int i = 1; i <= 5; ++i) out << R"({"event_type":"tool","user_id":"audit-a","n":)" << i << "}\n";
    out << R"({"event_type":"tool","user_id":"audit-b","n":99})" << "\n";
  }
  const Reply audit = call(port_, "GET", "/audit/events?user_id=audit-a&limit=2000", qm::test::token_headers());
  ASSERT_EQ(audit.status, 200);
  std::vector<int> mine;
  const json audit_doc = json::parse(audit.body);
  for (const auto& e : audit_doc["events"]) {
    EXPECT_NE(e["user_id"], "audit-b");
    if (e["user_id"] == "audit-a") mine.push_back(e["n"]);
  }
  EXPECT_EQ(mine, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(call(port_, "GET", "/audit/events?limit=x", qm::test::token_headers()).status, 400);
}

TEST_F(Operations, SignerRoutesFollowTheIntentStateMachine) {
  // By default the payee is one the policy accepts and the amount is small, so `ask` alone decides
  // whether the intent is approved at once or waits for the user.
  auto intent = [](const std::string& id, std::uint64_t amount, bool ask, const std::string& payee = "merchant.localhost") {
    return json{{"request_id", id},
                {"actor", "desktop"},
                {"user_id", "payer"},
                {"action_type", "payment"},
                {"amount_atomic", amount},
                {"payee", payee},
                {"context_requires_approval", ask}}
        .dump();
  };
  auto post = [](const std::string& route, const std::string& body, std::vector<std::string> headers = qm::test::json_token_headers()) {
    return call(port_, "POST", "/signer/" + route, headers, false, body);
  };
  // Readable JSON with members missing is a 422; text that is not JSON at all is a 400.
  EXPECT_EQ(post("preview", R"({"request_id":"x"})").status, 422);
  EXPECT_EQ(post("approve", "not json").status, 400);
  EXPECT_EQ(post("approve", "not json", {"content-type: application/json"}).status, 401);  // no body without the token
  EXPECT_EQ(post("approve", R"({"request_id":"x"})", {"content-type: application/json", "x-api-key: wrong"}).status, 401);

  // Nothing calls for the user, so the preview itself approves. The signature is null here and in
  // the later approvals: approving does not sign.
  const Reply auto_ok = post("preview", intent("r-auto", 10, false));
  EXPECT_EQ(auto_ok.status, 200);
  EXPECT_EQ(auto_ok.body, R"({"status":"approved","reason_code":"ALLOW_AUTO_POLICY_OK","signature":null})");

  // The same request with another payee is refused outright, before there is anything to approve.
  const Reply denied = post("preview", intent("r-untrusted", 10, false, "elsewhere.example"));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"security policy error: DENY_UNTRUSTED_FACILITATOR_OR_PAYEE"})");

  const Reply waits = post("preview", intent("r-ask", 10, true));
  ASSERT_EQ(waits.status, 200) << waits.body;
  EXPECT_EQ(json::parse(waits.body)["status"], "await_user_approval");
  const Reply approved = post("approve", R"({"request_id":"r-ask"})");
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body, R"({"status":"approved","reason_code":"ALLOW_USER_INITIATED","signature":null})");
  // Even an intent the user has approved is not signed: signing as such is switched off in this
  // configuration, and the reason code says so.
  const Reply sign = post("sign", R"({"request_id":"r-ask"})");
  EXPECT_EQ(sign.status, 403);
  EXPECT_EQ(sign.body, R"({"error":"security policy error: DENY_SIGNING_DISABLED"})");

  // A fresh request id, since r-ask has already been approved; this one has to be still waiting
  // when it is denied.
  ASSERT_EQ(post("preview", intent("r-deny", 10, true)).status, 200);
  const Reply deny = post("deny", R"({"request_id":"r-deny"})");
  EXPECT_EQ(deny.status, 200);
  EXPECT_EQ(deny.body, R"({"status":"denied","reason_code":"DENY_USER_POLICY","signature":null})");
  EXPECT_EQ(post("approve", R"({"request_id":"r-deny"})").status, 403);  // a denied intent stays denied
}

// A daemon of its own on a root the test can stop, kill and start again, its
// jobs retried a second after a failure and its scheduled tasks looked for
// every second; the model answers a turn of kUser (a job's or a task's) with
// a reminder to create after `first`, and the request after it ran after
// `follow_up`; with `slow_once`, only the first of each waits.
class JobDaemon {
 public:
  // Stores the configuration and starts the daemon, so the caller just has to check port().
  // `first` delays the reply that asks for the tool call and `follow_up` the one after the call. A
  // test makes one of them long to hold the run at that point: before its effect or after it.
  JobDaemon(std::uint64_t max_runtime_secs, std::chrono::milliseconds first, std::chrono::milliseconds follow_up,
            bool slow_once = false) {
    ::setenv("QUILLMOTE_BOT_APP_ROOT", dir_.path().c_str(), 1);
    ::setenv("QUILLMOTE_BOT_DISABLE_KEYRING", "1", 1);
    db_ = (dir_.path() / "data" / "quillmote-bot.db").string();
    // Shared counters, because the reply function captures by value and atomics cannot be copied;
    // through the pointers, any copies of the function count together.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto followed = std::make_shared<std::atomic<int>>(0);
    model_.set_default(qm::test::ModelEndpoint::ChatCompletions,
                       qm::test::FakeReply::by_request([=](const qm::test::ModelRequest& req) {
                         const auto turn = qm::test::model_turn_of(req);
                         // Requests on behalf of other users get a quick plain reply and leave the
                         // counters alone, so they can't use up the one slow answer of slow_once.
                         if (turn.user != kUser) return qm::test::FakeReply::text("Done.");
                         // An OBSERVATION in the prompt means that the tool has run and its result
                         // is being handed back, so the model ends the turn here and does not ask
                         // for another reminder.
                         if (turn.prompt.find("OBSERVATION") != std::string::npos) {
                           // Without slow_once the left side is true and each reply waits. With
                           // it, fetch_add returns 0 for the first request alone, so a run
                           // repeated after a restart gets its answer without delay.
                           const bool slow = !slow_once || followed->fetch_add(1) == 0;
                           return qm::test::FakeReply::text("Done.").after(slow ? follow_up : 0ms);
                         }
                         const bool slow = !slow_once || asked->fetch_add(1) == 0;
                         const json args{{"action", "create"}, {"title", "Late reminder"}, {"due_at", now_s() + 86400}};
                         return qm::test::FakeReply::tool_calls({{"", "reminders", args.dump()}})
                             .after(slow ? first : 200ms);
                       }));
    stored_ = qm::test::store_model_config(dir_.path(), db_, model_.base_url(), [&](qm::config::Config& config) {
      qm::test::roomy_rate_limits(config);
      json tools = config.tools.value_or(json::object());
      tools["agent_jobs"]["max_runtime_secs"] = max_runtime_secs;
      // The tests that prove a job is not retried sleep 1500 ms, which has to stay longer than
      // this back-off.
      tools["agent_jobs"]["retry_backoff_secs"] = 1;
      tools["agent_jobs"]["poll_ms"] = 100;
      tools["reminders"]["poll_seconds"] = 86400;
      tools["tasks"]["poll_seconds"] = 1;
      config.tools = tools;
    });
    start();
  }
  const std::string& db() const { return db_; }

  static constexpr const char* kUser = "job-runner";

  // Also used to start again after a kill. The old Daemon object is dropped before the new one is
  // made, so two never share the database. Each start logs to its own file (daemon-1.log,
  // daemon-2.log), and the port is read anew because the new process may listen on another.
  void start() {
    daemon_.reset();
    if (!stored_) return;
    daemon_ = std::make_unique<Daemon>(dir_.path(), db_, "daemon-" + std::to_string(++starts_) + ".log");
    port_ = daemon_->wait_for_port(30s).value_or(0);
  }
  Daemon& daemon() { return *daemon_; }
  int port() const { return port_; }
  std::string log() const { return daemon_ ? daemon_->log() : "config not stored"; }
  // Counts the requests made for kUser so far, over all starts, as the model server outlives the
  // daemon. A run that makes its call and finishes accounts for two: the one that asks for the
  // call and the follow-up.
  std::size_t model_requests() const {
    std::size_t n = 0;
    for (const auto& r : model_.requests_to(qm::test::ModelEndpoint::ChatCompletions)) {
      n += qm::test::model_turn_of(r).user == kUser ? 1 : 0;
    }
    return n;
  }

  // Hands "remind me to water the plants" off to a job; its id.
  std::int64_t queue_job() {
    const Reply r = call(port_, "POST", "/process_text", qm::test::json_token_headers(), false,
                         json{{"user_id", kUser}, {"text", "/bg remind me to water the plants"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string text = json::parse(r.body, nullptr, false).value("text", "");
    const auto at = text.find("background job ");
    // "background job " is 15 characters long, so the number starts right behind it, and stoll
    // stops at the first character that is not a digit. Without that text the result is 0, which
    // the callers refuse with ASSERT_GT.
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + 15));
  }
  json detail(std::int64_t id) const {
    const Reply r = call(port_, "GET", "/agent/jobs/detail?user_id=" + std::string(kUser) + "&job_id=" + std::to_string(id),
                         qm::test::token_headers());
    return json::parse(r.body, nullptr, false);
  }
  std::size_t reminders() const {
    const Reply r = call(port_, "GET", "/crm/reminders?user_id=" + std::string(kUser), qm::test::token_headers());
    return json::parse(r.body, nullptr, false)["reminders"].size();
  }
  // Compares the whole message, not a part of it, so the expected text has to match the daemon's
  // event exactly.
  static bool said(const json& detail, const std::string& message) {
    for (const auto& e : detail["events"]) {
      if (e.value("message", "") == message) return true;
    }
    return false;
  }

 private:
  // Members are destroyed in reverse order, so the daemon declared further down goes before the
  // model server and the directory it depends on. Keep it below both.
  qm::test::TempDir dir_;
  qm::test::FakeModelServer model_;
  std::string db_;
  bool stored_ = false;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  int starts_ = 0;
};

// A run cut after its call with an effect ran (its time limit, SIGTERM,
// SIGKILL, each then a restart) is failed for good, its reminder made once;
// a run cut before any effect is tried again. A stop does not wait for the
// model's reply: the daemon exits 0 long before its 10 s grace, its job's
// run left for the next start to judge.
TEST(JobRunsCut, AfterTheirFirstEffectAreFailedForGoodAndBeforeItTriedAgain) {
  enum class Cut { TimeLimit, Sigterm, Sigkill };
  struct Case {
    const char* name;
    Cut cut;
    // Whether the cut comes after the reminder was made (no retry allowed) or while the model is
    // still on its first answer (a retry is expected).
    bool after_effect;
  };
  const Case cases[] = {
      {"time limit after the call", Cut::TimeLimit, true},
      {"SIGTERM after the call", Cut::Sigterm, true},
      {"SIGKILL after the call", Cut::Sigkill, true},
      {"time limit before any call", Cut::TimeLimit, false},
      {"SIGTERM before any call", Cut::Sigterm, false},
      {"SIGKILL before any call", Cut::Sigkill, false},
  };
  const std::string not_retried = ". Not retried: its tool calls may have taken effect (from reminders create on)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model's next answer comes after the cut: past the 5 s limit, or
    // the signal's grace when the limit is out of reach.
    const std::uint64_t limit = c.cut == Cut::TimeLimit ? 5 : 120;
    // 7 s is past the 5 s limit. For the signals, 30 s is far beyond the 10 s grace, so an exit
    // that waited for the reply would not go unnoticed.
    const auto slow = c.cut == Cut::TimeLimit ? 7s : 30s;
    // With after_effect the tool call comes after 200 ms and the run then hangs on the follow-up;
    // otherwise it hangs on the very first answer. slow_once is left out, so a retried run hangs
    // as well and makes no reminder while the test looks.
    JobDaemon d(limit, c.after_effect ? 200ms : std::chrono::milliseconds(slow), slow);
    ASSERT_NE(d.port(), 0) << d.log();
    const auto id = d.queue_job();
    ASSERT_GT(id, 0);
    if (c.after_effect) {
      // The stored reminder proves that the call has taken effect, so the cut that follows falls
      // after it. In the other branch, one request at the model proves that the run has begun but
      // has nothing to act on yet.
      ASSERT_TRUE(qm::test::eventually([&] { return d.reminders() == 1; }, 20s)) << d.log();
    } else {
      ASSERT_TRUE(qm::test::eventually([&] { return d.model_requests() == 1; }, 20s)) << d.log();
    }
    std::string interrupted = "Job interrupted before it finished";
    if (c.cut == Cut::TimeLimit) {
      interrupted = "Job timed out after 5 seconds";
    } else {
      d.daemon().signal(c.cut == Cut::Sigterm ? SIGTERM : SIGKILL);
      // The old process must be gone before start() puts a new one on the same database.
      const auto exited = d.daemon().exit_status(30s);
      ASSERT_TRUE(exited.has_value());
      if (c.cut == Cut::Sigterm) EXPECT_EQ(*exited, 0) << d.log();
      d.start();
      ASSERT_NE(d.port(), 0) << d.log();
    }
    json detail;
    // Fetches the job anew on each try and leaves the result in `detail` for the checks below. The
    // first attempt must have ended; then the test waits for the "not retried" event, or for a
    // second run where a retry is due.
    const auto ended = [&] {
      detail = d.detail(id);
      if (detail["runs"].empty() || detail["runs"].back()["status"] == "running") return false;
      return c.after_effect ? JobDaemon::said(detail, "job not retried: its tool calls may have taken effect")
                            : detail["runs"].size() >= 2;
    };
    const bool done = qm::test::eventually(ended, 30s);
    EXPECT_TRUE(done) << detail.dump() << d.log();
    // Gives up on this case alone, as the checks below need an ended run; the other cases still
    // get their turn.
    if (!done) continue;
    const json first_run = detail["runs"].back();  // highest attempt first
    EXPECT_EQ(first_run["status"], "failed");
    if (!c.after_effect) {
      EXPECT_EQ(first_run["error_summary"], interrupted) << detail.dump();
      EXPECT_EQ(d.reminders(), 0u);
      continue;
    }
    // The summary is the cause followed by the reason for not retrying, for example "Job timed out
    // after 5 seconds" and then ". Not retried: ...".
    EXPECT_EQ(first_run["error_summary"], interrupted + not_retried) << detail.dump();
    EXPECT_EQ(detail["job"]["status"], "failed");
    EXPECT_EQ(detail["runs"].size(), 1u) << detail.dump();
    EXPECT_TRUE(JobDaemon::said(detail, "tool calls with an effect begin: reminders create")) << detail.dump();
    std::this_thread::sleep_for(1500ms);  // past the back-off a retry would have waited
    EXPECT_EQ(d.detail(id)["runs"].size(), 1u);
    EXPECT_EQ(d.reminders(), 1u);
  }
}

// A job cancelled, or past its time limit, while the model works on its
// reply does not wait for it: the request is dropped, and none of the calls
// the reply would have asked for is made; a job left alone makes its
// reminder. (A reply that still comes in finds its calls refused, the log
// saying why.)
TEST(JobRunsCut, ACancelledOrTimedOutRunMakesNoFurtherCall) {
  enum class Cut { Cancel, TimeLimit, None };
  struct Case {
    const char* name;
    Cut cut;
    std::chrono::milliseconds reply;  // when the model's reply would come
  };
  // The cancel is sent as soon as the request is seen, well inside the 3 s the reply takes. 6.5 s
  // is beyond the 5 s limit given to JobDaemon below, and 200 ms lets the undisturbed job finish.
  const Case cases[] = {
      {"cancelled", Cut::Cancel, 3000ms},
      {"timed out", Cut::TimeLimit, 6500ms},
      {"left alone", Cut::None, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobDaemon d(5, c.reply, 0ms);
    ASSERT_NE(d.port(), 0) << d.log();
    const auto id = d.queue_job();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(qm::test::eventually([&] { return d.model_requests() == 1; }, 20s)) << d.log();
    // The reference point for the wait below: the dropped reply would come about c.reply after
    // this.
    const auto asked_at = std::chrono::steady_clock::now();
    if (c.cut == Cut::Cancel) {
      const Reply cancelled = call(d.port(), "POST", "/agent/jobs/cancel", qm::test::json_token_headers(), false,
                                   json{{"user_id", JobDaemon::kUser}, {"job_id", id}}.dump());
      ASSERT_EQ(cancelled.status, 200) << cancelled.body;
      EXPECT_EQ(json::parse(cancelled.body)["job"]["status"], "cancelled");
    }
    json detail;
    if (c.cut == Cut::None) {
      // The assignment inside the condition keeps the last answer, so a failure can print the
      // state the job was stuck in.
      ASSERT_TRUE(qm::test::eventually([&] { return (detail = d.detail(id))["job"]["status"] == "passed"; }, 20s))
          << detail.dump();
      EXPECT_EQ(d.reminders(), 1u);
      continue;
    }
    const auto ended = [&] {
      detail = d.detail(id);
      if (detail["runs"].empty()) return false;
      // Runs are listed with the highest attempt first, so back() is the run that was cut even if
      // a retry has already been added in front of it.
      const json& first = detail["runs"].back();
      return first["status"] == (c.cut == Cut::Cancel ? "cancelled" : "failed");
    };
    ASSERT_TRUE(qm::test::eventually(ended, 20s)) << detail.dump() << d.log();
    // Past the moment the dropped reply would have come, nothing was made.
    std::this_thread::sleep_until(asked_at + c.reply + 500ms);
    EXPECT_EQ(d.reminders(), 0u);
    detail = d.detail(id);
    if (c.cut == Cut::Cancel) {
      EXPECT_EQ(d.model_requests(), 1u);  // nothing asked after the cancel
      EXPECT_EQ(detail["job"]["status"], "cancelled");
      // The cancel's line says it once, the run's end adds none.
      std::size_t said_cancelled = 0;
      for (const auto& e : detail["events"]) said_cancelled += e.value("message", "") == "job cancelled" ? 1 : 0;
      EXPECT_EQ(said_cancelled, 1u) << detail.dump();
    } else {
      EXPECT_EQ(detail["runs"].back()["error_summary"], "Job timed out after 5 seconds");
    }
  }
}

// A job whose run was stored as ended while its own row still read running
// (a kill between the two) is settled at the next start as its run ended,
// never run again: its reminder is made once.
TEST(JobRunsCut, AnEndedRunSettlesItsJobAtTheNextStartWithoutARepeat) {
  JobDaemon d(120, 200ms, 0ms);
  ASSERT_NE(d.port(), 0) << d.log();
  const auto id = d.queue_job();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(qm::test::eventually([&] { return d.detail(id)["job"]["status"] == "passed"; }, 20s)) << d.log();
  ASSERT_EQ(d.reminders(), 1u);
  // The number of requests the finished job needed, compared at the end: a repeated run would have
  // to ask the model again.
  const std::size_t asked = d.model_requests();
  d.daemon().signal(SIGKILL);
  // Waits for the process to end before its database is changed from here. The inner block then
  // closes the store again before the next start.
  ASSERT_TRUE(d.daemon().exit_status(30s).has_value());
  {
    auto store = qm::agent_jobs::AgentJobStore::open(d.db());
    ASSERT_TRUE(store.ok()) << store.error().display();
    auto conn = store->conn();
    ASSERT_TRUE(conn.ok());
    // Rewinds the job's row alone. Its run stays stored as ended, which is the state a kill
    // between the two writes would leave behind.
    ASSERT_TRUE(conn->get().exec("UPDATE agent_jobs SET status = 'running', finished_at = NULL WHERE id = " +
                                 std::to_string(id)).ok());
  }
  d.start();
  ASSERT_NE(d.port(), 0) << d.log();
  const json detail = d.detail(id);  // settled before the listener opened
  EXPECT_EQ(detail["job"]["status"], "passed") << detail.dump();
  EXPECT_EQ(detail["runs"].size(), 1u) << detail.dump();
  std::this_thread::sleep_for(1500ms);  // past the back-off a retry would have waited
  EXPECT_EQ(d.detail(id)["runs"].size(), 1u);
  EXPECT_EQ(d.reminders(), 1u);
  EXPECT_EQ(d.model_requests(), asked);
}

// A one-shot scheduled task cut by SIGKILL or SIGTERM before its first call
// runs at the next start, once; one cut after its call shows at the next
// start that it may have acted, done and not run again. A stop does not wait
// for the model's reply: the daemon exits 0 long before its 10 s grace.
TEST(ScheduledTaskRunsCut, BeforeTheirFirstEffectRunAgainAndAfterItSayTheyMayHaveActed) {
  struct Case {
    const char* name;
    bool after_effect;
    int signal;
  };
  for (const Case c : {Case{"SIGKILL before any call", false, SIGKILL}, Case{"SIGKILL after the call", true, SIGKILL},
                       Case{"SIGTERM before any call", false, SIGTERM},
                       Case{"SIGTERM after the call", true, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    // The long delay is put where the signal should find the turn: on the first answer, or on the
    // follow-up once the reminder is made. As slow_once is set, the repeat after the restart is
    // answered quickly and can finish within the 20 s waited for it.
    JobDaemon d(120, c.after_effect ? 200ms : 30000ms, c.after_effect ? 30000ms : 0ms, /*slow_once=*/true);
    ASSERT_NE(d.port(), 0) << d.log();
    std::int32_t id = 0;
    {
      auto tasks = qm::tasks::TaskStore::open(d.db());
      ASSERT_TRUE(tasks.ok()) << tasks.error().display();
      // Written straight into the store and due now, so the scheduler, which looks every second,
      // picks it up on a coming tick.
      auto task = tasks->create_task(JobDaemon::kUser, "Plants", "remind me to water the plants", now_s(), std::nullopt,
                                     qm::AuthorityGrant::users_own());
      ASSERT_TRUE(task.ok()) << task.error().display();
      id = task->id;
    }
    // After its call the turn waits on the model's follow-up when killed.
    const std::size_t asked = c.after_effect ? 2 : 1;
    // The second request is sent with the result of the tool call, so once two are counted the
    // reminder already exists, and the check below needs no waiting.
    ASSERT_TRUE(qm::test::eventually([&] { return d.model_requests() == asked; }, 20s)) << d.log();
    EXPECT_EQ(d.reminders(), c.after_effect ? 1u : 0u);
    d.daemon().signal(c.signal);
    const auto exited = d.daemon().exit_status(30s);
    ASSERT_TRUE(exited.has_value());
    if (c.signal == SIGTERM) EXPECT_EQ(*exited, 0) << d.log();
    d.start();
    ASSERT_NE(d.port(), 0) << d.log();
    auto tasks = qm::tasks::TaskStore::open(d.db());
    ASSERT_TRUE(tasks.ok());
    std::optional<qm::tasks::ScheduledTask> task;
    const auto settled = [&] {
      // A failed read is turned into "no task", which makes settled() false and leads to another
      // try, not to an abort.
      task = tasks->get_task(id).value_or(std::nullopt);
      return task && task->last_run_status.has_value();
    };
    ASSERT_TRUE(qm::test::eventually(settled, 20s)) << d.log();
    // A one-shot task is switched off once it has been settled, whether it was run again or given
    // up, so no later tick can take it.
    EXPECT_FALSE(task->enabled);
    if (!c.after_effect) {
      EXPECT_EQ(task->last_run_status, "ok") << task->last_run_reason.value_or("");
      // One reminder in all: the interrupted run made none, and the repeat at the next start made
      // it.
      EXPECT_EQ(d.reminders(), 1u);
      continue;
    }
    EXPECT_EQ(task->last_run_status, "error");
    EXPECT_EQ(task->last_run_reason, "Task interrupted before it finished. Not retried: its tool calls may have taken "
                                     "effect (from reminders create on)");
    std::this_thread::sleep_for(1500ms);  // past the next tick of the scheduled-task job
    EXPECT_EQ(d.reminders(), 1u);
    // Still the two requests from before the signal: the restarted daemon settled the task without
    // asking the model.
    EXPECT_EQ(d.model_requests(), asked);
  }
}

}  // namespace
