#include "llm_budgeting/llm_tokenizer.h"

#include <array>
#include <limits>

#include "core/text.h"
#include "llm_budgeting/bpe_encoding.h"

namespace qm::llm_budgeting {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate(std::uint64_t v) { return v > kMax ? kMax : static_cast<std::uint32_t>(v); }

std::uint32_t add(std::uint32_t a, std::uint64_t b) { return saturate(std::uint64_t{a} + b); }

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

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
  return saturate(QM_TRY(encoding->count(text)));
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
