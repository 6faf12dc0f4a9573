// A candidate document is saved only as the daemon would read, normalise and
// validate it; a refusal names the field.
#include "config_tool/document_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qm::config_tool {
namespace {

struct RefusedCase {
  const char* document;
  const char* says;   // part of the message
  const char* field;
};

TEST(DocumentCheck, RefusalsNameTheField) {
  const RefusedCase cases[] = {
      // validation
      {R"({"llm":{"rate_limits":{"requests_per_minute":0}}})",
       "llm.rate_limits.requests_per_minute must be greater than zero", "llm.rate_limits.requests_per_minute"},
      {R"({"llm":{"provider_tier":"tier-3"}})", "has unsupported value: tier-3", "llm.provider_tier"},
      {R"({"autonomy_policy":{"allowed_actions":["todo.create"," "]}})", "cannot contain empty actions",
       "autonomy_policy.allowed_actions"},
      // reading, at any depth
      {R"({"tool_policy":{"max_tool_calls_per_request":1.5}})", "invalid type", "tool_policy.max_tool_calls_per_request"},
      {R"({"memory":{"enabled":true,"openai":{"model":5}}})", "expected a string", "memory.openai.model"},
      {R"({"llm":{"budgets":{"interactive":{"daily_usd":"5"}}}})", "expected f64", "llm.budgets.interactive.daily_usd"},
      {R"({"provider":{}})", "missing field `runtime`", "provider.runtime"},
      {R"({"provider":{"runtime":"OpenAI","extra":1}})", "unknown variant", "provider.runtime"},
      {R"({"llm":{},"llm_budgeting":{}})", "duplicate field `llm`", "llm"},
      {R"({"prompt_source":5})", "invalid markdown source: 5", "prompt_source"},
      {"[1]", "struct Config", ""},
      // keys the daemon would drop unread
      {R"({"openai":{"baseurl":"http://x"}})", "not a configuration field", "openai.baseurl"},
      {R"({"bogus":1})", "not a configuration field", "bogus"},
      {R"({"heartbeat_file":{"type":"database","markdown":"x","url":"y"}})", "not a configuration field",
       "heartbeat_file.url"},
      // a file that cannot be read, a mask copied from the display
      {R"({"prompt_source":"/nonexistent/prompt.md"})", "cannot be read", "prompt_source"},
      {R"({"openai":{"api_key":"[REDACTED]"}})", "mask", "openai.api_key"},
      {R"({"tools":{"github":{"headers":{"Authorization":"[secret #3]"}}}})", "mask", "tools.github.headers.Authorization"},
  };
  for (const auto& c : cases) {
    const auto checked = check_document(OJson::parse(c.document));
    const auto* refusal = std::get_if<Refusal>(&checked);
    ASSERT_NE(refusal, nullptr) << c.document;
    EXPECT_NE(refusal->message.find(c.says), std::string::npos) << c.document << ": " << refusal->message;
    EXPECT_EQ(refusal->field, c.field) << c.document << ": " << refusal->message;
  }
}

// A store file the daemon could not make is refused before it is saved,
// naming the setting and the path; one whose directories are still to be
// made is accepted.
TEST(DocumentCheck, StoreFilesTheDaemonCouldNotMakeAreRefused) {
  test::TempDir dir;
  const std::string file = (dir.path() / "plain").string();
  std::ofstream(file) << "x";
  std::filesystem::create_directories(dir.path() / "a-dir.db");
  const auto with = [](const std::string& setting, const std::string& path) {
    OJson doc = OJson::object();
    if (setting == "memory") {
      doc["memory"] = {{"sqlite_path", path}};
    } else {
      doc["tools"][setting] = {{"sqlite_path", path}};
    }
    return doc;
  };
  struct Case {
    std::string setting, path;
    std::string says;  // empty: accepted
  };
  const std::string not_dir = "whose directory cannot be made: \"" + file + "\" is not a directory";
  const Case cases[] = {
      {"reminders", file + "/rem.db", not_dir},
      {"todo", file + "/deeper/still/todo.db", not_dir},
      {"memory", " " + file + "/memory.db ", not_dir},
      {"planning", (dir.path() / "a-dir.db").string(), "which is a directory, not a database file"},
      {"reminders", (dir.path() / "new" / "dirs" / "rem.db").string(), ""},
      {"reminders", "plain/rem.db", ""},  // relative: the daemon's to resolve
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.path);
    const auto checked = check_document(with(c.setting, c.path));
    const auto* refusal = std::get_if<Refusal>(&checked);
    if (c.says.empty()) {
      EXPECT_EQ(refusal, nullptr) << refusal->message;
      continue;
    }
    ASSERT_NE(refusal, nullptr);
    const std::string setting = c.setting == "memory" ? "memory.sqlite_path" : "tools." + c.setting + ".sqlite_path";
    EXPECT_EQ(refusal->field, setting);
    EXPECT_NE(refusal->message.find(c.says), std::string::npos) << refusal->message;
    EXPECT_EQ(refusal->message.rfind(setting + " names \"", 0), 0u) << refusal->message;
  }
}

TEST(DocumentCheck, AcceptedDocumentsAreNormalisedAndChangesNoted) {
  const auto checked = check_document(OJson::parse(
      R"({"openai":{"base_url":" HTTP://LOCALHOST:11434/v1 ","model":"gpt-5-mini","api_key":"sk-note"},
          "tools":{"anything":{"goes":[1,2]}},"prompt_file":"https://docs.example/p.md"})"));
  const auto* done = std::get_if<CheckedDocument>(&checked);
  ASSERT_NE(done, nullptr) << std::get<Refusal>(checked).message;
  EXPECT_EQ(done->config.openai->base_url, std::string(config::kOpenAiPublicBaseUrl));
  EXPECT_EQ(done->config.openai->model, "gpt-4.1-mini");
  EXPECT_TRUE(done->config.llm.has_value());
  EXPECT_EQ((*done->config.tools)["anything"]["goes"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(done->config.prompt_source, config::MarkdownSource::url("https://docs.example/p.md"));
  ASSERT_EQ(done->notes.size(), 2u);
  EXPECT_NE(done->notes[0].find("openai.base_url"), std::string::npos) << done->notes[0];
  EXPECT_NE(done->notes[0].find(config::kOpenAiPublicBaseUrl), std::string::npos) << done->notes[0];
  EXPECT_NE(done->notes[1].find("openai.model"), std::string::npos) << done->notes[1];
  for (const auto& note : done->notes) EXPECT_EQ(note.find("sk-note"), std::string::npos);
}

TEST(DocumentCheck, ASourceFileIsReadIntoTheDocument) {
  test::TempDir dir;
  const auto file = dir.path() / "prompt.md";
  std::ofstream(file) << "# My prompt\n";
  const auto checked = check_document(OJson{{"prompt_source", file.string()}});
  const auto* done = std::get_if<CheckedDocument>(&checked);
  ASSERT_NE(done, nullptr) << std::get<Refusal>(checked).message;
  EXPECT_EQ(done->config.prompt_source, config::MarkdownSource::database("# My prompt\n"));
  EXPECT_TRUE(done->notes.empty());
}

}  // namespace
}  // namespace qm::config_tool
