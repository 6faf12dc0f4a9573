// Normalising a contact's e-mail and phone before they are stored, the
// configured database path of the contact store, and its clock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qm::contacts {

inline constexpr const char* kInvalidEmail = "Invalid contact email. Use format user@example.com";
inline constexpr const char* kPhoneNeedsCountryCode =
    "Invalid contact phone. Include explicit country code in E.164, e.g. +15550102000";
inline constexpr const char* kInvalidPhone = "Invalid contact phone. Use E.164 with country code, e.g. +15550102000";

// Trimmed, A-Z lower-cased, one '@' with a dotted domain; blank or absent gives none.
Result<std::optional<std::string>> normalize_and_validate_email(const std::optional<std::string>& value);
// "+" and 8 to 15 digits, the first not 0; separators are dropped. Blank or absent gives none.
Result<std::optional<std::string>> normalize_and_validate_phone(const std::optional<std::string>& value);

// Whole Unix seconds; 0 before 1970.
std::int64_t now_ts();

}  // namespace qm::contacts
