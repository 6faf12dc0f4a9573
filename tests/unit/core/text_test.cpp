#include "core/text.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(TextTest, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(trim(" \xE2\x80\x83 "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");  // é is not white space
}

TEST(TextTest, Utf8ValidityAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(to_utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(TextTest, Base64InEitherAlphabet) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},                 // unpadded
      {"aGVs\r\nbG8=", "hello"},            // folded lines
      {"-_8=", std::string("\xFB\xFF", 2)},  // URL-safe
      {"+/8=", std::string("\xFB\xFF", 2)},
      {"", ""},
      {"aGVsbG8=x", std::nullopt},          // text after the padding
      {"a", std::nullopt},                  // no encoder writes one character
      {"aGV*bG8=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.want) << c.in;
}

TEST(TextTest, NameWordsSplitAtSeparatorsAndCaseChanges) {
  using Words = std::vector<std::string>;
  const std::pair<std::string, Words> cases[] = {
      {"getFileContents", {"get", "file", "contents"}},
      {"HTTPGet", {"http", "get"}},
      {"cc_contact_ids", {"cc", "contact", "ids"}},
      {"BCC.Emails", {"bcc", "emails"}},
      {"gmail.users.messages.list", {"gmail", "users", "messages", "list"}},
      {"to2", {"to2"}},
      {"caf\u00e9_Men\u00fc", {"caf\u00e9", "men\u00fc"}},
      {"__", {}},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(name_words(name), want) << name;
}

}  // namespace
}  // namespace qm::text
