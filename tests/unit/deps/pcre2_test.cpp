// PCRE2 with UTF, UCP and JIT, as the tokenizer's split patterns need.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Compiles a pattern, then walks the subject from match to match and returns each matched text.
// Offsets count bytes, not characters, so they can cut the UTF-8 string directly.
std::vector<std::string> all_matches(const char* pattern, const std::string& subject) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
  EXPECT_NE(re, nullptr) << "compile error " << err;
  // Zero means that JIT compilation worked; a library built without JIT returns an error here.
  EXPECT_EQ(pcre2_jit_compile(re, PCRE2_JIT_COMPLETE), 0);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  // The limit bounds backtracking, so a costly pattern ends with an error.
  pcre2_set_match_limit(ctx, 100000);
  std::vector<std::string> out;
  PCRE2_SIZE start = 0;
  while (start <= subject.size() &&
         pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md, ctx) > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace_back(subject.substr(ov[0], ov[1] - ov[0]));
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  pcre2_match_context_free(ctx);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return out;
}

TEST(Pcre2, UnicodeClassesAndLookAhead) {
  // Letters of any script, and white space not followed by a non-space (look-ahead).
  EXPECT_EQ(all_matches(R"(\p{L}+)", "héllo Ωmega 42 日本"),
            (std::vector<std::string>{"héllo", "Ωmega", "日本"}));
  // Of the three spaces, the greedy match gives one back: the third is followed by "b", the first
  // two by a space.
  EXPECT_EQ(all_matches(R"(\s+(?!\S))", "a   b"), (std::vector<std::string>{"  "}));
  // Without PCRE2_UCP, \w would cover ASCII only and split the word at "ï".
  EXPECT_EQ(all_matches(R"(\w+)", "naïve"), (std::vector<std::string>{"naïve"}));
}

}  // namespace
