// The due-time reader: the date reader, free text, field values and whole
// steps, under a fixed clock whose UTC offset the first byte picks. Whatever
// it reads must be a real calendar date and time of day.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "inbox/due_time.h"

namespace {

using qm::inbox::LocalDateTime;

constexpr std::int64_t kNow = 1773576000;  // 2026-03-15 12:00 UTC
constexpr std::int64_t kAnchor = 1767225600;  // 2026-01-01 00:00 UTC

bool leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in(std::int32_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

void check_date(const LocalDateTime& d) {
  QM_FUZZ_CHECK(d.month >= 1 && d.month <= 12);
  QM_FUZZ_CHECK(d.day >= 1 && d.day <= days_in(d.year, d.month));
  QM_FUZZ_CHECK(d.hour >= 0 && d.hour <= 23);
  QM_FUZZ_CHECK(d.minute >= 0 && d.minute <= 59);
  QM_FUZZ_CHECK(d.second >= 0 && d.second <= 59);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto [selector, text] = qm::fuzz::split_selector(data, size);
  const std::int32_t offset = (static_cast<std::int32_t>(selector % 53) - 26) * 1800;  // -13 h .. +13 h
  const qm::inbox::DueClock clock{[] { return kNow; }, [offset](std::int64_t) { return offset; }};

  const LocalDateTime base{2026, 3, 15, 12, 0, 0};
  for (auto order : {qm::inbox::SlashOrder::MonthFirst, qm::inbox::SlashOrder::DayFirst}) {
    if (const auto d = qm::inbox::read_natural_date(text, base, order)) check_date(*d);
  }
  (void)qm::inbox::parse_yyyy_mm_dd_to_unix(text, clock);
  if (const auto due = qm::inbox::parse_due_at_from_text(text, kAnchor, clock)) {
    (void)qm::inbox::normalize_due_year_if_stale(*due, text, clock);
    (void)qm::inbox::with_local_year(*due, 2030, clock);
  }

  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    (void)qm::inbox::parse_due_at_value(value, clock);
    (void)qm::inbox::parse_plan_step_due_at(value, text, kAnchor, clock);
  } else {
    (void)qm::inbox::parse_due_at_value(nlohmann::json(std::string(text)), clock);
  }
  return 0;
}
