// A keyword-recall phrase tested outside the full-text engine. The engine
// tests a phrase of n tokens by walking one position list per token through
// every row that holds them all, so a long query of repeated words against
// rows of the same words costs the product of their lengths. Here the
// phrase's tokens, made by the engine's own default tokenizer, are looked
// for in a row's text in one pass over it: the same answer as the engine's
// phrase match, in time linear in the row and the phrase.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

struct sqlite3;

namespace qm::providers::memory {

class FtsPhrase {
 public:
  // The phrase's tokens as the default tokenizer of the connection's
  // full-text tables makes them.
  static Result<FtsPhrase> tokenize(sqlite3* db, std::string_view phrase);

  FtsPhrase(FtsPhrase&&) noexcept;
  FtsPhrase& operator=(FtsPhrase&&) noexcept;
  ~FtsPhrase();

  std::size_t size() const { return ids_.size(); }
  // The start of the phrase text that holds its first n tokens and no other.
  std::string_view head(std::size_t n) const;
  // Whether the text's tokens hold the phrase's tokens side by side, in order.
  Result<bool> found_in(std::string_view text) const;

 private:
  struct Tokenizer;
  FtsPhrase() = default;

  // A row's tokens are looked up as views, with no copy of each.
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view token) const noexcept { return std::hash<std::string_view>{}(token); }
  };

  std::string phrase_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<std::size_t> ends_;          // each token's end in phrase_
  // The distinct tokens, owned: views into one buffer of the object would
  // dangle once a move carried short ones over by copy.
  std::unordered_map<std::string, std::uint32_t, TokenHash, std::equal_to<>> id_of_;
  std::vector<std::uint32_t> ids_;         // the phrase as token ids
  std::vector<std::uint32_t> fallback_;    // the phrase's border table, for one pass
};

}  // namespace qm::providers::memory
