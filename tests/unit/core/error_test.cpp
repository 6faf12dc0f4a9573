/*
 * Checks the error type's two text forms and the early return that QM_TRY gives to functions
 * returning a Result. The helpers build on one another: half fails on odd input, and quarter and
 * check_even pass that failure on, one with a value to return and one without. The last test
 * counts live objects to show that what a temporary Result hands out is an object in its own
 * right.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace qm {
namespace {

TEST(ErrorTest, DisplayPrefixesPerKind) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Error::config("x cannot be empty"), "configuration error: x cannot be empty", "Config(\"x cannot be empty\")"},
      {Error::http("down"), "http error: down", "Http(\"down\")"},
      {Error::serialization("bad"), "serialization error: bad", "Serialization(\"bad\")"},
      {Error::runtime(""), "runtime error: ", "Runtime(\"\")"},
      {Error::security_policy("DENY"), "security policy error: DENY", "SecurityPolicy(\"DENY\")"},
      {Error::security_storage("kr"), "security storage error: kr", "SecurityStorage(\"kr\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ErrorTest, NestedDisplayKeepsBothPrefixesAndDebugEscapes) {
  const Error inner = Error::http("timeout");
  EXPECT_EQ(Error::runtime(inner.display()).display(), "runtime error: http error: timeout");
  // The message holds two quotes, a backslash and a newline; debug() puts a backslash before the
  // first three and writes the newline as a backslash and n.
  EXPECT_EQ(Error::runtime("a \"q\"\\\n").debug(), "Runtime(\"a \\\"q\\\"\\\\\\n\")");
}

Result<int> half(int v) {
  // For a negative odd v the remainder is -1, which is not zero either, so it fails too.
  if (v % 2) return Error::runtime("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // QM_TRY yields the value or returns the error from this function: 8 gives 4 and then 2, while 6
  // gives 3, which the second call refuses.
  const int h = QM_TRY(half(v));
  return QM_TRY(half(h));
}

Result<void> check_even(int v) {
  QM_TRY(half(v));
  return {};
}

TEST(ErrorTest, TryPropagatesFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).ok());
  EXPECT_EQ(quarter(6).error().display(), "runtime error: odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error().kind(), Error::Kind::Runtime);
}

// Counts the live objects, so a loop can see whether what it walks is still there.
struct Counted {
  static inline int live = 0;
  Counted() { ++live; }
  // Copies and moves count as new objects because each one's destructor takes one off again.
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() { --live; }
};

// Moving the vector hands over its buffer without making elements, so the count stays at 3 on the
// way out.
Result<std::vector<Counted>> three() { return std::vector<Counted>(3); }

// What a temporary Result gives up (its value, its error) is moved out of
// it, so a range-for over it walks something that outlives the temporary.
TEST(ErrorTest, AValueTakenFromATemporaryOutlivesIt) {
  int seen = 0;
  for (const Counted& c : three().value()) {
    (void)c;
    EXPECT_EQ(Counted::live, 3);
    ++seen;
  }
  for (const Counted& c : *three()) {
    (void)c;
    EXPECT_EQ(Counted::live, 3);
    ++seen;
  }
  EXPECT_EQ(seen, 6);
  EXPECT_EQ(Counted::live, 0);
  static_assert(std::is_same_v<decltype(three().value()), std::vector<Counted>>);
  static_assert(std::is_same_v<decltype(*three()), std::vector<Counted>>);
  // A returned reference would show here as Error&&, so the plain type proves that the error comes
  // out by value.
  static_assert(std::is_same_v<decltype(half(1).error()), Error>);
  static_assert(std::is_same_v<decltype(check_even(1).error()), Error>);
}

}  // namespace
}  // namespace qm
