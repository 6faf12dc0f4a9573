// Embeddings: one request for all the texts, vectors in order of `index`.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_text.h"
#include "providers/openai/provider_settings.h"

namespace qm::providers::openai {

namespace {

using interfaces::providers::EmbeddingUsageMetadata;

// The index is the position the reply gives for its vector; it serves only to sort and is then
// dropped.
struct Item {
  std::uint64_t index = 0;
  std::vector<float> embedding;
};

// A value past the float range reads as an infinity (which the vector store
// refuses), not as whatever an out-of-range conversion would give.
float to_float(double v) {
  // The float maximum is about 3.4e38, so 1e39 becomes infinity and -1e39 negative infinity,
  // copysign keeping the sign.
  if (std::abs(v) > std::numeric_limits<float>::max()) return std::copysign(std::numeric_limits<float>::infinity(), v);
  return static_cast<float>(v);
}

// Any decoding failure reads as the client's own error text.
Result<std::pair<std::vector<Item>, std::optional<std::uint64_t>>> decode_embeddings(const std::string& body) {
  const auto fail = [](const std::string& what) { return Error::runtime("/embeddings reply could not be decoded: " + what); };
  const auto reply = json_text::parse_or_discarded(body);
  // Also catches a body that did not parse, since a discarded value is not an object.
  if (!reply.is_object()) return fail("expected an object");
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return fail("missing field `data`");
  std::vector<Item> items;
  for (const auto& entry : *data) {
    if (!entry.is_object()) return fail("invalid embedding item");
    const auto index = entry.find("index");
    const auto embedding = entry.find("embedding");
    // The parser stores non-negative whole numbers as unsigned, so this refuses -1 and 1.5 along
    // with strings.
    if (index == entry.end() || !index->is_number_unsigned()) return fail("invalid `index`");
    if (embedding == entry.end() || !embedding->is_array()) return fail("invalid `embedding`");
    Item item{index->get<std::uint64_t>(), {}};
    item.embedding.reserve(embedding->size());
    for (const auto& x : *embedding) {
      // Whole numbers such as 0 or 1 are accepted as well as fractions. One entry of another type
      // fails the whole reply, so no vector comes back shortened.
      if (!x.is_number()) return fail("invalid `embedding`, expected numbers");
      item.embedding.push_back(to_float(x.get<double>()));
    }
    items.push_back(std::move(item));
  }
  std::optional<std::uint64_t> prompt_tokens;
  const auto usage = reply.find("usage");
  // Usage is optional information: if it is missing or malformed the token count stays empty and
  // the vectors are still returned.
  if (usage != reply.end() && usage->is_object()) {
    const auto n = usage->find("prompt_tokens");
    if (n != usage->end() && n->is_number_unsigned()) prompt_tokens = n->get<std::uint64_t>();
  }
  return std::pair{std::move(items), prompt_tokens};
}

}  // namespace

Result<EmbeddingResponse> OpenAiProvider::embed_with_metadata(std::vector<std::string> texts,
                                                              std::optional<std::string> model) const {
  // A key refused at construction is reported here, before anything is sent.
  if (settings_->key_error) return *settings_->key_error;
  // A model passed by the caller takes the place of the configured one. The name is kept in a
  // variable because both the request and the usage metadata need it.
  const std::string name = model ? std::move(*model) : settings_->model;
  const nlohmann::json request = {{"model", name}, {"input", std::move(texts)}};
  auto body = settings_->client.post_json("/embeddings", request);
  if (!body.ok()) return Error::runtime_from(body.error());
  auto [items, prompt_tokens] = QM_TRY(decode_embeddings(body.value()));
  // Callers match vectors to texts by position, so reply order cannot be relied on: entries with
  // indexes 2, 0, 1 are put back as 0, 1, 2. A stable sort keeps entries with equal indexes in
  // reply order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.index < b.index; });
  EmbeddingResponse response;
  response.vectors.reserve(items.size());
  for (auto& item : items) response.vectors.push_back(std::move(item.embedding));
  response.usage = EmbeddingUsageMetadata{name, prompt_tokens, std::nullopt};
  return response;
}

// Takes the same path as embed_with_metadata() and drops the usage.
Result<std::vector<std::vector<float>>> OpenAiProvider::embed(std::vector<std::string> texts,
                                                              std::optional<std::string> model) const {
  auto response = QM_TRY(embed_with_metadata(std::move(texts), std::move(model)));
  // A member of a local is not moved implicitly on return, so without std::move all the vectors
  // would be copied.
  return std::move(response.vectors);
}

}  // namespace qm::providers::openai
