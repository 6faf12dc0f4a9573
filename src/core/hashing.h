// SHA-256 digests as lower-case hexadecimal text.
#pragma once
#include <string>
#include <string_view>

namespace qm::hashing {

// The 64 hex digits of the bytes' SHA-256; empty only if the digest fails.
std::string sha256_hex(std::string_view data);

}  // namespace qm::hashing
