// The unified search index of the real daemon: records seeded before start-up
// are indexed by the start-up pass; records changed while it runs (chat-turn
// tool calls, inbox transitions) are found at once; the four routes answer
// with their records and errors; the index survives a restart; a damaged index is
// set aside and rebuilt at start-up, or while running when it stops reading;
// a daemon whose index another process holds runs without search.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "contacts/statements.h"
#include "contacts/store.h"
#include "db/key.h"
#include "dealflow/store.h"
#include "planning/plan_store.h"
#include "reminders/reminder_store.h"
#include "search/index_manager.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/index_damage.h"
#include "support/temp_dir.h"
#include "tasks/task_store.h"
#include "todo/store.h"
#include "vault/vault.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;

// Request headers with the token the daemon accepts and a JSON content type. The checks for a
// refused request build their own list without the token instead.
std::vector<std::string> auth_json() {
  return {std::string("authorization: Bearer ") + qm::test::kDaemonToken, "content-type: application/json"};
}

// Whole seconds on the system clock, because the value is stored as a record's time and is also
// the base for due times: `now_s() + 86400` is one day ahead, so a seeded task or reminder does
// not fall due during a run.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The daemon's application root, for stores opened in the test process.
struct Env {
  // An `Env` is held in the narrowest block that opens stores and ends before the daemon of that
  // root is started, so the stores and indexes opened beside it are closed by then too.
  qm::test::ScopedEnv app_root;
  qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
  explicit Env(const std::filesystem::path& root) : app_root("QUILLMOTE_BOT_APP_ROOT", root.c_str()) {}
};

// Sends no token, as the health route is expected to answer without one. The status check is an
// EXPECT because an ASSERT cannot be used in a function that returns a value, and the parse is
// told not to throw on a body that is not JSON.
json health_at(int port) {
  const Reply r = call(port, "GET", "/search/health");
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}
// Polls every 50 ms for up to 30 s and returns false on timeout, leaving the caller to fail with
// the daemon's log. The deadline uses the steady clock, so a change of system time cannot shorten
// or stretch it. Each poll goes through `health_at`, so one answer other than 200 fails the test
// even if the state is reached later.
bool wait_for_state(int port, const std::string& state) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (health_at(port).value("state", "") == state) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}
// Hands back the raw reply, for tests that expect a 400 or 503 or accept more than one status.
// `found_at` is the form for searches that must succeed.
Reply search_at(int port, const json& body) {
  return call(port, "POST", "/search/unified", auth_json(), false, body.dump());
}
// A search that must answer 200, returned parsed. The limit caps the hits handed back and not
// `total`: a user with 10,050 matches still gets that total with at most 200 hits.
json found_at(int port, const std::string& user, const std::string& text, json kinds = nullptr) {
  json body{{"user_id", user}, {"query", text}, {"limit", 200}};
  // Without kinds the key is left out altogether instead of being sent as null, so the request
  // carries no filter.
  if (!kinds.is_null()) body["entity_types"] = kinds;
  const Reply r = search_at(port, body);
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}
Reply create_todo(int port, const std::string& user, const std::string& title) {
  return call(port, "POST", "/crm/todos", auth_json(), false, json{{"user_id", user}, {"title", title}}.dump());
}
// One daemon serves the whole suite, held in static members, and its records stay from test to
// test. Tests therefore write under user ids of their own ("live-user", "flock-many") and leave
// "seeded", "other-user" and "many" as they were seeded, since exact totals are checked for those.
// Counts over the whole index are compared with "at least".
class SearchDaemon : public ::testing::Test {
 protected:

  // The order matters: the configuration and the records have to be on disk before `start()`, or
  // the start-up pass would have nothing to index. A failure on the way returns early with `port_`
  // still 0, which `SetUp` turns into a failure of each test.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new qm::test::TempDir();
    server_ = new qm::test::FakeModelServer();
    steps_ = new qm::test::ScriptedToolSteps("catalogue step");
    server_->set_default(qm::test::ModelEndpoint::ChatCompletions, steps_->reply());
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    const bool stored = qm::test::store_model_config(dir_->path(), db_, server_->base_url(), [](qm::config::Config& c) {
      // Edits a copy of the tools object and stores it back, so the settings already in it are
      // kept. A poll interval of 86,400 s is one day, which keeps reminder polling out of the run.
      json tools = c.tools.value_or(json::object());
      tools["reminders"]["poll_seconds"] = 86400;
      c.tools = tools;
      // The optional parts are created only when absent, so model settings already stored are not
      // reset. The raised limit leaves room for the chat turns, which follow each other without a
      // pause.
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
    });
    if (!stored || !seed()) return;
    start();
  }
  static void TearDownTestSuite() {
    // The daemon goes first, while the model server and the directory it works with still exist;
    // the scripted steps outlive the server whose replies come from them. After an early return
    // from the set-up some pointers are null, and deleting those does nothing.
    delete daemon_;
    delete server_;
    delete steps_;
    delete dir_;
  }
  // A null `daemon_` means the suite set-up gave up before `start()`, so there is no log to show
  // and the fixed text is printed instead.
  void SetUp() override { ASSERT_NE(port_, 0) << (daemon_ ? daemon_->log() : "config or records not stored"); }

  static void start() {
    // The previous daemon is destroyed before the next is made, because both would use the same
    // database and index, and a daemon whose index is held elsewhere runs without search. On the
    // first call the pointer is null.
    delete daemon_;
    // A log of its own per run: the port is read from the listener line.
    daemon_ = new Daemon(dir_->path(), db_, "daemon-" + std::to_string(++runs_) + ".log");
    port_ = daemon_->wait_for_port(30s).value_or(0);
  }

  // One record of each kind for "seeded", one to-do of another user, and
  // more to-dos than one list read hands out for a third.
  static bool seed() {
    // Set before the first `open`, so the stores see the daemon's application root, and dropped on
    // return, before the daemon starts.
    Env env(dir_->path());
    auto contacts = qm::contacts::ContactStore::open(db_);
    auto deals = qm::dealflow::DealflowStore::open(db_);
    auto todos = qm::todo::TodoStore::open(db_);
    auto tasks = qm::tasks::TaskStore::open(db_);
    auto reminders = qm::reminders::ReminderStore::open(db_);
    auto plans = qm::planning::PlanStore::open(db_);
    if (!contacts || !deals || !todos || !tasks || !reminders || !plans) return false;
    // The contact is inserted with the statement layer over the store's own connection, so its two
    // timestamps have to be filled in here.
    auto conn = contacts->conn();
    if (!conn) return false;
    qm::contacts::NewContact c;
    c.user_id = "seeded";
    c.full_name = "Marigold Contact";
    c.created_at = c.updated_at = now_s();
    // The chain stops at the first write that fails, and the false result keeps the daemon from
    // being started. "seeded" ends up with six records, one for each entry of `kAllKinds`; the
    // same word in the record of "other-user" would show up as a seventh hit if searches mixed
    // users.
    return qm::contacts::sql::insert_contact(**conn, c).ok() && deals->create_deal("seeded", "Marigold deal", {}).ok() &&
           todos->create_item("seeded", "Marigold todo", std::nullopt, std::nullopt).ok() &&
           tasks->create_task("seeded", "Marigold task", "prompt", now_s() + 86400, std::nullopt).ok() &&
           reminders->create_reminder("seeded", "Marigold reminder", now_s() + 86400).ok() &&
           plans->create_plan("seeded", "Marigold plan", "goal", std::nullopt, "draft").ok() &&
           todos->create_item("other-user", "Marigold elsewhere", std::nullopt, std::nullopt).ok() && seed_many(*todos);
  }
  // Fifty more than the 10,000 that one list read hands out, so an indexing pass that stopped
  // after a single read would miss the last fifty.
  static constexpr int kManyTodos = 10'050;
  // One statement writes all the rows, which avoids thousands of separate store calls. The
  // recursion adds `i + 1` while `i < ?1`, so the row with 10,049 produces 10,050 and that one
  // ends it: exactly `kManyTodos` rows, "Bulk item 1" to "Bulk item 10050". `?2` is used for both
  // timestamps.
  static bool seed_many(const qm::todo::TodoStore& todos) {
    auto conn = todos.conn();
    if (!conn) return false;
    auto st = (*conn)->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) INSERT INTO todo_items "
        "(user_id, title, position, created_at, updated_at) SELECT 'many', 'Bulk item ' || i, i, ?2, ?2 FROM n");
    if (!st) return false;
    st->bind(1, static_cast<std::int64_t>(kManyTodos)).bind(2, now_s());
    return st->run().ok();
  }

  // Runs one tool call through a real chat turn: `add` scripts the call and gives the text to send
  // as the user's message, and the fake model server supplies the model's side. A failed ASSERT
  // leaves only this helper, so the calling test goes on to its own checks.
  static void turn(const std::string& user, const std::string& tool, const json& args) {
    const std::string text = steps_->add(tool, args);
    const Reply r = call(port_, "POST", "/process_text", auth_json(), false, json{{"user_id", user}, {"text", text}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << daemon_->log();
  }

  static json health() { return health_at(port_); }
  static bool wait_ready() { return wait_for_state(port_, "ready"); }
  static Reply search(const json& body) { return search_at(port_, body); }
  static json found(const std::string& user, const std::string& text, json kinds = nullptr) {
    return found_at(port_, user, text, std::move(kinds));
  }
  // Sorted, so that a comparison does not depend on how the hits are ranked. Duplicates are kept:
  // two hits of one kind make the list differ from the expected one.
  static std::vector<std::string> kinds_of(const json& answer) {
    std::vector<std::string> out;
    for (const auto& h : answer["hits"]) out.push_back(h["entity_type"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline qm::test::TempDir* dir_ = nullptr;
  static inline qm::test::FakeModelServer* server_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string db_;
  static inline qm::test::ScriptedToolSteps* steps_ = nullptr;
  // 0 stands for "no daemon listening": it is the value before the first start and the one
  // `start()` stores when no port turns up within 30 s.
  static inline int port_ = 0;
  static inline int runs_ = 0;
};

// In alphabetical order, because it is compared with the sorted result of `kinds_of`.
const std::vector<std::string> kAllKinds{"contact", "deal", "plan", "reminder", "task", "todo"};

// Reads the index as the start-up pass left it, then the edges of the search request: mixed case,
// padded or empty kinds, a padded user id, a limit of 0 and an offset past the end.
TEST_F(SearchDaemon, StartUpIndexesEveryKindAndSearchesOneUser) {
  ASSERT_TRUE(wait_ready()) << daemon_->log();
  const json h = health();
  EXPECT_EQ(h.dump(), json({{"status", "ok"},
                            {"enabled", true},
                            {"index_path", (dir_->path() / "data" / "search" / "xapian").string()},
                            {"ready", true},
                            {"state", "ready"}})
                          .dump())
      << "keys in their order";
  EXPECT_NE(daemon_->log().find("Search bootstrap reindex completed"), std::string::npos);

  // The query is in lower case while the titles say "Marigold", so matching has to ignore case.
  // Six is the number of records of "seeded"; the record of "other-user" with the same word must
  // not be counted.
  const json all = found("seeded", "marigold");
  EXPECT_EQ(all["total"], 6);
  EXPECT_EQ(kinds_of(all), kAllKinds);
  for (const auto& kind : kAllKinds) EXPECT_EQ(all["facets"][kind], 1) << kind;
  for (const auto& hit : all["hits"]) EXPECT_EQ(hit["user_id"], "seeded");

  // Kinds are trimmed and lower-cased and an empty one is dropped: "Deal " counts as "deal", and
  // "" neither matches everything nor causes an error. The facets cover just the two kinds asked
  // for.
  const json two = found("seeded", "Marigold", json::array({"Deal ", "", "todo"}));
  EXPECT_EQ(kinds_of(two), (std::vector<std::string>{"deal", "todo"}));
  EXPECT_EQ(two["facets"].size(), 2u);

  // The padding around the user id is removed, and a limit of 0 is raised to 1: one hit comes back
  // while the total stays 6.
  const Reply page = search({{"user_id", "  seeded  "}, {"query", "marigold"}, {"limit", 0}});
  ASSERT_EQ(page.status, 200) << page.body;
  const json p = json::parse(page.body);
  EXPECT_EQ(p["total"], 6);
  EXPECT_EQ(p["hits"].size(), 1u);
  // An empty query matches all the user's records. With offset 50 past the six of them the total
  // is still 6, but there are neither hits nor facets.
  const json past = json::parse(search({{"user_id", "seeded"}, {"query", ""}, {"offset", 50}}).body);
  EXPECT_EQ(past["total"], 6);
  EXPECT_TRUE(past["hits"].empty());
  EXPECT_TRUE(past["facets"].empty());

  const Reply stats = call(port_, "GET", "/search/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  const json s = json::parse(stats.body);
  EXPECT_EQ(s.begin().key(), "index_path");
  // Seven are the six records of "seeded" and the one of "other-user". It is a lower bound because
  // the bulk to-dos and the records of other tests are in the same index.
  EXPECT_GE(s["num_docs"].get<int>(), 7);
}

TEST_F(SearchDaemon, StartUpIndexesEveryOneOfAUsersManyRecords) {
  ASSERT_TRUE(wait_ready()) << daemon_->log();
  // The empty text with one kind counts all the to-dos of the user, so the total has to be exact
  // far beyond the 200 hits a reply may hold.
  const json bulk = found("many", "", json::array({"todo"}));
  EXPECT_EQ(bulk["total"], kManyTodos);
  // The last written, past the first 10,000, are found by their words.
  const json last = found("many", std::to_string(kManyTodos));
  ASSERT_EQ(last["total"], 1) << last.dump();
  EXPECT_EQ(last["hits"][0]["title"], "Bulk item " + std::to_string(kManyTodos));
}

// Each search follows its write directly, without polling: the index has to be up to date by the
// time the turn or the transition has answered.
TEST_F(SearchDaemon, ChatTurnsAndInboxTransitionsKeepTheIndexInStep) {
  ASSERT_TRUE(wait_ready()) << daemon_->log();
  const std::string user = "live-user";
  turn(user, "contacts", {{"action", "create"}, {"full_name", "Zinnia Person"}});
  turn(user, "dealflow", {{"action", "create"}, {"title", "Zinnia rollout"}});
  turn(user, "todo", {{"action", "create"}, {"title", "Zinnia chores"}});
  turn(user, "tasks", {{"action", "schedule"}, {"name", "Zinnia digest"}, {"prompt", "summarise"}, {"run_at", now_s() + 86400}});
  turn(user, "reminders", {{"action", "create"}, {"title", "Zinnia call"}, {"due_at", now_s() + 86400}});
  turn(user, "planning", {{"action", "create"}, {"title", "Zinnia launch"}, {"goal", "ship"}});
  const json all = found(user, "zinnia");
  ASSERT_EQ(kinds_of(all), kAllKinds) << all.dump() << daemon_->log();

  std::int64_t todo_id = 0;
  for (const auto& hit : all["hits"])
    if (hit["entity_type"] == "todo") todo_id = hit["raw_id"];
  ASSERT_NE(todo_id, 0);
  // An inbox transition changes the to-do, and its document with it.
  const Reply t = call(port_, "POST", "/inbox/transition", auth_json(), false,
                       json{{"user_id", user}, {"origin_ref", "todo:" + std::to_string(todo_id)}, {"action", "complete"}}.dump());
  ASSERT_EQ(t.status, 200) << t.body;
  // "completed" is not in the title "Zinnia chores", so this search succeeds only if the document
  // was written again with its new status.
  const json done = found(user, "completed", json::array({"todo"}));
  ASSERT_EQ(done["total"], 1) << done.dump();
  EXPECT_EQ(done["hits"][0]["status"], "completed");

  // A deleted record leaves the results.
  turn(user, "todo", {{"action", "delete"}, {"id", todo_id}});
  EXPECT_EQ(found(user, "zinnia", json::array({"todo"}))["total"], 0) << daemon_->log();
  // The deleted to-do is gone and the other five kinds are untouched: 6 - 1 = 5.
  EXPECT_EQ(found(user, "zinnia")["total"], 5);
}

// Covers three separate refusals: 401 without the token, 422 for a body that lacks a required
// field, and 400 for a body that reads well but whose user id is blank once trimmed.
TEST_F(SearchDaemon, RoutesRefuseWhatTheyMust) {
  ASSERT_TRUE(wait_ready()) << daemon_->log();
  const json body{{"user_id", "seeded"}, {"query", "x"}};
  const std::vector<std::string> no_token{"content-type: application/json"};
  EXPECT_EQ(call(port_, "POST", "/search/unified", no_token, false, body.dump()).status, 401);
  EXPECT_EQ(call(port_, "POST", "/search/reindex", no_token, false, "{}").status, 401);
  EXPECT_EQ(call(port_, "POST", "/search/unified", auth_json(), false, "{\"user_id\": \"u\"}").status, 422)
      << "query is required";
  const Reply blank = search({{"user_id", "   "}, {"query", "x"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(json::parse(blank.body)["error"], "runtime error: unified search requires non-empty user_id");
}

TEST_F(SearchDaemon, ReindexRebuildsOneOrEveryUser) {
  ASSERT_TRUE(wait_ready()) << daemon_->log();
  // Unlike a search, a re-index does not trim an id that has other characters: " seeded " names a
  // user who owns nothing, so one user and no documents are reported and the index of "seeded" is
  // left alone.
  const Reply one = call(port_, "POST", "/search/reindex", auth_json(), false, json{{"user_id", " seeded "}}.dump());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body).dump(), json({{"status", "ok"}, {"users_indexed", 1}, {"documents_indexed", 0}}).dump())
      << "the id is taken as sent, spaces included";

  // An id made of spaces alone counts as none and re-indexes everyone. The counts are lower
  // bounds, as other tests of the suite may have added users and records.
  const Reply all = call(port_, "POST", "/search/reindex", auth_json(), false, json{{"user_id", "  "}}.dump());
  ASSERT_EQ(all.status, 200) << all.body;
  const json a = json::parse(all.body);
  EXPECT_GE(a["users_indexed"].get<int>(), 2);
  EXPECT_GE(a["documents_indexed"].get<int>(), 7);
  EXPECT_EQ(health()["state"], "ready");
  EXPECT_EQ(found("seeded", "marigold")["total"], 6);
}

// Records written over the CRM routes are found by the next search of their
// user, one after another; the totals are exact for a user owning most of the
// index and for one owning a few documents, with and without words, kinds,
// phrases and offsets past the end.
TEST_F(SearchDaemon, EachWriteIsFoundAtOnceAndTotalsAreExact) {
  ASSERT_TRUE(wait_ready()) << daemon_->log();
  const char* kWords[] = {"heron", "osprey", "plover"};
  // The test's own account of what it wrote; the expected totals are counted from these entries
  // and not from any answer of the daemon.
  struct Made {
    std::string user, kind, title;
  };
  std::vector<Made> made;
  for (int i = 0; i < 90; ++i) {
    // Every ninth record goes to "flock-few": 10 of the 90, against 80 for "flock-many".
    const std::string user = i % 9 == 0 ? "flock-few" : "flock-many";
    // The two words run through all nine pairs in turn: i = 5 gives kWords[2] and kWords[1],
    // "plover osprey n5". Multiples of 9 always give the pair "heron heron", so "flock-few" has no
    // title with "osprey" or "plover", and some of the queries below must find nothing for it.
    const std::string title = std::string(kWords[i % 3]) + " " + kWords[(i / 3) % 3] + " n" + std::to_string(i);
    const bool contact = i % 2 == 0;
    const Reply r = contact ? call(port_, "POST", "/crm/contacts/create", auth_json(), false,
                                   json{{"user_id", user}, {"full_name", title}}.dump())
                            : call(port_, "POST", "/crm/todos", auth_json(), false,
                                   json{{"user_id", user}, {"title", title}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    made.push_back({user, contact ? "contact" : "todo", title});
    // The number makes the title unique, so this search has exactly one right answer. Searching
    // after each write, not once after the loop, shows that no write waits for a later one to be
    // found.
    const json hit = found(user, "n" + std::to_string(i));
    ASSERT_EQ(hit["total"], 1) << "written " << title << ": " << hit.dump();
    EXPECT_EQ(hit["hits"][0]["title"], title);
  }
  const auto has = [](const Made& m, const std::string& w) { return m.title.find(w) != std::string::npos; };
  // Each query is paired with a plain predicate that states its meaning: several words match when
  // any one is present, a quoted phrase needs the words side by side in that order, and a leading
  // minus excludes. For "flock-many" this gives 40 titles with "heron", 10 with the phrase "osprey
  // heron" and 20 with "heron" but no "osprey".
  struct Case {
    std::string text;
    json kinds;
    std::function<bool(const Made&)> matches;
  } cases[] = {
      {"", nullptr, [](const Made&) { return true; }},
      {"", json::array({" TODO ", "plan"}), [](const Made& m) { return m.kind == "todo"; }},
      {"heron", nullptr, [&](const Made& m) { return has(m, "heron"); }},
      {"heron plover", json::array({"contact"}),
       [&](const Made& m) { return m.kind == "contact" && (has(m, "heron") || has(m, "plover")); }},
      {"\"osprey heron\"", nullptr, [&](const Made& m) { return has(m, "osprey heron"); }},
      {"heron -osprey", nullptr, [&](const Made& m) { return has(m, "heron") && !has(m, "osprey"); }},
  };
  for (const auto& tc : cases) {
    for (const char* user : {"flock-many", "flock-few"}) {
      SCOPED_TRACE(tc.text + " / " + user);
      std::uint64_t expected = 0;
      for (const auto& m : made) expected += m.user == user && tc.matches(m) ? 1 : 0;
      // The total must not depend on the page. With 40 matches, offset 0 gives 10 hits and offset
      // 500 gives none, both with total 40; with fewer than 10 matches the first page holds them
      // all.
      for (std::uint64_t offset : {0, 500}) {
        json body{{"user_id", user}, {"query", tc.text}, {"limit", 10}, {"offset", offset}};
        if (!tc.kinds.is_null()) body["entity_types"] = tc.kinds;
        const Reply r = search(body);
        ASSERT_EQ(r.status, 200) << r.body;
        const json a = json::parse(r.body);
        EXPECT_EQ(a["total"], expected);
        EXPECT_EQ(a["hits"].size(), offset == 0 ? std::min<std::uint64_t>(10, expected) : 0u);
      }
    }
  }
}

TEST_F(SearchDaemon, IndexStillAnswersAfterARestart) {
  ASSERT_TRUE(wait_ready()) << daemon_->log();
  // The exit status is awaited before `start()`, so the check on the index directory sees what the
  // stopped process left behind and the next daemon finds the index free.
  daemon_->signal(SIGTERM);
  ASSERT_EQ(daemon_->exit_status(), 0) << daemon_->log();
  // A clean stop leaves every commit synced.
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "data" / "search" / "xapian" / "unsynced"));
  start();
  // `start()` replaces the port after `SetUp` has already checked it, so it is checked again here.
  ASSERT_NE(port_, 0) << daemon_->log();
  ASSERT_TRUE(wait_ready()) << daemon_->log();
  EXPECT_EQ(found("seeded", "marigold")["total"], 6);
  EXPECT_EQ(found("other-user", "marigold")["total"], 1);
}

// An index that cannot be opened at start-up holds nothing the stores do
// not: it is set aside beside itself, a fresh one is made and the start-up
// re-index fills it; later writes and a re-index work as ever.
TEST(SearchDaemonRecovery, ADamagedIndexIsSetAsideAndRebuiltAtStartUp) {
  namespace fs = std::filesystem;
  // This test does not use the fixture that initialises libcurl in its suite set-up, so it does so
  // itself; libcurl allows repeated calls.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const auto& tc : qm::test::index_damages()) {
    SCOPED_TRACE(tc.name);
    qm::test::TempDir dir;
    qm::test::FakeModelServer server;
    const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
    ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, server.base_url()));
    const fs::path index_dir = dir.path() / "data" / "search" / "xapian";
    {
      // The block closes the store and the index before the daemon starts; an index still held
      // here would leave the daemon without search instead of testing a damaged one. The to-do is
      // written to the store alone, and the document of "old" to the index alone, so the later
      // searches can tell a rebuild from the stores from a reuse of the old index.
      Env env(dir.path());
      auto todos = qm::todo::TodoStore::open(db);
      ASSERT_TRUE(todos.ok()) << todos.error().display();
      ASSERT_TRUE(todos->create_item("mender", "Quince stored", std::nullopt, std::nullopt).ok());
      auto index = qm::search::IndexManager::open_or_create(index_dir);
      ASSERT_TRUE(index.ok()) << index.error().display();
      ASSERT_TRUE((*index)->upsert_document({"todo:old:1", "old", "todo", "Quince of old"}).ok());
    }
    tc.damage(index_dir);

    Daemon daemon(dir.path(), db);
    const int port = daemon.wait_for_port(30s).value_or(0);
    ASSERT_NE(port, 0) << daemon.log();
    ASSERT_TRUE(wait_for_state(port, "ready")) << daemon.log();
    EXPECT_NE(daemon.log().find("Set aside a search index that could not be opened"), std::string::npos) << daemon.log();
    // The damage case says which entry is moved and where it goes. Exactly one such name means the
    // index was set aside once, not again on a later attempt.
    EXPECT_EQ(qm::test::names_starting(qm::test::archive_dir(tc, index_dir), std::string(tc.moved) + ".recovery-").size(),
              1u);
    EXPECT_EQ(health_at(port)["enabled"], true);

    EXPECT_EQ(found_at(port, "mender", "quince")["total"], 1) << "re-indexed from the store";
    EXPECT_EQ(found_at(port, "old", "quince")["total"], 0) << "nothing of the old index";
    const Reply made = create_todo(port, "mender", "Quince written");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(found_at(port, "mender", "written")["total"], 1);
    const Reply reindex = call(port, "POST", "/search/reindex", auth_json(), false, "{}");
    ASSERT_EQ(reindex.status, 200) << reindex.body;
    // Two documents: the to-do stored before the start and the one written through the route.
    EXPECT_EQ(json::parse(reindex.body)["documents_indexed"], 2);
    EXPECT_EQ(found_at(port, "mender", "quince")["total"], 2);
  }
}

// Every file of the index overwritten under the running daemon: whatever
// meets it first (a search, a record write, a re-index), the index is set
// aside and rebuilt from the stores as at start-up, a search in between
// answers 503 (never a client error), and every record is found again.
TEST(SearchDaemonRecovery, AnIndexDamagedWhileRunningIsSetAsideAndRebuilt) {
  namespace fs = std::filesystem;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The expected status depends on what the request needs. A search needs the index and gets 503;
  // a write puts its record in the store and succeeds regardless; a re-index fills a fresh index
  // itself and answers 200.
  struct Case {
    const char* first;
    std::function<long(int port)> meet;  // the status of the first request after the damage
    long status;
  };
  const std::vector<Case> cases{
      {"a search", [](int port) { return search_at(port, json{{"user_id", "mender"}, {"query", "quince"}}).status; },
       503},
      {"a record write", [](int port) { return create_todo(port, "mender", "Quince later").status; }, 200},
      {"a re-index", [](int port) { return call(port, "POST", "/search/reindex", auth_json(), false, "{}").status; },
       200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first);
    qm::test::TempDir dir;
    qm::test::FakeModelServer server;
    const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
    ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, server.base_url()));
    // Enough records for tables of several levels: a search reads blocks
    // from the files, not only the roots its reader holds.
    constexpr int kStored = 3000;
    {
      Env env(dir.path());
      auto todos = qm::todo::TodoStore::open(db);
      ASSERT_TRUE(todos.ok()) << todos.error().display();
      auto conn = todos->conn();
      ASSERT_TRUE(conn.ok());
      auto st = (*conn)->prepare(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) INSERT INTO todo_items "
          "(user_id, title, position, created_at, updated_at) SELECT 'mender', 'Quince ' || i, i, ?2, ?2 FROM n");
      ASSERT_TRUE(st.ok());
      st->bind(1, static_cast<std::int64_t>(kStored)).bind(2, now_s());
      ASSERT_TRUE(st->run().ok());
    }
    Daemon daemon(dir.path(), db);
    const int port = daemon.wait_for_port(30s).value_or(0);
    ASSERT_NE(port, 0) << daemon.log();
    ASSERT_TRUE(wait_for_state(port, "ready")) << daemon.log();
    ASSERT_EQ(found_at(port, "mender", "quince")["total"], kStored);

    const fs::path index_dir = dir.path() / "data" / "search" / "xapian";
    // Opening with both `in` and `out` does not truncate, so each file keeps its size and identity
    // and a daemon that has it open reads the junk bytes. Deleting and recreating the files would
    // leave its open handles on the old contents.
    for (const auto& e : fs::directory_iterator(index_dir)) {
      if (!e.is_regular_file()) continue;
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      const std::string junk(static_cast<std::size_t>(e.file_size()), '\x5a');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }

    // The first request to the daemon since the files were overwritten. A health check or another
    // search placed before it would change which request meets the damage.
    EXPECT_EQ(tc.meet(port), tc.status) << daemon.log();
    // The record written during the damage is in the store, so the rebuild has to include it:
    // 3,001 in that case and 3,000 in the others.
    const int want = kStored + (std::string(tc.first) == "a record write" ? 1 : 0);
    // Rebuilt in the background; searches answer 503 until it is "ready".
    EXPECT_TRUE(qm::test::eventually([&] {
      // The state may change between the health check and the search, so a 503 just means another
      // try, while any status besides 200 and 503 fails the test at once. The default of -1 cannot
      // equal `want` when the body has no total.
      if (health_at(port).value("state", "") != "ready") return false;
      const Reply r = search_at(port, json{{"user_id", "mender"}, {"query", "quince"}});
      EXPECT_TRUE(r.status == 200 || r.status == 503) << r.body;
      return r.status == 200 && json::parse(r.body, nullptr, false).value("total", -1) == want;
    })) << daemon.log();
    EXPECT_NE(daemon.log().find("Set aside a search index that no longer reads"), std::string::npos) << daemon.log();
    EXPECT_EQ(qm::test::names_starting(index_dir.parent_path(), "xapian.recovery-").size(), 1u);
    const Reply reindex = call(port, "POST", "/search/reindex", auth_json(), false, "{}");
    ASSERT_EQ(reindex.status, 200) << reindex.body;
    EXPECT_EQ(json::parse(reindex.body)["documents_indexed"], want);
  }
}

// The index's path replaced by a file under the running daemon (the index
// directory, or the search directory above it): the re-index that meets it
// sets it aside as start-up would and fills a fresh one, searches find every
// record again and later writes land, with no restart.
TEST(SearchDaemonRecovery, AnIndexPathReplacedByAFileWhileRunningIsSetAsideAndRebuilt) {
  namespace fs = std::filesystem;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const auto& tc : qm::test::index_damages()) {
    // `rfind` with position 0 can match only at the start, so this is a test for the prefix "a
    // file for".
    if (std::string_view(tc.name).rfind("a file for", 0) != 0) continue;  // paths, not files' contents
    SCOPED_TRACE(tc.name);
    qm::test::TempDir dir;
    qm::test::FakeModelServer server;
    const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
    ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, server.base_url()));
    {
      Env env(dir.path());
      auto todos = qm::todo::TodoStore::open(db);
      ASSERT_TRUE(todos.ok()) << todos.error().display();
      for (const char* title : {"Quince one", "Quince two", "Quince three"}) {
        ASSERT_TRUE(todos->create_item("mender", title, std::nullopt, std::nullopt).ok());
      }
    }
    Daemon daemon(dir.path(), db);
    const int port = daemon.wait_for_port(30s).value_or(0);
    ASSERT_NE(port, 0) << daemon.log();
    ASSERT_TRUE(wait_for_state(port, "ready")) << daemon.log();
    ASSERT_EQ(found_at(port, "mender", "quince")["total"], 3);

    const fs::path index_dir = dir.path() / "data" / "search" / "xapian";
    tc.damage(index_dir);
    // The first request after the damage. It has to deal with the replaced path and still index
    // all three stored to-dos within the same call.
    const Reply reindex = call(port, "POST", "/search/reindex", auth_json(), false, "{}");
    ASSERT_EQ(reindex.status, 200) << reindex.body << daemon.log();
    EXPECT_EQ(json::parse(reindex.body)["documents_indexed"], 3);
    EXPECT_TRUE(qm::test::eventually([&] {
      if (health_at(port).value("state", "") != "ready") return false;
      const Reply r = search_at(port, json{{"user_id", "mender"}, {"query", "quince"}});
      EXPECT_TRUE(r.status == 200 || r.status == 503) << r.body;
      return r.status == 200 && json::parse(r.body, nullptr, false).value("total", -1) == 3;
    })) << daemon.log();
    EXPECT_EQ(qm::test::names_starting(qm::test::archive_dir(tc, index_dir), std::string(tc.moved) + ".recovery-").size(),
              1u);
    EXPECT_EQ(daemon.log().find("search reopen index failed"), std::string::npos) << daemon.log();
    const Reply made = create_todo(port, "mender", "Quince written");
    ASSERT_EQ(made.status, 200) << made.body;
    // Polled, so the new to-do need not be found by the first search. Each try goes through
    // `found_at`, which expects 200, so a 503 on the way would fail the test.
    EXPECT_TRUE(qm::test::eventually([&] { return found_at(port, "mender", "quince")["total"] == 4; })) << daemon.log();
  }
}

// An index another process is writing is no damage: it is left where it is
// and the daemon runs without search.
TEST(SearchDaemonWithoutIndex, HealthSaysDisabledAndTheRoutesAnswer503) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::test::TempDir dir;
  qm::test::FakeModelServer server;
  const std::string db = (dir.path() / "data" / "quillmote-bot.db").string();
  ASSERT_TRUE(qm::test::store_model_config(dir.path(), db, server.base_url()));
  const auto index_dir = dir.path() / "data" / "search" / "xapian";
  // Held by the test process until the test ends. It is declared before the daemon and so
  // destroyed after it, which keeps the index taken for the daemon's whole life.
  auto holder = qm::search::IndexManager::open_or_create(index_dir);
  ASSERT_TRUE(holder.ok()) << holder.error().display();
  Daemon daemon(dir.path(), db);
  const int port = daemon.wait_for_port(30s).value_or(0);
  ASSERT_NE(port, 0) << daemon.log();
  const Reply h = call(port, "GET", "/search/health");
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(json::parse(h.body).dump(),
            json({{"status", "disabled"}, {"enabled", false}, {"index_path", nullptr}, {"ready", false}, {"state", "disabled"}})
                .dump());
  EXPECT_NE(daemon.log().find("Search index initialization failed; search endpoints will be disabled"), std::string::npos);
  EXPECT_TRUE(qm::test::names_starting(index_dir.parent_path(), "xapian.recovery-").empty());
  const Reply stats = call(port, "GET", "/search/stats");
  EXPECT_EQ(stats.status, 503);
  EXPECT_EQ(json::parse(stats.body)["error"], "search index is not initialized");
  const Reply unified = call(port, "POST", "/search/unified", auth_json(), false, json{{"user_id", "u"}, {"query", ""}}.dump());
  EXPECT_EQ(unified.status, 503);
  EXPECT_EQ(call(port, "POST", "/search/reindex", auth_json(), false, "{}").status, 503);
}

}  // namespace

namespace {

// One daemon of its own root with a contact and a to-do of "mover", and the
// way to store a changed configuration under it and reload.
class SearchFollowsStores : public ::testing::Test {
 public:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // Brings up a daemon and puts both records in through its routes, so that stores and index agree
  // before a test changes anything. It works on whatever root `dir_` holds, which lets a test call
  // it again after replacing the root.
  void SetUp() override {
    db_ = (dir_->path() / "data" / "quillmote-bot.db").string();
    ASSERT_TRUE(store({}));
    restart();
    // A failed ASSERT inside `restart()` returns only from there, so the failure has to be looked
    // for before going on.
    if (HasFatalFailure()) return;
    const Reply c = call(port_, "POST", "/crm/contacts/create", auth_json(), false,
                         json{{"user_id", "mover"}, {"full_name", "Juniper Contact"}}.dump());
    ASSERT_EQ(c.status, 200) << c.body;
    ASSERT_EQ(create_todo(port_, "mover", "Juniper todo").status, 200);
    ASSERT_EQ(found_at(port_, "mover", "juniper")["total"], 2);
  }
  // Also called by hand between cases; resetting an empty pointer does nothing.
  void TearDown() override { daemon_.reset(); }

  // Any running daemon has to be reset by the caller first: `make_unique` starts the new one
  // before the assignment destroys the old, and the two would share one database and index.
  void restart() {
    daemon_ = std::make_unique<Daemon>(dir_->path(), db_, "daemon-" + std::to_string(++runs_) + ".log");
    port_ = daemon_->wait_for_port(30s).value_or(0);
    ASSERT_NE(port_, 0) << daemon_->log();
    ASSERT_TRUE(wait_for_state(port_, "ready")) << daemon_->log();
  }

  // The stored configuration with the contacts store at `contacts_file`
  // (none: the daemon's database).
  bool store(const std::optional<std::string>& contacts_file) {
    // Only writes the configuration. A running daemon takes it up at the next `reload()`, a
    // stopped one when it is started.
    return qm::test::store_model_config(dir_->path(), db_, server_.base_url(), [&](qm::config::Config& c) {
      json tools = c.tools.value_or(json::object());
      tools["reminders"]["poll_seconds"] = 86400;
      if (contacts_file) tools["contacts"]["sqlite_path"] = *contacts_file;
      c.tools = tools;
    });
  }
  Reply reload() { return call(port_, "POST", "/reload_config", auth_json(), false, ""); }
  // The default is an empty object, which names no user and so re-indexes everyone.
  Reply reindex(const json& body = json::object()) {
    return call(port_, "POST", "/search/reindex", auth_json(), false, body.dump());
  }
  // What the contact routes say "mover" has, as the measure for what search may still find.
  json contacts_listed() {
    const Reply r = call(port_, "GET", "/crm/contacts?user_id=mover", auth_json());
    return json::parse(r.body, nullptr, false);
  }

  // Held by pointer so that a test can swap in a fresh root for each case. `elsewhere_` is a
  // separate directory, for files that must lie outside the application root.
  std::unique_ptr<qm::test::TempDir> dir_ = std::make_unique<qm::test::TempDir>();
  qm::test::TempDir elsewhere_;
  qm::test::FakeModelServer server_;
  std::string db_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  int runs_ = 0;
};

// A reload of a document naming a store file outside the root that this
// root's key does not open is refused as start-up would refuse it: the
// daemon goes on with the files it runs on, search keeps answering and
// keeps up with writes, a re-index works, and a good reload after it too.
TEST_F(SearchFollowsStores, ARefusedReloadLeavesSearchAsItWas) {
  const std::string outside = (elsewhere_.path() / "other.db").string();
  // 8,192 bytes of "x" are not a database that any key opens. The temporary stream is closed at
  // the end of the statement, so the file is complete before the reload.
  std::ofstream(outside) << std::string(8192, 'x');
  ASSERT_TRUE(store(outside));
  const Reply refused = reload();
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("named by tools.contacts.sqlite_path lies outside the application root"),
            std::string::npos)
      << refused.body;
  // The contact is still listed, so the routes go on reading the file in use before the refused
  // reload.
  EXPECT_EQ(contacts_listed()["contacts"].size(), 1u);
  ASSERT_EQ(create_todo(port_, "mover", "Juniper later").status, 200);
  // The two records from `SetUp` and the one just written, so the index is still being updated.
  EXPECT_EQ(found_at(port_, "mover", "juniper")["total"], 3);
  EXPECT_EQ(health_at(port_)["state"], "ready");
  const Reply everyone = reindex();
  EXPECT_EQ(everyone.status, 200) << everyone.body;
  EXPECT_EQ(reindex({{"user_id", "mover"}}).status, 200);
  EXPECT_EQ(found_at(port_, "mover", "juniper")["total"], 3);

  ASSERT_TRUE(store(std::nullopt));
  EXPECT_EQ(reload().status, 200);
  EXPECT_EQ(health_at(port_)["state"], "ready");
  EXPECT_EQ(found_at(port_, "mover", "juniper")["total"], 3);
  // The same bytes as written above: the refusal must not create, move or convert anything at a
  // path outside the root.
  EXPECT_EQ(qm::test::read_file(outside), std::string(8192, 'x')) << "the outside file left as it is";
}

// Whenever a store's file changes under the index (its path set and
// reloaded, or set while stopped, or the database set aside at a start with
// another key), search answers only what the stores hold: the contact the
// contact routes no longer list is not found, the records still held are.
TEST_F(SearchFollowsStores, SearchFindsNothingNoStoreHolds) {
  struct Case {
    const char* name;
    // The fixture is passed by reference to its base type. C++ lets a test class derived from it
    // reach only public members that way, which is why the fixture's members are public.
    std::function<void(SearchFollowsStores&)> change;
    int found;  // "juniper" hits of mover afterwards: the to-do, when still held
  };
  const std::vector<Case> cases{
      {"a reload with the contacts file moved",
       [](SearchFollowsStores& t) {
         // The new path lies inside the root and has no file yet, so the contacts store comes up
         // empty while the to-do stays in the daemon's database: one hit remains.
         ASSERT_TRUE(t.store((t.dir_->path() / "data" / "contacts.db").string()));
         EXPECT_EQ(t.reload().status, 200);
       },
       1},
      {"a start with the contacts file moved",
       [](SearchFollowsStores& t) {
         // Stopped before the configuration changes, so the running daemon cannot take the change
         // up by itself, and because `restart()` needs the old one gone.
         t.daemon_.reset();
         ASSERT_TRUE(t.store((t.dir_->path() / "data" / "contacts.db").string()));
         t.restart();
       },
       1},
      {"a start with another database key",
       [](SearchFollowsStores& t) {
         t.daemon_.reset();
         {
           Env env(t.dir_->path());
           const std::string key = "another-key-for-this-root-0123456789abcdefghij";
           // The key is replaced in both fallback places while the database stays encrypted with
           // the old one. The daemon can then not read the database and archives it with the to-do
           // inside, hence 0 hits for this case.
           ASSERT_TRUE(qm::db::write_db_key_fallback(key).ok());
           qm::vault::write_secret_fallback_file(qm::vault::kDbEncryptionKey, key);
         }
         t.restart();
         EXPECT_NE(t.daemon_->log().find("Archived unreadable SQLCipher database"), std::string::npos) << t.daemon_->log();
       },
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own root. The daemon is stopped before its directory is replaced, then
    // `SetUp` fills the new one; the daemon the framework's own `SetUp` started is dropped in the
    // first round.
    TearDown();
    dir_ = std::make_unique<qm::test::TempDir>();
    SetUp();
    if (HasFatalFailure()) return;
    tc.change(*this);
    // The ASSERTs in `change` leave only the lambda or helper they stand in, so a fatal failure
    // there has to be caught here.
    if (HasFatalFailure()) return;
    EXPECT_EQ(contacts_listed()["contacts"], json::array());
    const json found = found_at(port_, "mover", "juniper");
    EXPECT_EQ(found["total"], tc.found) << found.dump() << daemon_->log();
    // The total alone could hide a stale contact standing in for a missing to-do; the facets show
    // that no contact is counted.
    EXPECT_FALSE(found["facets"].contains("contact")) << found.dump();
    // Writes after it are found as ever.
    ASSERT_EQ(create_todo(port_, "mover", "Juniper after").status, 200);
    EXPECT_EQ(found_at(port_, "mover", "juniper")["total"], tc.found + 1);
  }
}

}  // namespace
