/*
 * Checks the nesting limit on JSON text and the four parse functions that keep to it. A table
 * holds texts within and past a limit, and its loop puts each one to the depth check and to all
 * four parsers, so that their answers cannot drift apart. The second test covers key order in
 * accepted text and the message kept for a syntax error.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::json_text {
namespace {

// `n` arrays inside each other around `core`.
std::string arrays(std::size_t n, const std::string& core = "") {
  return std::string(n, '[') + core + std::string(n, ']');
}

// Objects and arrays taking turns, `n` levels: {"k":[{"k":[...]}]}.
std::string mixed(std::size_t n) {
  std::string open, close;
  for (std::size_t i = 0; i < n; ++i) {
    open += i % 2 == 0 ? "{\"k\":" : "[";
    // Closers go in front because the innermost level closes first: two levels give {"k":[1]}.
    close.insert(0, i % 2 == 0 ? "}" : "]");
  }
  return open + "1" + close;
}

TEST(JsonTextTest, DepthIsBoundedWhateverTheBracketsSayInsideStrings) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max_depth;
    bool accepted;
  };
  // Depth is the longest chain of open brackets, not their number: the siblings case has many but
  // never more than 3 open. In the escaped backslash case the string ends after its two
  // backslashes, so the brackets behind it count and reach 3, past the limit of 2.
  const Case cases[] = {
      {"scalar", "42", 0, true},
      {"empty array at one", "[]", 1, true},
      {"empty array past zero", "[]", 0, false},
      {"arrays at the limit", arrays(kMaxDepth), kMaxDepth, true},
      {"arrays one past", arrays(kMaxDepth + 1), kMaxDepth, false},
      {"objects and arrays at the limit", mixed(kMaxDepth), kMaxDepth, true},
      {"objects and arrays one past", mixed(kMaxDepth + 1), kMaxDepth, false},
      {"siblings do not add up", "[[1],[2],{\"a\":[3]},[[4]]]", 3, true},
      {"brackets in a string", "[\"[[[[{{{{\"]", 1, true},
      {"brackets in a key", "{\"[[[{{\":1}", 1, true},
      {"escaped quote keeps the string open", "[\"\\\"[[[[\"]", 1, true},
      {"escaped backslash closes it", "[\"\\\\\",[[1]]]", 2, false},
      {"deep text inside a string", "[" + std::string("\"") + arrays(100000) + "\"]", kMaxDepth, true},
      {"a million deep", arrays(1000000), kMaxDepth, false},
  };
  for (const auto& c : cases) {
    // The limit itself is still allowed; only a text that goes beyond it is deeper.
    EXPECT_EQ(!nests_deeper_than(c.text, c.max_depth), c.accepted) << c.what;
    const auto value = parse(c.text, c.max_depth);
    EXPECT_EQ(value.ok(), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(value.error().kind(), Error::Kind::Serialization) << c.what;
      // The message names the limit that was passed in, which tells this refusal from a syntax
      // error of the same kind.
      EXPECT_EQ(value.error().message(), too_deep_message(c.max_depth)) << c.what;
    }
    EXPECT_EQ(parse_or_discarded(c.text, c.max_depth).is_discarded(), !c.accepted) << c.what;
    EXPECT_EQ(parse_ordered(c.text, c.max_depth).ok(), c.accepted) << c.what;
    EXPECT_EQ(parse_ordered_or_discarded(c.text, c.max_depth).is_discarded(), !c.accepted) << c.what;
  }
  EXPECT_EQ(too_deep_message(), "JSON nested deeper than 128 levels");
}

TEST(JsonTextTest, ValuesComeBackAsTheParserReadsThemAndSyntaxErrorsKeepItsMessage) {
  const auto value = parse(R"({"b":[1,2.5,"x"],"a":{"c":null}})");
  ASSERT_TRUE(value.ok());
  // This parser's objects sort their keys, so a comes before b; the ordered one below keeps the
  // order of the text.
  EXPECT_EQ(value->dump(), R"({"a":{"c":null},"b":[1,2.5,"x"]})");
  const auto ordered = parse_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");

  // A closing bracket with nothing open, an unterminated string: the parser's word.
  for (const char* text : {"", "{\"a\":", "]]]", "[\"open", "[1]x"}) {
    const auto refused = parse(text);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().kind(), Error::Kind::Serialization) << text;
    // These words come from the library's own exception text, so finding them shows that its
    // message was passed on.
    EXPECT_NE(refused.error().message().find("parse error"), std::string::npos) << refused.error().message();
    EXPECT_TRUE(parse_or_discarded(text).is_discarded()) << text;
  }
}

}  // namespace
}  // namespace qm::json_text
