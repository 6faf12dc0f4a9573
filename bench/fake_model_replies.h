// The fake model service's answers in the benches: every chat call "Noted.",
// and an embedding of its own per text, as a real service gives (with one
// vector for every text, every stored row would tie in each recall).
// SAME_EMBEDDINGS keeps the service's one vector instead.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_model_server.h"

namespace qm::bench {

inline void answer_like_a_model(qm::test::FakeModelServer& model) {
  using qm::test::FakeReply;
  using qm::test::ModelEndpoint;
  model.set_default(ModelEndpoint::ChatCompletions, FakeReply::text("Noted."));
  if (std::getenv("SAME_EMBEDDINGS") != nullptr) return;
  model.set_default(ModelEndpoint::Embeddings, FakeReply([](const qm::test::ModelRequest& r) {
                      qm::test::EmbeddingScript script;
                      const auto& input = r.json.at("input");
                      for (const auto& text : input.is_array() ? input : nlohmann::json::array({input})) {
                        std::uint64_t h = std::hash<std::string>{}(text.dump());
                        std::vector<float> v(8);
                        for (float& x : v) {
                          h = h * 6364136223846793005ull + 1442695040888963407ull;
                          x = static_cast<float>(h >> 40) / static_cast<float>(1 << 24) - 0.5f;
                        }
                        script.vectors.push_back(std::move(v));
                      }
                      script.prompt_tokens = static_cast<std::uint32_t>(2 * script.vectors.size());
                      return FakeReply::embeddings(std::move(script)).render(r);
                    }));
}

}  // namespace qm::bench
