// Small text pieces the provider needs: full Unicode lower-casing of voice
// and detail words, and standard Base64 for image bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::providers::openai {

// Invalid UTF-8 bytes are kept as they are.
std::string unicode_lower(std::string_view text);
std::string ascii_lower(std::string_view text);
// RFC 4648 alphabet with padding.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace qm::providers::openai
