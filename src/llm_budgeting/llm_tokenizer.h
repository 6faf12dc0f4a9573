// Local token counts of texts and chat prompts, so that a model request can
// be priced and checked against its budget before it is sent.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::llm_budgeting {

// The encoding used when the model table does not know the name:
// "o200k_base" for the gpt-4.1, gpt-4o, gpt-5, o1, o3 and o4 families,
// "cl100k_base" for everything else.
std::string_view fallback_bpe(std::string_view model);

// Tokens of the text under the model's encoding, special-token markers
// counted as one token each; saturates at 4294967295.
Result<std::uint32_t> count_text_tokens(std::string_view model, std::string_view text);

// Prompt size of one chat request: every non-blank text's tokens plus its
// overhead (6 for the system and user prompts, 2 per history entry), plus 4.
Result<std::uint32_t> estimate_chat_prompt_tokens(std::string_view model, std::string_view system_prompt,
                                                  std::string_view user_prompt,
                                                  const std::vector<std::string>& history);

}  // namespace qm::llm_budgeting
