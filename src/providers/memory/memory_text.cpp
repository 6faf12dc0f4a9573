/*
 * Turns times, messages, queries, embeddings and model names into the text and bytes that the
 * memory store keeps, searches and shows. Times become UTC dates by integer arithmetic alone, and
 * both kinds of line start with one. Queries are first made valid UTF-8 and then split into words
 * by PCRE2 patterns, either to build a full-text phrase or to judge whether vector recall is worth
 * its cost. The patterns are compiled on first use and then shared; the functions keep no other
 * state between calls.
 */
#include "providers/memory/memory_text.h"

// Has to stand before pcre2.h, which uses it to map the generic pcre2 names to the 8-bit functions
// that take UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text.h"

namespace qm::providers::memory {
namespace {

constexpr std::int64_t kMinRenderable = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxRenderable = 253402300800;   // 10000-01-01T00:00:00Z

// Rounds down where C++ division rounds towards zero, so times before 1970 fall on the right day:
// -1 / 86400 is 0, but floor_div gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts days from 0000-03-01 instead, so that a leap day comes last in its year. Day 0 becomes
  // 719468: era 4, day 135080 of it, year 369, day 306 of that year, which comes out as
  // 1970-01-01.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, which keeps the year of the era within 0 to
  // 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Years here begin in March, so January and February belong to the next calendar year.
  if (m <= 2) ++y;
}

// A pattern compiled once for the life of the process.
pcre2_code* compile(const char* source) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (re == nullptr) {
    std::fprintf(stderr, "memory text pattern failed to compile: %s\n", source);
    std::abort();
  }
  // Compiled code takes no match frames from the heap on each search, as the
  // interpreter would; without JIT the interpreter runs the same pattern.
  (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  return re;
}

// The maximal runs of characters that are not white space.
std::vector<std::string_view> words_of(std::string_view text) {
  // Matching only reads the compiled pattern, so threads can share it; the match data is made anew
  // for each call.
  static pcre2_code* const re = compile("[^\\p{White_Space}]+");
  std::vector<std::string_view> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  PCRE2_SIZE start = 0;
  // The first match checks the whole text as UTF-8; checking the rest again
  // on every later match would cost the square of the text's word count.
  std::uint32_t options = 0;
  while (start < text.size()) {
    const int rc =
        pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, md, nullptr);
    // Ends on no further match and on an error alike. Text that is not valid UTF-8 therefore
    // yields no words, which is why callers repair it first.
    if (rc <= 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.push_back(text.substr(ov[0], ov[1] - ov[0]));
    // A match holds at least one character, so the search moves on each time, and it ends on a
    // character boundary, as skipping the UTF-8 check requires.
    start = ov[1];
    options = PCRE2_NO_UTF_CHECK;
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace

// Gives "YYYY-MM-DD HH:MM" in UTC with the seconds dropped: -1 is "1969-12-31 23:59". Times
// outside the range come back as the bare number.
std::string format_timestamp(std::int64_t seconds) {
  if (seconds < kMinRenderable || seconds >= kMaxRenderable) return std::to_string(seconds);
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t in_day = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year >= 0 && year <= 9999) {
    // Every history and recall line carries one; the common case without printf.
    char out[16] = {};
    // Fills from the right and pads with zeros. No terminator is written, so the string below is
    // built with its length.
    auto put = [&out](int at, unsigned value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(year), 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    out[10] = ' ';
    put(11, static_cast<unsigned>(in_day / 3600), 2);
    out[13] = ':';
    put(14, static_cast<unsigned>(in_day % 3600 / 60), 2);
    return std::string(out, 16);
  }
  // Only years before 0 get here. The sign is printed apart so that the digits keep their padding:
  // "-0005".
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u %02d:%02d", year < 0 ? "-" : "",
                              static_cast<long long>(year < 0 ? -year : year), month, day,
                              static_cast<int>(in_day / 3600), static_cast<int>(in_day % 3600 / 60));
  if (n <= 0) return std::to_string(seconds);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string history_line(std::int64_t timestamp, std::string_view role, std::string_view content) {
  std::string line = "[" + format_timestamp(timestamp) + "] ";
  line.append(role);
  line += ": ";
  line.append(content);
  return line;
}

// Keyword and vector recall both build their lines here, so a row found by both gives equal
// strings, which search drops as duplicates.
std::string recall_line(std::int64_t timestamp, std::string_view content) {
  std::string line = "[" + format_timestamp(timestamp) + "] ";
  line.append(content);
  return line;
}

// Makes one quoted full-text phrase: What's up, Bob? becomes "What s up Bob". Quotes and operators
// in the query cannot survive as syntax, and callers rely on the outer quotes being there to
// strip. Gives nullopt when no word is left.
std::optional<std::string> sanitize_fts_query(std::string_view query) {
  // Letters (Alphabetic), numbers of any kind and white space stay; every
  // other character is one separator.
  static pcre2_code* const other = compile("[^\\p{Alphabetic}\\p{N}\\p{White_Space}]");
  const std::string text = qm::text::to_utf8_lossy(query);
  PCRE2_UCHAR fixed_buf[1];
  PCRE2_SIZE out_len = 0;
  // First pass measures, second fills.
  int rc = pcre2_substitute(other, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(" "), 1, fixed_buf, &out_len);
  std::string mapped;
  if (rc == PCRE2_ERROR_NOMEMORY) {
    // The measured length includes the closing zero and the filled one does not: "hi?" measures 4
    // and fills 3. The second resize cuts the zero off, or empties the text on failure.
    mapped.resize(out_len);
    rc = pcre2_substitute(other, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_SUBSTITUTE_GLOBAL,
                          nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(" "), 1,
                          reinterpret_cast<PCRE2_UCHAR*>(mapped.data()), &out_len);
    mapped.resize(rc >= 0 ? out_len : 0);
  } else if (rc >= 0) {
    mapped.assign(reinterpret_cast<const char*>(fixed_buf), out_len);
  }
  std::string joined;
  for (std::string_view word : words_of(mapped)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  if (joined.empty()) return std::nullopt;
  return "\"" + joined + "\"";
}

bool long_enough_for_vector_recall(std::string_view query) {
  const std::string text = qm::text::to_utf8_lossy(query);
  const std::string_view trimmed = qm::text::trim(text);
  return trimmed.size() > 17 && words_of(trimmed).size() >= 4;
}

// Writes each float as four bytes, lowest first, whatever the machine's byte order: 1.0 becomes 00
// 00 80 3F.
std::string encode_f32_blob(const std::vector<float>& embedding) {
  std::string out;
  out.reserve(embedding.size() * 4);
  for (float v : embedding) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  return out;
}

// A missing or blank name gives the default model, as does the local name in any ASCII letter
// case. Other names are only trimmed.
std::string normalize_embedding_model(const std::optional<std::string>& configured) {
  const std::string fallback(kDefaultEmbeddingModel);
  if (!configured) return fallback;
  const std::string name(qm::text::trim(*configured));
  if (name.empty()) return fallback;
  static constexpr std::string_view kLocal = "embeddinggemma:300m";
  if (name.size() == kLocal.size()) {
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(name[i]) == kLocal[i];
    }
    if (same) return fallback;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test, and
  // a case-sensitive one.
  if (name.rfind("embeddinggemma:", 0) == 0) return fallback;
  return name;
}

}  // namespace qm::providers::memory
