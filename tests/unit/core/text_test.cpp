/*
 * Checks the text helpers for trimming, UTF-8, base64 and the splitting and normalising of names.
 * The last three tests each run one function over a table of inputs and expected results, so a new
 * case is one more row.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(TextTest, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  // These spaces are two and three bytes long, so trimming has to go by whole characters rather
  // than bytes.
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(trim(" \xE2\x80\x83 "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");  // é is not white space
}

TEST(TextTest, Utf8ValidityAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  // The bad byte becomes U+FFFD, three bytes long, and the text after it is kept.
  EXPECT_EQ(to_utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(TextTest, Base64InEitherAlphabet) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // Both alphabets give the same bits: in -_8= the characters stand for 62, 63 and 60, which make
  // the bytes FB and FF, just as +/8= does. Empty input decodes to an empty string, which is not
  // the same as a refusal.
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
  // A run of capitals is one word, but its last capital starts the next word when a small letter
  // follows, so HTTPGet splits before Get. A digit does not split, and separators alone give no
  // words.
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

// Every spelling of an action word a reply may write reads as the word the
// tools list; another character inside keeps it another word.
TEST(TextTest, ActionWordsReadInTheirNormalForm) {
  // A run of separators becomes one underscore and those at the ends are dropped, so _delete.all_
  // reads as delete_all. Spaced letters stay apart as w_i_p_e and do not become wipe. The
  // zero-width space, the full-width letter and the no-break space pass through unchanged, so such
  // words do not match a listed one.
  const std::pair<std::string, std::string> cases[] = {
      {"clear_all", "clear_all"},
      {"CLEAR_ALL", "clear_all"},
      {"clear-all", "clear_all"},
      {"Clear All", "clear_all"},
      {"clearAll", "clear_all"},
      {"ClearAll", "clear_all"},
      {" wipe ", "wipe"},
      {"\twipe\n", "wipe"},
      {"deleteAll", "delete_all"},
      {"DELETE-ALL", "delete_all"},
      {"delete__all", "delete_all"},
      {"_delete.all_", "delete_all"},
      {"remove all!", "remove_all"},
      {"get_Deal_Health", "get_deal_health"},
      {"LIST", "list"},
      {"purge", "purge"},
      {"wipe_all", "wipe_all"},
      {"w i p e", "w_i_p_e"},
      {"cl\u200bear", "cl\u200bear"},
      {"\uff43lear", "\uff43lear"},
      {"wipe\u00a0all", "wipe\u00a0all"},
      {"", ""},
      {" - ", ""},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(normal_action(word), want) << word;
}

}  // namespace
}  // namespace qm::text
