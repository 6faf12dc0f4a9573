// Due times of plan steps: Unix seconds or milliseconds in a field, calendar
// dates, labelled dates ("Deadline: 2025-09-30"), relative phrases ("3 weeks
// from start") and a small English date reader, all read in local time. The
// clock and the local UTC offset are injected so tests can fix both.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::inbox {

struct DueClock {
  std::function<std::int64_t()> now;                                // Unix seconds
  std::function<std::int32_t(std::int64_t instant)> utc_offset_at;  // seconds east of UTC
};
// The system clock (0 before 1970) and the machine's zone (UTC when unknown).
const DueClock& system_due_clock();

// A wall-clock reading in the proleptic Gregorian calendar.
struct LocalDateTime {
  std::int32_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool operator==(const LocalDateTime&) const = default;
};

enum class SlashOrder { MonthFirst, DayFirst };

// The date reader. It looks through the whole text (ASCII case ignored) for
// one date and one time of day and combines them; what it does not know it
// skips. Grammar, first construct found in this order:
//   date    := iso | slash | named | relative | keyword | weekday
//   iso     := YYYY "-" M "-" D   (an impossible one is skipped)
//   slash   := A "/" B [ "/" YY | "/" YYYY ]   A/B month/day or day/month as
//              asked; a two-digit year is 20YY; no year is the base year; an
//              impossible date makes the whole reading fail
//   named   := MONTH D [st|nd|rd|th] [","] [YYYY] | D [st|nd|rd|th] [of] MONTH [","] [YYYY]
//              (MONTH: full English name or jan..dec, "sept"; no year: base year)
//   relative:= "in" N UNIT   UNIT: minute(s) hour(s) day(s) week(s) month(s) year(s)
//            | "next" ("week" | "month" | "year")
//              (months and years keep the day, clamped to the month's end)
//   keyword := "today" | "tonight" | "tomorrow" | "yesterday"
//   weekday := ["on" | "this"] WEEKDAY -> the first such day after the base
//              date (1 to 7 days on); "next" WEEKDAY -> a week after that
//   time    := H ":" MM [":" SS] [am|pm] | H (am|pm) | "noon" | "midnight"
// A time alone is on the base date; a date without a time keeps the base
// time of day (relative units move it); neither fails.
std::optional<LocalDateTime> read_natural_date(std::string_view text, const LocalDateTime& base, SlashOrder order);

// A step's due time: its due fields ("due_at", "due_ts", "due", "due_date",
// "due_on", "deadline", "target_date") against now, else its "description"
// and then its step text against `anchor` (the plan's creation).
std::optional<std::int64_t> parse_plan_step_due_at(const nlohmann::json& step, std::string_view step_text,
                                                   std::int64_t anchor, const DueClock& clock = system_due_clock());
// One field value: seconds or milliseconds (a number or its digits), a
// calendar date (a past year moved forward), a phrase.
std::optional<std::int64_t> parse_due_at_value(const nlohmann::json& value, const DueClock& clock);
// Free text: a labelled date, a bare date (stale years moved forward), else
// the date reader against `anchor`; without a time of day in the text the
// result is local midnight.
std::optional<std::int64_t> parse_due_at_from_text(std::string_view text, std::int64_t anchor, const DueClock& clock);
// "Y-M-D" (or "/"), parts trimmed, as local midnight; impossible dates fail.
std::optional<std::int64_t> parse_yyyy_mm_dd_to_unix(std::string_view text, const DueClock& clock);
// When the text names a year 2000-2099 before the current one, the due time
// moves to the current year, or the next when that date has passed.
std::int64_t normalize_due_year_if_stale(std::int64_t due, std::string_view text, const DueClock& clock);
// The same local date and time in `year` (29 February becomes the 28th).
std::optional<std::int64_t> with_local_year(std::int64_t due, std::int32_t year, const DueClock& clock);

}  // namespace qm::inbox
