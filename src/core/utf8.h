// Stepping through UTF-8 one code point at a time.
#pragma once
#include <cstddef>
#include <string_view>

namespace qm::text {

// The length of the UTF-8 sequence at s[i] (i < s.size()) with its code
// point in `cp`, or 0 when the bytes there are not valid UTF-8.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace qm::text
