// Pieces of the context-document import: the keyring digest, the in-process
// marker hash and the elapsed-time notation of its log lines.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::services::query {

inline constexpr std::string_view kContextDigestSecret = "context_md5";
inline constexpr std::string_view kContextMemoryPrefix = "CONTEXT_DOC:\n";

// MD5 as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view data);
// SipHash-1-3 with zero keys over the bytes followed by 0xFF.
std::uint64_t context_marker_hash(std::string_view document);
// The largest unit the duration reaches (s, ms, µs, ns), fraction without
// trailing zeros: 2.5s, 1s, 1.204376ms, 900ns.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace qm::services::query
