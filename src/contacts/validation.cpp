/*
 * Brings a contact's e-mail and phone into the one form that is stored, or refuses them. Both
 * normalisers trim first and give none for an absent or blank value, so callers can tell nothing
 * given from a refusal. Each then normalises before its final check, so what was checked is
 * exactly what is returned. The clock is the scheduler's.
 */
#include "contacts/validation.h"

#include "db/store_files.h"

#include "core/text.h"
#include "scheduler/scheduling_store.h"

namespace qm::contacts {
namespace {

using text::ascii_lower;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether some code point of s is Unicode white space: trimming the (at most
// four-byte) code point that starts at a position removes it exactly then.
bool contains_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a code point
    const std::string_view head = s.substr(i, 4);
    // In "a b" the view from index 1 is " b"; trimming moves its start, which shows the space.
    if (text::trim(head).data() != head.data()) return true;
  }
  return false;
}

bool valid_email(std::string_view email) {
  if (contains_white_space(email)) return false;
  const auto at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  if (at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  // The search for a dot comes first because it fails on an empty domain, as in "a@", where
  // front() and back() must not be called.
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

}  // namespace

Result<std::optional<std::string>> normalize_and_validate_email(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::optional<std::string>();
  std::string lowered = ascii_lower(trimmed);
  if (!valid_email(lowered)) return Error::refusal(kInvalidEmail);
  return std::optional<std::string>(std::move(lowered));
}

Result<std::optional<std::string>> normalize_and_validate_phone(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.front() != '+') return Error::refusal(kPhoneNeedsCountryCode);
  const std::string_view rest = trimmed.substr(1);
  bool all_digits = true;
  for (char c : rest) all_digits = all_digits && is_digit(c);
  std::string candidate;
  if (all_digits) {
    candidate = std::string(trimmed);
  } else {
    candidate = "+";
    for (char c : trimmed) {
      if (is_digit(c)) candidate += c;
    }
  }
  // The size counts the plus, so 9 to 16 means 8 to 15 digits: "+1 (555) 010-2000" becomes
  // "+15550102000", 12 characters. A lone "+" fails on size before candidate[1] is read.
  if (candidate.size() < 9 || candidate.size() > 16 || candidate[1] == '0') return Error::refusal(kInvalidPhone);
  return std::optional<std::string>(std::move(candidate));
}

std::int64_t now_ts() { return scheduler::now_ts(); }

}  // namespace qm::contacts
