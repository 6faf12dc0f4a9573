/*
 * Creates model providers and wraps them in the held-secrets mask. make() passes each new provider
 * through masked(), the one place the mask is applied, and for_brains() goes through make() as
 * well.
 */
#include "factories/model_providers.h"

#include "guardrails/masked_provider.h"

namespace qm::factories {

using interfaces::providers::LlmProviderHandle;

ModelProviders::ModelProviders(std::shared_ptr<const guardrails::HeldSecrets> held) : held_(std::move(held)) {}

LlmProviderHandle ModelProviders::make(std::string api_key, std::optional<std::string> model,
                                       std::optional<std::string> base_url,
                                       providers::openai::OpenAiProviderOptions options) const {
  return masked(providers::openai::OpenAiProvider::create(std::move(api_key), std::move(model), std::move(base_url),
                                                          std::move(options)));
}

LlmProviderHandle ModelProviders::masked(LlmProviderHandle inner) const {
  return guardrails::mask_held_secrets(std::move(inner), held_);
}

brain::BrainServices::ProviderMaker ModelProviders::for_brains() const {
  // Captures a copy of the whole object, so the maker keeps its share of the held secrets after
  // this ModelProviders is gone.
  return [self = *this](brain::BrainModel m) {
    providers::openai::OpenAiProviderOptions options;
    // Only the two time limits come from the brain model; the other options keep their defaults.
    options.connect_timeout = m.connect_limit;
    options.request_timeout = m.request_limit;
    return self.make(std::move(m.api_key), std::move(m.model), std::move(m.base_url), std::move(options));
  };
}

}  // namespace qm::factories
