// Text from outside (a request, a peer) as it may stand in a log line.
// log() already writes every message and field value this way (messages cut
// at 8 KiB, field values at 1 KiB); loggable() is for text spliced into a
// message, with the tighter cut a request-supplied value deserves.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::logging {

// Longest request-supplied value written whole; longer ones are cut.
inline constexpr std::size_t kMaxLoggedValueBytes = 256;

// Control characters escaped (\n, \r, \t, others as \u0000), invalid UTF-8
// replaced by U+FFFD, and beyond `max_bytes` cut and followed by
// "... (N bytes)". Pass field values raw: log() escapes them itself.
std::string loggable(std::string_view text, std::size_t max_bytes = kMaxLoggedValueBytes);

}  // namespace qm::logging
