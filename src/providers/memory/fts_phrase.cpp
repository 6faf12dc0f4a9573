#include "providers/memory/fts_phrase.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>

namespace qm::providers::memory {
namespace {

// The engine keeps this much of a longer token, in its index and in a query.
constexpr int kMaxTokenBytes = 32768;
constexpr std::uint32_t kNotInPhrase = UINT32_MAX;

Result<fts5_api*> fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  if (api == nullptr) return Error::runtime("full-text engine unavailable");
  return api;
}

}  // namespace

struct FtsPhrase::Tokenizer {
  fts5_tokenizer api{};
  Fts5Tokenizer* instance = nullptr;
  ~Tokenizer() {
    if (instance != nullptr) api.xDelete(instance);
  }

  // Calls on_token(bytes, end) for each token, as the engine indexes it;
  // on_token returns false to stop. False when it was stopped.
  template <class F>
  Result<bool> each(std::string_view text, int flags, F&& on_token) const {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return Error::runtime("text too long to tokenize");
    struct Ctx {
      F* on_token;
      bool colocated = false;
      bool stopped = false;  // the tokenizer reports a stop as success
    } ctx{&on_token};
    const auto callback = [](void* p, int tflags, const char* token, int n, int, int end) -> int {
      auto* c = static_cast<Ctx*>(p);
      // The default tokenizer gives one token per position; a tokenizer of
      // synonyms would need every token of a position tried.
      if ((tflags & FTS5_TOKEN_COLOCATED) != 0) {
        c->colocated = true;
        return SQLITE_ERROR;
      }
      const std::string_view bytes(token, static_cast<std::size_t>(n < kMaxTokenBytes ? n : kMaxTokenBytes));
      if ((*c->on_token)(bytes, static_cast<std::size_t>(end))) return SQLITE_OK;
      c->stopped = true;
      return SQLITE_DONE;
    };
    const int rc = api.xTokenize(instance, &ctx, flags, text.data(), static_cast<int>(text.size()), callback);
    if (ctx.colocated) return Error::runtime("full-text tokenizer gives several tokens at one position");
    if (ctx.stopped) return false;
    if (rc != SQLITE_OK) return Error::runtime(std::string("full-text tokenizer failed: ") + sqlite3_errstr(rc));
    return true;
  }
};

FtsPhrase::FtsPhrase(FtsPhrase&&) noexcept = default;
FtsPhrase& FtsPhrase::operator=(FtsPhrase&&) noexcept = default;
FtsPhrase::~FtsPhrase() = default;

Result<FtsPhrase> FtsPhrase::tokenize(sqlite3* db, std::string_view phrase) {
  fts5_api* api = QM_TRY(fts5_of(db));
  FtsPhrase out;
  out.phrase_ = std::string(phrase);
  out.tokenizer_ = std::make_unique<Tokenizer>();
  void* user_data = nullptr;
  // No name: the default tokenizer, the one tables made without a tokenize
  // option use, built with no arguments as they build it.
  if (api->xFindTokenizer(api, nullptr, &user_data, &out.tokenizer_->api) != SQLITE_OK ||
      out.tokenizer_->api.xCreate(user_data, nullptr, 0, &out.tokenizer_->instance) != SQLITE_OK) {
    return Error::runtime("full-text tokenizer unavailable");
  }
  QM_TRY(out.tokenizer_->each(out.phrase_, FTS5_TOKENIZE_QUERY, [&](std::string_view token, std::size_t end) {
    const auto next = static_cast<std::uint32_t>(out.id_of_.size());
    out.ids_.push_back(out.id_of_.try_emplace(std::string(token), next).first->second);
    out.ends_.push_back(end);
    return true;
  }));
  // fallback_[i]: the longest proper border of the first i + 1 tokens.
  out.fallback_.assign(out.ids_.size(), 0);
  for (std::size_t i = 1, k = 0; i < out.ids_.size(); ++i) {
    while (k > 0 && out.ids_[i] != out.ids_[k]) k = out.fallback_[k - 1];
    if (out.ids_[i] == out.ids_[k]) ++k;
    out.fallback_[i] = static_cast<std::uint32_t>(k);
  }
  return out;
}

std::string_view FtsPhrase::head(std::size_t n) const {
  if (n == 0) return {};
  return std::string_view(phrase_).substr(0, ends_[std::min(n, ends_.size()) - 1]);
}

Result<bool> FtsPhrase::found_in(std::string_view text) const {
  const std::size_t n = ids_.size();
  // n tokens take n bytes and n - 1 separators at least.
  if (n == 0 || text.size() < 2 * n - 1) return false;
  std::size_t matched = 0;
  const bool ran_out = QM_TRY(tokenizer_->each(text, FTS5_TOKENIZE_DOCUMENT, [&](std::string_view token, std::size_t) {
    const auto it = id_of_.find(token);
    const std::uint32_t id = it == id_of_.end() ? kNotInPhrase : it->second;
    while (matched > 0 && ids_[matched] != id) matched = fallback_[matched - 1];
    if (ids_[matched] == id) ++matched;
    return matched < n;
  }));
  return !ran_out;
}

}  // namespace qm::providers::memory
