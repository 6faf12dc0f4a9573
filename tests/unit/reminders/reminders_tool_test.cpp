// The reminders tool: argument reading, alias words, due-time rules, the
// action table and its answers, and when the store is opened.
#include "tools/reminders_tool.h"

#include <filesystem>
#include <limits>

#include "scheduler/scheduling_store.h"
#include "support/tool_refusal.h"
#include "unit/scheduler/store_fixture.h"

namespace {
using namespace qm;
using nlohmann::json;
using tools::RemindersTool;

// gtest builds a new fixture for each TEST_F, so each test starts with a tool that has not run a
// call yet. The tests that look for the database file on disk depend on that.
class RemindersToolTest : public test::SchedulingStoreTest {
 protected:
  // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
  // good result. A failed call is recorded and answered with null JSON, which lets the test go on.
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
  // Goes through the tool's own create action and returns the reminder object, from which callers
  // take the id. The due time travels as due_at, so a small number such as 1 or 100 is stored as
  // it is, in Unix seconds.
  json create(const std::string& title, std::int64_t due, const std::string& user = "u") {
    return call({{"action", "create"}, {"user_id", user}, {"title", title}, {"due_at", due}})["reminder"];
  }
  // A member of the derived class, so it is destroyed before whatever the base fixture holds.
  RemindersTool tool;
};

// Each row goes through both parsers. They differ only when no time is given, or a null one: the
// optional parser falls back to the default, the required one refuses. The fields are tried in the
// order delay_seconds, in_seconds, due_at.
TEST(RemindersDueTime, FirstUsableFieldWinsAndGivenButUnusableIsRefused) {
  // A fixed clock makes the sums readable: a delay of 60 must give 1060.
  constexpr std::int64_t now = 1000;
  // Marks a refusal inside the columns of expected times, so no row may expect this value as a
  // real due time.
  constexpr std::int64_t kRefused = std::numeric_limits<std::int64_t>::min();
  const auto max = std::numeric_limits<std::int64_t>::max();
  const std::string missing = "Missing due_at or delay_seconds";
  const std::string time = "due_at must be Unix seconds or an ISO 8601 time with its UTC offset";
  struct Case {
    json args;
    std::int64_t optional, required;  // kRefused: refused with `refusal`
    std::string refusal = {};         // the words naming the key that was wrong
  };
  // With 10, 20 and 5000 given, delay_seconds wins: 1010. A fraction, text or 60.0 is unusable and
  // passed over if a later field is good; otherwise the refusal names the last field given.
  // Negative delays count as 0, while a negative due_at is kept. From 1000000000000 on, due_at is
  // taken as milliseconds and cut to seconds, so 1700000000999 gives 1700000000. ISO text is
  // refused here because canonical_call() is what turns it into a number.
  const Case cases[] = {
      {json::object(), now + RemindersTool::kDefaultDueIn, kRefused, missing},
      {{{"due_at", nullptr}}, now + RemindersTool::kDefaultDueIn, kRefused, missing},
      {{{"delay_seconds", 60}}, 1060, 1060},
      {{{"delay_seconds", 0}}, now, now},
      {{{"delay_seconds", -30}}, now, now},
      {{{"in_seconds", 30}}, 1030, 1030},
      {{{"delay_seconds", 10}, {"in_seconds", 20}, {"due_at", 5000}}, 1010, 1010},
      {{{"delay_seconds", 1.5}, {"due_at", 5000}}, 5000, 5000},
      {{{"delay_seconds", 60.0}, {"in_seconds", 30}}, 1030, 1030},
      {{{"delay_seconds", "60"}, {"due_at", 5000}}, 5000, 5000},
      {{{"due_at", 999999999999}}, 999999999999, 999999999999},
      {{{"due_at", 1000000000000}}, 1000000000, 1000000000},
      {{{"due_at", 1700000000999}}, 1700000000, 1700000000},
      {{{"due_at", 0}}, 0, 0},
      {{{"due_at", -5}}, -5, -5},
      {{{"due_at", "2030-01-01T00:00:00Z"}}, kRefused, kRefused, time},
      {{{"delay_seconds", 1.5}}, kRefused, kRefused, "delay_seconds must be a whole number of seconds"},
      {{{"in_seconds", json::array()}}, kRefused, kRefused, "in_seconds must be a whole number of seconds"},
      {{{"in_seconds", "5"}, {"due_at", nullptr}}, kRefused, kRefused, "in_seconds must be a whole number of seconds"},
      {{{"delay_seconds", 1.5}, {"due_at", "soon"}}, kRefused, kRefused, time},
      {{{"delay_seconds", max}}, kRefused, kRefused, "delay_seconds is too large"},  // would leave the 64-bit range
      {{{"due_at", std::numeric_limits<std::uint64_t>::max()}}, kRefused, kRefused, time},
  };
  for (const auto& c : cases) {
    auto opt = RemindersTool::parse_due_at_optional(c.args, now);
    auto req = RemindersTool::parse_due_at_required(c.args, now);
    // Pointers let one set of checks serve both results without copying them. The braced list
    // compiles only while both parsers return the same type.
    for (auto [got, want] : {std::pair{&opt, c.optional}, std::pair{&req, c.required}}) {
      if (want == kRefused) {
        // Must be fatal, since the next line asks for the error. It ends the whole test, so the
        // dumped arguments are what identifies the row.
        ASSERT_FALSE(got->ok()) << c.args.dump();
        EXPECT_EQ(got->error().display(), "runtime error: " + c.refusal) << c.args.dump();
      } else {
        ASSERT_TRUE(got->ok()) << c.args.dump();
        EXPECT_EQ(**got, want) << c.args.dump();
      }
    }
  }
}

// The order is user, store, action. A nonsense action without a user is refused for the user, and
// a user id that is a number or arguments that are not an object count as no user.
TEST_F(RemindersToolTest, UserIsCheckedBeforeTheStoreOpensAndTheActionAfter) {
  EXPECT_EQ(refused({{"action", "nonsense"}}), "Missing user_id");
  EXPECT_EQ(refused({{"action", "list"}, {"user_id", 5}}), "Missing user_id");
  EXPECT_EQ(refused(json::array()), "Missing user_id");
  // Has to stand before the first call with a usable user id, because such a call creates the file
  // even when its action is refused.
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  // Case, separators and blanks around do not count ("LIST", " list " list); another word or character does.
  for (const char* word : {"Creates", "L\u200bIST", "li st", "list\u00a0", "", "snooze_all"}) {
    // Near misses: a plural, a zero-width space inside the word, a blank inside it, a no-break
    // space at its end, an empty word, and a word shaped like clear_all for an action that has no
    // such form.
    EXPECT_EQ(refused({{"action", word}, {"user_id", "u"}}), "Unsupported action") << word;
  }
  // A missing action is refused in the same words as an unknown one.
  EXPECT_EQ(refused({{"user_id", "u"}}), "Unsupported action");
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

TEST_F(RemindersToolTest, CreateAnswersTheReminderAndDefaultsToTenYears) {
  const auto before = scheduler::now_ts();
  // An empty title is accepted; further down, a title that is a number is refused as missing.
  const json answer = call({{"action", "add"}, {"user_id", "u"}, {"title", ""}});
  EXPECT_EQ(answer["status"], "ok");
  const json& r = answer["reminder"];
  EXPECT_EQ(r["title"], "");
  // The clock is read before and after the call, so the default due time is held between two
  // bounds and a second ticking over in between does not matter.
  EXPECT_GE(r["due_at"].get<std::int64_t>(), before + RemindersTool::kDefaultDueIn);
  EXPECT_LE(r["due_at"].get<std::int64_t>(), scheduler::now_ts() + RemindersTool::kDefaultDueIn);
  EXPECT_TRUE(r["completed_at"].is_null());
  EXPECT_TRUE(r["fired_at"].is_null());
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // nlohmann::json keeps object keys sorted, hence the alphabetical list. A field added to the
  // answer has to be added here in its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_at", "created_at", "due_at", "fired_at", "id", "title"}));

  EXPECT_EQ(refused({{"action", "create"}, {"user_id", "u"}, {"title", 3}}), "Missing title");
  EXPECT_EQ(refused({{"action", "create"}, {"user_id", "u"}, {"title", "t"}, {"due_at", "tomorrow"}}),
            "due_at must be Unix seconds or an ISO 8601 time with its UTC offset");
  // One reminder is left, so the two refused creates stored nothing. An unusable due_at is
  // refused, not replaced by the default.
  EXPECT_EQ(call({{"action", "list"}, {"user_id", "u"}})["reminders"].size(), 1u);
}

// The answer's key shows which action a word reached: create gives reminder, list gives reminders.
// The key deleted is shared by delete and clear.
TEST_F(RemindersToolTest, AliasWordsReachTheirActions) {
  struct Case {
    const char* word;
    const char* answer_key;
  };
  const Case cases[] = {{"set", "reminder"},   {"remind", "reminder"},        {"schedule", "reminder"},
                        {"create_reminder", "reminder"}, {"show", "reminders"}, {"list_reminders", "reminders"},
                        {"done", "completed"}, {"finish", "completed"},       {"complete", "completed"},
                        {"erase", "deleted"},  {"remove", "deleted"},         {"delete", "deleted"},
                        {"snooze", "snoozed"}, {"clear_all", "deleted"},      {"clear_reminders", "deleted"},
                        {"clear", "deleted"}};
  for (const auto& c : cases) {
    // A new reminder for each word, because earlier rows may have completed or deleted the one
    // before.
    const std::int64_t id = create("r", 100)["id"];
    // One set of arguments serves every action: create takes the title, snooze the id and the
    // delay, and what an action does not need does it no harm.
    const json answer = call({{"action", c.word}, {"user_id", "u"}, {"title", "t"}, {"id", id}, {"delay_seconds", 5}});
    EXPECT_TRUE(answer.contains(c.answer_key)) << c.word << " " << answer.dump();
  }
}

TEST_F(RemindersToolTest, IdsMustBeIntegersOfTheStoredRange) {
  const std::int64_t id = create("r", 100)["id"];
  // Stored ids fit in 32 signed bits, so 1 << 31 is the first value too large. The shift binds
  // before the |, which makes 4294967296 + id: cut to 32 bits it would be the real id and would
  // hit that reminder.
  for (const json& bad : {json(std::to_string(id)), json(1.0), json(nullptr), json(std::int64_t{1} << 31),
                          json(std::int64_t{1} << 32 | id), json(-(std::int64_t{1} << 40))}) {
    for (const char* action : {"complete", "delete", "snooze"}) {
      EXPECT_EQ(refused({{"action", action}, {"user_id", "u"}, {"id", bad}, {"delay_seconds", 5}}),
                "Missing id")
          << action << " " << bad.dump();
    }
  }
  // Neither an id nor a time is given, and the id is the one reported, so it is checked first.
  EXPECT_EQ(refused({{"action", "snooze"}, {"user_id", "u"}}), "Missing id");
  EXPECT_EQ(refused({{"action", "snooze"}, {"user_id", "u"}, {"id", id}, {"due_at", "later"}}),
            "due_at must be Unix seconds or an ISO 8601 time with its UTC offset");
  // execute() takes the arguments as they come. Turning the text 5 into a number is the work of
  // canonical_call(), which is not run here.
  EXPECT_EQ(refused({{"action", "snooze"}, {"user_id", "u"}, {"id", id}, {"delay_seconds", "5"}}),
            "delay_seconds must be a whole number of seconds");
  // Still 100, so the refused snoozes moved nothing.
  EXPECT_EQ(call({{"action", "list"}, {"user_id", "u"}})["reminders"][0]["due_at"], 100);
}

// A by-id change that finds none of the user's reminders (another user's, a
// deleted one, an id never made) is refused, never answered ok with false,
// and changes nothing.
TEST_F(RemindersToolTest, ByIdActionsRefuseAReminderTheUserDoesNotHave) {
  const std::int64_t id = create("theirs", 100, "v")["id"];
  const std::int64_t gone = create("gone", 100, "u")["id"];
  ASSERT_EQ(call({{"action", "delete"}, {"user_id", "u"}, {"id", gone}}), json({{"status", "ok"}, {"deleted", true}}));
  // Three ways of not having a reminder: it is another user's, it was deleted, or it was not
  // created. The refusal is the same, so the answer does not tell that another user's id exists.
  for (const std::int64_t target : {id, gone, std::int64_t{999999}}) {
    for (const char* action : {"complete", "done", "snooze", "delete", "remove"}) {
      // The due time 9 differs from the stored 100, so a snooze that went through by mistake would
      // show in the checks on v's reminder below.
      auto r = tool.execute({{"action", action}, {"user_id", "u"}, {"id", target}, {"due_at", 9}});
      ASSERT_FALSE(r.ok()) << action << " " << target << ": " << r->dump();
      EXPECT_TRUE(r.error().is_refusal()) << action;
      EXPECT_EQ(r.error().display(), "runtime error: Reminder not found for user") << action << " " << target;
    }
  }
  // Asks for status all so that the reminder would be listed even if one of the refused calls had
  // completed it.
  const json theirs = call({{"action", "list"}, {"user_id", "v"}, {"status", "all"}})["reminders"];
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["due_at"], 100);
  EXPECT_TRUE(theirs[0]["completed_at"].is_null());

  EXPECT_EQ(call({{"action", "snooze"}, {"user_id", "v"}, {"id", id}, {"due_at", 9}}), json({{"status", "ok"}, {"snoozed", true}}));
  EXPECT_EQ(call({{"action", "complete"}, {"user_id", "v"}, {"id", id}}), json({{"status", "ok"}, {"completed", true}}));
  // Completing a completed reminder is answered as a success, unlike an id that is not found.
  EXPECT_EQ(call({{"action", "complete"}, {"user_id", "v"}, {"id", id}})["completed"], true);  // again
  const json listed = call({{"action", "list"}, {"user_id", "v"}, {"status", "completed"}})["reminders"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["due_at"], 9);
}

TEST_F(RemindersToolTest, ListLimitAndStatusAreReadLeniently) {
  // Two more than the default limit of 20, so a list cut by the default and an unlimited one can
  // be told apart.
  for (int i = 0; i < 22; ++i) create("r" + std::to_string(i), 100 + i);
  // Takes the arguments by value because it adds the action and the user to them.
  const auto count = [&](json args) {
    args["action"] = "list";
    args["user_id"] = "u";
    return call(args)["reminders"].size();
  };
  EXPECT_EQ(count(json::object()), 20u);
  EXPECT_EQ(count({{"limit", -5}}), 20u);
  EXPECT_EQ(count({{"limit", 2.5}}), 20u);
  EXPECT_EQ(count({{"limit", "3"}}), 20u);
  EXPECT_EQ(count({{"limit", 3}}), 3u);
  // Zero means no limit. A negative, fractional or text limit falls back to 20, and the largest
  // unsigned value gives all 22 instead of wrapping to a negative number.
  EXPECT_EQ(count({{"limit", 0}}), 22u);
  EXPECT_EQ(count({{"limit", std::numeric_limits<std::uint64_t>::max()}}), 22u);
  // The unknown word is read as if no status were given, so the 22 open reminders come back; the
  // exact word finds none, as nothing was completed.
  EXPECT_EQ(count({{"status", "Completed"}, {"limit", 0}}), 22u);  // exact words only
  EXPECT_EQ(count({{"status", "completed"}}), 0u);
  const json first = call({{"action", "list"}, {"user_id", "u"}})["reminders"][0];
  // r0 has the earliest due time and was created first.
  EXPECT_EQ(first["title"], "r0");
}

TEST_F(RemindersToolTest, ClearRemovesOpenCompletedOrAll) {
  const auto arrange = [&] {
    create("open", 1);
    const std::int64_t done = create("done", 2)["id"];
    call({{"action", "complete"}, {"user_id", "u"}, {"id", done}});
    create("other user", 1, "v");
  };
  const auto remaining = [&](const char* status) {
    return call({{"action", "list"}, {"user_id", "u"}, {"status", status}})["reminders"].size();
  };
  struct Case {
    // Null stands for leaving the key out; the other values are sent as they are.
    json status;
    std::uint64_t deleted;
    std::size_t open_left, completed_left;
  };
  // Only the exact words completed and all change what is cleared. Completed with a capital and
  // the number 7 act like no status: the one open reminder goes and the completed one stays.
  const Case cases[] = {{nullptr, 1, 0, 1}, {"open", 1, 0, 1},      {"Completed", 1, 0, 1},
                        {"completed", 1, 1, 0}, {"all", 2, 0, 0}, {7, 1, 0, 1}};
  for (const auto& c : cases) {
    // Empties what the previous row left for u, so the counts start again from one open and one
    // completed reminder. On the first row there is nothing to delete, and that is still answered
    // ok.
    call({{"action", "clear"}, {"user_id", "u"}, {"status", "all"}});
    arrange();
    json args = {{"action", "clear"}, {"user_id", "u"}};
    if (!c.status.is_null()) args["status"] = c.status;
    // Clear answers with a count where delete by id answers true, and JSON 1 and true do not
    // compare equal.
    EXPECT_EQ(call(args), json({{"status", "ok"}, {"deleted", c.deleted}})) << c.status.dump();
    EXPECT_EQ(remaining("open"), c.open_left) << c.status.dump();
    EXPECT_EQ(remaining("completed"), c.completed_left) << c.status.dump();
  }
  EXPECT_EQ(call({{"action", "list"}, {"user_id", "v"}, {"status", "all"}})["reminders"].size(), 1u);
}

TEST_F(RemindersToolTest, ConfiguredPathIsUsedUntilTheStoreIsOpen) {
  const auto custom = (root.path() / "custom" / "r.db").string();
  // The blanks around the path are trimmed; otherwise the file would not be found under the plain
  // name below. It has to be configured before the first call, since that call opens the store.
  ASSERT_TRUE(tool.configure({{"tools", {{"reminders", {{"sqlite_path", " " + custom + " "}}}}}}).ok());
  create("t", 1);
  EXPECT_TRUE(std::filesystem::exists(custom));
  // A configuration without a path, given after the store is open, does not move it: t2 joins t in
  // the custom file and the default file is not created.
  ASSERT_TRUE(tool.configure(json::object()).ok());
  create("t2", 2);  // the open store keeps serving
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_EQ(tool.get_store().value()->list_reminders("u", reminders::ReminderStatus::All, 0).value().size(), 2u);

  RemindersTool fresh;
  // A path of blanks counts as not set, so this second tool opens the default file.
  ASSERT_TRUE(fresh.configure({{"memory", {{"sqlite_path", "  "}}}}).ok());
  ASSERT_TRUE(fresh.execute({{"action", "list"}, {"user_id", "u"}}).ok());
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

TEST(RemindersToolSchema, ParametersAndDefaults) {
  const RemindersTool tool;
  EXPECT_EQ(tool.name(), "reminders");
  const json p = tool.parameters();
  EXPECT_EQ(p["type"], "object");
  // A braced list of plain strings becomes a JSON array, so the order of the names matters here
  // and in the enums below.
  EXPECT_EQ(p["required"], json({"action", "user_id"}));
  EXPECT_EQ(p["properties"]["action"]["enum"], json({"create", "list", "complete", "delete", "snooze", "clear"}));
  EXPECT_EQ(p["properties"]["status"]["enum"], json({"open", "completed", "all"}));
  EXPECT_EQ(p["properties"]["in_seconds"]["description"], "Alias for delay_seconds");
  EXPECT_EQ(p["properties"].size(), 9u);
  // The metadata goes by the action an alias stands for, so clear_reminders is marked as a bulk
  // operation just as clear would be.
  EXPECT_TRUE(tool.metadata({{"action", "clear_reminders"}}).bulk_operation);
  EXPECT_EQ(tool.metadata({{"action", "erase"}}).side_effect, interfaces::SideEffect::Local);
  for (const char* word : {"done", "complete", "finish", "snooze"}) {
    EXPECT_EQ(tool.metadata({{"action", word}}).side_effect, interfaces::SideEffect::Local) << word;
  }
  EXPECT_EQ(tool.metadata({{"action", "remind"}}), interfaces::ToolMetadata{});
  EXPECT_TRUE(tool.required_secrets().empty());
}

// The call as the tool reads it: an ISO 8601 due time with its offset is its
// Unix seconds for the module, the bridge and the store; other text stays,
// for the module to refuse; the delays are left as they came.
TEST(RemindersToolCall, AnIsoDueTimeIsReadAsItsUnixSeconds) {
  const RemindersTool tool;
  const struct {
    json due, read;
  } cases[] = {
      {"2026-12-19T15:54:54Z", 1797695694},
      {"2026-12-19T16:54:54+01:00", 1797695694},
      {"2026-12-19T15:54:54", "2026-12-19T15:54:54"},
      {"tomorrow", "tomorrow"},
      {1797695694, 1797695694},
      {"1797695694", 1797695694},  // Unix seconds written as text
      {"1797695694.5", "1797695694.5"},
      {nullptr, nullptr},
  };
  // The same ISO text is put in delay_seconds to show that only due_at is read as a time. The
  // alias remind comes back as create.
  for (const auto& c : cases) {
    const json read = tool.canonical_call({{"action", "remind"}, {"due_at", c.due}, {"delay_seconds", "2026-12-19T15:54:54Z"}});
    EXPECT_EQ(read, json({{"action", "create"}, {"due_at", c.read}, {"delay_seconds", "2026-12-19T15:54:54Z"}}))
        << c.due;
  }
  // Arguments that are not an object come back unchanged, even when they hold a time.
  EXPECT_EQ(tool.canonical_call(json::array({"2026-12-19T15:54:54Z"})), json::array({"2026-12-19T15:54:54Z"}));
  // A count of seconds written as digits is that count; any other text stays for the tool to refuse.
  EXPECT_EQ(tool.canonical_call({{"action", "create"}, {"delay_seconds", "60"}, {"in_seconds", " 90 "}}),
            json({{"action", "create"}, {"delay_seconds", 60}, {"in_seconds", 90}}));
  // A sign or a fraction is more than digits, so both texts stay as they are.
  EXPECT_EQ(tool.canonical_call({{"action", "create"}, {"delay_seconds", "-60"}, {"in_seconds", "1.5"}}),
            json({{"action", "create"}, {"delay_seconds", "-60"}, {"in_seconds", "1.5"}}));
}

}  // namespace
