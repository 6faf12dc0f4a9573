/*
 * Turns due dates written as epoch numbers, calendar dates or English phrases into Unix seconds,
 * using a DueClock for the current time and the UTC offset. Strict numeric forms are tried first.
 * Free text is then read as wall-clock fields relative to a base moment, with the date and the
 * time of day found separately and joined afterwards. Calendar arithmetic runs on local seconds
 * that carry no offset, and the offset is applied only when crossing to or from an instant. A
 * reader that finds nothing returns an empty optional, which lets its caller try the next form.
 */
#include "inbox/due_time.h"
#include "core/json_int.h"

#include <date/date.h>

#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <string>

#include "core/text.h"
#include "guardrails/regex.h"
#include "inbox/step_fields.h"
#include "planning/step_refs.h"

namespace qm::inbox {

using guardrails::Regex;
using nlohmann::json;

namespace {

constexpr std::int32_t kMinYear = -9999;
constexpr std::int32_t kMaxYear = 9999;
constexpr std::int64_t kDay = 86400;

// Division that rounds down rather than toward zero, so moments before 1970 fall on the right day:
// floor_div(-1, 86400) is -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool valid_date(std::int32_t y, unsigned m, unsigned d) {
  // Checked before date::year is built, since that type holds 16 bits and a larger year would be
  // cut to a different one.
  if (y < kMinYear || y > kMaxYear) return false;
  return date::year_month_day{date::year{y}, date::month{m}, date::day{d}}.ok();
}

// The month must be 1 to 12; the year matters only for February.
unsigned last_day(std::int32_t y, unsigned m) {
  return static_cast<unsigned>(date::year_month_day_last{date::year{y}, date::month_day_last{date::month{m}}}.day());
}

// Wall-clock seconds since 1970-01-01 00:00 of a valid reading.
std::int64_t local_seconds(const LocalDateTime& t) {
  const auto days = date::sys_days{date::year{t.year} / date::month{t.month} / date::day{t.day}}.time_since_epoch().count();
  return static_cast<std::int64_t>(days) * kDay + t.hour * 3600 + t.minute * 60 + t.second;
}

// None outside the supported years.
std::optional<LocalDateTime> from_local_seconds(std::int64_t s) {
  // Far beyond ±9999 years: refuse before the day count overflows the calendar type.
  constexpr std::int64_t kLimit = 4'000'000LL * 366 * kDay;
  // The limit is 1,464,000,000 days, which still fits the int cast below.
  if (s > kLimit || s < -kLimit) return std::nullopt;
  const std::int64_t days = floor_div(s, kDay);
  // Stays within 0 to 86399 for negative input too: s = -1 gives day -1 and rest 86399, which is
  // 1969-12-31 23:59:59.
  const std::int64_t rest = s - days * kDay;
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
  const int y = static_cast<int>(ymd.year());
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  return LocalDateTime{y, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

// Dates and instants convert with the offset in force now.
std::int32_t current_offset(const DueClock& clock) { return clock.utc_offset_at(clock.now()); }

// Uses the same offset as to_instant, so a reading taken here, edited and converted back keeps its
// wall-clock fields. With a different offset on one side, a midnight could slip to the
// neighbouring day.
std::optional<LocalDateTime> to_local(std::int64_t instant, const DueClock& clock) {
  return from_local_seconds(instant + current_offset(clock));
}

// The offset counts seconds east of UTC and is therefore subtracted: at +7200, 1970-01-02 00:00
// becomes 86400 - 7200 = 79200.
std::int64_t to_instant(const LocalDateTime& t, const DueClock& clock) { return local_seconds(t) - current_offset(clock); }

// Seconds, or milliseconds from 10^12 on; zero and below give nothing.
std::optional<std::int64_t> epoch_value(std::int64_t v) {
  if (v <= 0) return std::nullopt;
  // 1,700,000,000,000 becomes 1,700,000,000, while 1,700,000,000 stays as it is.
  return v >= 1'000'000'000'000LL ? v / 1000 : v;
}

// An optional sign then ASCII digits, within 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const auto v = ascii_number<std::int64_t>(s, !negative);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

// Has no word boundaries, so it also finds the date at the front of "2024-03-05T10:00". Month and
// day need two digits each, and the two separators may differ.
const Regex& bare_date_re() {
  static const Regex re(R"((\d{4}[-/]\d{2}[-/]\d{2}))");
  return re;
}

std::optional<std::string_view> first_group(const Regex& re, std::string_view text) {
  auto m = re.first_match(text);
  if (!m || m->size() < 2) return std::nullopt;
  return (*m)[1];
}

// --- the date reader ---------------------------------------------------

constexpr std::pair<std::string_view, unsigned> kMonths[] = {
    {"january", 1}, {"jan", 1},  {"february", 2}, {"feb", 2},  {"march", 3},     {"mar", 3},
    {"april", 4},   {"apr", 4},  {"may", 5},      {"june", 6}, {"jun", 6},       {"july", 7},
    {"jul", 7},     {"august", 8}, {"aug", 8},    {"september", 9}, {"sept", 9}, {"sep", 9},
    {"october", 10}, {"oct", 10}, {"november", 11}, {"nov", 11}, {"december", 12}, {"dec", 12},
};
constexpr std::pair<std::string_view, unsigned> kWeekdays[] = {  // ISO: Monday 1 .. Sunday 7
    {"monday", 1}, {"mon", 1}, {"tuesday", 2}, {"tue", 2}, {"tues", 2}, {"wednesday", 3}, {"wed", 3},
    {"thursday", 4}, {"thu", 4}, {"thurs", 4}, {"friday", 5}, {"fri", 5}, {"saturday", 6}, {"sat", 6},
    {"sunday", 7}, {"sun", 7},
};

// Ignores ASCII case and matches whole words only. Both tables number from 1, which leaves 0 free
// to mean "not found".
template <std::size_t N>
unsigned lookup(const std::pair<std::string_view, unsigned> (&table)[N], std::string_view word) {
  const std::string lower = planning::ascii_lower(word);
  for (const auto& [w, v] : table) {
    if (w == lower) return v;
  }
  return 0;
}

// The parentheses form a capture group, so they count in the group numbers used by read_date. Each
// word here needs an entry in kMonths; without one, lookup gives 0 and the date is refused as
// impossible.
#define QM_MONTH "(january|jan|february|feb|march|mar|april|apr|may|june|jun|july|jul|august|aug|september|sept|sep|october|oct|november|nov|december|dec)"
// Keep in step with kWeekdays: a word missing there would give 0, which the modulo in read_date
// treats like Sunday.
#define QM_WEEKDAY "(monday|mon|tuesday|tues|tue|wednesday|wed|thursday|thurs|thu|friday|fri|saturday|sat|sunday|sun)"

// Keeps the time of day. A move that leaves the supported years returns the date unchanged.
LocalDateTime add_days(LocalDateTime t, std::int64_t days) {
  const auto moved = from_local_seconds(local_seconds(t) + days * kDay);
  return moved.value_or(t);
}

// Counts months from year 0 and clamps the day to the target month: 2024-01-31 plus 1 gives index
// 24289, so year 2024, month 2, day 29. The year may leave the supported range, in which case the
// day is not clamped.
LocalDateTime add_months(LocalDateTime t, std::int64_t months) {
  const std::int64_t index = static_cast<std::int64_t>(t.year) * 12 + (t.month - 1) + months;
  t.year = static_cast<std::int32_t>(floor_div(index, 12));
  t.month = static_cast<unsigned>(index - floor_div(index, 12) * 12) + 1;
  if (t.year >= kMinYear && t.year <= kMaxYear) t.day = std::min(t.day, last_day(t.year, t.month));
  return t;
}

// Replaces only the date; the time of day stays that of the base.
std::optional<LocalDateTime> on_date(const LocalDateTime& base, std::int32_t y, unsigned m, unsigned d) {
  if (!valid_date(y, m, d)) return std::nullopt;
  LocalDateTime t = base;
  t.year = y;
  t.month = m;
  t.day = d;
  return t;
}

// The date part; `failed` is set when a date was written but is impossible.
std::optional<LocalDateTime> read_date(std::string_view text, const LocalDateTime& base, SlashOrder order, bool& failed) {
  // The lookahead stops the day from matching the first two digits of a longer number.
  static const Regex kIso(R"((?i)\b(\d{4})-(\d{1,2})-(\d{1,2})(?!\d))");
  static const Regex kSlash(R"(\b(\d{1,2})/(\d{1,2})(?:/(\d{4}|\d{2}))?\b)");
  // The word boundary after the day keeps "March 2024" from being read as March 20.
  static const Regex kMonthDay("(?i)\\b" QM_MONTH "\\.?\\s+(\\d{1,2})(?:st|nd|rd|th)?\\b(?:,?\\s+(\\d{4})\\b)?");
  static const Regex kDayMonth("(?i)\\b(\\d{1,2})(?:st|nd|rd|th)?\\s+(?:of\\s+)?" QM_MONTH "\\b\\.?(?:,?\\s+(\\d{4})\\b)?");
  static const Regex kIn(R"((?i)\bin\s+(\d+)\s+(minutes?|hours?|days?|weeks?|months?|years?)\b)");
  static const Regex kNext(R"((?i)\bnext\s+(week|month|year)\b)");
  static const Regex kKeyword(R"((?i)\b(today|tonight|tomorrow|yesterday)\b)");
  static const Regex kWeekday("(?i)\\b(?:(next|this|on)\\s+)?" QM_WEEKDAY "\\b");

  auto num = [](std::string_view s) { return ascii_number<std::int64_t>(s).value_or(-1); };
  // An impossible ISO date was already refused by the strict readers; look on.
  if (auto m = kIso.first_match(text)) {
    if (auto t = on_date(base, static_cast<std::int32_t>(num((*m)[1])), num((*m)[2]), num((*m)[3]))) return t;
  }
  // From here on the first pattern that matches decides, and later ones are not tried, so the
  // order of these blocks settles texts that hold several dates.
  if (auto m = kSlash.first_match(text)) {
    std::int64_t a = num((*m)[1]), b = num((*m)[2]);
    std::int64_t y = base.year;
    // A two-digit year counts from 2000, so "24" is 2024; without a year the base's year is used.
    if (m->size() > 3 && !(*m)[3].empty()) y = (*m)[3].size() == 2 ? 2000 + num((*m)[3]) : num((*m)[3]);
    // After the swap a is the month in both orders. "25/12/24" fails as month-first because 25 is
    // no month, and as day-first gives 2024-12-25.
    if (order == SlashOrder::DayFirst) std::swap(a, b);
    auto t = (a < 1 || a > 12 || b < 1 || b > 31) ? std::nullopt : on_date(base, static_cast<std::int32_t>(y), a, b);
    if (!t) failed = true;
    return t;
  }
  // A date without a year takes the base's year, even if that day has already passed.
  auto named = [&](std::string_view month, std::string_view day, std::string_view year) {
    const std::int64_t d = num(day);
    const std::int32_t y = year.empty() ? base.year : static_cast<std::int32_t>(num(year));
    auto t = d < 1 || d > 31 ? std::nullopt : on_date(base, y, lookup(kMonths, month), static_cast<unsigned>(d));
    if (!t) failed = true;
    return t;
  };
  if (auto m = kMonthDay.first_match(text)) return named((*m)[1], (*m)[2], m->size() > 3 ? (*m)[3] : "");
  // Here the day is the first group and the month the second, the reverse of the pattern above.
  if (auto m = kDayMonth.first_match(text)) return named((*m)[2], (*m)[1], m->size() > 3 ? (*m)[3] : "");
  if (auto m = kIn.first_match(text)) {
    // The cap keeps the products below within 64 bits, and the year computed by add_months within
    // 32.
    const std::int64_t n = std::min<std::int64_t>(num((*m)[1]), 100'000'000);
    const std::string unit = planning::ascii_lower((*m)[2]);
    if (unit.rfind("minute", 0) == 0) return from_local_seconds(local_seconds(base) + n * 60);
    if (unit.rfind("hour", 0) == 0) return from_local_seconds(local_seconds(base) + n * 3600);
    if (unit.rfind("day", 0) == 0) return from_local_seconds(local_seconds(base) + n * kDay);
    if (unit.rfind("week", 0) == 0) return from_local_seconds(local_seconds(base) + n * 7 * kDay);
    const LocalDateTime t = add_months(base, unit.rfind("month", 0) == 0 ? n : n * 12);
    // add_months does not check the year, so it is checked here.
    if (t.year < kMinYear || t.year > kMaxYear) return std::nullopt;
    return t;
  }
  if (auto m = kNext.first_match(text)) {
    const std::string unit = planning::ascii_lower((*m)[1]);
    if (unit == "week") return add_days(base, 7);
    return add_months(base, unit == "month" ? 1 : 12);
  }
  if (auto m = kKeyword.first_match(text)) {
    const std::string word = planning::ascii_lower((*m)[1]);
    return add_days(base, word == "tomorrow" ? 1 : word == "yesterday" ? -1 : 0);
  }
  if (auto m = kWeekday.first_match(text)) {
    const unsigned want = lookup(kWeekdays, (*m)[2]);
    const unsigned today = date::weekday{date::sys_days{date::year{base.year} / date::month{base.month} /
                                                        date::day{base.day}}}.iso_encoding();
    // Adding 7 before the modulo keeps the result from going negative. From a Wednesday (3),
    // "friday" (5) is 2 days ahead and "next friday" 9; "wednesday" is 7, since the base day
    // itself is never chosen.
    std::int64_t ahead = (static_cast<std::int64_t>(want) - today + 7) % 7;
    if (ahead == 0) ahead = 7;
    if (planning::ascii_lower((*m)[1]) == "next") ahead += 7;
    return add_days(base, ahead);
  }
  return std::nullopt;
}

struct TimeOfDay {
  int hour, minute, second;
};

// Tries clock times, then hours with am or pm, then noon and midnight. A form with impossible
// numbers, such as "25:10", is passed over and the next one tried.
std::optional<TimeOfDay> read_time(std::string_view text) {
  static const Regex kClock(R"((?i)\b(\d{1,2}):(\d{2})(?::(\d{2}))?(?:\s*(am|pm)\b)?)");
  static const Regex kMeridiem(R"((?i)\b(\d{1,2})\s*(am|pm)\b)");
  static const Regex kNamed(R"((?i)\b(noon|midnight)\b)");
  auto num = [](std::string_view s) { return static_cast<int>(ascii_number<std::int64_t>(s).value_or(-1)); };
  // Converts a 12-hour reading: 12 am gives 0, 12 pm gives 12 and 5 pm gives 17. Hours outside 1
  // to 12 give -1, which the callers' range checks reject.
  auto twelve = [](int h, std::string_view meridiem) {
    if (h < 1 || h > 12) return -1;
    const bool pm = planning::ascii_lower(meridiem) == "pm";
    return h % 12 + (pm ? 12 : 0);
  };
  if (auto m = kClock.first_match(text)) {
    int h = num((*m)[1]);
    const int min = num((*m)[2]);
    const int sec = m->size() > 3 && !(*m)[3].empty() ? num((*m)[3]) : 0;
    if (m->size() > 4 && !(*m)[4].empty()) h = twelve(h, (*m)[4]);
    if (h >= 0 && h < 24 && min >= 0 && min < 60 && sec >= 0 && sec < 60) return TimeOfDay{h, min, sec};
  }
  if (auto m = kMeridiem.first_match(text)) {
    const int h = twelve(num((*m)[1]), (*m)[2]);
    if (h >= 0) return TimeOfDay{h, 0, 0};
  }
  if (auto m = kNamed.first_match(text)) {
    return TimeOfDay{planning::ascii_lower((*m)[1]) == "noon" ? 12 : 0, 0, 0};
  }
  return std::nullopt;
}

// Tells a time the writer gave from one merely inherited from the base; parse_due_at_from_text
// resets the latter to midnight.
bool text_has_explicit_time(std::string_view text) {
  static const Regex kTime(R"((?i)(\b\d{1,2}:\d{2}\b|\b\d{1,2}\s*(am|pm)\b|\bnoon\b|\bmidnight\b))");
  return kTime.search(text) == guardrails::MatchOutcome::Match;
}

// Takes the first standalone number from 2000 to 2099.
std::optional<std::int32_t> extract_explicit_year(std::string_view text) {
  static const Regex kYear(R"(\b(20\d{2})\b)");
  auto digits = first_group(kYear, text);
  if (!digits) return std::nullopt;
  return ascii_int32(*digits);
}

// Rewrites "3 weeks from now" as "in 3 weeks", a form read_date understands. If a replacement
// fails, the text is kept as it was before that step.
std::string normalize_nlp_due_text(std::string_view text) {
  static const Regex kFromStart(R"((?i)\b(\d+)\s*(day|days|week|weeks|month|months)\s+from\s+start\b)");
  static const Regex kFromNow(R"((?i)\b(\d+)\s*(day|days|week|weeks|month|months)\s+from\s+now\b)");
  std::string out = kFromStart.replace_all(text, "in $1 $2").value_or(std::string(text));
  return kFromNow.replace_all(out, "in $1 $2").value_or(out);
}

}  // namespace

// Built once on first use and kept for the whole run, so the returned reference stays valid.
const DueClock& system_due_clock() {
  static const DueClock clock{
      [] {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        // A system clock set before 1970 counts as 0.
        return s < 0 ? std::int64_t{0} : static_cast<std::int64_t>(s);
      },
      [](std::int64_t instant) {
        const std::time_t t = static_cast<std::time_t>(instant);
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr) return std::int32_t{0};
        // The offset belongs to the given instant, so it includes daylight saving time when that
        // applies then.
        return static_cast<std::int32_t>(local.tm_gmtoff);
      }};
  return clock;
}

// Whichever part is missing comes from the base: "tomorrow 5pm" on 2024-03-04 09:30 gives
// 2024-03-05 17:00:00, while "tomorrow" alone keeps 09:30.
std::optional<LocalDateTime> read_natural_date(std::string_view text, const LocalDateTime& base, SlashOrder order) {
  bool failed = false;
  auto date = read_date(text, base, order, failed);
  // An impossible date refuses the whole text even if a time was given. Otherwise "25/12 5pm"
  // would be accepted month-first as the base day at 17:00, and the day-first attempt would never
  // run.
  if (failed) return std::nullopt;
  auto time = read_time(text);
  if (!date && !time) return std::nullopt;
  LocalDateTime out = date.value_or(base);
  if (time) {
    out.hour = time->hour;
    out.minute = time->minute;
    out.second = time->second;
  }
  return out;
}

// The whole trimmed text must be the date, with "-" or "/" between exactly three parts; the result
// is local midnight of that day.
std::optional<std::int64_t> parse_yyyy_mm_dd_to_unix(std::string_view text, const DueClock& clock) {
  std::string s(text::trim(text));
  for (char& c : s) {
    if (c == '/') c = '-';
  }
  std::array<std::string_view, 3> parts;
  std::size_t count = 0, start = 0;
  const std::string_view all(s);
  while (true) {
    const std::size_t at = all.find('-', start);
    // Checked before storing, so a fourth part ends the read instead of running past the array.
    if (count == 3) return std::nullopt;
    parts[count++] = text::trim(all.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (count != 3) return std::nullopt;
  const auto year = ascii_number<std::int32_t>(parts[0], true);
  const auto month = ascii_number<std::uint8_t>(parts[1], true);
  const auto day = ascii_number<std::uint8_t>(parts[2], true);
  if (!year || !month || !day || !valid_date(*year, *month, *day)) return std::nullopt;
  return to_instant(LocalDateTime{*year, *month, *day, 0, 0, 0}, clock);
}

std::optional<std::int64_t> with_local_year(std::int64_t due, std::int32_t year, const DueClock& clock) {
  auto t = to_local(due, clock);
  if (!t || year < kMinYear || year > kMaxYear) return std::nullopt;
  t->year = year;
  // February 29 moved to a common year becomes February 28.
  t->day = std::min(t->day, last_day(year, t->month));
  return to_instant(*t, clock);
}

// Moves a due time forward when the text names a year before the current one. On 2026-06-10,
// "2024-09-01" becomes 2026-09-01, while "2024-03-05" would already be past in 2026 and becomes
// 2027-03-05. Text naming no year, or the current or a later one, leaves it unchanged.
std::int64_t normalize_due_year_if_stale(std::int64_t due, std::string_view text, const DueClock& clock) {
  const auto named = extract_explicit_year(text);
  if (!named) return due;
  const std::int64_t now = clock.now();
  const auto today = to_local(now, clock);
  if (!today || *named >= today->year) return due;
  const auto corrected = with_local_year(due, today->year, clock);
  if (!corrected) return due;
  if (*corrected >= now) return *corrected;
  return with_local_year(due, today->year + 1, clock).value_or(*corrected);
}

std::optional<std::int64_t> parse_due_at_from_text(std::string_view text, std::int64_t anchor, const DueClock& clock) {
  if (text::trim(text).empty()) return std::nullopt;
  auto corrected = [&](std::int64_t due) { return normalize_due_year_if_stale(due, text, clock); };
  static const Regex kLabelled(R"((?i)(?:due(?:\s+date)?|deadline)\s*:\s*(\d{4}[-/]\d{2}[-/]\d{2}))");
  if (auto d = first_group(kLabelled, text)) {
    // A date labelled as due or deadline is taken as written, without the year correction, so it
    // may lie in the past. An impossible one falls through to the other forms.
    if (auto due = parse_yyyy_mm_dd_to_unix(*d, clock)) return due;
  }
  if (auto d = first_group(bare_date_re(), text)) {
    if (auto due = parse_yyyy_mm_dd_to_unix(*d, clock)) return corrected(*due);
  }
  const std::string rewritten = normalize_nlp_due_text(text);
  // Relative phrases count from the anchor's own wall clock; the current time steps in only if the
  // anchor lies outside the supported years.
  auto base = from_local_seconds(anchor + clock.utc_offset_at(anchor));
  if (!base) base = to_local(clock.now(), clock);
  if (!base) return std::nullopt;
  auto read = read_natural_date(rewritten, *base, SlashOrder::MonthFirst);
  // Day-first is only a fallback, so the ambiguous "3/4" is March 4.
  if (!read) read = read_natural_date(rewritten, *base, SlashOrder::DayFirst);
  if (!read) return std::nullopt;
  std::int64_t due = to_instant(*read, clock);
  if (!text_has_explicit_time(text)) {
    if (auto day = to_local(due, clock)) {
      // Without a stated time, "in 3 days" counted from 15:20 means the start of the third day,
      // not 15:20.
      day->hour = day->minute = day->second = 0;
      due = to_instant(*day, clock);
    }
  }
  return corrected(due);
}

// Accepts integers and strings; other JSON types, fractional numbers included, give nothing.
std::optional<std::int64_t> parse_due_at_value(const json& value, const DueClock& clock) {
  if (value.is_number_integer()) {
    const auto i = json_int64(value);
    return i ? epoch_value(*i) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string_view t = text::trim(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  // A string that is just a number is settled here as an epoch value, so "0" or "-5" gives nothing
  // and is not tried as a date.
  if (auto n = signed_decimal(t)) return epoch_value(*n);
  if (auto due = parse_yyyy_mm_dd_to_unix(t, clock)) return normalize_due_year_if_stale(*due, t, clock);
  // Phrases in a field value count from now, unlike a step's description and text, which count
  // from the anchor passed in.
  if (auto due = parse_due_at_from_text(t, clock.now(), clock)) return due;
  if (auto d = first_group(bare_date_re(), t)) return parse_yyyy_mm_dd_to_unix(*d, clock);
  return std::nullopt;
}

// Sources are tried from most to least specific: the due fields in the order listed, the
// description, then the step text.
std::optional<std::int64_t> parse_plan_step_due_at(const json& step, std::string_view step_text, std::int64_t anchor,
                                                   const DueClock& clock) {
  if (step.is_object()) {
    for (std::string_view key : {"due_at", "due_ts", "due", "due_date", "due_on", "deadline", "target_date"}) {
      auto it = step.find(key);
      if (it == step.end()) continue;
      // A field that is present but unreadable does not end the search; the next key is tried.
      if (auto due = parse_due_at_value(*it, clock)) return due;
    }
  }
  if (const json* description = string_field(step, "description")) {
    if (auto due = parse_due_at_from_text(description->get_ref<const std::string&>(), anchor, clock)) return due;
  }
  return parse_due_at_from_text(step_text, anchor, clock);
}

}  // namespace qm::inbox
