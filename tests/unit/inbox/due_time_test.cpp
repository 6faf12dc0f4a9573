// Due times of plan steps, read against a fixed clock: 10 June 2026, 12:00
// local time, in a zone at UTC+02:00.
#include "inbox/due_time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace qm::inbox;
using nlohmann::json;

// Seconds east of UTC. The fixed clock returns this for whatever instant it is asked about, so
// daylight saving never shifts a result here.
constexpr std::int32_t kOffset = 2 * 3600;

// Reads the fields as if they were UTC and then takes the offset away, so the result does not
// depend on the zone of the machine running the tests. For example, local(2026, 6, 10, 12) is the
// instant 10:00 UTC.
std::int64_t local(int y, int m, int d, int h = 0, int mi = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return static_cast<std::int64_t>(timegm(&t)) - kOffset;
}

// The clock is two callables, one giving now and one giving the offset at an instant. It is static
// because callers keep only a reference to it.
const DueClock& fixed_clock() {
  static const DueClock clock{[] { return local(2026, 6, 10, 12); }, [](std::int64_t) { return kOffset; }};
  return clock;
}

// Relative phrases in a step's text count from this instant, while those in a due field count from
// now: "3 days from start" gives 4 June from the text and 13 June from a field.
const std::int64_t kPlanCreated = local(2026, 6, 1, 9, 30);  // a Monday

TEST(DueTime, StepsReadTheirFieldsThenDescriptionThenText) {
  const std::int64_t instant = local(2026, 7, 1, 8, 15);
  // Rows without a time of day expect local midnight, not the plan's 09:30. Moving a stale year
  // tries this year first: 2025-01-15 becomes 15 January 2026, which is before 10 June, so 2027 is
  // expected. The first 20xx year in the text decides whether to move at all: 2031 is not past, so
  // the 2024 date beside it stays.
  const struct {
    const char* name;
    json step;
    const char* text;
    std::optional<std::int64_t> due;
  } cases[] = {
      {"seconds", {{"due_at", instant}}, "", instant},
      {"milliseconds", {{"due_at", instant * 1000}}, "", instant},
      {"seconds as text", {{"due_at", std::to_string(instant)}}, "", instant},
      {"zero skipped for next field", {{"due_at", 0}, {"due", instant}}, "", instant},
      {"negative text skipped", {{"due_at", "-5"}, {"deadline", "2026-08-01"}}, "", local(2026, 8, 1)},
      {"compact date is seconds", {{"due_at", 20260801}}, "", 20260801},
      {"calendar date", {{"due_date", "2026-08-01"}}, "", local(2026, 8, 1)},
      // A date in a field whose year has gone by moves into this year, or the next once passed.
      {"field date still to come", {{"due_date", "2025-08-01"}}, "", local(2026, 8, 1)},
      {"field date passed", {{"due_date", "2025-03-01"}}, "", local(2027, 3, 1)},
      {"field leap day", {{"due_date", "2024-02-29"}}, "", local(2027, 2, 28)},
      {"field date in a phrase", {{"deadline", "ship 2025-08-01"}}, "", local(2026, 8, 1)},
      {"field date of this year kept", {{"due", "2026-03-01"}}, "", local(2026, 3, 1)},
      {"field phrase against now", {{"due", "3 days from start"}}, "", local(2026, 6, 13)},
      {"fraction is no due time", {{"due_at", 1.5}}, "", std::nullopt},
      {"labelled date not moved", {{"description", "Deadline: 2025-01-15"}}, "x", local(2025, 1, 15)},
      {"bare date in text moves on", {{"description", "Ship on 2025-01-15"}}, "x", local(2027, 1, 15)},
      {"stale date still to come", {{"description", "Ship on 2025-08-01"}}, "x", local(2026, 8, 1)},
      {"first named year decides", json::object(), "Launch in 2031, start 2024-05-01", local(2024, 5, 1)},
      {"years outside 20xx", json::object(), "Cut-off 1999-12-31", local(1999, 12, 31)},
      {"from start against the plan", json::object(), "3 days from start", local(2026, 6, 4)},
      {"from now against the plan", json::object(), "Review 2 weeks from now", local(2026, 6, 15)},
      {"time of day stays", json::object(), "tomorrow 5pm", local(2026, 6, 2, 17)},
      {"clock time", json::object(), "Call at 17:00", local(2026, 6, 1, 17)},
      {"noon", json::object(), "Lunch at noon", local(2026, 6, 1, 12)},
      {"midnight is a time", json::object(), "friday midnight", local(2026, 6, 5)},
      {"weekday", json::object(), "Send it friday", local(2026, 6, 5)},
      {"next weekday", json::object(), "Send it next friday", local(2026, 6, 12)},
      {"month name", json::object(), "Launch on June 20th", local(2026, 6, 20)},
      {"day month year", json::object(), "Launch 3 March 2027", local(2027, 3, 3)},
      {"slashes month first", json::object(), "Due 03/04/2026", local(2026, 3, 4)},
      {"slashes day first when month first fails", json::object(), "Due 25/12/2026", local(2026, 12, 25)},
      {"impossible labelled date tries on", json::object(), "Due: 2026-02-30, moved to 7/15/2026", local(2026, 7, 15)},
      {"in months", json::object(), "in 1 month", local(2026, 7, 1)},
      {"nothing readable", json::object(), "Write the report", std::nullopt},
      {"blank", json::object(), "   ", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_plan_step_due_at(c.step, c.text, kPlanCreated, fixed_clock()), c.due) << c.name;
  }
}

TEST(DueTime, CalendarDatesAreStrict) {
  const auto day = local(2025, 3, 4);
  // Either separator, single digits, spaces around the parts and a leading plus sign all give the
  // same local midnight.
  for (const char* same : {"2025-03-04", "2025/3/4", " 2025 / 03 / 04 ", "+2025-03-04"}) {
    EXPECT_EQ(parse_yyyy_mm_dd_to_unix(same, fixed_clock()), day) << same;
  }
  // An impossible day or month is refused, not rolled over into the next one: 30 February does not
  // become 2 March. Anything after the day, even a lone dash, also refuses the whole text.
  for (const char* bad : {"2025-02-30", "2025-13-01", "2025-03-04T10:00", "04-03-2025", "2025-03-04-", "2025-03"}) {
    EXPECT_EQ(parse_yyyy_mm_dd_to_unix(bad, fixed_clock()), std::nullopt) << bad;
  }
  // A real leap day is read, and its past year is kept: moving stale years is not this function's
  // work.
  EXPECT_EQ(parse_yyyy_mm_dd_to_unix("2024-02-29", fixed_clock()), local(2024, 2, 29));
}

TEST(DueTime, StaleYearsMoveToTheNextDateStillToCome) {
  // The month, day and time of day carry over; 29 February falls back to the 28th because 2027 has
  // no leap day.
  EXPECT_EQ(with_local_year(local(2024, 2, 29, 9), 2027, fixed_clock()), local(2027, 2, 28, 9));
  EXPECT_EQ(with_local_year(local(2024, 2, 29), 10000, fixed_clock()), std::nullopt);
  // Seen from 10 June 2026, 1 March has passed and goes to 2027, while 1 September is still to
  // come and stays in 2026.
  EXPECT_EQ(normalize_due_year_if_stale(local(2024, 3, 1), "by 2024-03-01", fixed_clock()), local(2027, 3, 1));
  EXPECT_EQ(normalize_due_year_if_stale(local(2024, 9, 1), "by 2024-09-01", fixed_clock()), local(2026, 9, 1));
  // The year written in the text decides, not the year of the instant. Without a stale year in the
  // text, a 2024 instant comes back unchanged.
  EXPECT_EQ(normalize_due_year_if_stale(local(2024, 9, 1), "no year", fixed_clock()), local(2024, 9, 1));
  EXPECT_EQ(normalize_due_year_if_stale(local(2024, 9, 1), "in 2026", fixed_clock()), local(2024, 9, 1));
}

TEST(DueTime, TheReaderCombinesOneDateAndOneTime) {
  // The base fills in whatever the text leaves out: a date alone keeps 09:30, and a time alone
  // keeps 1 June.
  const LocalDateTime base{2026, 6, 1, 9, 30, 0};
  EXPECT_EQ(read_natural_date("in 3 days", base, SlashOrder::MonthFirst), (LocalDateTime{2026, 6, 4, 9, 30, 0}));
  EXPECT_EQ(read_natural_date("5 pm", base, SlashOrder::MonthFirst), (LocalDateTime{2026, 6, 1, 17, 0, 0}));
  EXPECT_EQ(read_natural_date("12am", base, SlashOrder::MonthFirst), (LocalDateTime{2026, 6, 1, 0, 0, 0}));
  EXPECT_EQ(read_natural_date("1/31/2027", base, SlashOrder::MonthFirst), (LocalDateTime{2027, 1, 31, 9, 30, 0}));
  // Day first would make 31 the month, so nothing is read; the reader does not turn to the other
  // order by itself.
  EXPECT_EQ(read_natural_date("1/31/2027", base, SlashOrder::DayFirst), std::nullopt);
  EXPECT_EQ(read_natural_date("Jan 31 2027 at 08:05", base, SlashOrder::MonthFirst),
            (LocalDateTime{2027, 1, 31, 8, 5, 0}));
  // Adding a month holds the day to the length of the new month, so 31 January gives 28 February
  // and not a day in March.
  EXPECT_EQ(read_natural_date("in 1 month", LocalDateTime{2026, 1, 31, 0, 0, 0}, SlashOrder::MonthFirst),
            (LocalDateTime{2026, 2, 28, 0, 0, 0}));
  // "marketing" begins like a short month name, but letters inside a longer word must not count as
  // a month.
  EXPECT_EQ(read_natural_date("marketing review", base, SlashOrder::MonthFirst), std::nullopt);
}

}  // namespace
