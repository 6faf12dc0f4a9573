/*
 * Compiles a pattern once with PCRE2 and runs it over texts for searching, walking matches and
 * replacing. The constructor builds the compiled code, which the destructor frees and the const
 * methods only read, so one pattern can serve several threads. Every match runs under one shared
 * context that carries the effort limits. Walks go through next_match, which carries its position
 * in the caller's `start`, while replacement is left to PCRE2's own substitution.
 */
#include "guardrails/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace qm::guardrails {
namespace {

// Generous for the short patterns here, small enough to stop a pathological
// subject within milliseconds.
constexpr std::uint32_t kMatchLimit = 1'000'000;
// Bounds nested backtracking in the interpreter; JIT-compiled matching ignores it and has only the
// match limit.
constexpr std::uint32_t kDepthLimit = 10'000;

struct MatchContext {
  MatchContext() : ctx(pcre2_match_context_create(nullptr)) {
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
  pcre2_match_context* ctx;
};

// Only read after construction, so one context serves every thread.
pcre2_match_context* match_context() {
  static const MatchContext context;
  return context.ctx;
}

PCRE2_SPTR bytes(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.data()); }

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
};

Regex::Regex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  // PCRE2's default newline is a build option, so it is set here to keep "." the same on every
  // machine.
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Without PCRE2_MATCH_INVALID_UTF, a subject with one bad byte would make the whole match return
  // an error.
  impl_->code = pcre2_compile(bytes(pattern), pattern.size(), PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                              &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (impl_->code == nullptr) {
    std::fprintf(stderr, "guardrail pattern failed to compile at %zu: %.*s\n", static_cast<std::size_t>(offset),
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  // Without JIT the interpreter runs the same pattern; only speed differs.
  (void)pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(impl_->code); }

MatchOutcome Regex::search(std::string_view subject) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const int rc = pcre2_match(impl_->code, bytes(subject), subject.size(), 0, 0, md, match_context());
  pcre2_match_data_free(md);
  if (rc >= 0) return MatchOutcome::Match;
  return rc == PCRE2_ERROR_NOMATCH ? MatchOutcome::NoMatch : MatchOutcome::Failed;
}

bool Regex::next_match(std::string_view subject, std::size_t& start, std::vector<std::string_view>& groups) const {
  // An empty match at the end of a 3-byte subject leaves `start` at 4, which ends the walk here.
  if (start > subject.size()) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const int rc = pcre2_match(impl_->code, bytes(subject), subject.size(), start, 0, md, match_context());
  // No match and an exhausted limit both end the walk; only search and replace_all tell them
  // apart.
  if (rc <= 0) {
    pcre2_match_data_free(md);
    return false;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  groups.clear();
  // `rc` is the highest group set plus one, so trailing unset groups are absent: "(a)|(b)" on "a"
  // gives two entries, not three. The views point into the subject and must not outlive it.
  for (int i = 0; i < rc; ++i) {
    groups.push_back(ov[2 * i] == PCRE2_UNSET ? std::string_view() : subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  }
  // An empty match still moves on, so the walk ends.
  start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  pcre2_match_data_free(md);
  return true;
}

std::optional<std::vector<std::string_view>> Regex::first_match(std::string_view subject) const {
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  if (!next_match(subject, start, groups)) return std::nullopt;
  return groups;
}

std::optional<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  // Most texts keep their length; a buffer too small reports the size needed.
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(subject.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc =
        pcre2_substitute(impl_->code, bytes(subject), subject.size(), 0, options, nullptr, match_context(),
                         bytes(replacement), replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    // `length` now holds the size needed with its closing zero: a 100-byte result reports 101, and
    // the second attempt fits.
    out.assign(length, '\0');
  }
  return std::nullopt;
}

}  // namespace qm::guardrails
