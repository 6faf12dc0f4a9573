// A JSON integer (no fraction or exponent) read within the signed 64-bit
// range: the reader keeps non-negative values apart as unsigned, so one past
// the signed maximum must not wrap.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace qm {

template <class J>
std::optional<std::int64_t> json_int64(const J& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.template get<std::int64_t>();
}

}  // namespace qm
