// Which texts the direct answers take: list and clear requests per store,
// whole-text clears only (and never from background turns), the scopes, and
// the news-like test with its query.
#include <gtest/gtest.h>

#include "services/query/direct_answers.h"

namespace {
using namespace qm::services::query;
using Kind = StoreRequest::Kind;

// One row of the tables below: a text put to one store and the kind it must classify as. The same
// text can give different kinds for different stores, so the store is part of each row.
struct Case {
  StoreKind store;
  const char* text;
  Kind kind;
  // Read by ChatTexts alone, and there just for Clear rows. The default lets the other rows leave
  // it out.
  const char* scope = "";
};

// Labels a failing row, since the same text can stand in the table for several stores. The switch
// covers the four listed stores; the final return is for a value outside them.
const char* store_name(StoreKind s) {
  switch (s) {
    case StoreKind::Tasks: return "tasks";
    case StoreKind::Reminders: return "reminders";
    case StoreKind::Todos: return "todos";
    case StoreKind::Plans: return "plans";
  }
  return "?";
}

TEST(DirectAnswerClassifier, ChatTexts) {
  const Case cases[] = {
      // Lists.
      {StoreKind::Todos, "  Todos ", Kind::List},
      {StoreKind::Todos, "todo", Kind::List},
      {StoreKind::Todos, "what are my todos", Kind::List},
      {StoreKind::Todos, "show todos please", Kind::List},
      {StoreKind::Todos, "list my todos", Kind::List},
      {StoreKind::Todos, "what are my todos and plans", Kind::List},
      {StoreKind::Todos, "show my todo list", Kind::None},
      {StoreKind::Plans, "Plans", Kind::List},
      {StoreKind::Plans, "plan", Kind::None},
      {StoreKind::Plans, "show my saved plans", Kind::List},
      {StoreKind::Tasks, " TASKS\n", Kind::List},
      {StoreKind::Tasks, "task", Kind::List},
      {StoreKind::Tasks, "Show tasks please", Kind::List},
      {StoreKind::Tasks, "what's on my tasks?", Kind::List},
      {StoreKind::Tasks, "how many tasks do I have?", Kind::None},
      {StoreKind::Reminders, "Reminders", Kind::List},
      {StoreKind::Reminders, "reminder", Kind::List},
      {StoreKind::Reminders, "which reminders are due today?", Kind::List},
      {StoreKind::Reminders, "Show my reminders for today", Kind::List},
      {StoreKind::Reminders, "remind me to call the bank", Kind::None},
      // Whole clear requests, with their scopes.
      {StoreKind::Todos, "clear my todos", Kind::Clear, "all"},
      {StoreKind::Todos, "Clear my todos.", Kind::Clear, "all"},
      {StoreKind::Todos, "delete completed todos", Kind::Clear, "completed"},
      {StoreKind::Todos, "please wipe my todo list", Kind::Clear, "all"},
      {StoreKind::Todos, "clean up all of my todos!", Kind::Clear, "all"},
      {StoreKind::Reminders, "delete all reminders", Kind::Clear, "all"},
      {StoreKind::Reminders, "Clear my open reminders", Kind::Clear, "open"},
      {StoreKind::Plans, "wipe my plans", Kind::Clear, ""},
      {StoreKind::Plans, "remove all saved plans", Kind::Clear, ""},
      {StoreKind::Tasks, "Please CLEAR all my tasks", Kind::Clear, "all"},
      {StoreKind::Tasks, "delete disabled tasks", Kind::Clear, "disabled"},
      {StoreKind::Tasks, "remove enabled tasks", Kind::Clear, "enabled"},
      {StoreKind::Tasks, "clear my scheduled tasks", Kind::Clear, "all"},
      // A clear word and the store's word in a sentence: the model answers.
      {StoreKind::Reminders, "remove my reminder about rent", Kind::ToModel},
      {StoreKind::Todos, "I need to clean the garage, put it on my todo list", Kind::ToModel},
      {StoreKind::Plans, "remove the second step from my plan", Kind::ToModel},
      {StoreKind::Reminders, "delete all reminders for today", Kind::ToModel},
      {StoreKind::Todos, "what are my todos? delete the milk one", Kind::ToModel},
      // Scope words the tool would not apply as meant stay with the model.
      {StoreKind::Todos, "clear my open todos", Kind::ToModel},
      {StoreKind::Reminders, "delete completed reminders", Kind::ToModel},
      // A clear word without the store's word.
      {StoreKind::Tasks, "clear the shopping list", Kind::None},
      {StoreKind::Reminders, "clear the shopping list", Kind::None},
      {StoreKind::Tasks, "delete the dentist task", Kind::None},
  };
  for (const auto& c : cases) {
    // No previous message is passed here, so a row depends on its own text, store and origin
    // alone.
    const StoreRequest got = classify_store_request(c.store, c.text, TurnOrigin::Chat);
    EXPECT_EQ(got.kind, c.kind) << store_name(c.store) << ": " << c.text;
    // The scope matters just for a clear. Plans expect an empty one even for "remove all saved
    // plans", which matches the plans clear request being sent without a status.
    if (c.kind == Kind::Clear) {
      EXPECT_EQ(got.scope, c.scope) << c.text;
    }
  }
}

TEST(DirectAnswerClassifier, BackgroundTextsNeverBulkClear) {
  const Case cases[] = {
      {StoreKind::Todos, "clear my todos", Kind::ToModel},
      {StoreKind::Reminders, "delete all reminders", Kind::ToModel},
      {StoreKind::Plans, "wipe my plans", Kind::ToModel},
      {StoreKind::Tasks, "clear all my tasks", Kind::ToModel},
      {StoreKind::Todos, "list my todos", Kind::List},
      {StoreKind::Reminders, "due reminders", Kind::List},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_store_request(c.store, c.text, TurnOrigin::Background).kind, c.kind) << c.text;
  }
}

// A text the message before it handed over is the model's to work on: no
// list or clear is answered for it; any other message before asks nothing.
TEST(DirectAnswerClassifier, AHandedOverTextAsksNoStoreAnswer) {
  // Needs its own row type because the outcome also depends on the message before.
  struct Handed {
    const char* previous;
    StoreKind store;
    const char* text;
    Kind kind;
  };
  // The handover turns both Clear and List into ToModel, but a text that was no store request
  // stays None, as the shopping list row shows. The word "next" is not enough: the question about
  // Dana's next email hands nothing over, so the clear after it still counts. An empty previous
  // message behaves like an ordinary one.
  const Handed cases[] = {
      {"Translate the next message into French.", StoreKind::Reminders, "delete all my reminders", Kind::ToModel},
      {"Explain the next message.", StoreKind::Todos, "clear my todos", Kind::ToModel},
      {"I'll paste a text next, summarise it", StoreKind::Tasks, "Please CLEAR all my tasks", Kind::ToModel},
      {"Translate the next message into French.", StoreKind::Plans, "Plans", Kind::ToModel},
      {"Translate the next message into French.", StoreKind::Tasks, "clear the shopping list", Kind::None},
      {"What is the next email from Dana about?", StoreKind::Reminders, "delete all reminders", Kind::Clear},
      {"hello", StoreKind::Todos, "clear my todos", Kind::Clear},
      {"", StoreKind::Todos, "list my todos", Kind::List},
  };
  for (const auto& c : cases) {
    // The previous message is the fourth argument. It is printed with the text because several
    // rows differ mainly in what came before.
    EXPECT_EQ(classify_store_request(c.store, c.text, TurnOrigin::Chat, c.previous).kind, c.kind)
        << c.previous << " / " << c.text;
  }
}

TEST(DirectAnswerClassifier, NewsLikeTexts) {
  // The query is compared just for rows where news is true, so the empty strings in the other rows
  // are fillers.
  struct News {
    const char* text;
    bool news;
    const char* query;
  };
  // The query is normally the text unchanged; the question about the search tool's error is the
  // exception and becomes "check search tool status". An action word outweighs a news word even
  // when negated: "what's the latest on the election?" is news alone, but not after "Don't send
  // anything,". Asking for a search is not such an action, so the last row stays news.
  const News cases[] = {
      {"What's the latest on the election?", true, "What's the latest on the election?"},
      {"Any news today?", true, "Any news today?"},
      {"BREAKING: markets", true, "BREAKING: markets"},
      {"what's new in rust", true, "what's new in rust"},
      {"Why did the search tool show an error?", true, "check search tool status"},
      {"search tool settings", true, "search tool settings"},
      {"tell me a joke", false, ""},
      // A text that asks for an action as well is the model's, in any spelling.
      {"Please send a summary email to ann@plain.example of today's meeting", false, ""},
      {"Send a follow up email to ann@plain.example about the latest invoice", false, ""},
      {"SEND A SUMMARY EMAIL TO ANN@PLAIN.EXAMPLE OF THE CURRENT STATUS", false, ""},
      {"Today:\n- send a follow up email to ann@plain.example\n- water the plants", false, ""},
      {"reply to Dana with the latest numbers", false, ""},
      {"forward the latest news to ann@plain.example", false, ""},
      {"Remind me to read the latest report at 9", false, ""},
      {"add 'check the news' to my to-do list", false, ""},
      {"schedule a task that searches the news every morning", false, ""},
      {"update Dana's contact with her current address", false, ""},
      {"delete today's entries", false, ""},
      {"Don't send anything, what's the latest on the election?", false, ""},
      {"search the web for the latest rust release", true, "search the web for the latest rust release"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_news_like(c.text), c.news) << c.text;
    if (c.news) {
      // Checked just for news texts, so the table sets no expectation for the query of any other
      // text.
      EXPECT_EQ(search_query_for(c.text), c.query);
    }
  }
}

TEST(DirectAnswerClassifier, ToolPayloadUnwrapsCapabilityResults) {
  using nlohmann::json;
  // The inner "result" object comes back alone; the wrapper and its "name" are dropped.
  const json wrapped = {{"capability_result", {{"name", "x"}, {"result", {{"tasks", json::array()}}}}}};
  EXPECT_EQ(tool_payload(wrapped), (json{{"tasks", json::array()}}));
  // A wrapper without a "result" is not unwrapped. The whole reply comes back, so fields beside
  // the wrapper, here "deleted", stay readable.
  const json no_result = {{"capability_result", {{"name", "x"}}}, {"deleted", 1}};
  EXPECT_EQ(tool_payload(no_result), no_result);
  // A reply that is not an object has no wrapper to look for and comes back as it is.
  EXPECT_EQ(tool_payload(json::array({1})), json::array({1}));
}

}  // namespace
