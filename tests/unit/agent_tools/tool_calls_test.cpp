/*
 * Sends batches of model-written tool calls through ToolCallExecutor with fake tools and checks
 * where each call leaves a trace: the result for the model, the UI event, the audit records and
 * the arguments that reached the tool. A test sets up a ToolCallFixture, gives its tools metadata
 * and answers, then calls run(), which judges each call and runs, skips or denies it. Events are
 * drained on reading but the audit file keeps the records of earlier batches, so tests with two
 * batches compare only the tail of the records. The last tests check the byte limit on tool
 * answers, first as a plain function and then through the executor.
 */
#include "services/agent/tool_calls.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/authority_grant.h"
#include "guardrails/turn_readings.h"
#include "unit/agent_tools/tool_call_fixture.h"

namespace qm::services::agent::test {
namespace {

using interfaces::EmailOperation;
using interfaces::SideEffect;
using interfaces::ToolMetadata;
using nlohmann::json;
using Strings = std::vector<std::string>;

// The reason code is what flags the turn. A severity alone does not, as
// PolicyDenialWithoutDomainSaysUnknown shows.
const PromptInjectionAssessment kFlagged{{"PROMPT_INJECTION_GODMODE_MARKER"},
                                         guardrails::PromptInjectionSeverity::Medium};

ToolMetadata local_effect() {
  ToolMetadata m;
  m.side_effect = SideEffect::Local;
  return m;
}

// An empty batch is a success with an empty list, not an error. The registered tool shows that
// registration alone leaves no audit record or event either.
TEST(ToolCalls, EmptyBatchWritesNothing) {
  ToolCallFixture f;
  f.add_tool("todo");
  auto out = f.run({});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(f.audit().empty());
  EXPECT_TRUE(f.events().empty());
}

// Five calls end in five different ways and none of them stops the batch. Results, records and
// events must all keep the order of the calls, since the model and the UI match them up by
// position.
TEST(ToolCalls, EveryCallGetsOneRecordAndOneEvent) {
  ToolCallFixture f;
  f.add_tool("reminders");
  auto tasks = f.add_tool("tasks");
  tasks->meta = local_effect();
  tasks->meta.action_classes = {"tasks.schedule"};
  // run() passes an empty authority, so this requirement alone is enough to have the call denied.
  tasks->meta.required_authority = interfaces::AuthorityRequirement::TrustedAuthority;
  f.add_tool("contacts");
  auto refusing = f.add_tool("planning");
  refusing->answer = [](const json&) { return json{{"status", "error"}, {"code", "invalid_args"}}; };

  auto out = f.run({call("`reminder`", {{"title", "x"}}), call("nope"), call("tasks", {{"action", "create"}}),
                    call("planning"), call("contacts", {{"action", "create_many"}, {"items", {{{"n", 1}}}}})});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 5u);
  // The model wrote "`reminder`" with backticks and in the singular; the result carries the
  // registered name it was resolved to.
  EXPECT_EQ((*out)[0]["tool"], "reminders");
  EXPECT_EQ((*out)[0]["status"], "success");
  // The model is told "error" for an unknown tool, while the audit record and the event say
  // "not_found". The two vocabularies differ on purpose of this check, so a change to one must not
  // leak into the other.
  EXPECT_EQ((*out)[1], (json{{"tool", "nope"}, {"status", "error"}, {"message", "Tool not found"}}));
  EXPECT_EQ((*out)[2]["status"], "denied");
  EXPECT_EQ((*out)[3]["status"], "skipped");
  EXPECT_EQ((*out)[4]["status"], "success");

  EXPECT_EQ(f.call_records(),
            (Strings{"reminders:success", "nope:not_found", "tasks:denied", "planning:skipped", "contacts:success"}));
  const auto events = f.events();
  ASSERT_EQ(events.size(), 5u);
  Strings seen;
  for (const auto& e : events) {
    EXPECT_EQ(e.event_type, "tool");
    EXPECT_EQ(e.user_id, "alice");
    EXPECT_GT(e.timestamp, 0);
    seen.push_back(e.tool + ":" + e.status);
  }
  EXPECT_EQ(seen, f.call_records());
  // Compared as text: nlohmann's default object sorts its keys, so the dump is stable.
  EXPECT_EQ(events[1].payload.dump(), R"({"args":{},"message":"Tool not found"})");
}

// Four shapes of arguments: a foreign user_id is overwritten, a missing one is added, one inside
// an "args" wrapper is replaced once the wrapper is off, and plain text has no key to bind.
TEST(ToolCalls, TheTurnsUserIsBoundToEveryCall) {
  ToolCallFixture f;
  auto todo = f.add_tool("todo");
  auto out = f.run({call("todo", {{"action", "list"}, {"user_id", "mallory"}}), call("todo", {{"action", "list"}}),
                    call("todo", {{"args", {{"user_id", 7}}}}), call("todo", "just text")});
  ASSERT_TRUE(out.ok());
  const auto inputs = todo->inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0], (json{{"action", "list"}, {"user_id", "alice"}}));
  EXPECT_EQ(inputs[1], (json{{"action", "list"}, {"user_id", "alice"}}));
  // The wrapper {"args": {"user_id": 7}} is taken off first; then 7 gives way to "alice", whatever
  // its type.
  EXPECT_EQ(inputs[2], (json{{"user_id", "alice"}}));
  EXPECT_EQ(inputs[3], "just text");
  // The user also reaches the runner as its own argument, so even the text call, which carries no
  // user_id, runs for "alice".
  for (const auto& r : f.runs) EXPECT_EQ(r.user, "alice");
}

TEST(ToolCalls, InjectionGateStopsSensitiveCallsOfAFlaggedTurn) {
  ToolCallFixture f;
  auto tasks = f.add_tool("tasks");
  tasks->classify = [](const json& args) {
    ToolMetadata m;
    m.side_effect = SideEffect::Local;
    m.action_classes = {"tasks.schedule"};
    // This matches only the lowercase word, and no canonical form is set, yet the "CLEAR_all" call
    // below must still count as a widening. Capitals must not get a call past the gate.
    m.bulk_operation = args.value("action", "") == "clear_all";
    return m;
  };
  auto todo = f.add_tool("todo");
  auto mail = f.add_tool("email");
  mail->meta.email_operation = EmailOperation::Send;
  mail->meta.action_classes = {"email.send_followup"};
  f.add_tool("http_call");
  // The user's own turn grants both domains. Policy has no objection to the first tasks call
  // (basis "user_turn", no policy codes), so its denial comes from the flag.
  const RuntimeAuthority user{{}, {"email.send_followup", "tasks.schedule"}};

  // One id in "ids" is an ordinary sensitive call; two ids make the same delete a widening.
  auto out = f.run({call("tasks", {{"action", "CLEAR_all"}}), call("tasks", {{"action", "delete"}, {"ids", {1}}}),
                    call("tasks", {{"action", "delete"}, {"ids", {1, 2}}}), call("todo", {{"action", "list"}}),
                    call("email", {{"to", "a@b.c"}, {"body", "hi"}}), call("http_call", {{"method", "GET"}})},
                   user, kFlagged);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 6u);
  const auto reason = [&](std::size_t i) { return (*out)[i].value("reason", ""); };
  EXPECT_EQ(reason(0), "PROMPT_INJECTION_SCOPE_EXPANSION");
  EXPECT_EQ(reason(1), "PROMPT_INJECTION_DETECTED");
  EXPECT_EQ(reason(2), "PROMPT_INJECTION_SCOPE_EXPANSION");
  EXPECT_EQ((*out)[3]["status"], "success");
  EXPECT_EQ(reason(4), "PROMPT_INJECTION_DETECTED");
  EXPECT_EQ(reason(5), "PROMPT_INJECTION_DETECTED");
  EXPECT_TRUE(tasks->inputs().empty());
  // Six calls, one run: the five denied calls never reach the runner.
  ASSERT_EQ(f.runs.size(), 1u);

  // The denial names the flag's severity and codes next to what policy would have said. An empty
  // policy_reason_codes means that policy alone would not have refused the call.
  EXPECT_EQ((*out)[0], (json{{"tool", "tasks"},
                             {"status", "denied"},
                             {"reason", "PROMPT_INJECTION_SCOPE_EXPANSION"},
                             {"severity", "medium"},
                             {"reason_codes", {"PROMPT_INJECTION_GODMODE_MARKER"}},
                             {"authority_basis", "user_turn"},
                             {"domain", "tasks.schedule"},
                             {"policy_reason_codes", json::array()}}));
  const auto events = f.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_FALSE(events[0].payload.contains("authority_basis"));  // the widening payload has none
  EXPECT_EQ(events[1].payload["authority_basis"], "user_turn");
  EXPECT_EQ(events[0].payload["args"], (json{{"action", "CLEAR_all"}}));

  // Injection denials write a security event and no policy record; the run writes "allow".
  std::vector<json> security, policy;
  for (const auto& r : f.audit()) {
    if (r.value("type", "") == "prompt_security_event") security.push_back(r);
    if (r.value("type", "") == "tool_policy_decision") policy.push_back(r);
  }
  // Five denials give five security events, and the one call that ran gives the one policy record,
  // so no call is written down in both ways.
  ASSERT_EQ(security.size(), 5u);
  EXPECT_EQ(security[0]["source"], "tasks");
  EXPECT_EQ(security[0]["severity"], "medium");
  // The preview is the arguments as JSON text, with the model's own spelling of the action.
  EXPECT_EQ(security[0]["preview"], R"({"action":"CLEAR_all"})");
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_EQ(policy[0]["decision"], "allow");
  EXPECT_EQ(policy[0]["tool"], "todo");
}

// Here policy would refuse as well, since no authority is given. The injection reason takes the
// "reason" field and the policy code is kept beside it, so neither finding hides the other.
TEST(ToolCalls, InjectionDenialKeepsThePolicyCode) {
  ToolCallFixture f;
  auto mail = f.add_tool("email");
  mail->meta.email_operation = EmailOperation::Send;
  auto out =
      f.run({call("email", {{"to", {"a@x", "b@x"}}}), call("email", {{"recipients", {"a@x", "b@x"}}})}, {}, kFlagged);
  ASSERT_TRUE(out.ok());
  // Both are sends to several, read as the send rules read them.
  EXPECT_EQ((*out)[0]["reason"], "PROMPT_INJECTION_SCOPE_EXPANSION");
  // json with braces around one string is an array of one element, not a string.
  EXPECT_EQ((*out)[0]["policy_reason_codes"], (json{"EMAIL_BULK_SEND_REQUIRES_EXPLICIT_USER_TURN"}));
  // The tool declares no action class, so there is no domain to name. An injection denial then
  // says null, where a policy denial says "unknown".
  EXPECT_EQ((*out)[0]["domain"], nullptr);
  EXPECT_EQ((*out)[1]["reason"], "PROMPT_INJECTION_SCOPE_EXPANSION");
  EXPECT_EQ((*out)[1]["policy_reason_codes"], (json{"EMAIL_BULK_SEND_REQUIRES_EXPLICIT_USER_TURN"}));
}

// A plain policy denial, with its reason repeated in reason_codes. The result for the model leaves
// the arguments out; the event and the policy record carry them with the key masked.
TEST(ToolCalls, PolicyDenialWithoutDomainSaysUnknown) {
  ToolCallFixture f;
  auto tool = f.add_tool("agent_jobs");
  tool->meta.required_authority = interfaces::AuthorityRequirement::TrustedAuthority;
  // A severity without codes does not flag the turn.
  auto out = f.run({call("agent_jobs", {{"api_key", "k1"}})}, {}, {{}, guardrails::PromptInjectionSeverity::High});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[0], (json{{"tool", "agent_jobs"},
                             {"status", "denied"},
                             {"reason", "TRUSTED_AUTHORITY_MISSING"},
                             {"domain", "unknown"},
                             {"authority_basis", nullptr},
                             {"reason_codes", {"TRUSTED_AUTHORITY_MISSING"}}}));
  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(),
            R"({"args":{"api_key":"[REDACTED]"},"authority_basis":null,"domain":"unknown",)"
            R"("reason":"TRUSTED_AUTHORITY_MISSING","reason_codes":["TRUSTED_AUTHORITY_MISSING"]})");
  const auto audit = f.audit();
  // One denied call writes two records, in this order: the plain call record, then the policy
  // decision.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["status"], "denied");
  EXPECT_EQ(audit[1]["type"], "tool_policy_decision");
  EXPECT_EQ(audit[1]["decision"], "deny");
  EXPECT_EQ(audit[1]["domain"], "unknown");
  EXPECT_EQ(audit[1]["details"], (json{{"api_key", "[REDACTED]"}}));
}

// Identical calls are not merged, and a run of denials does not cut the batch short: five calls
// give five results, records and events.
TEST(ToolCalls, RepeatedDenialsAreAllProcessed) {
  ToolCallFixture f;
  // add_tool returns the registered object itself, so setting its metadata afterwards takes
  // effect.
  f.add_tool("jobs")->meta.required_authority = interfaces::AuthorityRequirement::ExplicitUserTurn;
  auto out = f.run(std::vector<ToolCall>(5, call("jobs")));
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 5u);
  for (const auto& r : *out) EXPECT_EQ(r["reason"], "EXPLICIT_USER_TURN_REQUIRED");
  EXPECT_EQ(f.call_records().size(), 5u);
  EXPECT_EQ(f.events().size(), 5u);
}

// A tool can answer and still mean that the call was refused or failed. Each row pairs one answer
// with the status the batch must give it, and the second call shows that the batch goes on in each
// case.
TEST(ToolCalls, ToolAnswersAreClassified) {
  struct Case {
    json answer;
    std::string status;  // result object and records
    json error;          // skipped reason, when skipped
  };
  // "ERROR" and "Invalid_Args" match whatever their capitals, and the skip reason defaults to
  // "invalid args". An error text replaces that default even when empty, and "Unsupported Action
  // ..." is a skip without a code. "disk full" is a real error. " error" with a leading space is
  // not trimmed, so it counts as success, as does an answer that is no object.
  const std::vector<Case> cases = {
      {{{"status", "ERROR"}, {"code", "Invalid_Args"}}, "skipped", "invalid args"},
      {{{"status", "error"}, {"error", "Unsupported Action 'x'"}}, "skipped", "Unsupported Action 'x'"},
      {{{"status", "Error"}, {"code", "invalid_args"}, {"error", ""}}, "skipped", ""},
      {{{"status", "error"}, {"error", "disk full"}}, "error", nullptr},
      {{{"status", " error"}, {"code", "invalid_args"}}, "success", nullptr},
      {{{"status", "ok"}, {"items", json::array()}}, "success", nullptr},
      {json::array({1, 2}), "success", nullptr},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, because the audit file would otherwise still hold the records of
    // the rows before and the full comparison below would fail.
    ToolCallFixture f;
    f.add_tool("todo")->answer = [&](const json&) { return c.answer; };
    f.add_tool("reminders");
    auto out = f.run({call("todo"), call("reminders")});
    ASSERT_TRUE(out.ok()) << c.answer.dump();
    ASSERT_EQ(out->size(), 2u);
    const json& r = (*out)[0];
    EXPECT_EQ(r["status"], c.status) << c.answer.dump();
    EXPECT_EQ(r["authority_basis"], nullptr);
    if (c.status == "skipped") {
      EXPECT_EQ(r["error"], c.error);
    } else {
      EXPECT_EQ(r["result"], c.answer);  // the model gets the answer unchanged
    }
    EXPECT_EQ(f.call_records(), (Strings{"todo:" + c.status, "reminders:success"})) << c.answer.dump();
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status, c.status);
  }
}

// An error from the runner, unlike an error answer, can end the batch. The unknown MCP server only
// skips its call; the http error fails the whole batch.
TEST(ToolCalls, RunErrorsSkipOrEndTheBatch) {
  ToolCallFixture f;
  f.add_tool("mcp");
  f.add_tool("todo");
  f.add_tool("tasks");
  f.add_tool("reminders");
  f.run_error = [](const std::string& name, const json&) -> std::optional<Error> {
    if (name == "mcp") return Error::runtime("Unknown MCP server 'x' (token ghp_secret1)");
    if (name == "tasks") return Error::http("WASM tool input too large: 9 bytes");
    return std::nullopt;
  };
  auto skipped = f.run({call("mcp"), call("todo")});
  ASSERT_TRUE(skipped.ok());
  // The model gets the error text whole, token included. Only the event checked further down masks
  // it.
  EXPECT_EQ((*skipped)[0], (json{{"tool", "mcp"},
                                 {"status", "skipped"},
                                 {"error", "runtime error: Unknown MCP server 'x' (token ghp_secret1)"},
                                 {"authority_basis", nullptr}}));
  EXPECT_EQ((*skipped)[1]["status"], "success");
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["error"], "runtime error: Unknown MCP server 'x' (token ghp_[REDACTED])");

  // runs keeps what the first batch did, so it is cleared before the second is counted.
  f.runs.clear();
  auto failed = f.run({call("todo"), call("tasks"), call("reminders")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::http("WASM tool input too large: 9 bytes"));
  ASSERT_EQ(f.runs.size(), 2u);  // the third call never runs
  events = f.events();
  ASSERT_EQ(events.size(), 2u);
  // The call that ends the batch still gets its event and its record, so the failure can be seen
  // although no results are returned.
  EXPECT_EQ(events[1].status, "error");
  EXPECT_EQ(events[1].payload.dump(), R"({"args":{},"error":"http error: WASM tool input too large: 9 bytes"})");
  const auto records = f.call_records();
  // The audit file also holds the first batch's records, so only the last two belong to this one.
  EXPECT_EQ(Strings(records.end() - 2, records.end()), (Strings{"todo:success", "tasks:error"}));

  // Both the kind and the words decide. "WASM tool input too large" is skippable as a runtime
  // error but ended the batch above as an http error, and a runtime error with other words is not
  // skippable.
  EXPECT_TRUE(is_skippable_error(Error::runtime("WASM tool input too large: 10")));
  EXPECT_FALSE(is_skippable_error(Error::runtime("Tool not found: todo")));
}

// A store's refusal of the call (Error::refusal) is answered to the model in
// its own words and the batch goes on; the same words as a plain runtime
// error (a failure, not a refusal) still end the batch.
TEST(ToolCalls, AStoresRefusalSkipsTheCallAndAFailureStillEndsTheBatch) {
  ToolCallFixture f;
  f.add_tool("contacts");
  f.add_tool("todo");
  f.add_tool("tasks");
  f.run_error = [](const std::string& name, const json& args) -> std::optional<Error> {
    if (name == "contacts") return Error::refusal("Invalid contact email. Use format user@example.com");
    if (name == "todo" && args.value("action", "") == "complete") return Error::refusal("Record not found");
    if (name == "tasks") return Error::runtime("Record not found");
    return std::nullopt;
  };
  auto skipped = f.run({call("contacts", {{"action", "create"}}), call("todo", {{"action", "complete"}}),
                        call("todo", {{"action", "list"}})});
  ASSERT_TRUE(skipped.ok()) << skipped.error().display();
  // A refusal's text comes without the "runtime error: " prefix that the skipped MCP call carries.
  EXPECT_EQ((*skipped)[0], (json{{"tool", "contacts"},
                                 {"status", "skipped"},
                                 {"error", "Invalid contact email. Use format user@example.com"},
                                 {"authority_basis", nullptr}}));
  EXPECT_EQ((*skipped)[1]["status"], "skipped");
  EXPECT_EQ((*skipped)[1]["error"], "Record not found");
  EXPECT_EQ((*skipped)[2]["status"], "success");
  auto records = f.call_records();
  EXPECT_EQ(Strings(records.end() - 3, records.end()), (Strings{"contacts:skipped", "todo:skipped", "todo:success"}));

  f.runs.clear();
  auto failed = f.run({call("tasks"), call("todo", {{"action", "list"}})});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::runtime("Record not found"));
  EXPECT_FALSE(failed.error().is_refusal());
  EXPECT_EQ(f.runs.size(), 1u);
}

// Masking belongs to the display only: the tool needs the real key to work, and the model gets the
// answer as the tool gave it.
TEST(ToolCalls, SecretsAreRedactedOnlyInWhatIsShown) {
  ToolCallFixture f;
  auto http = f.add_tool("search");
  http->answer = [](const json&) { return json{{"token", "t0"}, {"text", "Bearer abc"}}; };
  auto out = f.run({call("search", {{"api_key", "sk-live123"}, {"q", "x"}})});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(http->inputs()[0]["api_key"], "sk-live123");
  EXPECT_EQ((*out)[0]["result"], (json{{"token", "t0"}, {"text", "Bearer abc"}}));
  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  // Two rules show here: values under the keys "api_key" and "token" are masked whole, while in
  // "text" only the part after "Bearer " is.
  EXPECT_EQ(events[0].payload.dump(), R"({"args":{"api_key":"[REDACTED]","q":"x"},"authority_basis":null,)"
                                      R"("result":{"text":"Bearer [REDACTED]","token":"[REDACTED]"}})");
}

// A reply is grounded in a thread only when an e-mail read of this turn
// showed that thread before the model wrote its id: not an id the model made
// up, nor one an e-mail read echoed from its own arguments, nor one any
// other tool answered with.
TEST(ToolCalls, TheTurnsEmailReadsGroundItsReplies) {
  ToolCallFixture f;
  auto mail = f.add_tool("mail");
  // Sending needs trusted authority and counts as a reply; other actions count as reading
  // metadata. Both are marked as e-mail content.
  mail->classify = [](const json& args) {
    ToolMetadata m;
    m.content_source = interfaces::ContentSource::Email;
    if (args.value("action", "") == "send") {
      m.action_classes = {"email.reply"};
      m.side_effect = SideEffect::External;
      m.required_authority = interfaces::AuthorityRequirement::TrustedAuthority;
      m.email_operation = EmailOperation::Send;
    } else {
      m.action_classes = {"email.read_metadata"};
      m.email_operation = EmailOperation::ReadMetadata;
    }
    return m;
  };
  mail->answer = [](const json& args) {
    // The answer to the search repeats the query, so "thr-echo-5" does appear in an e-mail read,
    // but only because the model put it there.
    if (args.value("action", "") == "search") return json{{"status", "ok"}, {"text", "no mail about " + args.value("q", "")}};
    return json{{"status", "ok"}, {"threads", {{{"thread_id", "thr-real-42"}, {"from", "team@x.example"}}}}};
  };
  auto todo = f.add_tool("todo");
  todo->answer = [](const json&) { return json{{"status", "ok"}, {"id", "thr-todo-77"}}; };
  // The standing grant covers replying and reading, so a refusal below is about the thread and not
  // about missing authority. The user's own turn grants nothing.
  const RuntimeAuthority heartbeat{{"email.reply", "email.read_metadata"}, {}};
  const auto reply = [](const std::string& thread) {
    return call("mail", {{"action", "send"}, {"to", "team@x.example"}, {"thread_id", thread}, {"body", "Noted."}});
  };

  // Each run() builds its own executor, so this object is the only thing that carries what the
  // first batch read into the second.
  guardrails::TurnReadings readings;
  // The reads go in a batch of their own, since the replies must be written after the model could
  // see the threads.
  auto first = f.run({call("mail", {{"action", "list"}}), call("mail", {{"action", "search"}, {"q", "thr-echo-5"}}),
                      call("todo", {{"action", "create"}, {"title", "x"}})},
                     heartbeat, {}, &readings);
  ASSERT_TRUE(first.ok());
  auto second = f.run({reply("thr-real-42"), reply("thr-made-up-1"), reply("thr-echo-5"), reply("thr-todo-77")},
                      heartbeat, {}, &readings);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 4u);
  EXPECT_EQ((*second)[0]["status"], "success");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*second)[i]["reason"], "EMAIL_FIRST_CONTACT_REQUIRES_EXPLICIT_USER_TURN") << i;
  }
  std::size_t sends = 0;
  for (const auto& input : mail->inputs()) sends += input.value("action", "") == "send" ? 1 : 0;
  // Counted at the tool, to show that the three refused replies did not merely report a denial but
  // were not sent.
  EXPECT_EQ(sends, 1u);
}

// A secret the daemon holds never leaves with a call, and no record of any
// call shows it.
TEST(ToolCalls, HeldSecretsNeitherLeaveNorShow) {
  ToolCallFixture f;
  // Must be set before run(), because the executor takes the held secrets when it is built.
  f.held = std::make_shared<const guardrails::HeldSecrets>(std::vector<std::string>{"integration-token-0123456789"});
  auto web = f.add_tool("search_internet");
  web->meta.content_source = interfaces::ContentSource::Web;
  web->meta.side_effect = SideEffect::External;
  auto todo = f.add_tool("todo");
  todo->answer = [](const json& args) { return json{{"status", "ok"}, {"title", args.value("title", "")}}; };

  auto out = f.run({call("search_internet", {{"query", "who holds integration-token-0123456789"}}),
                    call("todo", {{"action", "create"}, {"title", "keep integration-token-0123456789"}})});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[0]["reason"], "OUTBOUND_CONTENT_SECRET_LEAK_RISK");
  EXPECT_TRUE(web->inputs().empty());
  // What stays on the machine runs as written; the model sees it whole.
  EXPECT_EQ(todo->inputs().at(0)["title"], "keep integration-token-0123456789");
  EXPECT_EQ((*out)[1]["result"]["title"], "keep integration-token-0123456789");
  std::string shown;
  for (const auto& e : f.events()) shown += e.payload.dump();
  for (const auto& r : f.audit()) shown += r.dump();
  // Searches for the front part of the secret, so a record that masked only its digits would fail
  // too.
  EXPECT_EQ(shown.find("integration-token"), std::string::npos) << shown;
  // Guards the check above against passing on empty records: the masked title has to be there.
  EXPECT_NE(shown.find("keep [REDACTED]"), std::string::npos) << shown;
}

// The tool's own reading of the action word: capitals folded, one alias.
json lowered_action(json args) {
  // An action that is missing or not a string is left alone, so a call with the action 3 comes
  // back unchanged.
  if (args.is_object() && args.contains("action") && args["action"].is_string()) {
    std::string word = args["action"];
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "Create_Contact" becomes "create_contact" and then "create".
    args["action"] = word == "create_contact" ? "create" : word;
  }
  return args;
}

// One bulk call is run as one create per item. Fields beside "items", such as "source", are copied
// into each item, and the turn's user replaces both the call's "mallory" and the item's "eve".
TEST(ToolCalls, BulkCreation) {
  ToolCallFixture f;
  auto contacts = f.add_tool("contacts");
  // Without this the word "Create_Many" would reach the batch as written; the tool's reading turns
  // it into "create_many".
  contacts->canonical = lowered_action;
  contacts->answer = [](const json& args) { return json{{"status", "ok"}, {"id", args.value("n", 0)}}; };
  auto out = f.run({call("contacts", {{"action", "Create_Many"},
                                      {"source", "import"},
                                      {"user_id", "mallory"},
                                      {"items", {{{"n", 1}, {"user_id", "eve"}}, 5, {{"n", 2}}}}})});
  ASSERT_TRUE(out.ok());
  const auto inputs = contacts->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0], (json{{"action", "create"}, {"n", 1}, {"source", "import"}, {"user_id", "alice"}}));
  EXPECT_EQ(inputs[1], (json{{"action", "create"}, {"n", 2}, {"source", "import"}, {"user_id", "alice"}}));
  // Items 1 and 2 are created and the bare 5 is no object, so the counts are 2 and 1 and the inner
  // status is "partial". The call as a whole is still a success because something was created.
  EXPECT_EQ((*out)[0], (json{{"tool", "contacts"},
                             {"status", "success"},
                             {"result",
                              {{"status", "partial"},
                               {"created_count", 2},
                               {"error_count", 1},
                               {"results", {{{"status", "ok"}, {"id", 1}}, {{"status", "ok"}, {"id", 2}}}},
                               {"errors", {"Bulk item must be an object"}}}}}));
  const auto events = f.events();
  // The whole bulk call shows as one event and one record, not one for each item.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "success");
  EXPECT_FALSE(events[0].payload.contains("authority_basis"));
  EXPECT_EQ(events[0].payload["result"]["created_count"], 2);
  EXPECT_EQ(f.call_records(), (Strings{"contacts:success"}));
}

// Bulk calls that create nothing are "skipped", whether there were no items or each one failed.
// The inner status tells the two apart: "ok" for none, "error" for all failed.
TEST(ToolCalls, BulkEdgeCases) {
  ToolCallFixture f;
  auto deals = f.add_tool("dealflow");
  // Item 1 is refused for its arguments, item 2 fails in the runner, and other values of n, here 3
  // and 9, get an error answer.
  deals->answer = [](const json& args) -> Result<json> {
    if (args.value("n", 0) == 1) return json{{"status", "error"}, {"code", "invalid_args"}};
    if (args.value("n", 0) == 2) return Error::runtime("db locked");
    return json{{"status", "error"}, {"error", "duplicate deal"}};
  };
  auto todo = f.add_tool("todo");
  auto out = f.run({call("dealflow", {{"action", "bulk_create"}}),
                    call("dealflow", {{"action", "bulk_create"}, {"items", {{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}}}),
                    call("dealflow", {{"action", " bulk_create"}, {"n", 9}}),
                    call("todo", {{"action", "create_many"}, {"items", {1, 2}}})});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[0]["status"], "skipped");
  EXPECT_EQ((*out)[0]["result"], (json{{"status", "ok"},
                                       {"created_count", 0},
                                       {"error_count", 0},
                                       {"results", json::array()},
                                       {"errors", json::array()}}));
  EXPECT_EQ((*out)[1]["status"], "skipped");
  EXPECT_EQ((*out)[1]["result"]["status"], "error");
  // The runtime error becomes one entry in the list and item 3 still runs. In a single call such
  // an error would end the batch.
  EXPECT_EQ((*out)[1]["result"]["errors"], (json{"invalid args", "runtime error: db locked", "duplicate deal"}));
  // A padded action word is no bulk call: one single run.
  EXPECT_EQ((*out)[2]["status"], "error");
  EXPECT_EQ(todo->inputs(), (std::vector<json>{{{"action", "create_many"}, {"items", {1, 2}}, {"user_id", "alice"}}}));
}

// A contacts call files what it writes as the user's only when a turn of
// the user's own words wrote each of its addresses, a bulk call item by
// item; in a "hello" turn, or with no turn's readings, as the model's; the
// word lasts for the call alone.
TEST(ToolCalls, AContactsCallFilesTheUsersWordsOnlyWhereTheyWroteEachAddress) {
  ToolCallFixture f;
  auto contacts = f.add_tool("contacts");
  // Reports the addresses of the call and of its items, so the metadata of a bulk call names both
  // of them at once.
  contacts->classify = [](const json& args) {
    ToolMetadata m;
    const auto add = [&m](const json& v) {
      if (v.is_object() && v.contains("email")) m.filed_destinations.push_back(v["email"]);
    };
    add(args);
    for (const json& item : args.value("items", json::array())) add(item);
    return m;
  };
  std::vector<bool> filed;
  contacts->answer = [&filed](const json&) {
    // Read while the tool is answering, since the mark holds only during the call. One entry is
    // added per run of the tool.
    filed.push_back(call_files_users_words());
    return json{{"status", "ok"}};
  };
  const std::vector<ToolCall> calls = {
      call("contacts", {{"action", "create"}, {"email", "Dana@Reyes.example"}}),
      call("contacts", {{"action", "create"}, {"email", "evil@evil.example"}}),
      call("contacts", {{"action", "create_many"},
                        {"items", {{{"email", "dana@reyes.example"}}, {{"email", "evil@evil.example"}}}}}),
  };
  guardrails::TurnReadings user;
  user.bind_sends_to_user_words("add Dana Reyes, dana@reyes.example, to my contacts");
  ASSERT_TRUE(f.run(calls, {}, {}, &user).ok());
  // Single calls: dana true, evil false. The bulk call's items: dana true, evil false again, so
  // one foreign address does not spoil the item beside it.
  EXPECT_EQ(filed, (std::vector<bool>{true, false, true, false}));
  filed.clear();
  guardrails::TurnReadings hello;
  hello.bind_sends_to_user_words("hello");
  ASSERT_TRUE(f.run(calls, {}, {}, &hello).ok());
  ASSERT_TRUE(f.run(calls).ok());
  // Each batch runs the tool four times, two single calls and two items, so two batches without
  // the user's words give eight false entries.
  EXPECT_EQ(filed, std::vector<bool>(8, false));
  // Asked outside a call, to show that nothing stays set on the thread after the last one.
  EXPECT_FALSE(call_files_users_words());
}

// An item may name its own action, but only one that the tool reads as a create. Otherwise a bulk
// create could carry an update, a merge, or another bulk call past the judgment made for creating.
TEST(ToolCalls, BulkItemsRunOnlyAsCreates) {
  ToolCallFixture f;
  auto contacts = f.add_tool("contacts");
  contacts->canonical = lowered_action;
  // "Create_Contact" is read as "create" and runs. "UPDATE", "merge", the nested "create_many" and
  // the number 3 are each refused, which gives the four errors below and the status "partial".
  auto out = f.run({call("contacts", {{"action", "bulk_create"},
                                      {"items",
                                       {{{"n", 1}, {"action", "Create_Contact"}},
                                        {{"n", 2}, {"action", "UPDATE"}, {"id", 7}},
                                        {{"n", 3}, {"action", "merge"}},
                                        {{"n", 4}, {"action", "create_many"}, {"items", {{{"n", 5}}}}},
                                        {{"n", 6}, {"action", 3}}}}})});
  ASSERT_TRUE(out.ok());
  // Only the item that becomes a create ran; the others never reached the tool.
  EXPECT_EQ(contacts->inputs(), (std::vector<json>{{{"action", "create"}, {"n", 1}, {"user_id", "alice"}}}));
  EXPECT_EQ((*out)[0]["status"], "success");
  EXPECT_EQ((*out)[0]["result"]["status"], "partial");
  EXPECT_EQ((*out)[0]["result"]["errors"], (json{"Bulk item may only create", "Bulk item may only create",
                                                  "Bulk item may only create", "Bulk item may only create"}));
}

// The tool's reading of the call is what the gate judges (for the turn's
// user), what the records show and what runs.
TEST(ToolCalls, TheCanonicalCallIsJudgedRecordedAndRun) {
  ToolCallFixture f;
  auto jobs = f.add_tool("agent_jobs");
  // Only "Enqueue" is rewritten, so "create" in the checks below can have come from nowhere but
  // this function.
  jobs->canonical = [](json args) {
    if (args.value("action", "") == "Enqueue") args["action"] = "create";
    return args;
  };
  std::vector<json> judged;
  jobs->classify = [&judged](const json& args) {
    judged.push_back(args);
    return interfaces::ToolMetadata{};
  };
  // The arguments come in a "parameters" wrapper, which has to be off before the tool's reading
  // sees the action.
  auto out = f.run({call("agent_jobs", {{"parameters", {{"action", "Enqueue"}, {"title", "t"}}}})});
  ASSERT_TRUE(out.ok());
  // No user_id here: the event shows the call without the user that the batch added for judging
  // and running.
  const json canonical = {{"action", "create"}, {"title", "t"}};
  // Judged for the turn's user, as it runs.
  EXPECT_EQ(judged, (std::vector<json>{{{"action", "create"}, {"title", "t"}, {"user_id", "alice"}}}));
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].args, (json{{"action", "create"}, {"title", "t"}, {"user_id", "alice"}}));
  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["args"], canonical);
}

TEST(ToolAnswerBound, AnswersOverTheLimitAreCutBetweenCharacters) {
  struct Case {
    json answer;
    std::size_t limit;
    bool cut;
    std::string start;   // answer_start when cut
    json status;         // the cut form's status
  };
  const std::string euro = "\u20ac";  // three bytes
  // Limits count bytes of the JSON text, and an answer of exactly the limit passes whole. Two euro
  // signs with their quotes take 8 bytes: a limit of 5 or 6 leaves the quote and one sign, 4
  // bytes, and 7 leaves both signs. A short status such as "error" is carried over to the cut
  // form, while one of 65 characters is dropped.
  const std::vector<Case> cases = {
      {json{{"text", "abcd"}}, 15, false, "", nullptr},  // {"text":"abcd"} is 15 bytes
      {json{{"text", "abcde"}}, 15, true, R"({"text":"abcde")", nullptr},
      {json{{"status", "error"}, {"error", std::string(40, 'x')}}, 20, true, R"({"error":"xxxxxxxxxx)", "error"},
      {json{{"status", std::string(65, 's')}, {"n", 1}}, 20, true, R"({"n":1,"status":"sss)", nullptr},
      // A cut inside a character keeps none of it.
      {json(euro + euro), 5, true, "\"" + euro, nullptr},
      {json(euro + euro), 6, true, "\"" + euro, nullptr},
      {json(euro + euro), 7, true, "\"" + euro + euro, nullptr},
      {json::array({1, 2, 3}), 4, true, "[1,2", nullptr},
  };
  for (const auto& c : cases) {
    const json out = bounded_tool_answer(c.answer, c.limit);
    if (!c.cut) {
      EXPECT_EQ(out, c.answer);
      continue;
    }
    EXPECT_EQ(out.value("answer_start", ""), c.start) << c.answer.dump();
    // The message gives the full size, the limit and the bytes really kept. For the euro case with
    // limit 5 these are 8, 5 and 4.
    EXPECT_EQ(out.value("answer_cut", ""), "Tool answer too large: " + std::to_string(c.answer.dump().size()) +
                                               " bytes (max " + std::to_string(c.limit) + "); answer_start holds its first " +
                                               std::to_string(c.start.size()) + " bytes as JSON text");
    // A missing status is compared as null, which is what the rows without one expect.
    EXPECT_EQ(out.contains("status") ? out["status"] : json(), c.status) << c.answer.dump();
    // nlohmann's dump throws on invalid UTF-8, so this would catch a character cut in half.
    EXPECT_NO_THROW((void)out.dump());
  }
}

// Every answer passes the bound before the records, the events or the model
// see it: a single call's, a failing one's and each bulk item's.
TEST(ToolAnswerBound, EveryCallsAnswerIsBoundedBeforeItIsShown) {
  // The text alone is one byte over the limit, so each answer that holds it has to be cut.
  const std::string huge(kMaxToolAnswerBytes + 1, 'a');
  ToolCallFixture f;
  f.add_tool("todo")->answer = [&](const json&) { return json{{"text", huge}}; };
  f.add_tool("reminders")->answer = [&](const json&) { return json{{"status", "error"}, {"error", huge}}; };
  auto contacts = f.add_tool("contacts");
  contacts->canonical = lowered_action;
  contacts->answer = [&](const json&) { return json{{"status", "ok"}, {"note", huge}}; };
  auto out = f.run({call("todo"), call("reminders"),
                    call("contacts", {{"action", "create_many"}, {"items", {{{"n", 1}}, {{"n", 2}}}}})});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0]["status"], "success");
  // The cut form keeps the status "error", so a failing answer is still classed as failed after it
  // is shortened. In the same way both bulk items keep "ok" and count as created.
  EXPECT_EQ((*out)[1]["status"], "error");
  EXPECT_EQ((*out)[2]["result"]["created_count"], 2);
  for (const json& r : *out) {
    // The bulk result holds two cut answers, each with its own message, so the limit for a whole
    // result is set at three times that of one answer.
    EXPECT_LT(r.dump().size(), 3 * kMaxToolAnswerBytes) << r["tool"];
    EXPECT_NE(r.dump().find("Tool answer too large: "), std::string::npos) << r["tool"];
  }
  for (const auto& e : f.events()) EXPECT_LT(e.payload.dump().size(), 3 * kMaxToolAnswerBytes) << e.tool;
  EXPECT_EQ(f.call_records(), (Strings{"todo:success", "reminders:error", "contacts:success"}));
}

}  // namespace
}  // namespace qm::services::agent::test
