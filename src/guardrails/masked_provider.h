// A language-model provider that masks every secret the daemon holds in
// everything it sends the model (prompts, system prompts, chat messages,
// tool definitions, texts to embed or speak) before the provider it wraps
// sends it: whatever a tool result, a memory or a document carried, the
// model never holds a secret it could write out. Replies pass unchanged.
#pragma once
#include <memory>

#include "guardrails/redaction.h"
#include "interfaces/providers/llm_provider.h"

namespace qm::guardrails {

// `inner` itself when `secrets` is null or it is already masked with them.
interfaces::providers::LlmProviderHandle mask_held_secrets(interfaces::providers::LlmProviderHandle inner,
                                                           std::shared_ptr<const HeldSecrets> secrets);

}  // namespace qm::guardrails
