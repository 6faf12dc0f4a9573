/*
 * Splits text with a regular expression and turns the pieces into token ranks by byte-pair
 * merging, either to count them or to list them. BpeEncoding::get builds an encoding once from an
 * embedded JSON file: the ranks, the special markers and the compiled split pattern. Later calls
 * of count and encode share that data read-only and go through the same walk, which differs only
 * in the sink it feeds. What changes during a match, the match data, JIT stack and bounds buffer,
 * belongs to the call or the thread.
 */
#include "llm_budgeting/bpe_encoding.h"

// Has to come before pcre2.h, which uses it to map the generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <mutex>
#include <span>

#include "core/embedded_file.h"
#include "core/text.h"
#include "llm_budgeting/rank_table.h"

namespace qm::embedded {
std::span<const EmbeddedFile> token_ranks();
}

namespace qm::llm_budgeting {
namespace {

// The split patterns are written for an engine whose \s is Unicode's
// White_Space property; PCRE2's \s (with UCP) also takes U+180E, which is no
// longer white space, so both \s and \S are spelled out.
constexpr std::string_view kWhiteSpace =
    R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Copies the pattern while tracking whether it is inside a character class. Outside one, \s
// becomes a bracketed class of its own; inside, as in [\s\d], only the bare list is inserted,
// because a nested ']' would close the class early.
std::string rewrite_pattern(std::string_view pat) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const char c = pat[i];
    if (c == '\\' && i + 1 < pat.size()) {
      const char e = pat[i + 1];
      // Steps over the escaped character together with its backslash, so an escaped bracket never
      // opens or closes a class.
      ++i;
      if (e == 's') {
        out += in_class ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
      } else if (e == 'S' && !in_class) {
        out += "[^" + std::string(kWhiteSpace) + "]";
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A '^' and then a ']' directly after the opening bracket belong to the class; without this,
      // that ']' would be taken for its end.
      if (i + 1 < pat.size() && pat[i + 1] == '^') out += pat[++i];
      if (i + 1 < pat.size() && pat[i + 1] == ']') out += pat[++i];  // literal ] first
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

std::string pcre2_message(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  pcre2_get_error_message(code, buf.data(), buf.size());
  return reinterpret_cast<const char*>(buf.data());
}

// Frees the stack when its thread ends, through the thread_local holder below.
struct JitStack {
  pcre2_jit_stack* stack = nullptr;
  ~JitStack() {
    if (stack) pcre2_jit_stack_free(stack);
  }
};

// One JIT stack per thread: a stack cannot be shared by concurrent matches.
pcre2_jit_stack* thread_jit_stack(void*) {
  thread_local JitStack holder;
  // Starts at 32 KiB and may grow to 8 MiB; created at the thread's first match and reused after
  // that.
  if (!holder.stack) holder.stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
  return holder.stack;
}

// A match of the split pattern is linear in its length; the limit only stops
// a runaway backtrack.
constexpr std::uint32_t kMatchLimit = 50'000'000;

// An unknown key gives an empty span, which get reports as a missing rank file.
std::span<const unsigned char> embedded(std::string_view key) {
  for (const auto& f : embedded::token_ranks()) {
    if (f.name == key) return f.bytes;
  }
  return {};
}

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<std::string> decode_base64(std::string_view in) {
  auto bytes = text::base64_decode(in);
  // An empty token is refused along with bad base64, since it could never stand for a piece of
  // text.
  if (!bytes || bytes->empty()) return Error::runtime("invalid base64 token: " + std::string(in));
  return std::move(*bytes);
}

}  // namespace

struct BpeEncoding::Impl {
  std::string name;
  RankTable ranks;
  std::vector<std::pair<std::string, std::uint32_t>> specials;
  pcre2_code* re = nullptr;
  pcre2_match_context* match_ctx = nullptr;
  bool jit = false;

  // Also runs when loading stopped half-way, so either pointer may still be null.
  ~Impl() {
    if (match_ctx) pcre2_match_context_free(match_ctx);
    if (re) pcre2_code_free(re);
  }

  Result<void> load(std::string_view file) {
    // Parsing without exceptions yields a discarded value on bad JSON, which the object test below
    // then rejects.
    auto doc = nlohmann::json::parse(file.begin(), file.end(), nullptr, false);
    if (!doc.is_object() || !doc.contains("bpe_ranks") || !doc["bpe_ranks"].is_string() ||
        !doc.contains("pat_str") || !doc["pat_str"].is_string()) {
      return Error::runtime("malformed rank file for " + name);
    }
    QM_TRY(load_ranks(doc["bpe_ranks"].get_ref<const std::string&>()));
    if (auto it = doc.find("special_tokens"); it != doc.end() && it->is_object()) {
      for (const auto& [marker, id] : it->items()) {
        // An empty marker would be found at every position without moving walk forward, so the
        // loop there would never end.
        if (!id.is_number_unsigned() || marker.empty()) return Error::runtime("malformed special token in " + name);
        specials.emplace_back(marker, id.get<std::uint32_t>());
      }
    }
    return compile(doc["pat_str"].get<std::string>());
  }

  // Lines of "<anything> <first rank> <base64 token> <base64 token> ...".
  Result<void> load_ranks(std::string_view text) {
    while (!text.empty()) {
      const std::size_t eol = text.find('\n');
      std::string_view line = text.substr(0, eol);
      text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
      if (line.empty()) continue;
      std::size_t field = 0;
      std::uint64_t rank = 0;
      // Field 0 is ignored, field 1 sets the rank and each later token takes the next one. A line
      // "x 100 QQ== Qg==" gives "A" rank 100 and "B" rank 101.
      while (!line.empty()) {
        const std::size_t sp = line.find(' ');
        const std::string_view word = line.substr(0, sp);
        line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        if (field == 1) {
          rank = 0;
          for (char c : word) {
            // Testing the size before multiplying keeps the 64-bit value from wrapping, however
            // many digits follow.
            if (c < '0' || c > '9' || rank > 0xFFFFFFFFull) return Error::runtime("malformed rank offset in " + name);
            rank = rank * 10 + static_cast<unsigned>(c - '0');
          }
        } else if (field > 1 && !word.empty()) {
          // kNoRank is what a failed lookup returns, so no real token may have it; the test also
          // keeps the narrowing to 32 bits exact.
          if (rank >= kNoRank) return Error::runtime("rank out of range in " + name);
          auto bytes = QM_TRY(decode_base64(word));
          ranks.add(bytes, static_cast<std::uint32_t>(rank++));
        }
        ++field;
      }
    }
    if (ranks.size() == 0) return Error::runtime("no ranks in " + name);
    ranks.finalize();
    return {};
  }

  Result<void> compile(const std::string& pat_str) {
    const std::string pattern = rewrite_pattern(pat_str);
    int code = 0;
    PCRE2_SIZE offset = 0;
    re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &code,
                       &offset, nullptr);
    if (!re) return Error::runtime("split pattern of " + name + " does not compile: " + pcre2_message(code));
    // If JIT compilation is not available, walk falls back to the interpreting matcher with the
    // same pattern and limit.
    jit = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0;
    match_ctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(match_ctx, kMatchLimit);
    pcre2_jit_stack_assign(match_ctx, thread_jit_stack, nullptr);
    return {};
  }

  // Hands each ordinary piece to sink(bytes, length) and each special token
  // to sink.special(id), in text order.
  template <class Sink>
  Result<void> walk(std::string_view input, Sink&& sink) const {
    // Declared outside the branch because input may point into it for the rest of the walk.
    std::string repaired;
    if (!text::is_valid_utf8(input)) {
      repaired = text::to_utf8_lossy(input);
      input = repaired;
    }
    // One pair of offsets is enough, as only the bounds of the whole match are read. A pattern
    // with groups then returns 0, which is not an error.
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    if (!md) return Error::runtime("out of memory");
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> guard(md, pcre2_match_data_free);
    // Each marker's next position is kept until passed, so the scan stays
    // linear in the text however many markers it holds.
    std::vector<std::size_t> cached(specials.size(), 0);
    std::vector<bool> known(specials.size(), false);
    const std::pair<std::string, std::uint32_t>* special = nullptr;
    std::size_t special_at = 0;
    auto find_special = [&](std::size_t from) {
      special = nullptr;
      special_at = std::string_view::npos;
      for (std::size_t k = 0; k < specials.size(); ++k) {
        // Searches again only for a marker not yet looked up or already passed. One known to be
        // absent stays absent, since the search only moves forward.
        if (!known[k] || (cached[k] != std::string_view::npos && cached[k] < from)) {
          cached[k] = input.find(specials[k].first, from);
          known[k] = true;
        }
        if (cached[k] == std::string_view::npos) continue;
        // Earliest first, then the longest marker at the same place.
        if (cached[k] < special_at || (cached[k] == special_at && specials[k].first.size() > special->first.size())) {
          special_at = cached[k];
          special = &specials[k];
        }
      }
    };
    std::size_t start = 0;
    find_special(0);
    for (;;) {
      const std::size_t end = special ? special_at : input.size();
      // The matcher gets only the stretch up to the next marker, so a lookahead sees the marker as
      // the end of the text.
      const auto* seg = reinterpret_cast<PCRE2_SPTR>(input.data() + start);
      const std::size_t seg_len = end - start;
      std::size_t pos = 0;
      while (pos < seg_len) {
        // Neither call checks the UTF-8 again; both rely on the repair at the top and on segments
        // that end at whole characters.
        const int rc = jit ? pcre2_jit_match(re, seg, seg_len, pos, 0, md, match_ctx)
                           : pcre2_match(re, seg, seg_len, pos, PCRE2_NO_UTF_CHECK, md, match_ctx);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return Error::runtime("token split failed: " + pcre2_message(rc));
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        if (ov[1] <= ov[0]) {  // the patterns never match empty; step one character if one does
          // Moves past the next byte and any continuation bytes, so the next match starts on a
          // character boundary.
          pos = ov[1] + 1;
          while (pos < seg_len && (seg[pos] & 0xC0) == 0x80) ++pos;
          continue;
        }
        sink(seg + ov[0], ov[1] - ov[0]);
        pos = ov[1];
      }
      if (!special) break;
      sink.special(special->second);
      start = special_at + special->first.size();
      find_special(start);
    }
    return {};
  }
};

BpeEncoding::BpeEncoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BpeEncoding::~BpeEncoding() = default;

const std::string& BpeEncoding::name() const { return impl_->name; }

namespace {

struct CountSink {
  const RankTable& ranks;
  std::vector<std::uint32_t>& bounds;
  std::uint64_t total = 0;
  void operator()(const unsigned char* p, std::size_t n) {
    // A piece that is a token as a whole needs no merging. Otherwise merge fills bounds with the
    // token edges, one more than there are tokens: 0, 2, 5 means two tokens.
    if (ranks.find(p, n) != kNoRank) {
      ++total;
      return;
    }
    ranks.merge(p, n, bounds);
    total += bounds.size() - 1;
  }
  void special(std::uint32_t) { ++total; }
};

struct EncodeSink {
  const RankTable& ranks;
  std::vector<std::uint32_t>& bounds;
  std::vector<std::uint32_t> out;
  void operator()(const unsigned char* p, std::size_t n) {
    if (const std::uint32_t r = ranks.find(p, n); r != kNoRank) {
      out.push_back(r);
      return;
    }
    ranks.merge(p, n, bounds);
    // Neighbouring edges enclose one token: with 0, 2, 5 the lookups cover bytes 0 to 1 and 2 to
    // 4.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back(ranks.find(p + bounds[i], bounds[i + 1] - bounds[i]));
  }
  void special(std::uint32_t id) { out.push_back(id); }
};

// Reused by later calls on the same thread to avoid an allocation per piece. Each sink keeps a
// reference to it, so two walks must not be interleaved on one thread.
std::vector<std::uint32_t>& scratch_bounds() {
  thread_local std::vector<std::uint32_t> bounds;
  return bounds;
}

}  // namespace

Result<std::uint64_t> BpeEncoding::count(std::string_view text) const {
  CountSink sink{impl_->ranks, scratch_bounds()};
  QM_TRY(impl_->walk(text, sink));
  return sink.total;
}

Result<std::vector<std::uint32_t>> BpeEncoding::encode(std::string_view text) const {
  EncodeSink sink{impl_->ranks, scratch_bounds(), {}};
  QM_TRY(impl_->walk(text, sink));
  return std::move(sink.out);
}

// The returned pointer belongs to a static slot and must not be deleted by the caller. Threads
// asking for the same encoding at once wait for a single build, while the other encoding has its
// own flag.
Result<const BpeEncoding*> BpeEncoding::get(std::string_view name) {
  struct Slot {
    std::once_flag once;
    std::optional<Result<std::unique_ptr<BpeEncoding>>> built;
  };
  static const std::array<std::string_view, 2> kNames = {"o200k_base", "cl100k_base"};
  static std::array<Slot, kNames.size()> slots;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] != name) continue;
    std::call_once(slots[i].once, [&] {
      auto impl = std::make_unique<Impl>();
      impl->name = std::string(name);
      const auto file = embedded(name);
      if (file.empty()) {
        // A failure is stored like a success, so later calls get the same error without another
        // attempt.
        slots[i].built.emplace(Error::runtime("rank file for " + impl->name + " is missing"));
        return;
      }
      if (auto loaded = impl->load(as_text(file)); !loaded) {
        slots[i].built.emplace(std::move(loaded).error());
        return;
      }
      slots[i].built.emplace(std::unique_ptr<BpeEncoding>(new BpeEncoding(std::move(impl))));
    });
    const auto& built = *slots[i].built;
    if (!built.ok()) return built.error();
    return built.value().get();
  }
  return Error::runtime("unknown encoding: " + std::string(name));
}

std::optional<std::string_view> encoding_name_for_model(std::string_view model) {
  // Built at the first call and not changed afterwards, so the returned views stay valid. A file
  // that does not parse leaves the table empty, and each model is then reported as unknown.
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    const auto file = as_text(embedded("model_to_encoding"));
    auto doc = nlohmann::json::parse(file.begin(), file.end(), nullptr, false);
    if (!doc.is_object()) return t;
    for (const auto& [m, enc] : doc.items()) {
      // Keeps only models whose encoding get can build.
      if (enc.is_string() && (enc == "o200k_base" || enc == "cl100k_base")) t.emplace(m, enc.get<std::string>());
    }
    return t;
  }();
  const auto it = table.find(model);
  if (it == table.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace qm::llm_budgeting
