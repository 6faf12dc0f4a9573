/*
 * Decides whether a chat message should become a background job, and queues such jobs.
 * background_handoff_for tries the explicit prefixes first and then
 * should_auto_background_handoff, which works on a trimmed, lower-cased copy and goes from the
 * seed parser through the two term lists to the item count and the length. The text and reason it
 * returns match what enqueue_process_text_background_job takes. The only state kept between calls
 * is the compiled pattern in first_item_count.
 */
#include "agent_jobs/handoff.h"

// Must come before the include: it makes the plain pcre2_ names mean the 8-bit library, which
// matches char data.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agent_jobs/store.h"
#include "core/text.h"

namespace qm::agent_jobs {
namespace {

// Lower case, because contains_any compares exactly and is given lowered text. It finds parts of
// words, so "contact" also covers "contacts".
constexpr std::array<std::string_view, 13> kDomainTerms{"contact",  "contacts", "deal",      "deals",  "crm",
                                                         "invoice",  "invoices", "customer",  "customers",
                                                         "vendor",   "vendors",  "ledger",    "journal"};
constexpr std::array<std::string_view, 5> kAccountingTerms{"ar", "ap", "accounts receivable", "accounts payable",
                                                            "general ledger"};
// Counted in code points, not bytes, so a title in a non-Latin script may take more than 72 bytes.
constexpr std::size_t kTitleChars = 72;

using text::ascii_lower;

bool contains_any(std::string_view text, const auto& terms) {
  for (std::string_view t : terms) {
    if (text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at `i` (advancing it); invalid bytes count as one unit.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length. For C3 A9, C3 >> 5 is 6, so two bytes: the lead
  // leaves 3, and (3 << 6) | 29 hex gives E9, "é".
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below never
  // reads past the end.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The code points with Unicode's White_Space property, so a no-break space or an ideographic space
// also separates words.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Counts the steps from space to non-space, so leading, trailing and repeated spaces add nothing:
// " a  b" gives 2.
std::size_t word_count(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    const bool space = is_white_space(next_code_point(s, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// The number after create/generate/insert/build, when the first such phrase has one.
std::optional<std::string> first_item_count(std::string_view lowered) {
  // Compiled on the first call and kept for the life of the process; initialising a local static
  // is thread-safe.
  static pcre2_code* const re = [] {
    int code = 0;
    PCRE2_SIZE offset = 0;
    auto* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"((?i)\b(create|generate|insert|build)\s+(\d{1,3})\b)"),
                                   PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code,
                                   &offset, nullptr);
    // The pattern is fixed, so a failure here is a programming error and not something a user's
    // text can cause.
    if (!compiled) {
      std::fprintf(stderr, "hand-off pattern does not compile\n");
      std::abort();
    }
    return compiled;
  }();
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  std::optional<std::string> out;
  // The result is one more than the highest group matched: 3 when the verb and the digits are both
  // there, negative when nothing matches.
  if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(lowered.data()), lowered.size(), 0, 0, md, nullptr) > 2) {
    // Group 2 sits at offsets 4 and 5. The offsets belong to md, so the digits are copied out
    // before it is freed.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace(lowered.substr(ov[4], ov[5] - ov[4]));
  }
  pcre2_match_data_free(md);
  return out;
}

// "create 5 invoices" gives true, "create 4 invoices" false. The pattern takes at most three
// digits, so the value cannot overflow.
bool asks_for_many(std::string_view lowered) {
  const auto digits = first_item_count(lowered);
  if (!digits) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  // Digits of other scripts match \d but are no number here.
  return ec == std::errc() && end == digits->data() + digits->size() && value > 4;
}

// Cuts between decoded units rather than bytes, so a valid multi-byte character is not split; a
// shorter text comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) next_code_point(s, i);
  return std::string(s.substr(0, i));
}

}  // namespace

bool should_auto_background_handoff(std::string_view text, const SeedCountParser& seed_parser) {
  const std::string lowered = ascii_lower(text::trim(text));
  if (lowered.empty()) return false;
  if (lowered.rfind("/background", 0) == 0 || lowered.rfind("/bg", 0) == 0) return false;
  // The parser sees the text as passed in, not the lowered copy, and a count from it settles the
  // matter without the term lists.
  if (seed_parser && seed_parser(text)) return true;
  const bool domain = contains_any(lowered, kDomainTerms);
  const bool accounting = contains_any(lowered, kAccountingTerms);
  if (!domain || !accounting) return false;
  if (asks_for_many(lowered)) return true;
  // Both limits must hold: 119 bytes in 19 words is short, while 120 bytes or 20 words alone makes
  // it long. The size is in bytes, after trimming.
  const bool is_short = lowered.size() <= 119 && word_count(lowered) < 20;
  return !is_short;
}

std::optional<BackgroundHandoff> background_handoff_for(std::string_view text, const SeedCountParser& seed_parser) {
  const std::string_view trimmed = text::trim(text);
  std::optional<std::string_view> remainder;
  if (trimmed.rfind("/background", 0) == 0) {
    // 11 is the length of "/background", as 3 below is that of "/bg"; change the number along with
    // the prefix.
    remainder = text::trim(trimmed.substr(11));
  } else if (trimmed.rfind("/bg", 0) == 0) {
    remainder = text::trim(trimmed.substr(3));
  }
  // A bare "/bg" has an empty remainder and falls through to the rule, which refuses prefixed
  // texts, so nothing is handed off.
  if (remainder && !remainder->empty()) return BackgroundHandoff{std::string(*remainder), std::string(kHandoffReasonPrefix)};
  if (should_auto_background_handoff(trimmed, seed_parser)) {
    return BackgroundHandoff{std::string(trimmed), std::string(kHandoffReasonAuto)};
  }
  return std::nullopt;
}

Result<std::int32_t> enqueue_process_text_background_job(const std::string& daemon_db_path, std::string_view user_id,
                                                         std::string_view text,
                                                         const std::optional<std::string>& prompt,
                                                         std::string_view reason) {
  // Only the title is trimmed and shortened; the payload carries the text as given.
  std::string title = first_chars(text::trim(text), kTitleChars);
  if (title.empty()) title = "Background task";
  nlohmann::json payload{{"mode", reason},
                         {"prompt", prompt ? nlohmann::json(*prompt) : nlohmann::json(nullptr)},
                         {"source", kHandoffJobSource},
                         {"text", text}};
  // User text may hold invalid UTF-8, on which dump would throw by default; this puts the
  // replacement character in its place.
  const auto replace = nlohmann::json::error_handler_t::replace;
  const auto store = QM_TRY(agent_jobs::agent_job_store_from_db_path(daemon_db_path));
  // The text is the user's own message: the job acts for them.
  const auto job = QM_TRY(store.create_job(user_id, title, payload.dump(-1, ' ', false, replace), std::nullopt,
                                           std::nullopt, std::nullopt, AuthorityGrant::users_own()));
  // Written after the job exists, since the event needs its id. The result of the append is
  // dropped, so a lost event does not fail a job already queued.
  const nlohmann::json first{{"mode", reason}, {"source", "process_text"}};
  (void)store.append_event(job.id, std::nullopt, "info", "queued from /process_text background handoff",
                           first.dump(-1, ' ', false, replace));
  return job.id;
}

std::string background_handoff_reply(std::int32_t job_id) {
  return "Accepted background job " + std::to_string(job_id) + ". Open Jobs to monitor progress.";
}

}  // namespace qm::agent_jobs
