#include "todo/sizing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qm::todo {
namespace {

struct SizingCase {
  std::string label;
  std::string title;
  std::optional<std::string> notes;
  TodoSizing want;
};

TodoSizing sizing(const char* size, int points, int opt, int likely, int pess) {
  return TodoSizing{size, points, opt, likely, pess};
}

// Texts whose keyword score lands in each band, without touching the multiplier.
std::string band_text(int band) {
  switch (band) {
    case 0:
      return "call ann";  // score 1
    case 1:
      return "fix test";  // 3
    case 2:
      return "refactor fix test";  // 5
    case 3:
      return "refactor fix test api urgent";  // 7
    default: {                                // 8 + length bonus 1
      std::string t = "refactor fix test api urgent ui ";
      // The words take 32 bytes, so 68 letters of padding bring the text to 100, long enough for
      // the length bonus.
      return t + std::string(100 - t.size(), 'z');
    }
  }
}

std::vector<SizingCase> cases() {
  std::vector<SizingCase> out;
  // The keyword path's whole outcome table: size band by multiplier word.
  const char* sizes[] = {"XS", "S", "M", "L", "XL"};
  const int points[] = {1, 2, 3, 5, 8};
  const char* multiplier_words[] = {"incident", "cross-team", "", "typo"};
  // Rows are bands, columns are multiplier words, and each cell holds optimistic, likely and
  // pessimistic minutes. The likely value is the band's base times the multiplier, and the other
  // two are 0.55 and 1.85 of the already rounded likely value. For XS with "incident", 75 x 1.5 =
  // 112.5 gives 113, then 62.15 gives 62 and 209.05 gives 209; starting from 112.5 would have
  // given 208.
  const int table[5][4][3] = {
      {{62, 113, 209}, {54, 98, 181}, {41, 75, 139}, {33, 60, 111}},
      {{124, 225, 416}, {107, 195, 361}, {83, 150, 278}, {66, 120, 222}},
      {{186, 338, 625}, {161, 293, 542}, {124, 225, 416}, {99, 180, 333}},
      {{310, 563, 1042}, {268, 487, 901}, {206, 375, 694}, {165, 300, 555}},
      {{495, 900, 1665}, {429, 780, 1443}, {330, 600, 1110}, {264, 480, 888}},
  };
  for (int b = 0; b < 5; ++b) {
    for (int m = 0; m < 4; ++m) {
      const auto& e = table[b][m];
      // The band words go into the title and the multiplier word into the notes, so these cases
      // also show that both texts are scored together.
      out.push_back({std::string(sizes[b]) + " x " + (*multiplier_words[m] ? multiplier_words[m] : "plain"),
                     band_text(b), std::string(multiplier_words[m]), sizing(sizes[b], points[b], e[0], e[1], e[2])});
    }
  }
  // 3 + 86 = 89 bytes, the shortest length that earns a bonus; the next case drops one byte to
  // land just below it.
  const std::string pad89 = "fix" + std::string(86, 'z');
  // Explicit points are worth 75 minutes each, so 13 points give 975 whatever the size says. Times
  // use working units: a day is 480 minutes, a week 5 x 480 = 2400, and anything under 30 is
  // raised to 30. A time estimate alone still yields M and 3 points. Lines that cannot be read,
  // such as "3h" or points beyond 32 bits, are ignored and the keywords decide.
  const std::vector<SizingCase> examples = {
      {"fix typo", "Fix typo in README", std::nullopt, sizing("XS", 1, 33, 60, 111)},
      {"ui counts once", "Rebuild the UI", std::nullopt, sizing("XS", 1, 41, 75, 139)},
      {"security api migration", "Security review of API migration", std::nullopt, sizing("L", 5, 310, 563, 1042)},
      {"refactor integration tests", "Refactor billing integration tests", std::nullopt, sizing("M", 3, 161, 293, 542)},
      {"89 bytes earn a length bonus", pad89, std::nullopt, sizing("S", 2, 83, 150, 278)},
      {"88 bytes earn none", pad89.substr(1), std::nullopt, sizing("XS", 1, 41, 75, 139)},
      {"length bonus capped at 3", "fix" + std::string(1000, 'z'), std::nullopt, sizing("M", 3, 124, 225, 416)},
      {"explicit size beats keywords", "security migration", "T-Shirt Size: L", sizing("L", 5, 206, 375, 694)},
      {"explicit size and points", "x", "T-Shirt Size: XS | Story Points: 13", sizing("XS", 13, 536, 975, 1804)},
      {"lower-case xxl", "x", "t-shirt size: xxl", sizing("XXL", 8, 330, 600, 1110)},
      {"points alone", "x", "Story points: 4", sizing("M", 4, 165, 300, 555)},
      {"zero points fall to keywords", "Call Ann", "Story points: 0", sizing("XS", 1, 41, 75, 139)},
      {"points beyond 32 bits", "Call Ann", "Story points: 99999999999", sizing("XS", 1, 41, 75, 139)},
      {"non-ASCII digits", "Call Ann", "Story points: \u0663", sizing("XS", 1, 41, 75, 139)},
      {"ten minutes floored", "x", "Time estimate: 10 minutes", sizing("M", 3, 17, 30, 56)},
      {"two hours", "x", "Time estimate: 2 hours", sizing("M", 3, 66, 120, 222)},
      {"one week", "x", "Time estimate: 1 week", sizing("M", 3, 1320, 2400, 4440)},
      {"zero days count as one", "x", "Time estimate: 0 days", sizing("M", 3, 264, 480, 888)},
      {"months read as minutes", "x", "Time estimate: 3 months", sizing("M", 3, 17, 30, 56)},
      {"3h has no accepted unit", "Call Ann", "Time estimate: 3h", sizing("XS", 1, 41, 75, 139)},
      {"bare number has no unit", "Call Ann", "Time estimate: 45", sizing("XS", 1, 41, 75, 139)},
      {"first size line counts", "x", "T-Shirt Size: S\nT-Shirt Size: XL", sizing("S", 2, 83, 150, 278)},
      {"size line in the title", "T-Shirt Size: XL task", std::nullopt, sizing("XL", 8, 330, 600, 1110)},
  };
  out.insert(out.end(), examples.begin(), examples.end());
  return out;
}

TEST(TodoSizing, MatchesTheSizingTables) {
  for (const auto& c : cases()) {
    EXPECT_EQ(infer_todo_sizing(c.title, c.notes), c.want) << c.label;
  }
}

TEST(TodoSizing, HugeEstimatesSaturate) {
  // 2,000,000,000 x 2400 minutes is far beyond 32 bits, so the values must stop at the maximum and
  // not wrap. 0.55 of that maximum is still about 1.18 billion, hence the lower bound on the
  // optimistic value.
  const TodoSizing s = infer_todo_sizing("x", std::string("Time estimate: 2000000000 weeks"));
  EXPECT_EQ(s.estimate_likely_minutes, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(s.estimate_pessimistic_minutes, std::numeric_limits<std::int32_t>::max());
  EXPECT_GT(s.estimate_optimistic_minutes, 1'000'000'000);
}

TEST(TodoSizing, ExplicitReaderTakesFirstMatches) {
  // Labels match in either case and need no separator between them; the second points value is
  // ignored, and 3 hrs becomes 180 minutes.
  const ExplicitSizing e = parse_explicit_todo_sizing("story points: 2 Story Points: 5 time estimate: 3 hrs");
  EXPECT_FALSE(e.t_shirt_size);
  EXPECT_EQ(e.story_points, 2);
  EXPECT_EQ(e.likely_minutes, 180);
}

TEST(TodoModality, CanonicalisesAcceptedWordsAndRefusesOthers) {
  const std::pair<const char*, const char*> accepted[] = {
      {"call", "call"},    {"phone", "call"},      {"phone_call", "call"},   {"  Phone ", "call"},
      {"email", "email"},  {"MAIL", "email"},      {"text", "text"},         {"SMS", "text"},
      {"message", "text"}, {"meeting", "meeting"}, {"in_person", "meeting"}, {"In-Person", "meeting"},
      {"other", "other"},
  };
  for (const auto& [in, want] : accepted) {
    auto got = normalize_modality(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Only listed spellings pass: "phone_call" is accepted but "phone call" is not. display() puts
  // "runtime error: " before the text that message() returns.
  for (const char* refused : {"", "video", "phone call", "e-mail"}) {
    auto got = normalize_modality(refused);
    ASSERT_FALSE(got.ok()) << refused;
    EXPECT_EQ(got.error().display(), "runtime error: Unsupported modality. Allowed: call, email, text, meeting, other");
  }
}

TEST(TodoDependencyRefs, NormalizeAndReadFromNotes) {
  // References are trimmed, lower-cased and stripped of blanks and repeats, keeping the order of
  // first appearance.
  EXPECT_EQ(normalize_dependency_refs({" A ", "a", "", "b"}), (std::vector<std::string>{"a", "b"}));
  // A bar or line break ends a list, so "Story Points: 3" is not taken for a reference, and task-1
  // from the second list merges with the first.
  EXPECT_EQ(parse_dependency_refs_from_notes("Depends on: Task-1, task-2 | Story Points: 3\nBlocked by: task-1; X"),
            (std::vector<std::string>{"task-1", "task-2", "x"}));
  EXPECT_EQ(parse_dependency_refs_from_notes("dependency_refs: A | requires : b"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_dependency_refs_from_notes("nothing to see").empty());
}

}  // namespace
}  // namespace qm::todo
