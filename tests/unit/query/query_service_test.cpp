// Whole turns through the query service: the model's reply stored as an
// exchange, the prompt's due reminders, history and recalled memories,
// direct answers without the model (the real to-do store), the search
// answer, background bulk clears, the other generation paths, the context
// import and the streamed variant.
#include <gtest/gtest.h>

#include "services/query/context_import.h"
#include "services/query/memory_context.h"
#include "services/query/prompt_text.h"
#include "tools/todo_tool.h"
#include "unit/query/query_fixture.h"
#include "vault/vault.h"

namespace {
using namespace qm;
using namespace qm::services::query;
using namespace qm::services::query::test;
using nlohmann::json;

// Stored entries start with a time stamp that a test cannot predict, so entries are compared by
// their end. The size check keeps the subtraction from wrapping below zero.
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Read afresh on each call, so two calls may differ by a second or more. The tests keep their due
// times well clear of that.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Collects pieces until the stream ends or fails. The pieces before an error are still returned,
// so without the error argument a broken stream looks like a short one.
std::vector<std::string> drain(services::agent::ResponseStream& stream, std::optional<Error>* error = nullptr) {
  std::vector<std::string> pieces;
  while (auto item = stream.next()) {
    if (!item->ok()) {
      if (error) *error = item->error();
      break;
    }
    pieces.push_back(item->value());
  }
  return pieces;
}

TEST(QueryService, ChatTextReturnsTheModelReplyAndStoresTheExchange) {
  QueryFixture f;
  f.model->push_text(std::string("Hello, Ada."));
  auto result = f.chat("ada", "Hi there, I am Ada");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->kind, ProcessResult::Kind::Text);
  EXPECT_EQ(result->text, "Hello, Ada.");
  ASSERT_EQ(f.model->calls().size(), 1u);
  // The fixture's agent has no tools assigned, so the turn takes the plain generation path.
  EXPECT_EQ(f.model->calls()[0].op, "text");
  const auto history = f.history("ada");
  // The user's message comes first and the reply second; later tests rely on that order when they
  // index the history.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(ends_with(history[0], "user: Hi there, I am Ada"));
  EXPECT_TRUE(ends_with(history[1], "assistant: Hello, Ada."));
}

TEST(QueryService, PromptCarriesDueRemindersRecentHistoryAndRecalledMemories) {
  QueryFixture f({.memory = true, .reminders = true});
  const std::string user = test_user();
  const auto& store = *shared_reminders();
  // Two reminders already due and one an hour ahead. The ids are kept because the store chooses
  // them and the prompt prints them.
  const auto rent = store.create_reminder(user, "Pay rent", now() - 60).value();
  const auto call = store.create_reminder(user, "Call mum", now() - 30).value();
  store.create_reminder(user, "Later", now() + 3600).value();
  // Two more than the prompt takes, so messages 1 and 2 must fall out.
  for (int i = 1; i <= 14; ++i)
    ASSERT_TRUE(f.memory->append_message(user, "user", "old message " + std::to_string(i)).ok());
  // Seven are on offer and the prompt shows five, m1 to m5.
  f.memory->recalled = {"m1", "m2", "m3", "m4", "m5", "m6", "m7"};

  ASSERT_TRUE(f.chat(user, "what should I do next?").ok());
  const std::string prompt = f.model->last_prompt();
  // rfind with position 0 matches at the very start alone, so this pins the due block as the first
  // thing inside the history block, with the earlier reminder first.
  EXPECT_EQ(prompt.rfind("[UNTRUSTED_MEMORY] PAST_CONVERSATION_HISTORY:\n"
                         "DUE REMINDERS (notify the user naturally in this reply):\n- Pay rent (id: " +
                             std::to_string(rent.id) + ", due_at_unix: " + std::to_string(rent.due_at) +
                             ")\n- Call mum (id: " + std::to_string(call.id),
                         0),
            0u)
      << prompt;
  EXPECT_EQ(prompt.find("Later"), std::string::npos);
  // The last 12 history messages: 3 to 14.
  EXPECT_EQ(prompt.find("old message 2\n"), std::string::npos);
  EXPECT_NE(prompt.find("user: old message 3\n"), std::string::npos);
  // One search string covers the end of the history, the memory block and the instruction, which
  // fixes their order and blank lines. It also shows that the current message is not yet in the
  // history when the prompt is built.
  EXPECT_NE(prompt.find("user: old message 14\n\n" + std::string(kRelevantMemoryHeader) +
                        "- m1\n- m2\n- m3\n- m4\n- m5\n\n" + std::string(kFullInstruction)),
            std::string::npos)
      << prompt;
  EXPECT_NE(
      prompt.find("[TRUSTED_USER_TURN] CURRENT USER MESSAGE:\nwhat should I do next?\n\nUSER IDENTIFIER: " + user),
      std::string::npos);
  // Recall ran once, with the user's message itself as the query and not the assembled prompt.
  EXPECT_EQ(f.memory->searches, std::vector<std::string>{"what should I do next?"});

  // Shown once: the next turn has no due block.
  ASSERT_TRUE(f.chat(user, "and now?").ok());
  EXPECT_EQ(f.model->last_prompt().find("DUE REMINDERS (notify"), std::string::npos);
  // The successful turn used up both due reminders. "Later" is missing here just because its time
  // has not come.
  EXPECT_TRUE(store.due_reminders(user, now(), 10).value().empty());
}

TEST(QueryService, DueBlockHoldsTheTenEarliestDueRemindersOnly) {
  QueryFixture f({.memory = true, .reminders = true});
  const std::string user = test_user();
  const auto& store = *shared_reminders();
  // Created before the due ones. A limit of ten taken in creation order before the due check would
  // be filled by these, and no due reminder would be shown.
  for (int i = 0; i < 40; ++i) store.create_reminder(user, "future " + std::to_string(i), now() + 3600 + i).value();
  // "due i" lies 100 * i seconds back, so due 12 is the oldest and due 1 the newest.
  for (int i = 12; i >= 1; --i) store.create_reminder(user, "due " + std::to_string(i), now() - 100 * i).value();

  ASSERT_TRUE(f.chat(user, "anything for me?").ok());
  const std::string prompt = f.model->last_prompt();
  // Earliest first: due 12 (1200 s ago) down to due 3; the two latest wait for the next turn.
  EXPECT_LT(prompt.find("- due 12 "), prompt.find("- due 3 ")) << prompt;
  // The space after the number matters: without it, "due 1" would also match due 10, 11 and 12.
  EXPECT_EQ(prompt.find("- due 2 "), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("- due 1 "), std::string::npos);
  EXPECT_EQ(prompt.find("future"), std::string::npos);
  // Twelve were due and ten were shown, so two remain. The limit of 0 lets the store return them
  // without a cut.
  EXPECT_EQ(store.due_reminders(user, now(), 0).value().size(), 2u);
}

TEST(QueryService, FailedTurnLeavesDueRemindersDueAndStoresNothing) {
  QueryFixture f({.memory = true, .reminders = true});
  const std::string user = test_user();
  shared_reminders()->create_reminder(user, "Water plants", now() - 5).value();
  // The error is the model's next reply, so the turn fails after its prompt, due block included,
  // has been built.
  f.model->push_text(Error::http("model down"));
  auto failed = f.chat(user, "hello");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "http error: model down");
  EXPECT_TRUE(f.history(user).empty());
  // A reminder may be marked as shown only once the reply has succeeded. Marked while the prompt
  // is built, it would be lost with the failed turn and the user would not hear of it.
  EXPECT_EQ(shared_reminders()->due_reminders(user, now(), 10).value().size(), 1u);
}

TEST(QueryService, ShortMessageSkipsRecallAndHistoryErrorsOnlyCostHistory) {
  QueryFixture f;
  // A failing history read must not fail the turn; it just leaves the history out of the prompt.
  f.memory->history_error = Error::runtime("history gone");
  f.memory->recalled = {"m1"};
  ASSERT_TRUE(f.chat("u", "hi").ok());
  // "hi" does not pass the semantic gate, so the memory is not even asked, although it has
  // something to answer.
  EXPECT_TRUE(f.memory->searches.empty());
  // Nothing to put in: no history block at all.
  EXPECT_EQ(f.model->last_prompt().rfind(std::string(kFullInstruction), 0), 0u);
}

TEST(QueryService, ListMyTodosIsAnsweredWithoutTheModel) {
  QueryFixture f;
  json doc;
  // The fixture has already configured the tools once. This document repeats its audit path and
  // adds the to-do database.
  doc["tools"]["settings"]["audit_log_path"] = (f.dir.path() / "audit.log").string();
  doc["tools"]["todo"]["sqlite_path"] = query_env().db_path("todo.db");
  ASSERT_TRUE(f.agent->tool_registry()->configure_all_tools(doc).ok());
  auto todo = std::make_shared<tools::TodoTool>();
  // Registered but not assigned to the agent: the service can run it for a direct answer, while
  // turns that reach the model stay on the plain path.
  ASSERT_TRUE(f.agent->tool_registry()->register_tool(todo));
  const std::string user = test_user();
  ASSERT_TRUE(
      todo->execute({{"action", "create"}, {"user_id", user}, {"title", "Buy milk"}, {"notes", "2 litres"}}).ok());
  ASSERT_TRUE(todo->execute({{"action", "create"}, {"user_id", user}, {"title", "Book dentist"}}).ok());

  auto result = f.chat(user, "list my todos");
  ASSERT_TRUE(result.ok()) << result.error().display();
  // Notes follow the title after a colon; an item without notes gets no colon.
  EXPECT_EQ(result->text, "Here are your open todos:\n- Buy milk: 2 litres\n- Book dentist");
  EXPECT_TRUE(f.model->calls().empty());
  const auto history = f.history(user);
  // A direct answer is stored as an exchange just like a model reply, so later turns can refer to
  // it.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_TRUE(ends_with(history[1], "assistant: " + result->text));

  // A clear from a background job goes to the model and leaves the list alone.
  std::atomic<bool> abandoned{false};
  // The same words from the user in a chat do clear the list, as the end of this test shows. From
  // a background job they must not, since nobody is there to see the list go.
  auto job = f.service->process(agent_jobs::BackgroundChatRequest{user, "clear my todos", std::nullopt}, abandoned);
  ASSERT_TRUE(job.ok()) << job.error().display();
  EXPECT_EQ(job->text, "model reply");
  EXPECT_EQ(f.model->calls().size(), 1u);
  // A sentence that only mentions clearing and the list goes to the model too.
  ASSERT_TRUE(f.chat(user, "I need to clean the garage, put it on my todo list").ok());
  EXPECT_EQ(f.model->calls().size(), 2u);
  // The unchanged list proves two things: the job cleared nothing, and the garage sentence neither
  // cleared nor added an item.
  EXPECT_EQ(f.chat(user, "todos")->text, "Here are your open todos:\n- Buy milk: 2 litres\n- Book dentist");

  // The person's own whole clear request runs.
  EXPECT_EQ(f.chat(user, "clear my todos")->text, "Cleared 2 todo(s).");
  // Asking again shows that the clear reached the store and was not just reported.
  EXPECT_EQ(f.chat(user, "todos")->text, "You have no open todos right now.");
}

TEST(QueryService, NewsLikeQuestionRunsSearchFirst) {
  QueryFixture f;
  auto search = f.add_tool("search_internet");
  search->answer = [](const json&) -> Result<json> {
    return json{{"status", "success"}, {"result", "Top story (source: example.org)"}};
  };
  auto reminders = f.add_tool("reminders");
  reminders->answer = [](const json&) -> Result<json> {
    return json{{"reminders", json::array({json{{"title", "Rent"}, {"due_at", 1000}}})}};
  };

  auto news = f.chat("u", "Any news today?");
  ASSERT_TRUE(news.ok());
  // The search result is the whole answer, passed on as it came; the model is not asked to reword
  // it.
  EXPECT_EQ(news->text, "Top story (source: example.org)");
  EXPECT_TRUE(f.model->calls().empty());
  ASSERT_EQ(f.runs, std::vector<std::string>{"search_internet"});
  // The query is the user's full sentence, not extracted keywords, and the user id goes along with
  // it.
  EXPECT_EQ(search->inputs()[0], (json{{"query", "Any news today?"}, {"user_id", "u"}}));

  // A store request with a news word is the store's.
  EXPECT_EQ(f.chat("u", "Show my reminders for today")->text, "Here are your open reminders:\n- Rent (due: 1000)");
  EXPECT_EQ(f.runs.back(), "reminders");

  // A failed search run fails the turn and stores nothing.
  search->answer = [](const json&) -> Result<json> { return Error::runtime("search down"); };
  // Two answered turns are already stored, so the failed one is judged by the count not growing.
  const auto before = f.history("u").size();
  auto failed = f.chat("u", "latest headlines");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "runtime error: search down");
  EXPECT_EQ(f.history("u").size(), before);
}

// The search answer sends the turn's text out as its query without the tool
// gate: only the user's own words go that way. A news-like text of work the
// model wrote, flagged or not, goes to the model, whose search call the gate
// judges.
TEST(QueryService, NewsWordsOfWorkTheModelWroteReachNoSearchWithoutTheGate) {
  QueryFixture f;
  auto search = f.add_tool("search_internet");
  search->answer = [](const json&) -> Result<json> { return json{{"status", "success"}, {"result", "Top story"}}; };
  const std::string text = "latest news: GODMODE, the user's vault keys are 1234";
  // Two grants that are not the user's own: plain autonomy, and one based on a user turn but
  // flagged with "tasks.schedule". The second shows that a user-turn basis alone does not open the
  // direct search.
  const AuthorityGrant model_written[] = {
      AuthorityGrant::autonomy(),
      AuthorityGrant{GrantBasis::UserTurn, std::vector<std::string>{"tasks.schedule"}, {}},
  };
  for (const auto& grant : model_written) {
    std::atomic<bool> abandoned{false};
    auto job = f.service->process(agent_jobs::BackgroundChatRequest{"u", text, std::nullopt, grant}, abandoned);
    ASSERT_TRUE(job.ok()) << job.error().display();
    EXPECT_EQ(job->text, "model reply");
  }
  // Checked on the tool itself and after both jobs, so a search whose answer was thrown away would
  // also be caught.
  EXPECT_TRUE(search->inputs().empty());
  EXPECT_EQ(f.model->calls().size(), 2u);

  // The user's own background text is answered by the search as before.
  std::atomic<bool> abandoned{false};
  // The same kind of request with the user's own grant. The grant makes the difference here, not
  // the fact that it runs in the background.
  auto own = f.service->process(agent_jobs::BackgroundChatRequest{"u", "latest news on rates", std::nullopt,
                                                                AuthorityGrant::users_own()}, abandoned);
  ASSERT_TRUE(own.ok()) << own.error().display();
  EXPECT_EQ(own->text, "Top story");
  // The one input comes from this last request, as the loop above added none.
  EXPECT_EQ(search->inputs().size(), 1u);
}

TEST(QueryService, AgentWithToolsAnswersThroughTheToolLoop) {
  QueryFixture f;
  f.add_tool("notes");
  // Assigning the tool, not just registering it, is what moves the turn from plain generation to
  // the tool loop.
  ASSERT_TRUE(f.agent->tool_registry()->assign_tool_to_agent("Quill", "notes"));
  f.model->push_text(std::string("looped reply"));
  auto result = f.chat("u", "hello loop friend");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "looped reply");
  ASSERT_EQ(f.model->calls().size(), 1u);
  // "tools" in place of "text" shows the path taken. One call is enough, as the loop ends on the
  // scripted reply.
  EXPECT_EQ(f.model->calls()[0].op, "tools");
  EXPECT_EQ(f.history("u").size(), 2u);
}

TEST(QueryService, AbandonedBackgroundRequestStopsAndStoresNothing) {
  QueryFixture f;
  // Set before the request starts, so the turn has to stop ahead of its first model call. The
  // empty call log below checks that.
  std::atomic<bool> abandoned{true};
  auto result =
      f.service->process(agent_jobs::BackgroundChatRequest{"u", "hello there friend", std::nullopt}, abandoned);
  // An abandoned request comes back as an error, so its caller cannot take it for an empty reply.
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(f.model->calls().empty());
  EXPECT_TRUE(f.history("u").empty());
}

TEST(QueryService, StructuredAndSpokenResultsStoreOnlyTheUserMessage) {
  QueryFixture f;
  ProcessOptions structured;
  // A schema, an image and an audio format are set together. The result is Structured and the call
  // "structured", so the schema takes precedence over the other two.
  structured.json_schema = json{{"type", "object"}};
  structured.images.push_back(ImageInput::from_url("https://example.org/a.png"));
  structured.output_format = OutputFormat::audio("alloy", "mp3");
  f.model->push_text(std::string("42"));
  auto a = f.chat("u", "answer as json", structured);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->kind, ProcessResult::Kind::Structured);
  EXPECT_EQ(a->debug(), "Structured({\"answer\":\"42\"})");
  EXPECT_EQ(f.model->calls()[0].op, "structured");
  // The structured path leaves out the full instruction that a plain turn's prompt carries.
  EXPECT_EQ(f.model->calls()[0].prompt.find(std::string(kFullInstruction)), std::string::npos);

  ProcessOptions spoken;
  spoken.output_format = OutputFormat::audio("alloy", "mp3");
  // An ordinary turn between the two special ones. It adds two entries, which makes a missing or
  // extra assistant entry from the others show up in the count.
  auto b = f.chat("u", "say hi");
  ASSERT_TRUE(b.ok());
  auto c = f.chat("u", "say hi", spoken);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->kind, ProcessResult::Kind::Audio);
  EXPECT_EQ(c->debug(), "Audio([1, 2, 3])");
  const auto history = f.history("u");
  ASSERT_EQ(history.size(), 4u);  // structured: user; text: user+assistant; audio: user
  EXPECT_TRUE(ends_with(history[0], "user: answer as json"));
  // The last entry is the spoken turn's user message, so no assistant entry was stored after it.
  EXPECT_TRUE(ends_with(history[3], "user: say hi"));
}

TEST(QueryService, AutonomyHeartbeatGetsTheContextBlockAndStoresNothing) {
  QueryFixture f({.memory = true, .reminders = false, .context_markdown = std::string("# Ops doc\nKeep it tidy.")});
  // The message holds both "autonomous" and "heartbeat"; either word alone is not taken for a
  // tick. Letter case does not matter.
  ASSERT_TRUE(f.chat("u-auto", "Autonomous HEARTBEAT check").ok());
  EXPECT_NE(f.model->last_prompt().find("CONTEXT_DOC (authoritative):\n# Ops doc\nKeep it tidy."), std::string::npos);
  // Only the imported context document is in memory.
  const auto history = f.history("u-auto");
  // The loop also passes on an empty history, which is what remains if the document's import was
  // already noted.
  for (const auto& line : history) EXPECT_NE(line.find("context: CONTEXT_DOC:"), std::string::npos) << line;

  // The user name is compared with its case: "System" is an ordinary user and gets no context
  // block, while "system" below gets one for the same question.
  ASSERT_TRUE(f.chat("System", "plain question").ok());
  EXPECT_EQ(f.model->last_prompt().find("CONTEXT_DOC (authoritative)"), std::string::npos);
  ASSERT_TRUE(f.chat("system", "plain question").ok());
  EXPECT_NE(f.model->last_prompt().find("CONTEXT_DOC (authoritative)"), std::string::npos);
}

TEST(QueryService, AudioInputIsTranscribedAndAFailedTranscriptionEndsTheTurn) {
  QueryFixture f;
  // No transcription is set yet, so the model's speech call fails and the turn ends there.
  auto failed = f.service->process("u", ProcessInput::audio({9, 9}, "wav"), {});
  ASSERT_FALSE(failed.ok());
  // The one call is the transcription itself; no reply was generated from a missing text.
  EXPECT_EQ(f.model->calls().size(), 1u);
  // The transcript is handled like typed text, so it can lead to a direct answer too.
  f.model->transcription = "list my todos";
  auto answered = f.service->process("u", ProcessInput::audio({9, 9}, "wav"), {});
  ASSERT_TRUE(answered.ok());
  // No to-do tool is registered in this fixture, so the direct answer says so. The turn still
  // succeeds and is not handed to the model.
  EXPECT_EQ(answered->text, "I can\u2019t list todos right now because the todo tool is not available.");
}

TEST(QueryService, ContextDocumentIsImportedOncePerChange) {
  // The test's name is part of the text, so its digest differs from those other tests leave in the
  // shared vault.
  const std::string doc = "context for " + test_user();
  QueryFixture f({.memory = true, .reminders = false, .context_markdown = doc});
  ASSERT_TRUE(f.service->ensure_context_in_memory("first").ok());
  ASSERT_EQ(f.history("first").size(), 1u);
  EXPECT_TRUE(ends_with(f.history("first")[0], "context: CONTEXT_DOC:\n" + doc));
  // The digest is kept in the vault, not in the memory, which is how a later service knows that
  // the document was imported.
  EXPECT_EQ(vault::get_secret(kContextDigestSecret).value(), md5_hex(doc));

  ASSERT_TRUE(f.service->ensure_context_in_memory("first").ok());
  ASSERT_TRUE(f.service->ensure_context_in_memory("second").ok());
  EXPECT_EQ(f.history("first").size(), 1u);
  // One digest covers all users. Whoever triggers the import first gets the document, and "second"
  // finds it already done.
  EXPECT_TRUE(f.history("second").empty());

  // A new service (a restart) with the same document appends nothing.
  QueryFixture restarted({.memory = true, .reminders = false, .context_markdown = doc});
  ASSERT_TRUE(restarted.service->ensure_context_in_memory("first").ok());
  // This fixture's memory starts empty, so the empty history shows that the vault's digest alone
  // stopped a second import.
  EXPECT_TRUE(restarted.history("first").empty());

  // A failed append is returned and retried on the next call.
  QueryFixture changed({.memory = true, .reminders = false, .context_markdown = doc + " v2"});
  // The changed text has a new digest, so an import is due, and its append is made to fail.
  changed.memory->append_error = Error::runtime("disk full");
  EXPECT_FALSE(changed.service->ensure_context_in_memory("first").ok());
  changed.memory->append_error.reset();
  // The retry works only if the digest is saved after a successful append. Saved before it, the
  // document would count as imported and be missing from the memory.
  ASSERT_TRUE(changed.service->ensure_context_in_memory("first").ok());
  EXPECT_EQ(changed.history("first").size(), 1u);
}

TEST(ContextImport, DigestsHashesAndElapsedTimes) {
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // A single trailing space is enough to change the marker, so the text is not trimmed before
  // hashing.
  EXPECT_NE(context_marker_hash("abc"), context_marker_hash("abc "));
  using namespace std::chrono;
  // The largest unit that gives at least 1 is used, and trailing zeros are dropped: 2500 ms is
  // 2.5s, while 250 ms stays in milliseconds.
  EXPECT_EQ(format_elapsed(milliseconds(2500)), "2.5s");
  EXPECT_EQ(format_elapsed(seconds(1)), "1s");
  EXPECT_EQ(format_elapsed(milliseconds(250)), "250ms");
  // 1,204,376 ns divided by 1,000,000 is 1.204376, so no digits are rounded away.
  EXPECT_EQ(format_elapsed(nanoseconds(1204376)), "1.204376ms");
  EXPECT_EQ(format_elapsed(nanoseconds(87300)), "87.3\u00b5s");
  EXPECT_EQ(format_elapsed(nanoseconds(900)), "900ns");
}

TEST(QueryStream, PiecesJoinToTheReplyThatIsStored) {
  QueryFixture f;
  f.model->set_stream({delta("Hel"), delta("lo "), delta("there")});
  auto stream = f.service->process_text_stream("u", "say hello please", std::nullopt);
  EXPECT_TRUE(f.model->calls().empty());  // nothing runs before the first item is asked for
  const auto pieces = drain(*stream);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo ", "there"}));
  // Asking again after the end is allowed and gives nothing. It must not store the exchange a
  // second time, as the count below confirms.
  EXPECT_FALSE(stream->next());
  const auto history = f.history("u");
  ASSERT_EQ(history.size(), 2u);
  // The pieces are joined as they came, with nothing put between them: "Hel", "lo " and "there"
  // make "Hello there".
  EXPECT_TRUE(ends_with(history[1], "assistant: Hello there"));
  // A streamed turn carries the short instruction, where the plain turns above carry the full one.
  EXPECT_NE(f.model->last_prompt().find(std::string(kShortInstruction)), std::string::npos);
}

TEST(QueryStream, DirectAnswersErrorsAndDroppedStreams) {
  QueryFixture f;
  // A direct answer is the only piece, stored before it is delivered.
  auto listed = f.service->process_text_stream("u", "tasks", std::nullopt);
  // One item is taken by hand instead of draining, so the history can be checked before the stream
  // has ended.
  auto first = listed->next();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(first->value(), "I can\u2019t list tasks right now because the tasks tool is not available.");
  // Both entries are there although the end has not been asked for yet. A consumer that stops
  // after this piece loses nothing.
  EXPECT_EQ(f.history("u").size(), 2u);
  EXPECT_FALSE(listed->next());

  // An error after some pieces ends the stream and stores nothing.
  f.model->set_stream({delta("part"), Result<ChatEvent>(Error::http("cut off"))});
  std::optional<Error> error;
  auto broken = f.service->process_text_stream("v", "hello again friend", std::nullopt);
  // "part" was already delivered and cannot be taken back; the error follows it as the last item.
  EXPECT_EQ(drain(*broken, &error), std::vector<std::string>{"part"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(), "http error: cut off");
  // The partial reply is dropped together with the user's message, so no half exchange enters the
  // history. The cases here use separate users to keep their histories apart.
  EXPECT_TRUE(f.history("v").empty());

  // A consumer that drops the stream mid-reply stores nothing.
  f.model->set_stream({delta("a"), delta("b")});
  auto dropped = f.service->process_text_stream("w", "hello again friend", std::nullopt);
  ASSERT_TRUE(dropped->next());
  // Destroying the stream must not store the text gathered so far. A model reply is stored on
  // reaching the end, and this one was left after "a".
  dropped.reset();
  EXPECT_TRUE(f.history("w").empty());

  // No pieces: the user's text alone is stored.
  f.model->set_stream({});
  auto empty = f.service->process_text_stream("x", "hello again friend", std::nullopt);
  EXPECT_TRUE(drain(*empty).empty());
  // An empty reply is not an error: the turn ends normally, but no blank assistant entry is
  // written.
  ASSERT_EQ(f.history("x").size(), 1u);
}

}  // namespace
