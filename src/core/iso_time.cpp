/*
 * Parses left to right with one cursor, `at`, which the helpers move only on a match, so a failed
 * try leaves it in place for the next alternative. Date and clock ranges are checked once the
 * whole text has matched; the date then becomes a day count and the UTC offset is subtracted.
 */
#include "core/iso_time.h"

#include <date/date.h>

#include "core/text.h"

namespace qm {
namespace {

// Reads exactly `width` digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t& at, std::size_t width) {
  if (at + width > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  at += width;
  return v;
}

bool take(std::string_view s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::int64_t> iso8601_unix_seconds(std::string_view text) {
  const std::string_view s = text::trim(text);
  std::size_t at = 0;
  const auto year = digits(s, at, 4);
  if (!year || !take(s, at, '-')) return std::nullopt;
  const auto month = digits(s, at, 2);
  if (!month || !take(s, at, '-')) return std::nullopt;
  const auto day = digits(s, at, 2);
  if (!day || !(take(s, at, 'T') || take(s, at, 't') || take(s, at, ' '))) return std::nullopt;
  const auto hour = digits(s, at, 2);
  if (!hour || !take(s, at, ':')) return std::nullopt;
  const auto minute = digits(s, at, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (take(s, at, ':')) {
    const auto sec = digits(s, at, 2);
    if (!sec) return std::nullopt;
    second = *sec;
    if (take(s, at, '.') || take(s, at, ',')) {
      const std::size_t from = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      if (at == from) return std::nullopt;
    }
  }
  int offset = 0;  // seconds east of UTC
  if (!take(s, at, 'Z') && !take(s, at, 'z')) {
    if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return std::nullopt;
    const int sign = s[at++] == '-' ? -1 : 1;
    const auto oh = digits(s, at, 2);
    if (!oh) return std::nullopt;
    int om = 0;
    // Offset minutes and their colon are optional: "+02", "+0200" and "+02:00" all give 7200,
    // while "+02:" fails for want of digits.
    if (at < s.size()) {
      take(s, at, ':');
      const auto m = digits(s, at, 2);
      if (!m) return std::nullopt;
      om = *m;
    }
    if (*oh > 23 || om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + om * 60);
  }
  if (at != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // Digit counts alone let 2026-02-30 through, so the date must pass ok() before it is converted
  // to days. A leap second, :60, is refused.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // East of UTC is ahead, hence the minus: 1970-01-02 00:30+01:00 gives 86400 + 1800 - 3600 =
  // 84600.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - offset;
}

}  // namespace qm
