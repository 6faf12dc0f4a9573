// Byte-sequence -> rank map of one encoding and the byte-pair merge over it.
// Internal to the token counter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::llm_budgeting {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

class RankTable {
 public:
  RankTable();

  // Collects one token; a later rank for the same bytes replaces the earlier.
  void add(std::string_view bytes, std::uint32_t rank);
  // Builds the lookup structures; call once after the last add.
  void finalize();
  std::size_t size() const { return rank_.size(); }

  std::uint32_t find(const unsigned char* p, std::size_t n) const;

  // Splits one piece into its merged parts: `bounds` receives the start of
  // every part followed by n. Lowest rank first, leftmost on ties.
  void merge(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& bounds) const;

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = 0;  // index + 1; 0 is empty
  };
  std::uint32_t find_hashed(const unsigned char* p, std::size_t n) const;
  void merge_small(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& bounds) const;
  void merge_large(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& bounds) const;

  std::string blob_;
  std::vector<std::uint32_t> offset_, length_, rank_;
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
  std::vector<std::uint32_t> byte_rank_;  // 256 single bytes
  std::vector<std::uint32_t> pair_rank_;  // 65536 two-byte sequences
};

}  // namespace qm::llm_budgeting
