// Token counting: the encoding chosen for a model name, pinned counts of
// both encodings, and the chat prompt estimate's arithmetic.
#include "llm_budgeting/llm_tokenizer.h"

#include <gtest/gtest.h>

#include <thread>

#include "llm_budgeting/bpe_encoding.h"
#include "support/token_corpus.h"

namespace {

using qm::llm_budgeting::BpeEncoding;
using qm::llm_budgeting::count_text_tokens;
using qm::llm_budgeting::estimate_chat_prompt_tokens;
using qm::llm_budgeting::fallback_bpe;

std::uint32_t count(std::string_view model, std::string_view text) {
  auto r = count_text_tokens(model, text);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r : 0;
}

// A marker that is special in cl100k_base only: one token there, six in o200k_base.
constexpr std::string_view kFimPrefix = "<|fim_prefix|>";

TEST(LlmTokenizer, ModelNameChoosesTheEncoding) {
  struct Case {
    const char* model;
    bool o200k;
  };
  const Case cases[] = {
      {"gpt-4.1-mini", true}, {"gpt-4o", true}, {"gpt-5", true}, {"o3-pro-2030", true},
      {" GPT-4O-MINI\t", true},      // unknown to the table as written: fallback
      {"chatgpt-4o-latest", true},   // known to the table, though no fallback prefix fits
      {"gpt-4.5-preview", true},     // likewise
      {"", false}, {"o", false}, {"o2", false}, {"gpt-4", false}, {"gpt-3.5-turbo", false},
      {"text-embedding-3-small", false},
      {"text-davinci-003", false},  // an older encoding in the table: counted with the fallback
      {"mistral-large", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count(c.model, kFimPrefix), c.o200k ? 6u : 1u) << '"' << c.model << '"';
  }
}

TEST(LlmTokenizer, FallbackRule) {
  EXPECT_EQ(fallback_bpe("  O4-mini "), "o200k_base");
  EXPECT_EQ(fallback_bpe("\u3000gpt-5.1\u00a0"), "o200k_base");  // Unicode blanks are trimmed
  EXPECT_EQ(fallback_bpe("gpt-4"), "cl100k_base");
  EXPECT_EQ(fallback_bpe("ÉO1"), "cl100k_base");  // only ASCII letters are lower-cased; no prefix fits
  EXPECT_EQ(fallback_bpe(""), "cl100k_base");
}

TEST(LlmTokenizer, PinnedCounts) {
  struct Case {
    const char* encoding;
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {"o200k_base", "Hello, world!", {13225, 11, 2375, 0}},
      {"cl100k_base", "Hello, world!", {9906, 11, 1917, 0}},
      {"o200k_base", "<|endoftext|>", {199999}},
      {"cl100k_base", "<|endoftext|>", {100257}},
      {"o200k_base", "  hello   ", {220, 40617, 271}},
      {"cl100k_base", "  hello   ", {220, 24748, 262}},
      {"o200k_base", "我们今天去公园散步", {24809, 47256, 13817, 5312, 37075, 84748, 24952}},
      {"cl100k_base", "I'LL WAIT", {40, 6, 4178, 55490}},
      {"cl100k_base", "\xC5\xBF'S", {129, 123, 13575}},
  };
  for (const auto& c : cases) {
    auto enc = BpeEncoding::get(c.encoding);
    ASSERT_TRUE(enc.ok()) << enc.error().display();
    auto ids = (*enc)->encode(c.text);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, c.ids) << c.encoding << " " << c.text;
    EXPECT_EQ((*enc)->count(c.text).value(), c.ids.size());
  }
}

TEST(LlmTokenizer, EmptyAndBlankTexts) {
  EXPECT_EQ(count("gpt-4.1-mini", ""), 0u);
  EXPECT_GT(count("gpt-4.1-mini", "   \n\t"), 0u);  // white space is tokens
  EXPECT_EQ(count("gpt-4.1-mini", "\xFF\xFE"), count("gpt-4.1-mini", "\uFFFD\uFFFD"));
}

TEST(LlmTokenizer, MegabyteSinglePiecesAreCounted) {
  // One split piece each: a run of blanks and a run of letters, far beyond
  // what a quadratic merge or a small regex stack would get through.
  std::vector<std::string> texts(2);
  texts[0].assign(1 << 20, ' ');
  texts[0] += 'x';
  texts[1].assign(1 << 20, 'a');
  for (const auto& text : texts) {
    auto r = count_text_tokens("gpt-4.1-mini", text);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_GT(*r, 1000u);
    EXPECT_LT(*r, text.size() / 2);
  }
}

TEST(LlmTokenizer, ConcurrentCountsAgree) {
  // Each thread has its own regex stack and scratch space; the encodings are shared.
  const auto corpus = qm::test::token_corpus();
  auto total = [&](std::string_view model) {
    std::uint64_t n = 0;
    for (const auto& t : corpus) n += count_text_tokens(model, t).value_or(0);
    return n;
  };
  std::vector<std::uint64_t> totals(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    threads.emplace_back([&, i] { totals[i] = total(i % 2 ? "gpt-4" : "gpt-4o"); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < totals.size(); ++i) EXPECT_EQ(totals[i], total(i % 2 ? "gpt-4" : "gpt-4o"));
}

// Counts of long texts are remembered per encoding: a repeated text, a text
// a few words away, the same text under the other encoding, and texts that
// pushed earlier ones out all count as the encoding itself counts them.
TEST(LlmTokenizer, RememberedCountsEqualFreshCounts) {
  const BpeEncoding* cl100k = BpeEncoding::get("cl100k_base").value();
  const BpeEncoding* o200k = BpeEncoding::get("o200k_base").value();
  std::string base;
  for (int i = 0; base.size() < 4096; ++i) base += "tool definition " + std::to_string(i) + " {\"type\": \"object\"} ";
  std::string near = base;
  near.insert(100, " and four more");
  std::vector<std::string> texts{base, near, base.substr(0, 255), base.substr(0, 256), base + "<|endoftext|>"};
  // More than the remembered bytes, so the first ones are dropped on the way.
  for (int i = 0; i < 1200; ++i) texts.push_back(std::to_string(i) + base);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < texts.size(); i += round == 0 ? 1 : 37) {
      SCOPED_TRACE(i);
      EXPECT_EQ(count("gpt-4", texts[i]), cl100k->count(texts[i]).value());
      EXPECT_EQ(count("gpt-4o", texts[i]), o200k->count(texts[i]).value());
    }
  }
  EXPECT_NE(count("gpt-4", base), count("gpt-4", near));
  EXPECT_EQ(count("gpt-4", base + "<|endoftext|>"), count("gpt-4", base) + 1);
}

// A long text is counted in pieces cut after line feeds, each remembered on
// its own: every mix of the corpus's texts joined by line breaks, with the
// characters that matter on each side of the cut (punctuation and spaces
// before it, '/', digits, quotes, markers and non-ASCII after it), and a
// prompt that changes a few lines from one turn to the next, counts as the
// encoding counts the whole text.
TEST(LlmTokenizer, TextsCountedInPiecesCountAsAWhole) {
  const BpeEncoding* cl100k = BpeEncoding::get("cl100k_base").value();
  const BpeEncoding* o200k = BpeEncoding::get("o200k_base").value();
  const auto corpus = qm::test::token_corpus();
  const std::vector<std::string> joints = {"\n",  "\n\n", ".\n", " \n",  "\r\n", "\n/", "\n//x", "\n 1",
                                           "!\n/", "\n'", "\n's", "\n\t", "\n<|endoftext|>", "\n\u00e9",
                                           "\n\u00a0x", "\n\xff", "\xe2\x82\n"};
  std::vector<std::string> texts;
  for (std::size_t j = 0; j < joints.size(); ++j) {
    std::string text;
    for (std::size_t i = 0; i < corpus.size(); ++i) text += corpus[(i * 7 + j) % corpus.size()] + joints[(i + j) % joints.size()];
    texts.push_back(std::move(text));
  }
  for (int turn = 0; turn < 6; ++turn) {
    std::string prompt = "Current time (unix seconds): " + std::to_string(1797565071 + turn) + "\n";
    for (int line = turn; line < turn + 40; ++line) {
      prompt += "[2026-12-18 03:37] user: hello there, how are you doing " + std::to_string(line) +
                "\n[2026-12-18 03:37] assistant: Noted.\n";
    }
    texts.push_back(prompt + "AVAILABLE TOOLS (use ONLY these exact names): todo, reminders\n");
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(count("gpt-4", texts[i]), cl100k->count(texts[i]).value());
      EXPECT_EQ(count("gpt-4o", texts[i]), o200k->count(texts[i]).value());
    }
  }
}

TEST(LlmTokenizer, UnknownEncodingIsARuntimeError) {
  auto r = BpeEncoding::get("p50k_base");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), qm::Error::Kind::Runtime);
}

TEST(LlmTokenizer, ChatPromptEstimate) {
  const std::string m = "gpt-4.1-mini";
  const std::string ten = "one two three four five six seven eight nine ten";
  const std::string three = "a b c";
  ASSERT_EQ(count(m, ten), 10u);
  ASSERT_EQ(count(m, three), 3u);
  auto est = [&](std::string_view sys, std::string_view user, std::vector<std::string> history) {
    auto r = estimate_chat_prompt_tokens(m, sys, user, history);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : 0;
  };
  EXPECT_EQ(est("", "", {}), 4u);
  EXPECT_EQ(est(" \n", "\t", {"  ", ""}), 4u);  // blank texts add neither tokens nor overhead
  EXPECT_EQ(est(ten, "", {}), 20u);
  EXPECT_EQ(est(ten, "", {three, three}), 30u);
  EXPECT_EQ(est(ten, three, {"\u3000", three}), 10 + 6 + 3 + 6 + 3 + 2 + 4u);
  // Counted untrimmed: the leading blank is a token of its own here.
  EXPECT_EQ(est("", "  " + three, {}), count(m, "  " + three) + 6 + 4);
}

}  // namespace
