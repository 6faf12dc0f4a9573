#include "agent_jobs/bulk_seed_request.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "core/text.h"

namespace qm::agent_jobs {
namespace {

constexpr std::array<std::string_view, 5> kFinanceWords{"ar", "ap", "accounts receivable", "accounts payable",
                                                        "ledger"};

// Case-insensitive and Unicode-aware: \b, \s and \d follow Unicode, and the
// intervening words are 2 to 21 characters long.
constexpr const char* kPattern =
    R"((?i)\b(?:create|generate|build|insert)\s+(\d{1,3})(?:\s+[a-z][a-z0-9_-]{1,20}){0,3}\s+contacts?\b)";

// Compiled once; null when the pattern does not compile, which makes every
// text "no request" rather than a failure.
const pcre2_code* seed_pattern() {
  static pcre2_code* const re = [] {
    int code = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  }();
  return re;
}

// The digits of the leftmost match, when there is one.
std::optional<std::string> count_digits(std::string_view text) {
  const pcre2_code* re = seed_pattern();
  if (!re) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  if (!md) return std::nullopt;
  std::optional<std::string> out;
  if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr) > 1) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace(text.substr(ov[2], ov[3] - ov[2]));
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace

std::optional<std::uint32_t> parse_bulk_crm_finance_seed_count(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = text::ascii_lower(trimmed);
  auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  if (!has("contact") || !has("deal")) return std::nullopt;
  bool finance = false;
  for (std::string_view word : kFinanceWords) finance = finance || has(word);
  if (!finance) return std::nullopt;

  const auto digits = count_digits(text);
  if (!digits) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = digits->data() + digits->size();
  // \d also accepts digits of other scripts; those are no ASCII number.
  const auto [stop, ec] = std::from_chars(digits->data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  if (value == 0) return 1u;
  return std::min(value, kMaxBulkSeedCount);
}

}  // namespace qm::agent_jobs
