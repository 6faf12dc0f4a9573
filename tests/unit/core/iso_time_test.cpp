/*
 * Checks that a date and time with an offset is read as Unix seconds and that the other texts in
 * the table give no value. One table pairs each text with its answer, and one loop compares them.
 */
#include "core/iso_time.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// The offset is taken off the local time: 21:24:54+0530 less 5 h 30 min is 15:54:54, and
// 05:54:54-10 plus 10 h is the same. A fraction is dropped, not rounded, and missing seconds count
// as 0, hence kAt - 54.
TEST(IsoTime, ADateAndTimeWithItsOffsetIsItsUnixSecondsAndAnythingElseIsNone) {
  constexpr std::int64_t kAt = 1797695694;  // 2026-12-19T15:54:54Z
  const struct {
    const char* text;
    // Absence is the only mark of refusal, since 0 and -1 are real answers around the epoch.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2026-12-19T15:54:54Z", kAt},
      {"2026-12-19t15:54:54z", kAt},
      {"2026-12-19 15:54:54Z", kAt},
      {"  2026-12-19T15:54:54Z\n", kAt},
      {"2026-12-19T15:54:54.999Z", kAt},
      {"2026-12-19T15:54:54,5Z", kAt},
      {"2026-12-19T16:54:54+01:00", kAt},
      {"2026-12-19T21:24:54+0530", kAt},
      {"2026-12-19T05:54:54-10", kAt},
      {"2026-12-19T15:54Z", kAt - 54},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2026-12-19T15:54:54", std::nullopt},  // no offset: its zone is unknown
      {"2026-12-19", std::nullopt},
      {"2026-12-19T", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-19T24:00:00Z", std::nullopt},
      {"2026-12-19T15:60:00Z", std::nullopt},
      {"2026-12-19T15:54:60Z", std::nullopt},
      {"2026-12-19T15:54:54.Z", std::nullopt},
      {"2026-12-19T15:54:54+24:00", std::nullopt},
      {"2026-12-19T15:54:54+01:", std::nullopt},
      {"2026-12-19T15:54:54Z trailing", std::nullopt},
      {"2026-1-19T15:54:54Z", std::nullopt},
      {"20261219T155454Z", std::nullopt},
      {"1797695694", std::nullopt},
      {"next friday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_unix_seconds(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace qm
