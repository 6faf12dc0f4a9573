// Where each store's records live, checked from outside the real daemon: for
// each configuration of store paths (none, each store its own, only the
// fallbacks), records made through the routes, chat-turn tool calls and the
// seeding job land in the one file their store's rule names, are listed by
// the routes and the inbox, are found by the search and are removed by the
// reset, which counts them. And a failed index update: searches keep
// answering and the user's records are re-indexed in the background.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/pool.h"
#include "support/daemon_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm::test::call;
using qm::test::Daemon;
using qm::test::Reply;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls until `done` holds (the daemon works on in the background), at most 30 s.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

enum class Kind { Todo, Reminders, Tasks, Wakeups, Plans, Contacts, Deals, Capacity, Finance, AgentJobs };

// Each store with the table its records are counted in.
struct StoreRow {
  Kind kind;
  const char* name;
  const char* table;
};
constexpr StoreRow kStores[] = {
    {Kind::Todo, "to-do", "todo_items"},          {Kind::Reminders, "reminders", "reminders"},
    {Kind::Tasks, "tasks", "scheduled_tasks"},    {Kind::Wakeups, "wake-ups", "wakeup_tasks"},
    {Kind::Plans, "plans", "plans"},              {Kind::Contacts, "contacts", "contacts"},
    {Kind::Deals, "deals", "deals"},              {Kind::Capacity, "capacity", "working_profiles"},
    {Kind::Finance, "finance", "payment_intents"}, {Kind::AgentJobs, "agent jobs", "agent_jobs"},
};
// The rows the reset counts as finance records.
constexpr const char* kFinanceTables[] = {"ledger_projection_entries", "statement_lines",
                                          "external_settlement_exceptions", "settlement_events",
                                          "payment_intents", "evidence_records", "treasury_wallets"};

// One configuration of store paths: the file names (under data/) set as
// settings, and the file each store is expected in (absent: the daemon's).
struct Layout {
  std::string name;
  std::map<std::string, std::string> tool_files;  // tools.<key>.sqlite_path
  std::optional<std::string> memory_file;         // memory.sqlite_path
  std::map<Kind, std::string> homes;
  // To-dos, contacts, deals and payments share one file, as the payment
  // rows' references need: payments and seeding are possible.
  bool payments = false;
  // Contacts and deals share one file, so a deal takes a contact.
  bool deal_contacts = false;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

std::vector<Layout> layouts() {
  return {
      {"NoPathSet", {}, std::nullopt, {}, true, true},
      {"EachStoreItsOwnPath",
       {{"todo", "crm.db"}, {"contacts", "crm.db"}, {"dealflow", "crm.db"}, {"finance", "crm.db"},
        {"reminders", "reminders.db"}, {"tasks", "tasks.db"}, {"wakeup", "wakeups.db"}, {"planning", "plans.db"},
        {"capacity", "capacity.db"}, {"agent_jobs", "jobs.db"}},
       std::nullopt,
       {{Kind::Todo, "crm.db"}, {Kind::Contacts, "crm.db"}, {Kind::Deals, "crm.db"}, {Kind::Finance, "crm.db"},
        {Kind::Reminders, "reminders.db"}, {Kind::Tasks, "tasks.db"}, {Kind::Wakeups, "wakeups.db"},
        {Kind::Plans, "plans.db"}, {Kind::Capacity, "capacity.db"}, {Kind::AgentJobs, "jobs.db"}},
       true,
       true},
      // Contacts and deals follow the to-do file, reminders the memory file.
      {"OnlyTheTodoAndMemoryFallbacks",
       {{"todo", "todo.db"}},
       "memory.db",
       {{Kind::Todo, "todo.db"}, {Kind::Contacts, "todo.db"}, {Kind::Deals, "todo.db"}, {Kind::Reminders, "memory.db"}},
       false,
       true},
      // Contacts in their own file, deals following the finance file.
      {"ContactsOwnPathDealsTheFinanceFallback",
       {{"contacts", "contacts.db"}, {"finance", "finance.db"}},
       std::nullopt,
       {{Kind::Contacts, "contacts.db"}, {Kind::Deals, "finance.db"}, {Kind::Finance, "finance.db"}},
       false,
       false},
  };
}

// One daemon with its own root, the fake model service making the scripted
// tool call a turn names, and helpers to reach it.
class HomeDaemon : public ::testing::Test {
 protected:
  struct Env {
    qm::test::ScopedEnv app_root;
    qm::test::ScopedEnv keyring{"QUILLMOTE_BOT_DISABLE_KEYRING", "1"};
    explicit Env(const fs::path& root) : app_root("QUILLMOTE_BOT_APP_ROOT", root.c_str()) {}
  };

  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void start(const std::function<void(qm::config::Config&)>& adjust = {}) {
    server_.set_default(qm::test::ModelEndpoint::ChatCompletions, steps_.reply());
    db_ = data("quillmote-bot.db");
    const bool stored = qm::test::store_model_config(dir_.path(), db_, server_.base_url(), [&](qm::config::Config& c) {
      json tools = c.tools.value_or(json::object());
      tools["reminders"]["poll_seconds"] = 86400;
      c.tools = tools;
      if (!c.llm) c.llm.emplace();
      if (!c.llm->rate_limits) c.llm->rate_limits.emplace();
      c.llm->rate_limits->requests_per_minute = 1000;
      if (adjust) adjust(c);
    });
    ASSERT_TRUE(stored);
    daemon_ = std::make_unique<Daemon>(dir_.path(), db_);
    port_ = daemon_->wait_for_port(30s).value_or(0);
    ASSERT_NE(port_, 0) << daemon_->log();
    ASSERT_TRUE(eventually([&] { return get("/search/health").value("state", "") == "ready"; })) << daemon_->log();
  }

  std::string data(const std::string& name) const { return (dir_.path() / "data" / name).string(); }

  // One chat turn of the user in which the model makes one tool call; the
  // user's words come first (some actions must be asked for).
  void turn(const std::string& user, const std::string& tool, const json& args, const std::string& words = "") {
    const Reply r = post_raw("/process_text", {{"user_id", user}, {"text", words + steps_.add(tool, args)}});
    EXPECT_EQ(r.status, 200) << tool << " " << args.dump() << ": " << r.body << daemon_->log();
  }

  Reply post_raw(const std::string& path, const json& body) const {
    return call(port_, "POST", path, qm::test::json_token_headers(), false, body.dump());
  }
  json post(const std::string& path, const json& body) const {
    const Reply r = post_raw(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body.dump() << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json get(const std::string& path) const {
    const Reply r = call(port_, "GET", path, qm::test::token_headers());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json search(const std::string& user, const std::string& text = "") const {
    return post("/search/unified", {{"user_id", user}, {"query", text}, {"limit", 200}});
  }

  // The first column of the query's first row in the file, as the test
  // process reads it, the user bound to its one parameter (if any).
  std::int64_t scalar(const std::string& file, const std::string& sql, const std::string& user) const {
    Env env(dir_.path());
    auto conn = qm::db::acquire_checked(file);
    EXPECT_TRUE(conn.ok()) << file << ": " << conn.error().display();
    if (!conn.ok()) return -1;
    auto st = conn->get().prepare(sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.error().display();
    if (!st.ok()) return -1;
    if (sql.find('?') != std::string::npos) st->bind(1, user);
    EXPECT_TRUE(st->step().value_or(false)) << file << " " << sql;
    return st->column_int64(0);
  }
  // The user's rows of the table in the file; 0 when the file or the table does not exist.
  std::int64_t rows_in(const std::string& file, const std::string& table, const std::string& user) const {
    if (!fs::exists(file)) return 0;
    if (scalar(file, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'", user) == 0)
      return 0;
    return scalar(file, "SELECT count(*) FROM " + table + " WHERE user_id = ?", user);
  }

  qm::test::TempDir dir_;
  qm::test::FakeModelServer server_;
  std::string db_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  qm::test::ScriptedToolSteps steps_{"home step"};
};

class StoreHomes : public HomeDaemon, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    const Layout& layout = GetParam();
    start([&](qm::config::Config& c) {
      json tools = c.tools.value_or(json::object());
      for (const auto& [key, file] : layout.tool_files) tools[key]["sqlite_path"] = data(file);
      c.tools = tools;
      if (layout.memory_file) c.memory->sqlite_path = data(*layout.memory_file);
    });
  }
  std::string home_of(Kind kind) const {
    const auto& homes = GetParam().homes;
    const auto it = homes.find(kind);
    return it == homes.end() ? db_ : data(it->second);
  }

  // The id of the user's record named `name` in a route's list.
  static int id_named(const json& list, const std::string& key, const std::string& name) {
    for (const auto& item : list)
      if (item.value(key, "") == name) return item["id"];
    ADD_FAILURE() << name << " not in " << list.dump();
    return 0;
  }

  // The job's status once it has left queued and running.
  std::string finished_job(const std::string& user, int id) const {
    std::string status;
    eventually([&] {
      status = get("/agent/jobs/detail?user_id=" + user + "&job_id=" + std::to_string(id))["job"].value("status", "");
      return status != "queued" && status != "running";
    });
    return status;
  }
};

TEST_P(StoreHomes, EveryEntryPointMeetsTheRecordsInTheirStoresFile) {
  const Layout& layout = GetParam();
  const std::string user = "home-user";
  const std::string bystander = "bystander";
  const std::int64_t later = now_s() + 86400;

  // Through the routes.
  const int route_contact = post("/crm/contacts/create", {{"user_id", user}, {"full_name", "Amaranth Route Contact"}})
                                ["contact"]["id"];
  const int route_deal = post("/crm/deals/create", {{"user_id", user}, {"title", "Amaranth route deal"}})["deal"]["id"];
  const int route_todo = post("/crm/todos", {{"user_id", user}, {"title", "Amaranth route todo"},
                                             {"contact_id", route_contact}, {"deal_id", route_deal}})["todo_id"];
  post("/crm/todos", {{"user_id", bystander}, {"title", "Amaranth bystander todo"}});
  post("/crm/reminders", {{"user_id", user}, {"title", "Amaranth route reminder"}, {"due_at", later}});
  post("/crm/capacity/working_profile", {{"user_id", user}, {"owner_id", "human:default"}, {"weekly_hours_target", 20.0}});
  post("/agent/jobs", {{"user_id", user}, {"title", "Amaranth route job"}, {"scheduled_at", 4102444800}});

  // Through chat turns' tool calls.
  turn(user, "contacts", {{"action", "create"}, {"full_name", "Amaranth Chat Contact"}});
  turn(user, "dealflow", {{"action", "create"}, {"title", "Amaranth chat deal"}});
  turn(user, "todo", {{"action", "create"}, {"title", "Amaranth chat todo"}});
  turn(user, "reminders", {{"action", "create"}, {"title", "Amaranth chat reminder"}, {"due_at", later}});
  turn(user, "tasks", {{"action", "schedule"}, {"name", "Amaranth chat task"}, {"prompt", "summarise"}, {"run_at", later}});
  turn(user, "wakeup", {{"action", "create"}, {"name", "Amaranth wake-up"}, {"prompt", "look around"},
                        {"interval_minutes", 1440}});
  turn(user, "planning", {{"action", "create"}, {"title", "Amaranth chat plan"}, {"goal", "ship"}});
  turn(user, "agent_jobs", {{"action", "create"}, {"title", "Amaranth chat job"}, {"payload_text", "later"},
                             {"scheduled_at", 4102444800}},
       "Queue a background job. ");

  // The chat-made contact and deal link up and are listed by the routes.
  const json contacts = get("/crm/contacts?user_id=" + user)["contacts"];
  const json deals = get("/crm/deals?user_id=" + user)["deals"];
  EXPECT_EQ(contacts.size(), 2u) << contacts.dump();
  EXPECT_EQ(deals.size(), 2u) << deals.dump();
  const int chat_contact = id_named(contacts, "full_name", "Amaranth Chat Contact");
  const int chat_deal = id_named(deals, "title", "Amaranth chat deal");
  if (layout.deal_contacts) {
    turn(user, "dealflow", {{"action", "attach_contact"}, {"deal_id", chat_deal}, {"contact_id", chat_contact},
                            {"role", "primary"}});
    const json roles = get("/crm/deals/contacts?user_id=" + user + "&deal_id=" + std::to_string(chat_deal))["contacts"];
    ASSERT_EQ(roles.size(), 1u) << roles.dump() << daemon_->log();
    EXPECT_EQ(roles[0]["contact_id"], chat_contact);
  }

  // Through the seeding job, where payments are possible.
  std::int64_t seeded = 0;
  if (layout.payments) {
    const json queued = post("/process_text", {{"user_id", user}, {"text", "/bg create 2 contacts with deals and an AR ledger"}});
    std::smatch m;
    const std::string text = queued.value("text", "");
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Accepted background job (\d+))"))) << queued.dump();
    ASSERT_EQ(finished_job(user, std::stoi(m[1])), "passed") << daemon_->log();
    seeded = 2;
    // The payment routes are closed by policy: the agent annotates a seeded payment.
    const std::int64_t intent = scalar(home_of(Kind::Finance), "SELECT min(id) FROM payment_intents WHERE user_id = ?", user);
    turn(user, "finance", {{"action", "attach_evidence"}, {"intent_id", intent}, {"evidence_bundle", {{"invoice", "INV-1"}}},
                           {"actor", "agent"}});
    EXPECT_EQ(scalar(home_of(Kind::Finance), "SELECT count(*) FROM evidence_records WHERE user_id = ?", user), 5)
        << "two per seeded index and the agent's";
    const std::int64_t payer =
        scalar(home_of(Kind::Finance), "SELECT contact_id FROM payment_intents WHERE id = " + std::to_string(intent), user);
    EXPECT_EQ(get("/crm/contacts/financial_summary?user_id=" + user + "&contact_id=" + std::to_string(payer))
                  ["summary"]["intent_count"],
              2);
    // A deal its payments name is kept, whichever file holds the payments.
    const std::int64_t paid =
        scalar(home_of(Kind::Finance), "SELECT deal_id FROM payment_intents WHERE id = " + std::to_string(intent),
               user);
    const Reply kept = post_raw("/crm/deals/delete", {{"user_id", user}, {"id", paid}});
    EXPECT_EQ(kept.status, 409) << kept.body;
    EXPECT_EQ(scalar(home_of(Kind::Deals), "SELECT count(*) FROM deals WHERE id = " + std::to_string(paid), user), 1);
  }

  // Every record sits in its store's file, and only there.
  const std::map<Kind, std::int64_t> made = {
      {Kind::Todo, 2 + seeded},        {Kind::Reminders, 2},     {Kind::Tasks, 1},
      {Kind::Wakeups, 1},              {Kind::Plans, 1},         {Kind::Contacts, 2 + seeded},
      {Kind::Deals, 2 + seeded},       {Kind::Capacity, 1},      {Kind::Finance, 2 * seeded},
      {Kind::AgentJobs, 2 + (seeded ? 1 : 0)}};
  std::set<std::string> files{db_};
  for (const auto& [kind, file] : layout.homes) files.insert(data(file));
  for (const auto& store : kStores) {
    for (const auto& file : files) {
      const std::int64_t expected = file == home_of(store.kind) ? made.at(store.kind) : 0;
      EXPECT_EQ(rows_in(file, store.table, user), expected) << store.name << " in " << file;
    }
  }
  EXPECT_EQ(rows_in(home_of(Kind::Todo), "todo_items", bystander), 1);

  // Listed by their routes and the inbox.
  EXPECT_EQ(get("/crm/reminders?user_id=" + user)["reminders"].size(), 2u);
  EXPECT_EQ(get("/agent/jobs?user_id=" + user + "&status=all")["jobs"].size(), static_cast<std::size_t>(made.at(Kind::AgentJobs)));
  EXPECT_EQ(get("/crm/capacity/execution?user_id=" + user + "&owner_id=human:default&window_start=0&window_end=604800")
                ["snapshot"]["available_hours"],
            20.0);
  std::map<std::string, std::int64_t> inbox;
  const json items = get("/inbox?user_id=" + user + "&limit=200")["items"];
  for (const auto& item : items) ++inbox[item["source_type"]];
  EXPECT_EQ(inbox, (std::map<std::string, std::int64_t>{
                       {"plan_step", 1}, {"reminder", 2}, {"task", 1}, {"todo", made.at(Kind::Todo)}}));
  post("/inbox/transition", {{"user_id", user}, {"origin_ref", "todo:" + std::to_string(route_todo)}, {"action", "acknowledge"}});

  // Found by the search.
  std::map<std::string, std::int64_t> found;
  const json hits = search(user)["hits"];
  for (const auto& hit : hits) ++found[hit["entity_type"]];
  EXPECT_EQ(found, (std::map<std::string, std::int64_t>{{"contact", made.at(Kind::Contacts)},
                                                        {"deal", made.at(Kind::Deals)},
                                                        {"plan", 1},
                                                        {"reminder", 2},
                                                        {"task", 1},
                                                        {"todo", made.at(Kind::Todo)}}));

  // Removed by the reset, which counts what it removed; the rest stays.
  std::int64_t finance_rows = 0;
  for (const char* table : kFinanceTables) finance_rows += rows_in(home_of(Kind::Finance), table, user);
  const json cleared = post("/clear_user_data", {{"user_id", user}})["cleared"];
  EXPECT_EQ(cleared, (json{{"contacts", made.at(Kind::Contacts)},
                           {"deals", made.at(Kind::Deals)},
                           {"finance_records", finance_rows},
                           {"history", true},
                           {"inbox_state_overrides", 1},
                           {"plans", 1},
                           {"reminders", 2},
                           {"tasks", 1},
                           {"todos", made.at(Kind::Todo)}}));
  for (const auto& store : kStores) {
    const bool kept = store.kind == Kind::Wakeups || store.kind == Kind::Capacity || store.kind == Kind::AgentJobs;
    EXPECT_EQ(rows_in(home_of(store.kind), store.table, user), kept ? made.at(store.kind) : 0) << store.name;
  }
  EXPECT_EQ(rows_in(db_, "inbox_item_states", user), 0);
  EXPECT_EQ(search(user)["total"], 0);
  EXPECT_TRUE(get("/crm/contacts?user_id=" + user)["contacts"].empty());
  EXPECT_EQ(rows_in(home_of(Kind::Todo), "todo_items", bystander), 1);
  EXPECT_EQ(search(bystander, "amaranth")["total"], 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StoreHomes, ::testing::ValuesIn(layouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// The engine writes each new revision of the index through this file; a
// directory in its place makes every index commit fail until it is gone, as
// a full disk would. The store writes stand; the index reads "degraded" and
// refuses searches until the repair has caught up, then finds them.
TEST_F(HomeDaemon, AFailedIndexUpdateReadsDegradedUntilItsRepairCatchesUp) {
  start();
  post("/crm/todos", {{"user_id", "steady"}, {"title", "Bluebell steady todo"}});
  // Found, so committed to the index before the fault below.
  EXPECT_EQ(search("steady", "bluebell")["total"], 1);
  const fs::path block = dir_.path() / "data" / "search" / "xapian" / "v.tmp";
  ASSERT_TRUE(fs::create_directory(block));
  // The writes stand though their documents cannot be committed to the index.
  post("/crm/todos", {{"user_id", "unlucky"}, {"title", "Bluebell unlucky todo"}});
  post("/crm/contacts/create", {{"user_id", "unlucky"}, {"full_name", "Bluebell Contact"}});
  ASSERT_TRUE(eventually([&] {
    return daemon_->log().find("Search index changes could not be committed; repairing their users in the background") !=
           std::string::npos;
  })) << daemon_->log();
  const auto degraded = [&] {
    const json h = get("/search/health");
    EXPECT_EQ(h["state"], "degraded");
    EXPECT_EQ(h["status"], "degraded");
    EXPECT_EQ(h["ready"], false);
    const Reply refused = post_raw("/search/unified", {{"user_id", "steady"}, {"query", "bluebell"}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(json::parse(refused.body, nullptr, false)["error"], "search index is not ready (state: degraded)");
  };
  degraded();
  // Still failing a while later (the repair's tries fail too): still degraded.
  std::this_thread::sleep_for(1500ms);
  degraded();

  fs::remove(block);
  ASSERT_TRUE(eventually([&] { return get("/search/health")["state"] == "ready"; })) << daemon_->log();
  EXPECT_EQ(search("unlucky", "bluebell")["total"], 2) << daemon_->log();
  EXPECT_NE(daemon_->log().find("Search repair re-indexed user"), std::string::npos);
  // The index takes writes again.
  post("/crm/todos", {{"user_id", "steady"}, {"title", "Bluebell second todo"}});
  EXPECT_EQ(search("steady", "bluebell")["total"], 2);
}

}  // namespace
