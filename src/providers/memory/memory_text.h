// Pure text helpers of the memory stores: time rendering, history and recall
// lines, the full-text phrase of a query, the embedding blob and the
// embedding model name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::providers::memory {

// UTC "YYYY-MM-DD HH:MM" for years -9999..9999, else the plain number.
std::string format_timestamp(std::int64_t seconds);
// "[time] role: content"
std::string history_line(std::int64_t timestamp, std::string_view role, std::string_view content);
// "[time] content"
std::string recall_line(std::int64_t timestamp, std::string_view content);

// The query's words (letters, numbers) as one quoted FTS5 phrase; none when
// the query holds no word. Everything else becomes a separator, so outside
// input never reaches the FTS5 query syntax.
std::optional<std::string> sanitize_fts_query(std::string_view query);
// Vector recall is worth an embedding: at least 4 words and more than 17
// bytes once trimmed.
bool long_enough_for_vector_recall(std::string_view query);

// Each value as its 4 little-endian IEEE 754 bytes, in order.
std::string encode_f32_blob(const std::vector<float>& embedding);

inline constexpr std::string_view kDefaultEmbeddingModel = "text-embedding-3-small";
// The configured name trimmed; the default for none, blank, or a local
// embeddinggemma model name.
std::string normalize_embedding_model(const std::optional<std::string>& configured);

}  // namespace qm::providers::memory
