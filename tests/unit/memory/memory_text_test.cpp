// Time rendering, query phrases, the embedding blob and the model name.
#include "providers/memory/memory_text.h"

#include <gtest/gtest.h>

namespace {
using namespace qm::providers::memory;

TEST(FormatTimestamp, RendersTheMinuteInRangeAndTheNumberOutside) {
  // Seconds are dropped by rounding down, not toward zero, so -1 lands in the last minute of 1969.
  // Dates are rendered from the first second of year -9999 to the last of 9999; one second past
  // either end, the number itself comes back as text.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00"},
      {59, "1970-01-01 00:00"},
      {-1, "1969-12-31 23:59"},
      {1738159500, "2025-01-29 14:05"},
      {951782400, "2000-02-29 00:00"},
      {253402300799, "9999-12-31 23:59"},
      {253402300800, "253402300800"},
      {-377705116800, "-9999-01-01 00:00"},
      {-377705116801, "-377705116801"},
      {-62167219200, "0000-01-01 00:00"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_timestamp(secs), text) << secs;
  EXPECT_EQ(history_line(1738159500, "user", "hello"), "[2025-01-29 14:05] user: hello");
  EXPECT_EQ(recall_line(0, "x"), "[1970-01-01 00:00] x");
}

TEST(SanitizeFtsQuery, KeepsWordsInOrderAsOnePhrase) {
  // Punctuation only separates words, and the outer double quotes make FTS5 read NEAR and OR as
  // plain words instead of operators. The ideographic space U+3000 also separates and comes out as
  // an ASCII space. Input with no word left gives nullopt, not an empty phrase.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"What did \"Anna Berg\" say?", "\"What did Anna Berg say\""},
      {"  a*b -c (d): e  ", "\"a b c d e\""},
      {"?!... \"\" **", std::nullopt},
      {"", std::nullopt},
      {"Café 42 ½ naïve", "\"Café 42 ½ naïve\""},
      {"東京\u3000タワー", "\"東京 タワー\""},
      {"NEAR(a b) OR c", "\"NEAR a b OR c\""},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(sanitize_fts_query(query), want) << query;
}

TEST(VectorRecallDecision, NeedsFourWordsAndEighteenBytes) {
  // Four words but only 7 bytes, so the length alone refuses it.
  EXPECT_FALSE(long_enough_for_vector_recall("a b c d"));
  EXPECT_FALSE(long_enough_for_vector_recall("aaaa bbbb cccc dd"));    // 17 bytes
  EXPECT_TRUE(long_enough_for_vector_recall("aaaa bbbb cccc ddd"));    // 18 bytes
  EXPECT_TRUE(long_enough_for_vector_recall("  aaaa bbbb cccc ddd  "));
  // At 33 bytes the length would do, so the word count alone refuses it.
  EXPECT_FALSE(long_enough_for_vector_recall("averyveryverylongword another one"));  // 3 words
}

TEST(EncodeF32Blob, LittleEndianFloats) {
  // 1.0f is 0x3F800000, stored low byte first. The explicit length is needed because a string
  // built from the bare literal would end at its first zero byte.
  EXPECT_EQ(encode_f32_blob({1.0f}), std::string("\x00\x00\x80\x3F", 4));
  EXPECT_EQ(encode_f32_blob({1.0f, -2.0f}), std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8));
  EXPECT_EQ(encode_f32_blob({}), "");
}

TEST(NormalizeEmbeddingModel, DefaultsForBlankAndLocalNames) {
  // The local names are matched with their tag and by case: "Embeddinggemma:latest" and the
  // untagged name are kept as given. Other names only lose the whitespace around them.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "text-embedding-3-small"},
      {"", "text-embedding-3-small"},
      {"   ", "text-embedding-3-small"},
      {"EMBEDDINGGEMMA:300M", "text-embedding-3-small"},
      {"embeddinggemma:latest", "text-embedding-3-small"},
      {"Embeddinggemma:latest", "Embeddinggemma:latest"},
      {"embeddinggemma", "embeddinggemma"},
      {"  text-embedding-3-large \n", "text-embedding-3-large"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(normalize_embedding_model(name), want) << name.value_or("<none>");
}

}  // namespace
