// The published byte-pair encodings (o200k_base, cl100k_base): ranks, split
// pattern and special tokens, read from the pinned rank files compiled into
// the executable, and the model-name table that came with them.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::llm_budgeting {

class BpeEncoding {
 public:
  // The encoding of that name, built on first use and kept for the process.
  // Fails with a runtime error carrying the encoder's own text.
  static Result<const BpeEncoding*> get(std::string_view name);

  const std::string& name() const;

  // Every special-token marker written in the text is one token. Text that
  // is not valid UTF-8 is read with U+FFFD in place of each bad sequence.
  Result<std::uint64_t> count(std::string_view text) const;
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;

  ~BpeEncoding();
  BpeEncoding(const BpeEncoding&) = delete;
  BpeEncoding& operator=(const BpeEncoding&) = delete;

  struct Impl;

 private:
  explicit BpeEncoding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The encoding the pinned model table names for exactly this model name, when
// it is one of the encodings above.
std::optional<std::string_view> encoding_name_for_model(std::string_view model);

}  // namespace qm::llm_budgeting
