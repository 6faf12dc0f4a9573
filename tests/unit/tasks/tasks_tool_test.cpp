// The tasks tool: its action table, ownership checks, lenient arguments and
// the per-action classification.
#include "tools/tasks_tool.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "scheduler/scheduling_store.h"
#include "support/tool_refusal.h"
#include "unit/scheduler/store_fixture.h"

namespace {
using namespace qm;
using interfaces::AuthorityRequirement;
using interfaces::SideEffect;
using nlohmann::json;

json merged(json a, const json& b) {
  a.update(b);
  return a;
}
using tools::TasksTool;

class TasksToolTest : public test::SchedulingStoreTest {
 protected:
  json call(json args) {
    auto r = tool.execute(std::move(args));
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : json();
  }
  std::string fail(json args) {
    auto r = tool.execute(std::move(args));
    EXPECT_FALSE(r.ok()) << r->dump();
    return r.ok() ? "" : r.error().display();
  }
  // Refused unrun, as a module refuses (invalid_args): the words.
  std::string refused(json args) { return qm::test::refusal_text(tool.execute(std::move(args))); }
  json schedule(std::int64_t run_at, json interval = nullptr, const std::string& user = "u") {
    json args = {{"action", "schedule"}, {"user_id", user}, {"name", "n"}, {"prompt", "p"}, {"run_at", run_at}};
    if (!interval.is_null()) args["interval_minutes"] = interval;
    return call(args)["task"];
  }
  std::size_t listed(json extra = json::object()) {
    extra["action"] = "list";
    extra["user_id"] = "u";
    return call(extra)["tasks"].size();
  }
  TasksTool tool;
};

TEST_F(TasksToolTest, ListOnAFreshDatabaseCreatesTheTable) {
  EXPECT_EQ(refused({{"action", "list"}}), "Missing user_id");
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_EQ(call({{"action", "list"}, {"user_id", "u"}}), json({{"status", "ok"}, {"tasks", json::array()}}));
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

TEST_F(TasksToolTest, ScheduleReadsItsArgumentsInOrder) {
  const auto now = scheduler::now_ts();
  const json past = schedule(now - 100, 30);
  EXPECT_EQ(past["run_at"], now - 100);
  EXPECT_GE(past["next_run_at"].get<std::int64_t>(), now);
  EXPECT_EQ(past["interval_minutes"], 30);
  EXPECT_EQ(past.size(), 13u);
  const json base = {{"action", "schedule"}, {"user_id", "u"}};
  // Minutes written as text are those minutes, in the call and in the tool;
  // what is no positive whole number of minutes is refused, never stored as
  // a one-shot the call did not ask for.
  for (const auto& [given, minutes] : std::vector<std::pair<json, std::int64_t>>{{"60", 60}, {" 60 ", 60}, {"1", 1}}) {
    EXPECT_EQ(schedule(now, given)["interval_minutes"], minutes) << given.dump();
    EXPECT_EQ(tool.canonical_call(merged(base, {{"interval_minutes", given}}))["interval_minutes"], minutes);
  }
  EXPECT_TRUE(schedule(now, nullptr)["interval_minutes"].is_null());
  const json task = merged(base, {{"name", "n"}, {"prompt", "p"}, {"run_at", now}});
  for (const json& interval : {json(0), json(-5), json("0"), json("-5"), json(60.0), json(2.5), json("60.0"),
                               json("sixty"), json(""), json(true), json::array({60}),
                               json(18446744073709551615ull)}) {
    EXPECT_EQ(refused(merged(task, {{"interval_minutes", interval}})),
              "interval_minutes must be a positive whole number of minutes")
        << interval.dump();
  }
  EXPECT_EQ(listed(), 5u);  // the refused calls stored nothing
  EXPECT_EQ(refused(base), "Missing name");
  EXPECT_EQ(refused(merged(base, {{"name", "n"}})), "Missing prompt");
  const std::string time = "run_at must be Unix seconds or an ISO 8601 time with its UTC offset";
  EXPECT_EQ(refused(merged(base, {{"name", "n"}, {"prompt", "p"}})), "Missing run_at");
  EXPECT_EQ(refused(merged(base, {{"name", "n"}, {"prompt", "p"}, {"run_at", 1.5}})), time);
  EXPECT_EQ(refused(merged(base, {{"name", "n"}, {"prompt", "p"}, {"run_at", "1700000000.5"}})), time);
  // Unix seconds written as text are those seconds, in the call and in the tool.
  const json digits = merged(base, {{"name", "n"}, {"prompt", "p"}, {"run_at", " 1830000000 "}});
  EXPECT_EQ(tool.canonical_call(digits)["run_at"], 1830000000);
  EXPECT_EQ(call(digits)["task"]["run_at"], 1830000000);
  // An ISO time with its offset is read as the time it names, in the call as the gate judges it.
  const json iso = tool.canonical_call(merged(base, {{"name", "n"}, {"prompt", "p"}, {"run_at", "2030-01-01T00:00:00Z"}}));
  EXPECT_EQ(iso["run_at"], 1893456000);
  EXPECT_EQ(call(iso)["task"]["run_at"], 1893456000);
}

TEST_F(TasksToolTest, CancelDisablesEnableKeepsTheScheduleDeleteIsRefusedTheSecondTime) {
  const json task = schedule(scheduler::now_ts() + 3600, 10);
  const std::int64_t id = task["id"];
  const json cancelled = call({{"action", "cancel"}, {"user_id", "u"}, {"id", id}})["task"];
  EXPECT_EQ(cancelled["enabled"], false);
  EXPECT_EQ(listed({{"status", "disabled"}}), 1u);
  const json enabled = call({{"action", "enable"}, {"user_id", "u"}, {"id", id}})["task"];
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["next_run_at"], task["next_run_at"]);
  EXPECT_EQ(call({{"action", "disable"}, {"user_id", "u"}, {"id", id}})["task"]["enabled"], false);
  EXPECT_EQ(call({{"action", "delete"}, {"user_id", "u"}, {"id", id}}), json({{"status", "ok"}, {"deleted", true}}));
  EXPECT_EQ(fail({{"action", "delete"}, {"user_id", "u"}, {"id", id}}), "runtime error: Record not found");
  EXPECT_EQ(fail({{"action", "enable"}, {"user_id", "u"}, {"id", id}}), "runtime error: Record not found");
}

// Another user's task, a deleted one and an id never made are all refused
// (a skipped call), never answered ok with false, and nothing changes.
TEST_F(TasksToolTest, AnotherUsersTaskIsLikeAMissingOne) {
  const std::int64_t id = schedule(100, nullptr, "v")["id"];
  const std::int64_t gone = schedule(100)["id"];
  ASSERT_EQ(call({{"action", "delete"}, {"user_id", "u"}, {"id", gone}})["deleted"], true);
  for (const std::int64_t target : {id, gone, std::int64_t{999999}}) {
    for (const char* action : {"enable", "disable", "cancel", "delete"}) {
      auto r = tool.execute({{"action", action}, {"user_id", "u"}, {"id", target}});
      ASSERT_FALSE(r.ok()) << action << " " << target << ": " << r->dump();
      EXPECT_TRUE(r.error().is_refusal()) << action;
      EXPECT_EQ(r.error().display(), "runtime error: Record not found") << action << " " << target;
    }
  }
  const json theirs = call({{"action", "list"}, {"user_id", "v"}})["tasks"];
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["enabled"], true);
  // Out of the stored range: refused, never narrowed onto this row.
  for (const json& bad : {json(std::int64_t{1} << 32 | id), json("1"), json(1.0)}) {
    EXPECT_EQ(refused({{"action", "delete"}, {"user_id", "v"}, {"id", bad}}), "Missing id") << bad;
  }
}

TEST_F(TasksToolTest, ClearAliasesAndStatus) {
  const auto arrange = [&] {
    schedule(100);
    const std::int64_t off = schedule(200)["id"];
    call({{"action", "disable"}, {"user_id", "u"}, {"id", off}});
  };
  arrange();
  EXPECT_EQ(call({{"action", "clear"}, {"user_id", "u"}, {"status", "enabled"}})["deleted"], 1u);
  EXPECT_EQ(listed(), 1u);
  // In any spelling of the words: letter case, separators, camelCase, blanks around.
  for (const char* word :
       {"wipe", "clean", "clear_all", "delete_all", "remove_all", "clear", "CLEAR_ALL", "Delete-All", "removeAll", " Wipe "}) {
    arrange();
    EXPECT_EQ(call({{"action", word}, {"user_id", "u"}})["deleted"], word == std::string("wipe") ? 3u : 2u) << word;
  }
  for (const char* word : {"Clears", "CLEAR\u200b_ALL", "Sch edule", "list\u00a0", ""}) {
    EXPECT_EQ(refused({{"action", word}, {"user_id", "u"}}), "Unsupported action") << word;
  }
}

TEST_F(TasksToolTest, ListDefaultsToFiftyInNextRunOrder) {
  for (int i = 0; i < 52; ++i) schedule(5000000000 - i);
  EXPECT_EQ(listed(), 50u);
  EXPECT_EQ(listed({{"limit", -1}}), 50u);
  EXPECT_EQ(listed({{"limit", "5"}}), 50u);
  EXPECT_EQ(listed({{"limit", 0}}), 0u);
  EXPECT_EQ(listed({{"limit", 100}}), 52u);
  const json tasks = call({{"action", "list"}, {"user_id", "u"}, {"limit", 2}})["tasks"];
  EXPECT_LT(tasks[0]["next_run_at"].get<std::int64_t>(), tasks[1]["next_run_at"].get<std::int64_t>());
}

TEST_F(TasksToolTest, BlankConfiguredPathMeansTheDefaultDatabase) {
  const auto custom = (root.path() / "t.db").string();
  ASSERT_TRUE(tool.configure({{"tools", {{"tasks", {{"sqlite_path", "\t" + custom}}}}}}).ok());
  EXPECT_EQ(tool.get_store().ok(), true);
  EXPECT_TRUE(std::filesystem::exists(custom));
  TasksTool blank;
  ASSERT_TRUE(blank.configure({{"tools", {{"tasks", {{"sqlite_path", "   "}}}}}, {"memory", {{"sqlite_path", custom}}}})
                  .ok());
  ASSERT_TRUE(blank.get_store().ok());
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

// Classified as the tool reads the word: in its normal form, aliases mapped.
TEST(TasksToolMetadata, ClassifiedByTheActionAsTheToolReadsIt) {
  const TasksTool tool;
  struct Case {
    json action;
    bool schedule_class, bulk;
    SideEffect effect;
    AuthorityRequirement authority;
  };
  const Case cases[] = {
      {"schedule", true, false, SideEffect::Local, AuthorityRequirement::TrustedAuthority},
      {"cancel", false, false, SideEffect::Local, AuthorityRequirement::None},
      // Enabling sets a stored prompt running again with its creator's grant,
      // as scheduling does: the turn must hold that authority itself.
      {"enable", true, false, SideEffect::Local, AuthorityRequirement::TrustedAuthority},
      {"disable", false, false, SideEffect::Local, AuthorityRequirement::None},
      {"delete", false, false, SideEffect::Local, AuthorityRequirement::None},
      {"clear", false, true, SideEffect::Local, AuthorityRequirement::None},
      {"delete_all", false, true, SideEffect::Local, AuthorityRequirement::None},
      {"wipe", false, true, SideEffect::Local, AuthorityRequirement::None},
      {"list", false, false, SideEffect::None, AuthorityRequirement::None},
      // Letter case, separators and blanks around are the same word.
      {"SCHEDULE", true, false, SideEffect::Local, AuthorityRequirement::TrustedAuthority},
      {"Delete_All", false, true, SideEffect::Local, AuthorityRequirement::None},
      {"deleteAll", false, true, SideEffect::Local, AuthorityRequirement::None},
      {" schedule", true, false, SideEffect::Local, AuthorityRequirement::TrustedAuthority},
      // The tool runs neither: another character or word makes another word.
      {"sched\u200bule", false, false, SideEffect::None, AuthorityRequirement::None},
      {"wipe_all", false, false, SideEffect::None, AuthorityRequirement::None},
      {42, false, false, SideEffect::None, AuthorityRequirement::None},
  };
  for (const auto& c : cases) {
    const auto m = tool.metadata({{"action", c.action}});
    EXPECT_EQ(m.action_classes, c.schedule_class ? std::vector<std::string>{"tasks.schedule"}
                                                 : std::vector<std::string>{})
        << c.action;
    EXPECT_EQ(m.bulk_operation, c.bulk) << c.action;
    EXPECT_FALSE(m.opaque_effect);
    EXPECT_EQ(m.side_effect, c.effect) << c.action;
    EXPECT_EQ(m.required_authority, c.authority) << c.action;
    EXPECT_EQ(m.content_source, interfaces::ContentSource::Automation);
    EXPECT_FALSE(m.email_operation);
  }
  const json p = tool.parameters();
  EXPECT_EQ(p["properties"]["action"]["enum"],
            json({"schedule", "list", "cancel", "enable", "disable", "delete", "clear"}));
  EXPECT_EQ(p["required"], json({"action", "user_id"}));
}

// A task runs later with the grant of the turn that scheduled it, one
// generation on, whatever basis allowed the call; and with the grant of the
// call that enables it again when that one holds less: the turn's only where
// the user's own words allowed that very call, and then only the stored
// actions those words asked for.
TEST_F(TasksToolTest, TasksKeepTheGrantOfTheCallThatScheduledOrReenabledThem) {
  using Domains = std::vector<std::string>;
  const auto made = [](AuthorityGrant g) {
    g.generation = 1;
    return g;
  };
  const AuthorityGrant asked{GrantBasis::UserTurn, Domains{"contacts"}, {}};
  const auto stored = [&](const json& task) {
    return tasks::TaskStore::open(db_path()).value().get_task(task["id"].get<std::int32_t>()).value()->creator;
  };
  const auto scheduled_in = [&](const std::optional<AuthorityGrant>& turn, bool by_users_words = true) {
    std::optional<TurnGrantScope> scope;
    if (turn) scope.emplace(*turn);
    const CallGrantScope call_grant(by_users_words);
    return schedule(scheduler::now_ts() + 3600);
  };
  EXPECT_EQ(stored(scheduled_in(std::nullopt)), AuthorityGrant::autonomy());
  EXPECT_EQ(stored(scheduled_in(std::nullopt, false)), AuthorityGrant::autonomy());
  EXPECT_EQ(stored(scheduled_in(asked)), made(asked));
  EXPECT_EQ(stored(scheduled_in(asked, false)), made(asked));
  EXPECT_EQ(stored(scheduled_in(AuthorityGrant{GrantBasis::UserTurn, Domains{"contacts"}, {"X"}}, false)),
            made({GrantBasis::UserTurn, Domains{"contacts"}, {"X"}}));
  EXPECT_EQ(stored(scheduled_in(AuthorityGrant::autonomy({"X"}))), made(AuthorityGrant::autonomy({"X"})));

  struct Case {
    std::optional<AuthorityGrant> turn;
    bool by_users_words;
    AuthorityGrant after;
  };
  const Case reenable[] = {
      {std::nullopt, true, made(asked)},
      {std::nullopt, false, made(asked)},
      {AuthorityGrant::users_own(), true, made({GrantBasis::UserTurn, Domains{}, {}})},
      {AuthorityGrant::users_own(), false, made(AuthorityGrant::autonomy())},
      {AuthorityGrant{GrantBasis::UserTurn, Domains{"contacts", "tasks"}, {"X"}}, true,
       made({GrantBasis::UserTurn, Domains{"contacts"}, {"X"}})},
      {AuthorityGrant{GrantBasis::UserTurn, Domains{}, {"X"}}, true, made({GrantBasis::UserTurn, Domains{}, {"X"}})},
      {AuthorityGrant{GrantBasis::UserTurn, Domains{}, {"X"}}, false, made(AuthorityGrant::autonomy({"X"}))},
      {AuthorityGrant::autonomy(), true, made(AuthorityGrant::autonomy())},
      {AuthorityGrant::autonomy({"Y"}), true, made(AuthorityGrant::autonomy({"Y"}))},
  };
  for (const auto& c : reenable) {
    const json task = scheduled_in(asked);
    const json id = task["id"];
    std::optional<TurnGrantScope> scope;
    if (c.turn) scope.emplace(*c.turn);
    const CallGrantScope call_grant(c.by_users_words);
    call({{"action", "cancel"}, {"user_id", "u"}, {"id", id}});
    EXPECT_EQ(stored(task), made(asked));  // disabling changes nothing
    call({{"action", "enable"}, {"user_id", "u"}, {"id", id}});
    EXPECT_EQ(stored(task), c.after) << (c.turn ? grant_text(*c.turn) : "no turn") << c.by_users_words;
  }
}

}  // namespace
