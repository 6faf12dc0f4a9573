// Recall: keyword first over the full-text indexes, then by cosine distance
// between embeddings when keyword recall falls short on a long enough query;
// and the model reranking of recalled lines.
#include <algorithm>

#include "logging/logging.h"
#include "providers/memory/fts_phrase.h"
#include "providers/memory/memory_internal.h"
#include "providers/memory/memory_text.h"

namespace qm::providers::memory {
namespace {

std::size_t effective(std::size_t limit) { return limit == 0 ? 1 : limit; }

// Words of a query's phrase tried by keyword_recall_falls_short, and the
// largest limit it is tried for: each word costs a look-up in both indexes
// of up to `limit` rows, about what a keyword recall costs.
constexpr std::size_t kWordsTried = 2;
constexpr std::size_t kLargestLimitTried = 32;

// The most tokens of a keyword phrase the full-text engine is asked to
// match; each costs a walk of its position list in every row holding it.
constexpr std::size_t kPhraseTokensToEngine = 16;

bool plain_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Keyword recall finds a line only where its whole phrase stands, so where
// each of its words does: a word found in fewer than w messages and memories
// of anyone proves it finds fewer than w lines. Only words of ASCII letters
// and digits are tried (each is one token of the phrase, whatever the
// index's tokenizer), those likeliest to be rare first: with a digit, then
// the longest. False when nothing is proven, a failed read included.
bool keyword_recall_falls_short(db::Connection& c, std::string_view phrase, std::size_t w) {
  if (w > kLargestLimitTried) return false;
  std::vector<std::string_view> words;
  for (std::string_view rest = phrase.substr(1, phrase.size() - 2); !rest.empty();) {
    const auto space = rest.find(' ');
    if (const auto word = rest.substr(0, space); plain_word(word)) words.push_back(word);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  const auto has_digit = [](std::string_view word) {
    return std::any_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  std::stable_sort(words.begin(), words.end(), [&](std::string_view a, std::string_view b) {
    if (has_digit(a) != has_digit(b)) return has_digit(a);
    return a.size() > b.size();
  });
  if (words.size() > kWordsTried) words.resize(kWordsTried);
  auto cached = c.prepare_cached(
      "SELECT (SELECT count(*) FROM (SELECT 1 FROM messages_fts WHERE content MATCH ?1 LIMIT ?2))\n"
      "     + (SELECT count(*) FROM (SELECT 1 FROM memories_fts WHERE summary MATCH ?1 LIMIT ?2))");
  if (!cached) return false;
  db::Statement* st = *cached;
  for (const std::string_view word : words) {
    st->reset();
    st->bind(1, "\"" + std::string(word) + "\"").bind(2, to_i64(w));
    auto row = st->step();
    if (!row || !*row) return false;
    if (st->column_int64(0) < to_i64(w)) return true;
  }
  return false;
}

constexpr std::string_view kRerankSystemPrompt = "You are a reranking model. Return the best indices only.";

}  // namespace

Result<std::vector<std::string>> SqliteMemoryProvider::search(std::string_view user_id, std::string_view query,
                                                              std::size_t limit) const {
  const std::size_t w = effective(limit);
  const bool vector_recall = long_enough_for_vector_recall(query);
  std::vector<std::string> keyword;
  std::optional<Result<std::vector<std::string>>> found;
  const auto falls_short = [&] {
    const auto phrase = sanitize_fts_query(query);
    if (!phrase) return true;  // no words: keyword recall reads nothing
    auto c = conn();
    return c && keyword_recall_falls_short(**c, *phrase, w);
  };
  if (vector_recall && config_.embedding_model) {
    // Keyword recall reads beside the rest. Where a quick look at the index
    // shows it cannot fill the lines, vector recall runs meanwhile: the
    // query's embedding, a round trip to the model service, no longer waits
    // for it; otherwise it waits, and runs only if keyword recall falls
    // short. The embedding, its usage record and the vector rows stay on
    // this thread, in the caller's write and budget scopes; keyword recall
    // reads only messages and memories, which no deferred write of the
    // caller holds.
    auto keyword_read = begin_beside([&] { return search_fts(user_id, query, w); });
    if (falls_short()) found.emplace(search_vector(user_id, query, w));
    keyword = QM_TRY(keyword_read.get());
  } else {
    keyword = QM_TRY(search_fts(user_id, query, w));
  }
  if (keyword.size() >= w) return keyword;

  std::vector<std::string> vector_lines;
  if (vector_recall) {
    if (!found) found.emplace(search_vector(user_id, query, w));
    if (*found) {
      vector_lines = std::move(*found).value();
    } else {
      // Keyword lines are still worth returning when embeddings are refused or down.
      logging::warn(kMemoryLogTarget, "Vector recall failed; returning keyword results: " + found->error().display());
    }
  }
  std::vector<std::string> merged;
  auto add = [&](std::string& line) {
    for (const auto& have : merged) {
      if (have == line) return;
    }
    merged.push_back(std::move(line));
  };
  for (auto& line : keyword) add(line);
  for (auto& line : vector_lines) add(line);
  if (merged.size() > w) merged.resize(w);
  return merged;
}

Result<std::vector<std::string>> SqliteMemoryProvider::search_fts(std::string_view user_id, std::string_view query,
                                                                  std::size_t limit) const {
  const auto phrase = sanitize_fts_query(query);
  if (!phrase) return std::vector<std::string>{};
  const std::int64_t reset = QM_TRY(get_history_reset_ts(user_id));
  auto c = QM_TRY(conn());
  // The full-text rows' own columns are never read: each index row's rowid
  // is its message's or memory's id and its user that row's, and reading
  // them would look up the index's stored copy of every match. CROSS JOIN
  // keeps the match outermost: led by the user's rows instead, the planner
  // would run the match once per message.
  auto cached = c->prepare_cached(
      "SELECT mem.summary as content, mem.created_at as timestamp\n"
      "             FROM memories_fts f\n"
      "             CROSS JOIN memories mem ON mem.id = f.rowid\n"
      "             WHERE mem.user_id = ?1 AND f.summary MATCH ?2 AND mem.created_at > ?3\n"
      "             UNION ALL\n"
      "             SELECT m.content as content, m.timestamp as timestamp\n"
      "             FROM messages_fts f\n"
      "             CROSS JOIN messages m ON m.id = f.rowid\n"
      "             WHERE m.user_id = ?1 AND f.content MATCH ?2 AND m.role IN ('user','context') AND m.timestamp > ?3\n"
      "             ORDER BY timestamp DESC\n"
      "             LIMIT ?4");
  if (!cached) return Error::runtime_from(cached.error());
  db::Statement* st = *cached;
  // A long phrase goes to the engine as its first tokens only, every row
  // that holds those is read, and the whole phrase is looked for here.
  std::optional<FtsPhrase> whole;
  std::string match = *phrase;
  std::int64_t rows = to_i64(effective(limit));
  const std::string_view words = std::string_view(*phrase).substr(1, phrase->size() - 2);
  if (words.size() >= 2 * kPhraseTokensToEngine) {  // shorter: that many tokens at most
    FtsPhrase tokens = QM_TRY(FtsPhrase::tokenize(c->handle(), words));
    if (tokens.size() > kPhraseTokensToEngine) {
      match = "\"" + std::string(tokens.head(kPhraseTokensToEngine)) + "\"";
      rows = -1;  // no limit
      whole.emplace(std::move(tokens));
    }
  }
  st->bind(1, user_id).bind(2, match).bind(3, reset).bind(4, rows);
  std::vector<std::string> lines;
  while (lines.size() < effective(limit)) {
    auto row = st->step();
    if (!row) return Error::runtime_from(row.error());
    if (!*row) break;
    if (whole) {
      if (!QM_TRY(whole->found_in(st->column_text_view(0)))) continue;
    }
    lines.push_back(recall_line(st->column_int64(1), st->column_text(0)));
  }
  st->reset();
  return lines;
}

Result<std::vector<std::string>> SqliteMemoryProvider::search_vector(std::string_view user_id,
                                                                     std::string_view query,
                                                                     std::size_t limit) const {
  const std::int64_t reset = QM_TRY(get_history_reset_ts(user_id));
  if (!config_.embedding_model) return std::vector<std::string>{};
  const std::string key = config_.embedding_model_name.value_or("default") + ":" + std::string(query);
  std::optional<std::vector<float>> embedding = shared_->embedding_cache.get(key);
  // The query's usage record commits while the rows are searched. In a turn
  // its wait moves on to the turn's next use of the file (the chat call's
  // budget checks read it); elsewhere the search answers once it stands.
  std::optional<db::DeferredWrites> own_scope;
  if (!db::DeferredWrites::active_here()) own_scope.emplace();
  const bool fetched = !embedding;
  if (fetched) {
    nlohmann::ordered_json metadata;
    metadata["query_len"] = query.size();
    MemoryBudgetReservationHandle reservation;
    if (config_.budget) {
      reservation = QM_TRY(config_.budget->reserve_embedding(
          {std::string(user_id), "memory_search_embedding",
           config_.embedding_model_name.value_or(std::string(kDefaultEmbeddingModel)), {std::string(query)},
           metadata}));
    }
    auto reply = QM_TRY(config_.embedding_model->embed_with_metadata({std::string(query)}, config_.embedding_model_name));
    if (config_.budget) {
      QM_TRY(config_.budget->commit_embedding(std::move(reservation), reply.usage, metadata, LedgerCommit::started));
    }
    if (reply.vectors.empty()) {
      if (own_scope) QM_TRY(own_scope->settle());
      return std::vector<std::string>{};
    }
    embedding = reply.vectors.front();
  }
  auto hits = search_vector_rows(user_id, *embedding, reset, effective(limit));
  if (own_scope) QM_TRY(own_scope->settle());
  if (fetched) shared_->embedding_cache.put(key, *embedding);
  if (!hits) return std::move(hits).error();
  std::vector<std::string> lines;
  lines.reserve(hits->size());
  for (const auto& [content, timestamp] : *hits) lines.push_back(recall_line(timestamp, content));
  return lines;
}

Result<std::vector<std::string>> SqliteMemoryProvider::rerank_with_model(std::string_view user_id,
                                                                         std::string_view query,
                                                                         const std::vector<std::string>& candidates,
                                                                         std::size_t limit) const {
  if (candidates.empty()) return std::vector<std::string>{};
  const std::size_t w = effective(limit);
  std::string prompt = "Query: " + std::string(query) + "\n\nCandidates:\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) prompt += std::to_string(i) + ": " + candidates[i] + "\n";
  prompt += "\nReturn JSON {order:[...]} with the best indices in descending relevance. Use at most the requested limit.";
  nlohmann::json schema = {{"type", "object"},
                           {"properties", {{"order", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}},
                           {"required", {"order"}}};
  const std::string schema_text = schema.dump();
  nlohmann::ordered_json metadata;
  metadata["candidate_count"] = candidates.size();

  MemoryBudgetReservationHandle reservation;
  if (config_.budget) {
    reservation = QM_TRY(config_.budget->reserve_chat({std::string(user_id), "memory_rerank",
                                                       std::string(kRerankSystemPrompt), prompt, {schema_text}, 1024,
                                                       metadata}));
  }
  nlohmann::json reply = {{"order", nlohmann::json::array()}};
  if (config_.rerank_model) {
    auto answer = config_.rerank_model->parse_structured_output_with_metadata(prompt, kRerankSystemPrompt,
                                                                              std::move(schema), std::nullopt);
    if (answer) {
      if (config_.budget) QM_TRY(config_.budget->commit_chat(std::move(reservation), answer->usage, metadata));
      reply = std::move(answer->value);
    }
  }
  std::vector<std::string> chosen;
  const nlohmann::json* order = reply.is_object() && reply.contains("order") ? &reply["order"] : nullptr;
  if (order && order->is_array()) {
    for (const auto& item : *order) {
      // Non-negative integers only: negatives, fractions and 1.0 are skipped.
      if (!item.is_number_integer()) continue;
      if (item.is_number_unsigned() ? false : item.get<std::int64_t>() < 0) continue;
      const auto index = item.get<std::uint64_t>();
      if (index >= candidates.size()) continue;
      const std::string& line = candidates[static_cast<std::size_t>(index)];
      if (std::find(chosen.begin(), chosen.end(), line) != chosen.end()) continue;
      chosen.push_back(line);
      if (chosen.size() >= w) break;
    }
  }
  if (chosen.empty()) {
    chosen.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(std::min(w, candidates.size())));
  }
  return chosen;
}

}  // namespace qm::providers::memory
