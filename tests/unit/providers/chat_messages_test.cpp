// Building requests and reading replies, without a service.
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "providers/openai/chat_types.h"
#include "providers/openai/text_util.h"

namespace {

using namespace qm::providers::openai;
using nlohmann::json;

// Captures the provider's log lines for one test.
class LogCapture {
 public:
  // The pattern puts the level name first, so a captured warning starts with "warning ", which the
  // tool test below filters on. The ring keeps the newest 64 lines; a test that logs more loses
  // the earliest ones.
  LogCapture() : logger_(qm::logging::logger("quillmote_bot::providers::openai")) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  // Removes the last sink in the list, not sink_ by identity. That is the right one as long as
  // sinks added after this capture are gone first, so captures on one logger must end in reverse
  // order of their creation.
  ~LogCapture() { logger_->sinks().pop_back(); }
  // Oldest line first. The formatter ends a line with a line break, so callers compare by prefix
  // or search, not by equality.
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  // Held so that the destructor works on the same logger the constructor changed.
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(ChatMessages, SystemMessageOnlyForNonEmptyText) {
  // The outer value() opens the Result, the inner has_value() the optional: empty text is a
  // success that yields no message. Two blanks count as text and go out untrimmed.
  EXPECT_FALSE(build_system_message("").value().has_value());
  EXPECT_EQ(*build_system_message("  ").value(), (json{{"role", "system"}, {"content", "  "}}));
  // Unlike the system message, a user message is built for empty text too.
  EXPECT_EQ(build_user_text_message("").value(), (json{{"role", "user"}, {"content", ""}}));
}

TEST(ChatMessages, ImageMessageDetailAndDataAddresses) {
  // Four bytes show both halves of the encoding: FF D8 FF becomes "/9j/", and the left-over E0
  // becomes "4A==". The address built from them says image/png although they begin like a JPEG, so
  // the media type does not follow the bytes.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  struct Case {
    std::string detail;
    std::string sent;
  };
  // Case is ignored but blanks are not trimmed: " high" falls back to "auto" just like the empty
  // text and the unknown "medium".
  for (const Case& c : {Case{"HIGH", "high"}, Case{"Low", "low"}, Case{"", "auto"}, Case{" high", "auto"},
                        Case{"medium", "auto"}}) {
    auto message = build_user_image_message(
        "look", {ImageInput::from_url("https://x.test/a.png"), ImageInput::from_bytes(jpeg)}, c.detail);
    ASSERT_TRUE(message.ok());
    // The text part comes first, then the images in the order given, with the same detail on both.
    const json expected = {
        {"role", "user"},
        {"content",
         {{{"type", "text"}, {"text", "look"}},
          {{"type", "image_url"}, {"image_url", {{"url", "https://x.test/a.png"}, {"detail", c.sent}}}},
          {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,/9j/4A=="}, {"detail", c.sent}}}}}}};
    EXPECT_EQ(message.value(), expected) << c.detail;
  }
  auto text_only = build_user_image_message("only text", {}, "low");
  // Without images the content is still an array of parts, not the plain string that
  // build_user_text_message gives.
  EXPECT_EQ(text_only.value()["content"], (json::array({{{"type", "text"}, {"text", "only text"}}})));
}

TEST(ChatMessages, ConvertToolsKeepsUsableDefinitionsInOrder) {
  // Stands in for parameters that are absent or not an object. Below, "bare-form" gets it for its
  // array and the third tool for having none.
  const json default_schema = {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", true}};
  const json params = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
  // Must exist before convert_tools runs, since the warnings are logged during the conversion.
  LogCapture log;
  // Ten entries go in and three come out. A name is trimmed before it is checked, a definition may
  // come without the "function" wrapper, and a type that is no string does not disqualify it. A
  // description that is not text is dropped while its tool stays.
  const auto tools = convert_tools({
      {{"type", "function"}, {"function", {{"name", "  search "}, {"description", "Find"}, {"parameters", params}}}},
      {{"type", "retrieval"}, {"function", {{"name", "dropped_silently"}}}},
      {{"name", "bare-form"}, {"parameters", json::array()}},
      {{"type", 7}, {"function", {{"name", "odd_type_counts_as_function"}, {"description", 5}}}},
      {{"function", {{"name", "has.dot"}}}},
      {{"function", {{"name", "inner blank"}}}},
      {{"function", {{"name", "caf\xC3\xA9"}}}},
      {{"function", {{"name", 42}}}},
      {{"function", {{"name", "   "}}}},
      "not an object",
  });
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (FunctionTool{"search", "Find", params}));
  EXPECT_EQ(tools[1], (FunctionTool{"bare-form", std::nullopt, default_schema}));
  EXPECT_EQ(tools[2], (FunctionTool{"odd_type_counts_as_function", std::nullopt, default_schema}));

  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    // Filtering by prefix keeps other lines of the same logger out of the count.
    if (line.starts_with("warning Skipping invalid OpenAI function tool name")) warnings.push_back(line);
  }
  // Seven entries are dropped but four warnings appear, so some rejections, such as the
  // "retrieval" type, do not log this line.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_NE(warnings[0].find("tool_name=has.dot"), std::string::npos);
  // A value with a blank in it is logged in quotes, while has.dot above is logged bare. The last
  // warning shows the name after trimming: three blanks have become the empty text.
  EXPECT_NE(warnings[1].find("tool_name=\"inner blank\""), std::string::npos);
  EXPECT_NE(warnings[3].find("tool_name=\"\""), std::string::npos);
}

TEST(ChatMessages, RequestBodyCarriesOnlyItsFields) {
  ChatCompletionRequest request;
  request.model = "m";
  request.messages = {build_user_text_message("hi").value()};
  // Whole-body equality also proves that unset tools and response_format leave no key behind, not
  // even a null one.
  EXPECT_EQ(request.to_json(), (json{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}));

  request.tools = {FunctionTool{"t", std::nullopt, json::object()}};
  request.response_format = ResponseFormat{"n", json::object(), false};
  const json body = request.to_json();
  // A missing description is left out rather than sent as null.
  EXPECT_EQ(body["tools"], (json::array({{{"type", "function"}, {"function", {{"name", "t"}, {"parameters", json::object()}}}}})));
  EXPECT_FALSE(body["tools"][0]["function"].contains("strict"));
  // A false strict flag is expressed by leaving the key out, so the service never sees "strict":
  // false here.
  EXPECT_EQ(body["response_format"],
            (json{{"type", "json_schema"}, {"json_schema", {{"name", "n"}, {"schema", json::object()}}}}));
}

TEST(ChatMessages, SchemaFormatNameAndStrictness) {
  // Meets the strict conditions at both levels: the root and the nested "b" list every property as
  // required and forbid additional ones.
  const json strict_schema = {
      {"title", " My Shape "},
      {"type", "object"},
      {"properties",
       {{"a", {{"type", "string"}}},
        {"b", {{"type", "object"}, {"properties", {{"c", {{"type", "integer"}}}}}, {"required", {"c"}},
               {"additionalProperties", false}}}}},
      {"required", {"a", "b"}},
      {"additionalProperties", false}};
  const auto strict = json_schema_format(strict_schema);
  // The title is used as it stands, blanks included, whereas convert_tools trims a tool's name.
  EXPECT_EQ(strict.name, " My Shape ");
  EXPECT_EQ(strict.schema, strict_schema);
  EXPECT_TRUE(strict.strict);

  struct Case {
    const char* what;
    json schema;
  };
  // Each schema breaks strictness in its own way: "a" is missing from required,
  // additionalProperties is not set to false, an object inside array items is loose, or the root
  // is an array. The third shows that the check descends through "items" as well as "properties".
  const Case loose[] = {
      {"optional property", {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}, {"additionalProperties", false}}},
      {"extra properties allowed", {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a"}}}},
      {"nested object loose",
       {{"type", "object"},
        {"properties", {{"list", {{"type", "array"}, {"items", {{"type", "object"}, {"properties", {{"x", {{"type", "number"}}}}}}}}}}},
        {"required", {"list"}},
        {"additionalProperties", false}}},
      {"root not an object", {{"type", "array"}, {"items", {{"type", "string"}}}}},
  };
  for (const auto& c : loose) EXPECT_FALSE(json_schema_format(c.schema).strict) << c.what;

  // A title that is not a string is treated like a missing one.
  EXPECT_EQ(json_schema_format({{"type", "object"}, {"title", 3}}).name, "structured_output");
  EXPECT_EQ(json_schema_format({{"type", "object"}}).name, "structured_output");
}

TEST(ChatReplies, TextAndUsageFromRawReplies) {
  struct Case {
    const char* what;
    json reply;
    std::optional<std::string> text;
  };
  // The raw reader has no error result: whatever is missing or of the wrong type on the way to the
  // content comes back as no text.
  const Case cases[] = {
      {"content", {{"choices", {{{"message", {{"content", "hi"}}}}}}}, "hi"},
      {"null content", {{"choices", {{{"message", {{"content", nullptr}}}}}}}, std::nullopt},
      {"number content", {{"choices", {{{"message", {{"content", 5}}}}}}}, std::nullopt},
      {"no message", {{"choices", {{{"index", 0}}}}}, std::nullopt},
      {"empty choices", {{"choices", json::array()}}, std::nullopt},
      {"no choices", json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_text_from_value(c.reply), c.text) << c.what;

  using Usage = qm::interfaces::providers::LlmUsageMetadata;
  // An absent "usage" gives no metadata, while a null one gives metadata with empty fields. The
  // provider's metadata operations pass this difference on to their callers.
  EXPECT_EQ(extract_usage_from_value(json::object()), std::nullopt);
  EXPECT_EQ(extract_usage_from_value({{"usage", nullptr}}), (Usage{}));
  EXPECT_EQ(extract_usage_from_value({{"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}}),
            (Usage{12u, 3u, std::nullopt}));
  // Counts as sent, past 32 bits too: the budget bounds what it records.
  EXPECT_EQ(extract_usage_from_value({{"usage", {{"prompt_tokens", 99999999999ULL}, {"completion_tokens", -1}}}}),
            (Usage{99999999999u, std::nullopt, std::nullopt}));
  // Fractions and numeric strings are not converted; the field stays empty, as the negative count
  // above does.
  EXPECT_EQ(extract_usage_from_value({{"usage", {{"prompt_tokens", 1.5}, {"completion_tokens", "7"}}}}), (Usage{}));
}

TEST(ChatReplies, ToolCallsFromRawReplies) {
  // Seven entries give five calls. An entry without a text name is skipped and its neighbours
  // survive. Arguments sent as text are parsed when they are JSON, otherwise kept as text; an
  // object is taken as it is, and absent arguments become null. The name " e " keeps its blanks.
  const json reply = {{"choices",
                       {{{"message",
                          {{"content", nullptr},
                           {"tool_calls",
                            {{{"function", {{"name", "a"}, {"arguments", "{\"x\":1}"}}}},
                             {{"type", "mystery"}},
                             {{"function", {{"name", "b"}, {"arguments", "not json"}}}},
                             {{"function", {{"name", "c"}, {"arguments", {{"y", 2}}}}}},
                             {{"function", {{"name", "d"}}}},
                             {{"custom_tool", {{"name", " e "}, {"input", "[1,2]"}}}},
                             {{"function", {{"name", 5}}}}}}}}}}}};
  const std::vector<ToolCall> expected = {
      {"a", {{"x", 1}}}, {"b", "not json"}, {"c", {{"y", 2}}}, {"d", nullptr}, {" e ", {1, 2}}};
  EXPECT_EQ(extract_tool_calls_from_value(reply), expected);

  // The older single function_call is read when there is no tool_calls member. An empty tool_calls
  // list still counts as present here and hides it, unlike in the typed reader tested below.
  const json legacy = {{"choices", {{{"message", {{"function_call", {{"name", "f"}, {"arguments", "{}"}}}}}}}}};
  EXPECT_EQ(extract_tool_calls_from_value(legacy), (std::vector<ToolCall>{{"f", json::object()}}));
  json empty_list = legacy;
  empty_list["choices"][0]["message"]["tool_calls"] = json::array();
  EXPECT_TRUE(extract_tool_calls_from_value(empty_list).empty());

  // Arguments text nested past the bound stays the text, as any that does not parse.
  const std::string at_bound = std::string(128, '[') + std::string(128, ']');
  // One more bracket pair makes 129 levels, so call "h" keeps its text while "g" with 128 is
  // parsed.
  const std::string past_bound = "[" + at_bound + "]";
  const json deep = {{"choices",
                      {{{"message",
                         {{"tool_calls",
                           {{{"function", {{"name", "g"}, {"arguments", at_bound}}}},
                            {{"function", {{"name", "h"}, {"arguments", past_bound}}}}}}}}}}}};
  EXPECT_EQ(extract_tool_calls_from_value(deep),
            (std::vector<ToolCall>{{"g", json::parse(at_bound)}, {"h", past_bound}}));
}

TEST(ChatReplies, TypedDecodingAndReading) {
  // The typed form names the second kind of call "custom", where the raw reply above used
  // "custom_tool".
  auto decoded = decode_chat_completion(R"({"choices":[{"message":{"content":null,
      "tool_calls":[{"id":"1","type":"function","function":{"name":"a","arguments":"{\"k\":true}"}},
                    {"id":"2","type":"custom","custom":{"name":"b","input":"plain"}}]}}],
      "usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Null content reads as empty text here, while extract_text_from_value reports no text for it.
  EXPECT_EQ(extract_text_from_response(decoded.value()).value(), "");
  EXPECT_EQ(extract_tool_calls_from_response(decoded.value()),
            (std::vector<ToolCall>{{"a", {{"k", true}}}, {"b", "plain"}}));
  using Usage = qm::interfaces::providers::LlmUsageMetadata;
  // The reply's total of 6 is not carried over; the third field stays empty.
  EXPECT_EQ(extract_usage_from_response(decoded.value()), (Usage{4u, 2u, std::nullopt}));

  auto none = decode_chat_completion(R"({"choices":[]})");
  ASSERT_TRUE(none.ok());
  // With no choices, asking for the text is an error, but tool calls and usage are simply empty.
  EXPECT_EQ(extract_text_from_response(none.value()).error(), qm::Error::runtime("No choices returned"));
  EXPECT_TRUE(extract_tool_calls_from_response(none.value()).empty());
  EXPECT_EQ(extract_usage_from_response(none.value()), std::nullopt);

  auto legacy = decode_chat_completion(
      R"({"choices":[{"message":{"content":"x","tool_calls":[],"function_call":{"name":"f","arguments":"1"}}}]})");
  ASSERT_TRUE(legacy.ok());
  // The empty tool_calls list does not hide function_call on this path. Its arguments "1" parse to
  // the number 1.
  EXPECT_EQ(extract_tool_calls_from_response(legacy.value()), (std::vector<ToolCall>{{"f", 1}}));

  // Decoding is stricter than the raw readers: numeric content or a negative token count fails the
  // whole reply instead of leaving one value empty.
  for (const char* bad : {"", "[]", R"({"choices":{}})", R"({"choices":[{"message":{"content":3}}]})",
                          R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":0}})"}) {
    EXPECT_FALSE(decode_chat_completion(bad).ok()) << bad;
  }
  // The nesting sits in "pad", outside choices and usage, so the bound holds for the whole body.
  // The error is compared in full because it must name the depth, not a general parse failure.
  const auto deep = decode_chat_completion(R"({"choices":[],"pad":)" + std::string(200, '[') + std::string(200, ']') + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), qm::Error::serialization("the reply is JSON nested deeper than 128 levels"));
}

TEST(TextUtil, LowerCasingAndBase64) {
  EXPECT_EQ(unicode_lower("Alloy"), "alloy");
  EXPECT_EQ(unicode_lower("\xC3\x84RGER"), "\xC3\xA4rger");                // Ärger
  // The capital sigma ends the word, so it becomes the final form CF 82 rather than the usual CF
  // 83. Lower-casing therefore depends on the neighbouring letters.
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCF\x82");  // ΟΔΣ -> οδς
  // One letter becomes two code points, i and a combining dot, and two bytes become three: the
  // result can be longer than the input.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                       // İ
  // A byte that is not valid UTF-8 passes through unchanged and does not stop the rest from being
  // lowered.
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xFF");
  EXPECT_EQ(base64_encode({}), "");
  EXPECT_EQ(base64_encode({'f'}), "Zg==");
  EXPECT_EQ(base64_encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // The bits 111110 111111 1111(00) give "+", "/" and "8", which pins the standard alphabet, not
  // the URL one, with one padding sign for two left-over bytes.
  EXPECT_EQ(base64_encode({0xFB, 0xFF}), "+/8=");
}

}  // namespace
