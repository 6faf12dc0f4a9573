// The wakeup tool: its five actions, argument errors, ownership and the
// classification of create and enable.
#include "tools/wakeup_tool.h"

#include <filesystem>

#include "tools/tasks_tool.h"
#include "support/tool_refusal.h"
#include "wakeup/wakeup_store.h"
#include "unit/scheduler/store_fixture.h"

namespace {
using namespace qm;
using nlohmann::json;

// The base is taken by value, so the caller's object stays as it was; keys present in both take
// their value from b.
json merged(json a, const json& b) {
  a.update(b);
  return a;
}
using tools::WakeupTool;

// The tool opens its database itself. Where a test doesn't configure it, it has to reach the file
// db_path() names through its default path.
class WakeupToolTest : public test::SchedulingStoreTest {
 protected:
  // A failed call is recorded and gives null JSON, so the error result is never dereferenced and
  // the test runs on.
  json call(json args) {
    auto r = tool.execute(std::move(args));
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : json();
  }
  // The dump is evaluated only when the expectation fails, which is exactly when the result holds
  // a value to dump.
  std::string fail(json args) {
    auto r = tool.execute(std::move(args));
    EXPECT_FALSE(r.ok()) << r->dump();
    return r.ok() ? "" : r.error().display();
  }
  // Refused unrun, as a module refuses (invalid_args): the words.
  std::string refused(json args) { return qm::test::refusal_text(tool.execute(std::move(args))); }
  json create(json interval, const std::string& user = "u") {
    return call({{"action", "create"}, {"user_id", user}, {"name", "n"}, {"prompt", "p"},
                 {"interval_minutes", interval}})["task"];
  }
  WakeupTool tool;
};

TEST_F(WakeupToolTest, CreateSchedulesOneIntervalAhead) {
  const json w = create(30);
  EXPECT_EQ(w["enabled"], true);
  EXPECT_EQ(w["interval_minutes"], 30);
  EXPECT_TRUE(w["last_run_at"].is_null());
  EXPECT_EQ(w["next_run_at"].get<std::int64_t>(), w["created_at"].get<std::int64_t>() + 1800);
  // Zero and negative intervals are raised to one minute, as in the store; 1 itself is the
  // smallest value kept unchanged.
  for (int interval : {0, -3, 1}) EXPECT_EQ(create(interval)["interval_minutes"], 1) << interval;
  // An empty name is accepted; only an absent one is refused below.
  EXPECT_EQ(call({{"action", "create"}, {"user_id", "u"}, {"name", ""}, {"prompt", "p"}, {"interval_minutes", 5}})
                ["task"]["name"],
            "");

  // Each call supplies one more field, which shows the order of the checks: name, then prompt,
  // then interval.
  const json base = {{"action", "create"}, {"user_id", "u"}};
  EXPECT_EQ(refused(base), "Missing name");
  EXPECT_EQ(refused(merged(base, {{"name", "n"}})), "Missing prompt");
  // A fraction, a numeric string and null are treated as absent; none of them is converted to an
  // integer.
  for (const json& bad : {json(2.5), json("30"), json(nullptr)}) {
    EXPECT_EQ(refused(merged(base, {{"name", "n"}, {"prompt", "p"}, {"interval_minutes", bad}})),
              "Missing interval_minutes")
        << bad;
  }
}

TEST_F(WakeupToolTest, ActionsAreReadInTheirNormalFormAndUserComesFirst) {
  // With both arguments bad, the answer names the user, so that check comes first. It also comes
  // before the database is opened, as the missing file shows; an unsupported action is refused
  // with the file in place.
  EXPECT_EQ(refused({{"action", "whatever"}}), "Missing user_id");
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  // Normalising doesn't forgive a near miss: "Lists" is no action, and the zero-width space inside
  // the last word isn't dropped to make it "list".
  for (const char* word : {"Lists", "cancel", "clear", "", "l\u200bist"}) {
    EXPECT_EQ(refused({{"action", word}, {"user_id", "u"}}), "Unsupported action") << word;
  }
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

TEST_F(WakeupToolTest, EnableDisableDeleteActOnlyOnTheUsersOwnWakeups) {
  const json w = create(10);
  const std::int64_t id = w["id"];
  const json off = call({{"action", "disable"}, {"user_id", "u"}, {"id", id}})["task"];
  EXPECT_EQ(off["enabled"], false);
  const json on = call({{"action", "enable"}, {"user_id", "u"}, {"id", id}})["task"];
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["next_run_at"], w["next_run_at"]);

  // Another user's wake-up is refused (a skipped call) for every change,
  // never answered ok with false.
  for (const char* action : {"enable", "disable", "delete"}) {
    // The tool is called directly because the test needs the error object itself, to tell a
    // refusal from a failure.
    auto r = tool.execute({{"action", action}, {"user_id", "v"}, {"id", id}});
    ASSERT_FALSE(r.ok()) << action << ": " << r->dump();
    EXPECT_TRUE(r.error().is_refusal()) << action;
    EXPECT_EQ(r.error().display(), "runtime error: Record not found") << action;
  }
  // Equality with the earlier answer shows that the three refused calls changed no field and
  // deleted nothing.
  EXPECT_EQ(call({{"action", "list"}, {"user_id", "u"}})["tasks"][0], on);
  EXPECT_EQ(refused({{"action", "disable"}, {"user_id", "u"}, {"id", std::to_string(id)}}), "Missing id");
  // The shift binds tighter than the bitwise or, so this is 2^32 plus the id; for id 1 that is
  // 4294967297. Cut to 32 bits it would equal the real id and delete the wake-up, so it must be
  // refused instead.
  EXPECT_EQ(refused({{"action", "delete"}, {"user_id", "u"}, {"id", std::int64_t{1} << 32 | id}}),
            "Missing id");
  EXPECT_EQ(call({{"action", "delete"}, {"user_id", "u"}, {"id", id}}), json({{"status", "ok"}, {"deleted", true}}));
  // An id just deleted and one that was not created here get the same error, so deleting twice is
  // a failure at the tool although the store answers it with false.
  for (const std::int64_t gone : {id, std::int64_t{999999}}) {
    for (const char* action : {"delete", "enable"}) {
      EXPECT_EQ(fail({{"action", action}, {"user_id", "u"}, {"id", gone}}), "runtime error: Record not found")
          << action << " " << gone;
    }
  }
}

TEST_F(WakeupToolTest, ListLimitAndStatus) {
  // User "u" ends up with 22 enabled wake-ups and one disabled, 23 in all; the one for "v" must
  // not appear in any count.
  for (int i = 0; i < 22; ++i) create(i + 1);
  const std::int64_t off = create(99)["id"];
  call({{"action", "disable"}, {"user_id", "u"}, {"id", off}});
  create(5, "v");
  const auto count = [&](json extra) {
    extra["action"] = "list";
    extra["user_id"] = "u";
    return call(extra)["tasks"].size();
  };
  // Without a limit 20 are listed, and a fractional limit falls back to that default instead of
  // being refused. Zero is a real limit and gives an empty list.
  EXPECT_EQ(count(json::object()), 20u);
  EXPECT_EQ(count({{"limit", 2.5}}), 20u);
  EXPECT_EQ(count({{"limit", 0}}), 0u);
  EXPECT_EQ(count({{"limit", 100}}), 23u);
  EXPECT_EQ(count({{"status", "disabled"}}), 1u);
  // The status word, unlike the action, isn't normalised: in capitals it is unknown and lists all
  // 23.
  EXPECT_EQ(count({{"status", "DISABLED"}, {"limit", 100}}), 23u);
  EXPECT_EQ(count({{"status", "enabled"}, {"limit", 100}}), 22u);
}

TEST_F(WakeupToolTest, BlankOrMissingPathMeansTheDefaultDatabase) {
  // A path of spaces counts as not set, so the wake-up must land in the default file.
  ASSERT_TRUE(tool.configure({{"tools", {{"wakeup", {{"sqlite_path", "  "}}}}}}).ok());
  create(5);
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

// The classification depends on the arguments alone, so no database fixture is needed. Create and
// enable must match the tasks tool's scheduling entry in full, because both start future runs.
TEST(WakeupToolMetadata, CreateAndEnableAreClassifiedAsScheduling) {
  const WakeupTool tool;
  const tools::TasksTool tasks;
  for (const char* action : {"create", "enable", "Enable", " CREATE "}) {
    EXPECT_EQ(tool.metadata({{"action", action}}), tasks.metadata({{"action", "schedule"}})) << action;
  }
  EXPECT_EQ(tool.metadata({{"action", "create"}}).action_classes, std::vector<std::string>{"tasks.schedule"});
  // Stopping or removing a wake-up changes local data but starts no run, so it asks for no
  // authority.
  for (const char* action : {"disable", "delete"}) {
    const auto meta = tool.metadata({{"action", action}});
    EXPECT_EQ(meta.side_effect, interfaces::SideEffect::Local) << action;
    EXPECT_EQ(meta.required_authority, interfaces::AuthorityRequirement::None) << action;
  }
  // Words are read in their normal form, as the tool's dispatch reads them:
  // "En\u200bable" runs nothing.
  for (const char* action : {"list", "En\u200bable", "enables", ""}) {
    const auto meta = tool.metadata({{"action", action}});
    EXPECT_EQ(meta.side_effect, interfaces::SideEffect::None) << action;
    EXPECT_TRUE(meta.action_classes.empty()) << action;
  }
  const json p = tool.parameters();
  // JSON arrays compare in order, so the order of the action words is fixed here as well.
  EXPECT_EQ(p["properties"]["action"]["enum"], json({"create", "list", "enable", "disable", "delete"}));
  EXPECT_EQ(p["properties"].size(), 8u);
  EXPECT_EQ(tool.name(), "wakeup");
}

TEST_F(WakeupToolTest, WakeupsKeepTheGrantOfTheTurnThatCreatedOrReenabledThem) {
  // A grant taken from a turn is expected back with generation 1, hence the adjusted copies;
  // without a scope, plain autonomy is stored unchanged.
  const AuthorityGrant asked{GrantBasis::UserTurn, std::vector<std::string>{"todos"}, {}};
  AuthorityGrant made = asked;
  made.generation = 1;
  AuthorityGrant made_flagged = AuthorityGrant::autonomy({"X"});
  made_flagged.generation = 1;
  // The creator is read through a second store on the same file, so what is checked is the saved
  // row and not the tool's answer.
  const auto stored = [&](const json& w) {
    return wakeup::WakeupStore::open(db_path()).value().get_task(w["id"].get<std::int32_t>()).value()->creator;
  };
  EXPECT_EQ(stored(create(5)), AuthorityGrant::autonomy());
  json w;
  {
    // The scope ends with its block, so the disable and enable after it run without a turn grant
    // and must leave the stored one alone.
    TurnGrantScope scope(asked);
    w = create(5);
  }
  EXPECT_EQ(stored(w), made);
  call({{"action", "disable"}, {"user_id", "u"}, {"id", w["id"]}});
  call({{"action", "enable"}, {"user_id", "u"}, {"id", w["id"]}});
  EXPECT_EQ(stored(w), made);
  {
    // Under a new grant, disabling still keeps the old creator; only the enable that follows
    // replaces it.
    TurnGrantScope scope(AuthorityGrant::autonomy({"X"}));
    call({{"action", "disable"}, {"user_id", "u"}, {"id", w["id"]}});
    EXPECT_EQ(stored(w), made);
    call({{"action", "enable"}, {"user_id", "u"}, {"id", w["id"]}});
  }
  EXPECT_EQ(stored(w), made_flagged);
}

}  // namespace
