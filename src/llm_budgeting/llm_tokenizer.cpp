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

Result<std::uint64_t> count_with_cache(const BpeEncoding& encoding, std::string_view text) {
  const bool cached = text.size() >= CountCache::kMinBytes && text.size() <= CountCache::kMaxTextBytes;
  if (!cached) return encoding.count(text);
  if (auto hit = count_cache().get(&encoding, text)) return *hit;
  const std::uint64_t n = QM_TRY(encoding.count(text));
  count_cache().put(&encoding, text, n);
  return n;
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
