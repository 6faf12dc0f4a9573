#include <gtest/gtest.h>

#include "jobs_env.h"
#include "support/tool_refusal.h"
#include "tools/agent_jobs_tool.h"

namespace qm::tools {
namespace {

using Json = nlohmann::json;
using test::exec_sql;
using test::ok;

// One tool per test on a database of the test's own.
struct ToolRig {
  AgentJobsTool tool;
  ToolRig() {
    const auto r = tool.configure(Json{{"tools", {{"agent_jobs", {{"sqlite_path", test::jobs_env().db_path(test::test_name() + ".db")}}}}}});
    EXPECT_TRUE(r.ok());
  }
  Result<Json> call(Json args) { return tool.execute(std::move(args)); }
  Json job(Json args) {
    args["action"] = "create";
    if (!args.contains("user_id")) args["user_id"] = "u";
    if (!args.contains("title")) args["title"] = "t";
    return ok(call(std::move(args)))["job"];
  }
};

void expect_error(const Result<Json>& r, const std::string& message) {
  ASSERT_FALSE(r.ok()) << message;
  EXPECT_EQ(r.error().display(), "runtime error: " + message);
}

// Refused unrun, as the module refuses (invalid_args).
void expect_refusal(const Result<Json>& r, const std::string& message) { EXPECT_EQ(test::refusal_text(r), message); }

TEST(AgentJobsTool, RefusedCalls) {
  ToolRig rig;
  struct Case {
    Json args;
    const char* message;
    bool refused;  // unrun, as the module refuses; else the store's error
  };
  const Case cases[] = {
      {Json::object(), "Missing user_id", true},
      {{{"action", "create"}, {"user_id", 5}}, "Missing user_id", true},
      {{{"user_id", "u"}}, "Unsupported action", true},
      {{{"action", "cre ate"}, {"user_id", "u"}}, "Unsupported action", true},
      {{{"action", " Create "}, {"user_id", "u"}}, "Missing title", true},
      {{{"action", "delete"}, {"user_id", "u"}}, "Unsupported action", true},
      {{{"action", "create"}, {"user_id", "u"}, {"title", 5}}, "Missing title", true},
      {{{"action", "create"}, {"user_id", "u"}, {"title", "   "}}, "title cannot be empty", false},
      {{{"action", "cancel"}, {"user_id", "u"}}, "Missing job_id", true},
      {{{"action", "cancel"}, {"user_id", "u"}, {"job_id", "42"}}, "Missing job_id", true},
      {{{"action", "cancel"}, {"user_id", "u"}, {"job_id", 42.0}}, "Missing job_id", true},
      {{{"action", "cancel"}, {"user_id", "u"}, {"job_id", 2147480000}}, "Record not found", false},
      {{{"action", "cancel"}, {"user_id", "u"}, {"job_id", 99999999999}}, "Record not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    if (c.refused) {
      expect_refusal(rig.call(c.args), c.message);
    } else {
      expect_error(rig.call(c.args), c.message);
    }
  }
}

TEST(AgentJobsTool, CreateReadsItsFieldsLeniently) {
  ToolRig rig;
  const auto job = rig.job({{"action", "CREATE"}, {"title", " Import "}, {"payload_text", "do it"},
                            {"scheduled_at", 4102444800}, {"idempotency_key", " k "}});
  EXPECT_EQ(job["title"], "Import");
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["scheduled_at"], 4102444800);
  EXPECT_EQ(job["idempotency_key"], "k");
  EXPECT_EQ(job["payload_json"], R"({"source":"agent_jobs_tool","text":"do it"})");
  EXPECT_EQ(job.begin().key(), "created_at");  // keys sorted in tool answers
  EXPECT_EQ(rig.job({{"idempotency_key", "k"}})["id"], job["id"]);
  EXPECT_EQ(rig.job({{"payload_text", ""}})["payload_json"], R"({"source":"agent_jobs_tool","text":""})");
  for (auto [given, stored] : {std::pair{Json(5000), 1000}, {Json(-3), 0}, {Json(2.5), 100}, {Json("5"), 100}}) {
    EXPECT_EQ(rig.job({{"priority", given}})["priority"], stored) << given;
  }
}

// A scheduled time is Unix seconds or an ISO 8601 time with its offset, in
// the call as the tool reads it and in the action; any other value is
// refused, as the module refuses, and no job is queued to run at once.
TEST(AgentJobsTool, AScheduledTimeIsUnixSecondsOrAnIsoTimeAndAnyOtherIsRefused) {
  ToolRig rig;
  constexpr std::int64_t kAt = 1797695694;  // 2026-12-19T15:54:54Z
  EXPECT_EQ(rig.tool.canonical_call({{"action", "Enqueue"}, {"scheduled_at", "2026-12-19T17:54:54+02:00"},
                                     {"priority", "2026-12-19T15:54:54Z"}}),
            Json({{"action", "create"}, {"scheduled_at", kAt}, {"priority", "2026-12-19T15:54:54Z"}}));
  EXPECT_EQ(rig.job({{"scheduled_at", "2026-12-19 15:54:54Z"}})["scheduled_at"], kAt);
  EXPECT_EQ(rig.job({{"scheduled_at", nullptr}})["scheduled_at"], nullptr);
  EXPECT_EQ(rig.job({{"scheduled_at", "1797695694"}})["scheduled_at"], kAt);
  for (const Json& unreadable : {Json("in an hour"), Json("2026-12-19T15:54:54"), Json("1797695694.0"), Json(2.5)}) {
    EXPECT_EQ(test::refusal_text(rig.call({{"action", "create"}, {"user_id", "u"}, {"title", "t"}, {"scheduled_at", unreadable}})),
              "scheduled_at must be Unix seconds or an ISO 8601 time with its UTC offset")
        << unreadable;
  }
  EXPECT_EQ(ok(rig.call({{"action", "list"}, {"user_id", "u"}}))["jobs"].size(), 3u);
}

TEST(AgentJobsTool, ListFiltersAndLimits) {
  ToolRig rig;
  for (int i = 0; i < 22; ++i) rig.job({});
  const auto failed_id = rig.job({})["id"].get<std::int32_t>();
  auto store = ok(rig.tool.get_store());
  ok(store->claim_next_runnable_job());  // the oldest job, not failed_id
  exec_sql(*store, "UPDATE agent_jobs SET status = 'failed' WHERE id = " + std::to_string(failed_id));
  rig.job({{"user_id", "someone else"}});
  auto count = [&](Json extra) {
    Json args{{"action", "list"}, {"user_id", "u"}};
    args.update(extra);
    auto answer = ok(rig.call(args));
    EXPECT_EQ(answer["status"], "ok");
    return answer["jobs"].size();
  };
  EXPECT_EQ(count(Json::object()), 20u);
  EXPECT_EQ(count({{"limit", 500}}), 23u);
  EXPECT_EQ(count({{"limit", 0}}), 1u);
  for (Json bad : {Json(-5), Json(2.0), Json("10")}) EXPECT_EQ(count({{"limit", bad}}), 20u) << bad;
  EXPECT_EQ(count({{"status", "Failed"}}), 1u);
  EXPECT_EQ(count({{"status", "pending"}, {"limit", 500}}), 21u);
  EXPECT_EQ(count({{"status", "running"}}), 1u);
  EXPECT_EQ(count({{"status", "whatever"}, {"limit", 500}}), 23u);
  EXPECT_EQ(count({{"status", ""}, {"limit", 500}}), 23u);
}

TEST(AgentJobsTool, CancelActsOnTheUsersUnfinishedJobs) {
  ToolRig rig;
  const auto id = rig.job({})["id"];
  const Json cancel{{"action", "cancel"}, {"user_id", "u"}, {"job_id", id}};
  const auto first = ok(rig.call(cancel));
  EXPECT_EQ(first["cancelled"], true);
  EXPECT_EQ(first["job"]["status"], "cancelled");
  const auto second = ok(rig.call(cancel));
  EXPECT_EQ(second["cancelled"], false);
  EXPECT_EQ(second["job"]["updated_at"], first["job"]["updated_at"]);
  expect_error(rig.call({{"action", "cancel"}, {"user_id", "intruder"}, {"job_id", id}}), "Job does not belong to user");

  auto store = ok(rig.tool.get_store());
  for (const char* final_status : {"passed", "failed"}) {
    const auto done = rig.job({})["id"].get<std::int32_t>();
    exec_sql(*store, "UPDATE agent_jobs SET status = '" + std::string(final_status) + "' WHERE id = " + std::to_string(done));
    expect_refusal(rig.call({{"action", "cancel"}, {"user_id", "u"}, {"job_id", done}}),
                   "Only queued or running jobs can be cancelled");
  }
}

TEST(AgentJobsTool, MetadataByAction) {
  AgentJobsTool tool;
  const auto create = tool.metadata({{"action", "Create"}});
  EXPECT_EQ(create.action_classes, std::vector<std::string>{"agent_jobs.create"});
  EXPECT_EQ(create.side_effect, interfaces::SideEffect::Local);
  EXPECT_EQ(create.required_authority, interfaces::AuthorityRequirement::TrustedAuthority);
  EXPECT_EQ(create.content_source, interfaces::ContentSource::Automation);
  EXPECT_EQ(tool.metadata({{"action", "ENQUEUE"}}), create);
  const auto cancel = tool.metadata({{"action", "cancel"}});
  EXPECT_EQ(tool.metadata({{"action", "Stop"}}), cancel);
  EXPECT_TRUE(cancel.action_classes.empty());
  EXPECT_EQ(cancel.side_effect, interfaces::SideEffect::Local);
  EXPECT_EQ(cancel.required_authority, interfaces::AuthorityRequirement::None);
  for (const Json& args : {Json{{"action", "list"}}, Json::object(), Json{{"action", 3}}, Json{{"action", "x"}}}) {
    const auto m = tool.metadata(args);
    EXPECT_TRUE(m.action_classes.empty());
    EXPECT_EQ(m.side_effect, interfaces::SideEffect::None);
    EXPECT_EQ(m.required_authority, interfaces::AuthorityRequirement::None);
    EXPECT_EQ(m.content_source, interfaces::ContentSource::Automation);
    EXPECT_FALSE(m.opaque_effect);
  }
  EXPECT_EQ(tool.name(), "agent_jobs");
  const auto schema = tool.parameters();
  EXPECT_EQ(schema["required"], (Json{"action", "user_id"}));
  EXPECT_EQ(schema["examples"].size(), 3u);
  EXPECT_EQ(schema["properties"]["priority"]["maximum"], 1000);
}

TEST(AgentJobsTool, KeepsItsFirstStoreAndDefaultsToTheAppDatabase) {
  AgentJobsTool tool;
  ASSERT_TRUE(tool.configure(Json::object()).ok());
  const auto job = ok(tool.execute({{"action", "create"}, {"user_id", "u"}, {"title", "default db"}}))["job"];
  ASSERT_TRUE(tool.configure({{"tools", {{"agent_jobs", {{"sqlite_path", test::jobs_env().db_path("elsewhere.db")}}}}}}).ok());
  const auto listed = ok(tool.execute({{"action", "list"}, {"user_id", "u"}, {"limit", 100}}))["jobs"];
  bool found = false;
  for (const auto& j : listed) found |= j["id"] == job["id"];
  EXPECT_TRUE(found);
  const auto in_default = ok(agent_jobs::AgentJobStore::open(runtime_paths::default_db_path()));
  EXPECT_EQ(ok(in_default.get_job(job["id"].get<std::int32_t>())).title, "default db");
}

}  // namespace
// A job the model queues runs as autonomy whoever asked, with the findings of
// the turn that queued it, as work the model created.
TEST(AgentJobsTool, QueuedJobsActAsAutonomyWithTheTurnsFindings) {
  ToolRig rig;
  auto store = ok(agent_jobs::AgentJobStore::open(test::jobs_env().db_path(test::test_name() + ".db")));
  const auto creator = [&](const Json& job) { return ok(store.get_job(job["id"].get<std::int32_t>())).creator; };
  const auto made = [](std::vector<std::string> codes = {}) {
    AuthorityGrant g = AuthorityGrant::autonomy(std::move(codes));
    g.generation = 1;
    return g;
  };
  EXPECT_EQ(creator(rig.job({})), AuthorityGrant::autonomy());
  const AuthorityGrant turns[] = {
      AuthorityGrant::users_own(),
      {GrantBasis::UserTurn, std::vector<std::string>{"contacts"}, {}},
      AuthorityGrant::autonomy(),
  };
  for (const auto& turn : turns) {
    TurnGrantScope scope(turn);
    EXPECT_EQ(creator(rig.job({})), made()) << grant_text(turn);
  }
  TurnGrantScope flagged({GrantBasis::UserTurn, std::nullopt, {"PROMPT_INJECTION_OVERRIDE"}});
  EXPECT_EQ(creator(rig.job({{"action", "Create"}})), made({"PROMPT_INJECTION_OVERRIDE"}));
}

}  // namespace qm::tools
