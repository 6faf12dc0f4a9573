/*
 * Checks authorize(), which returns nothing for an accepted request and a finished 401 answer for
 * a refused one. The token may come as a bearer value or in x-api-key, and one match is enough. A
 * table of header lists covers the rules, and the other tests cover the configured token and the
 * comparison function.
 */
#include <gtest/gtest.h>

#include "daemon/auth.h"

namespace {

using qm::daemon::authorize;
using qm::daemon::http::Headers;

// Adds the fields in the order given, so a name can be listed twice, as the last case in the table
// does.
Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Headers h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

TEST(Authorize, AcceptsAndRefusesByTheHeaderRules) {
  const std::string token = "tok-123";
  // Letter case is ignored in field names but counts in the Bearer prefix and in the token. With a
  // lower-case prefix the bearer value is no match, so that request passes only when x-api-key is
  // right.
  struct Case {
    const char* what;
    Headers h;
    bool accepted;
  } cases[] = {
      {"bearer", headers({{"authorization", "Bearer tok-123"}}), true},
      {"bearer, field name in capitals", headers({{"Authorization", "Bearer tok-123"}}), true},
      {"bearer with padding around the token", headers({{"authorization", "Bearer    tok-123  "}}), true},
      {"lower-case prefix", headers({{"authorization", "bearer tok-123"}}), false},
      {"lower-case prefix, right x-api-key", headers({{"authorization", "bearer tok-123"}, {"x-api-key", "tok-123"}}), true},
      {"token without prefix", headers({{"authorization", "tok-123"}}), false},
      {"x-api-key alone", headers({{"X-Api-Key", " tok-123 "}}), true},
      {"wrong bearer, right key", headers({{"authorization", "Bearer nope"}, {"x-api-key", "tok-123"}}), true},
      {"right bearer, wrong key", headers({{"authorization", "Bearer tok-123"}, {"x-api-key", "nope"}}), true},
      {"letter case differs", headers({{"x-api-key", "TOK-123"}}), false},
      {"longer token", headers({{"x-api-key", "tok-1234"}}), false},
      {"byte above 0x7E", headers({{"x-api-key", "tok-123\xC3\xA9"}}), false},
      {"no headers", headers({}), false},
      {"only the first value counts", headers({{"x-api-key", "nope"}, {"x-api-key", "tok-123"}}), false},
  };
  for (const auto& c : cases) {
    auto refusal = authorize(c.h, token);
    // A value means refusal, hence the negation.
    EXPECT_EQ(!refusal.has_value(), c.accepted) << c.what;
    if (refusal) {
      EXPECT_EQ(refusal->status, 401) << c.what;
      EXPECT_EQ(refusal->body, R"({"error":"Unauthorized"})") << c.what;
      EXPECT_EQ(refusal->content_type, "application/json");
    }
  }
}

TEST(Authorize, ConfiguredTokenIsTrimmedAndABlankOneRefusesEverything) {
  EXPECT_FALSE(authorize(headers({{"x-api-key", "abc"}}), "  abc\n").has_value());
  // Both sides are empty once trimmed, and two empty strings compare equal, so a blank configured
  // token needs a refusal of its own; without it an empty key would be let in.
  EXPECT_TRUE(authorize(headers({{"x-api-key", ""}}), "   ").has_value());
  EXPECT_TRUE(authorize(headers({{"authorization", "Bearer "}}), "").has_value());
}

TEST(Authorize, ConstantTimeEqualIsPlainEquality) {
  using qm::daemon::constant_time_equal;
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // One text is the start of the other, so a comparison over the shorter length alone would
  // wrongly call them equal.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
