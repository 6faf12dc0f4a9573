#include "services/agent/unverified_claims.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace qm::services::agent {
namespace {

constexpr std::string_view kClaimPattern =
    R"((?i)\b(i|we)\s+(have\s+)?(created|updated|deleted|scheduled|sent|moved|added|linked|completed|cleared|synced|processed|finished|executed)\b)";
constexpr std::string_view kEntityPattern =
    R"((?i)\b(reminder|reminders|todo|todos|task|tasks|plan|plans|deal|deals|contact|contacts|payment|transfer|transaction|inbox)\b)";

// Compiled once per process and shared read-only; \b and \s are Unicode-aware.
class Pattern {
 public:
  Pattern(std::string_view pattern, const char* failure) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &code,
                        &offset, nullptr);
    if (re_ == nullptr) {
      std::fprintf(stderr, "%s\n", failure);
      std::abort();
    }
    // The interpreter would take a fresh 20 KiB of match frames from the
    // heap on every reply it judges; compiled code needs none. Without JIT
    // the interpreter runs the same pattern; only speed differs.
    (void)pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE);
  }
  ~Pattern() { pcre2_code_free(re_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool search(std::string_view subject) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    if (md == nullptr) return false;
    const int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* re_ = nullptr;
};

const Pattern& claim_re() {
  static const Pattern re(kClaimPattern, "valid unverified claim regex");
  return re;
}

const Pattern& entity_re() {
  static const Pattern re(kEntityPattern, "valid unverified claim entity regex");
  return re;
}

}  // namespace

bool looks_like_unverified_action_claim(std::string_view reply) {
  // The matcher checks UTF-8; a malformed reply is searched in its repaired form.
  std::string repaired;
  if (!text::is_valid_utf8(reply)) {
    repaired = text::to_utf8_lossy(reply);
    reply = repaired;
  }
  const std::string_view trimmed = text::trim(reply);
  if (trimmed.empty()) return false;
  if (!claim_re().search(trimmed)) return false;
  return entity_re().search(trimmed);
}

}  // namespace qm::services::agent
