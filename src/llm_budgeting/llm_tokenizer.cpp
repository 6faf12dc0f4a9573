#include "llm_budgeting/llm_tokenizer.h"

#include <array>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/text.h"
#include "llm_budgeting/bpe_encoding.h"

namespace qm::llm_budgeting {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate(std::uint64_t v) { return v > kMax ? kMax : static_cast<std::uint32_t>(v); }

std::uint32_t add(std::uint32_t a, std::uint64_t b) { return saturate(std::uint64_t{a} + b); }

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Counts of texts seen lately, per encoding. A chat request's tool
// definitions and system prompt are the same texts turn after turn and are
// most of what it counts; short texts count faster than they are looked up.
class CountCache {
 public:
  static constexpr std::size_t kMinBytes = 256;
  static constexpr std::size_t kMaxTextBytes = 256 << 10;
  static constexpr std::size_t kMaxBytes = 4 << 20;

  std::optional<std::uint64_t> get(const BpeEncoding* encoding, std::string_view text) {
    std::lock_guard lock(mu_);
    auto& lru = caches_[encoding];
    const auto it = lru.index.find(text);
    if (it == lru.index.end()) return std::nullopt;
    lru.order.splice(lru.order.begin(), lru.order, it->second);
    return it->second->second;
  }

  void put(const BpeEncoding* encoding, std::string_view text, std::uint64_t count) {
    std::lock_guard lock(mu_);
    auto& lru = caches_[encoding];
    if (lru.index.contains(text)) return;
    lru.order.emplace_front(std::string(text), count);
    lru.index.emplace(lru.order.front().first, lru.order.begin());
    lru.bytes += text.size();
    while (lru.bytes > kMaxBytes && lru.order.size() > 1) {
      lru.bytes -= lru.order.back().first.size();
      lru.index.erase(lru.order.back().first);
      lru.order.pop_back();
    }
  }

 private:
  struct Lru {
    std::list<std::pair<std::string, std::uint64_t>> order;  // most recent first
    std::unordered_map<std::string_view, std::list<std::pair<std::string, std::uint64_t>>::iterator> index;
    std::size_t bytes = 0;
  };
  std::mutex mu_;
  std::map<const BpeEncoding*, Lru> caches_;  // one per encoding, each within kMaxBytes
};

CountCache& count_cache() {
  static auto* cache = new CountCache();  // never destroyed: counts may run while statics go away
  return *cache;
}

Result<std::uint64_t> count_remembered(const BpeEncoding& encoding, std::string_view text) {
  if (text.size() < CountCache::kMinBytes) return encoding.count(text);
  if (auto hit = count_cache().get(&encoding, text)) return *hit;
  const std::uint64_t n = QM_TRY(encoding.count(text));
  count_cache().put(&encoding, text, n);
  return n;
}

// Whether the text may be cut before position i with its count unchanged:
// after a line feed, before a printable ASCII character other than '/'. No
// piece of either encoding's split pattern holds a line feed together with
// such a character ('/' may follow line feeds in o200k's punctuation piece),
// and the piece ending at the line feed matches the same whether or not text
// follows: the one look-ahead, \s+(?!\S), comes after \s*[\r\n]+, which takes
// any white-space run that ends in a line feed. Special-token markers hold
// no line feed.
bool may_cut_before(std::string_view text, std::size_t i) {
  const char c = text[i];
  return text[i - 1] == '\n' && c > ' ' && c < 0x7f && c != '/';
}

// Pieces whose ends depend on their own lines only (the line before a cut
// picks it by a hash), at least kMinBytes where the text allows, so that a
// changed or added line elsewhere in a prompt leaves the other pieces, and
// their remembered counts, as they were: a chat prompt differs from the
// last one in its clock lines, its newest history lines and its recall.
constexpr std::size_t kMaxPieceBytes = 4096;

Result<std::uint64_t> count_with_cache(const BpeEncoding& encoding, std::string_view text) {
  if (text.size() < CountCache::kMinBytes || text.size() > CountCache::kMaxTextBytes) return encoding.count(text);
  std::uint64_t total = 0;
  std::size_t start = 0;
  std::uint32_t line_hash = 2166136261u;  // FNV-1a of the current line
  for (std::size_t i = 1; i < text.size(); ++i) {
    line_hash = (line_hash ^ static_cast<unsigned char>(text[i - 1])) * 16777619u;
    if (!may_cut_before(text, i)) continue;
    const std::size_t size = i - start;
    const bool end = size >= kMaxPieceBytes || (size >= CountCache::kMinBytes && line_hash % 4 == 0);
    line_hash = 2166136261u;
    if (!end) continue;
    total += QM_TRY(count_remembered(encoding, text.substr(start, size)));
    start = i;
  }
  return total + QM_TRY(count_remembered(encoding, text.substr(start)));
}

}  // namespace

std::string_view fallback_bpe(std::string_view model) {
  std::string name(text::trim(model));
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 6> kO200kPrefixes = {"gpt-4.1", "gpt-4o", "gpt-5", "o1", "o3", "o4"};
  for (const auto prefix : kO200kPrefixes) {
    if (std::string_view(name).starts_with(prefix)) return "o200k_base";
  }
  return "cl100k_base";
}

Result<std::uint32_t> count_text_tokens(std::string_view model, std::string_view text) {
  const BpeEncoding* encoding = nullptr;
  if (const auto known = encoding_name_for_model(model)) {
    // A table entry whose encoding cannot be built falls back like an unknown name.
    if (auto got = BpeEncoding::get(*known); got.ok()) encoding = *got;
  }
  if (!encoding) {
    auto got = BpeEncoding::get(fallback_bpe(model));
    if (!got.ok()) return Error::runtime(Error::runtime(got.error().message()).display());
    encoding = *got;
  }
  if (text.empty()) return 0u;
  return saturate(QM_TRY(count_with_cache(*encoding, text)));
}

Result<std::uint32_t> estimate_chat_prompt_tokens(std::string_view model, std::string_view system_prompt,
                                                  std::string_view user_prompt,
                                                  const std::vector<std::string>& history) {
  std::uint32_t total = 0;
  for (const auto prompt : {system_prompt, user_prompt}) {
    if (is_blank(prompt)) continue;
    total = add(total, QM_TRY(count_text_tokens(model, prompt)));
    total = add(total, 6);
  }
  for (const auto& entry : history) {
    if (is_blank(entry)) continue;
    total = add(total, QM_TRY(count_text_tokens(model, entry)));
    total = add(total, 2);
  }
  return add(total, 4);
}

}  // namespace qm::llm_budgeting
