// ISO 8601 times as the tools read them where they take Unix seconds.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// A date and time of day with its offset from UTC, "2026-12-19T15:54:54Z",
// "2026-12-19t15:54+02:00" or "2026-12-19 15:54:54.250-0500" (a fraction of
// a second is dropped), as Unix seconds. Anything else is none: a time
// without its offset (which zone it means is unknown), a date alone, an
// impossible date or time.
std::optional<std::int64_t> iso8601_unix_seconds(std::string_view text);

}  // namespace qm
