// Where the assembly builds everything that sends text to a model: the chat
// model, the embedding model, the memory store's summary and rerank models
// and a brain plugin's own. Each comes behind the held-secrets mask
// (guardrails/masked_provider.h), so nothing the daemon holds as a secret
// reaches a model service, and a provider added later cannot be built here
// without it.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "brain/catalogue.h"
#include "interfaces/providers/llm_provider.h"
#include "providers/openai/openai_provider.h"

namespace qm::guardrails {
class HeldSecrets;
}  // namespace qm::guardrails

namespace qm::factories {

class ModelProviders {
 public:
  // `held` must not be null: a provider without the mask is never built.
  explicit ModelProviders(std::shared_ptr<const guardrails::HeldSecrets> held);

  interfaces::providers::LlmProviderHandle make(std::string api_key, std::optional<std::string> model,
                                                std::optional<std::string> base_url,
                                                providers::openai::OpenAiProviderOptions options = {}) const;
  // A provider built elsewhere, behind the same mask.
  interfaces::providers::LlmProviderHandle masked(interfaces::providers::LlmProviderHandle inner) const;
  // What the brain plugins build their models with (brain::BrainServices::make_provider).
  brain::BrainServices::ProviderMaker for_brains() const;

  const std::shared_ptr<const guardrails::HeldSecrets>& held() const { return held_; }

 private:
  std::shared_ptr<const guardrails::HeldSecrets> held_;
};

}  // namespace qm::factories
