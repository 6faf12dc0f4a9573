/*
 * Checks how JSON text becomes a Config and how a Config is written back. Most cases pass through
 * read() or read_error(), which parse the text with nlohmann::json first, so duplicate equal keys
 * and key order are settled before the reader sees the document. Reading checks types and number
 * ranges but not whether a value makes sense: zeros and empty lists get through here and are left
 * for validation. Error messages are compared in full, so a change of wording in the reader breaks
 * these tables.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "document_reading.h"
#include "support/temp_dir.h"

namespace qm::config {
namespace {
using nlohmann::json;

using reading::read;
using reading::read_error;

TEST(ConfigDocumentTest, EmptyObjectReadsWithBuiltInSources) {
  auto c = read("{}");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_FALSE(c->provider || c->openai || c->memory || c->llm || c->tool_policy || c->autonomy_policy || c->tools ||
               c->brains);
  // The two sources are not optional, unlike the other eight members, so an absent key gives the
  // built-in text and not an empty value.
  EXPECT_EQ(c->heartbeat_source, default_heartbeat_source());
  EXPECT_EQ(c->prompt_source, default_prompt_source());

  const auto out = c->serialize();
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "openai", "heartbeat_source", "prompt_source", "memory", "llm",
                                            "tool_policy", "autonomy_policy", "tools", "brains"}));
  int nulls = 0;
  // is_null() adds 1 when true. Ten keys are written even for an empty document, and with the two
  // sources as objects, eight nulls remain.
  for (const auto& v : out) nulls += v.is_null();
  EXPECT_EQ(nulls, 8);
  EXPECT_EQ(out["prompt_source"]["type"], "database");
  // Shows that the written order is kept: sorted keys would put "markdown" ahead of "type".
  EXPECT_EQ(out["heartbeat_source"].begin().key(), "type");
}

TEST(ConfigDocumentTest, BuiltInTexts) {
  const auto prompt = default_prompt_source().text();
  EXPECT_EQ(prompt.rfind("# Context: Autonomous Operations\n", 0), 0u);
  for (const char* part : {"You are Quillmote Bot, an autonomous personal assistant, task manager, and CRM operator.",
                           "## Available Tools", "## Operating Rules", "Always LIST before CREATE to avoid duplicates.",
                           "`todo`", "`reminders`", "`tasks`", "`planning`", "`contacts`", "`dealflow`"}) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part;
  }
  const auto heartbeat = default_heartbeat_source().text();
  EXPECT_EQ(heartbeat.rfind("# Heartbeat: Local Autonomous Workload", 0), 0u);
  EXPECT_NE(heartbeat.find("CRITICAL: You MUST execute tool calls on every tick."), std::string::npos);
  EXPECT_NE(heartbeat.find("Weekly Review"), std::string::npos);

  const auto a = default_autonomy_policy_config();
  auto b = default_autonomy_policy_config();
  EXPECT_EQ(a, b);
  // Emptying the list in one result must leave the other alone, which shows that the function
  // hands out independent values and not a shared list.
  b.allowed_actions->clear();
  EXPECT_EQ(a.allowed_actions->size(), 9u);
  EXPECT_EQ(a.allowed_actions->front(), "email.read_metadata");
  EXPECT_EQ(a.allowed_actions->back(), "agent_jobs.create");
}

TEST(ConfigDocumentTest, OlderKeysAndSources) {
  // The older keys take a plain string and work out what it is. The first is trimmed and taken as
  // a URL; the second has its scheme in capitals, is not recognised as a URL and is looked up as a
  // file.
  auto c = read(R"({"heartbeat_file":"  https://example.com/hb.md ","prompt_file":"HTTPS://nowhere/definitely-missing"})");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->heartbeat_source, MarkdownSource::url("https://example.com/hb.md"));
  EXPECT_EQ(c->prompt_source, MarkdownSource::database(""));  // taken as a missing file
  const auto out = c->serialize();
  // The older name is accepted on reading and never written back, so a document moves to the new
  // key the first time it is saved.
  EXPECT_FALSE(out.contains("heartbeat_file"));
  EXPECT_EQ(out["heartbeat_source"].dump(), R"({"type":"url","url":"https://example.com/hb.md"})");

  test::TempDir dir;
  const auto file = dir.path() / "prompt.md";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(file) << "# From a file\n";
  auto from_file = read(json{{"prompt_file", file.string()}}.dump());
  ASSERT_TRUE(from_file.ok());
  // The content is copied into the document when it is read, final line break included. The result
  // no longer refers to the file.
  EXPECT_EQ(from_file->prompt_source, MarkdownSource::database("# From a file\n"));

  auto budget = read(R"({"llm_budgeting":{"provider_tier":"tier_2"}})");
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget->llm, read(R"({"llm":{"provider_tier":"tier_2"}})")->llm);
  EXPECT_TRUE(budget->serialize().contains("llm"));

  // The parser keeps the later of two equal keys.
  auto twice = read(R"({"llm":{"provider_tier":"a"},"llm":{"provider_tier":"b"}})");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->llm->provider_tier, "b");
}

TEST(ConfigDocumentTest, MarkdownSourceForms) {
  // A case sets either source or error, and the presence of source decides which branch of the
  // loop checks it.
  struct Case {
    const char* json;
    std::optional<MarkdownSource> source;
    const char* error;
  };
  // Strings are kept untrimmed here, unlike those under the older keys: " u " stays " u ". A
  // member of the wrong type counts as absent, so {"url":5,"markdown":"x"} becomes a database
  // source, and {"type":7,"url":"u"} is judged by its url alone. A type that is a string must
  // match exactly, which is why "URL" is refused.
  const Case cases[] = {
      {R"({"type":"database"})", MarkdownSource::database(""), nullptr},
      {R"({"type":"database","markdown":" x "})", MarkdownSource::database(" x "), nullptr},
      {R"({"type":"url","url":" u "})", MarkdownSource::url(" u "), nullptr},
      {R"({"type":"url"})", std::nullopt, "url source requires `url`"},
      {R"({"type":"URL","url":"u"})", std::nullopt, "unsupported markdown source type: URL"},
      {R"({"url":5,"markdown":"x"})", MarkdownSource::database("x"), nullptr},
      {R"({"type":7,"url":"u"})", MarkdownSource::url("u"), nullptr},
      {R"({})", std::nullopt, "markdown source object must include `type` or (`url`/`markdown`)"},
      {"5", std::nullopt, "invalid markdown source: 5"},
      {"[]", std::nullopt, "invalid markdown source: []"},
      {"true", std::nullopt, "invalid markdown source: true"},
      {"null", std::nullopt, "markdown source cannot be null"},
  };
  for (const auto& c : cases) {
    auto r = MarkdownSource::from_json_value(json::parse(c.json));
    if (c.source) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
      EXPECT_EQ(*r, *c.source) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // In the document, null is the built-in source, and source errors pass unchanged.
  EXPECT_EQ(read(R"({"heartbeat_source":null})")->heartbeat_source, default_heartbeat_source());
  // The message has no field name or prefix added on the way through the document reader.
  EXPECT_EQ(read_error(R"({"heartbeat_source":5})"), "invalid markdown source: 5");
  EXPECT_EQ(MarkdownSource::url("a\"b").debug(), R"(Url { url: "a\"b" })");
  EXPECT_EQ(MarkdownSource::database("m").debug(), R"(Database { markdown: "m" })");
}

TEST(ConfigDocumentTest, ReadingErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Giving a section under both its names is an error whatever the order and even if both are
  // null, and the message uses the current name. 4294967296 is 2^32, one more than a u32 can hold.
  // A number written as 12.0 is refused for an integer field although it is whole. Arrays are
  // accepted as records, but their length must match the number of members exactly.
  const Case cases[] = {
      {R"({"prompt_source":"a","prompt_file":"b"})", "duplicate field `prompt_source`"},
      {R"({"prompt_file":"b","prompt_source":"a"})", "duplicate field `prompt_source`"},
      {R"({"heartbeat_source":null,"heartbeat_file":null})", "duplicate field `heartbeat_source`"},
      {R"({"llm":null,"llm_budgeting":{}})", "duplicate field `llm`"},
      {R"({"provider":{}})", "missing field `runtime`"},
      {R"({"provider":{"runtime":"OpenAI"}})", "unknown variant `OpenAI`, expected `ollama` or `openai`"},
      {R"({"provider":{"runtime":5}})", "invalid type: integer `5`, expected string or map"},
      {R"({"provider":{"runtime":{"a":null,"b":null}}})", "invalid value: map, expected map with a single key"},
      {R"({"provider":"openai"})", "invalid type: string \"openai\", expected struct ProviderConfig"},
      {R"({"memory":{"summary_threshold":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"memory":{"retention_days":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"memory":{"enabled":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"openai":{"model":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"tool_policy":{"max_tool_calls_per_request":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"tool_policy":{"max_tool_calls_per_request":12.0}})",
       "invalid type: floating point `12.0`, expected u32"},
      {R"({"autonomy_policy":{"allowed_actions":"email.reply"}})",
       "invalid type: string \"email.reply\", expected a sequence"},
      {R"({"autonomy_policy":{"allowed_actions":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"tool_policy":[1,2]})", "invalid length 2, expected struct ToolPolicyConfig with 4 elements"},
      {"5", "invalid type: integer `5`, expected struct Config"},
      {"[]", "invalid length 0, expected struct Config with 10 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(ConfigDocumentTest, LenientReadsAndRoundTrip) {
  // One document with several oddities that must not fail: a runtime written as a map with a
  // single key, unknown keys at two levels, a zero limit, an empty list and tools that are not an
  // object.
  auto c = read(R"({"provider":{"runtime":{"ollama":null}},"memory":{"unknown":1,"retention_days":7},
                   "tool_policy":{"max_tool_calls_per_request":0},"autonomy_policy":{"allowed_actions":[]},
                   "tools":"just text","surprise":{"x":1},"brains":{"z":1,"a":[true]}})");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->provider->runtime, ProviderRuntime::Ollama);
  EXPECT_EQ(c->tool_policy->max_tool_calls_per_request, 0u);
  EXPECT_TRUE(c->autonomy_policy->allowed_actions->empty());
  const std::string text = *c->serialize_text();
  // Unknown keys are ignored on reading and so are lost on the next save.
  EXPECT_EQ(text.find("surprise"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_NE(text.find(R"("tools":"just text")"), std::string::npos);
  // Inside the free-form sections the keys come out sorted: z was given before a and is written
  // after it. The fixed members keep their document order.
  EXPECT_NE(text.find(R"("brains":{"a":[true],"z":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("provider":{"runtime":"ollama"})"), std::string::npos);

  auto again = read(text);
  ASSERT_TRUE(again.ok());
  // What was dropped or rewritten in the first pass must not change the meaning, so a second read
  // gives an equal Config.
  EXPECT_EQ(*again, *c);

  // The document as a record array of its ten members.
  auto arr = read(R"([{"runtime":"openai"},null,null,null,null,null,null,null,{"k":1},null])");
  // Position decides the member, in the order in which the document is written. The object {"k":1}
  // is the ninth entry and lands in tools; the null in third place gives the built-in heartbeat
  // source, as a null under its key would.
  ASSERT_TRUE(arr.ok()) << arr.error().display();
  EXPECT_EQ(arr->provider->runtime, ProviderRuntime::Openai);
  EXPECT_EQ(arr->heartbeat_source, default_heartbeat_source());
  EXPECT_EQ(*arr->tools, json({{"k", 1}}));

  // The tools see the value with its sorted-key JSON type.
  json as_plain = c->serialize();
  EXPECT_EQ(as_plain["brains"]["z"], 1);
}

}  // namespace
}  // namespace qm::config
