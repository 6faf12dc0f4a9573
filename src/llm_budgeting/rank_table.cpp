/*
 * Maps byte sequences to ranks and splits a piece into parts by repeatedly joining the
 * neighbouring pair whose combined bytes have the lowest rank. Tokens are first packed into one
 * blob with parallel offset, length and rank arrays; finalize() then indexes them through direct
 * arrays for one and two bytes and an open-addressed hash table for lookup. Until finalize() has
 * run, every lookup answers kNoRank. merge() picks a strategy by piece length, and both strategies
 * ask find() what each possible join is worth.
 */
#include "llm_budgeting/rank_table.h"

#include <cstring>
#include <queue>

namespace qm::llm_budgeting {
namespace {

// The length seeds the state because the last 0 to 7 bytes are padded with zeros: "abc" and
// "abc\0" load the same tail word but start from different values. memcpy is used because p may be
// unaligned.
std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return h;
}

// Pieces up to this length merge by rescanning (what the reference does);
// longer ones through a heap so that runs of thousands of bytes stay cheap.
constexpr std::size_t kSmallPiece = 64;

}  // namespace

RankTable::RankTable() : byte_rank_(256, kNoRank), pair_rank_(65536, kNoRank) {}

void RankTable::add(std::string_view bytes, std::uint32_t rank) {
  offset_.push_back(static_cast<std::uint32_t>(blob_.size()));
  length_.push_back(static_cast<std::uint32_t>(bytes.size()));
  rank_.push_back(rank);
  blob_.append(bytes);
}

void RankTable::finalize() {
  // A power of two makes `h & mask_` a valid slot index, and at least twice the token count leaves
  // empty slots, which is what ends every probe loop. 1000 tokens give 2048 slots.
  std::size_t cap = 1024;
  while (cap < rank_.size() * 2) cap <<= 1;
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  for (std::size_t i = 0; i < rank_.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(blob_.data()) + offset_[i];
    const std::size_t n = length_[i];
    if (n == 1) byte_rank_[p[0]] = rank_[i];
    if (n == 2) pair_rank_[(p[0] << 8) | p[1]] = rank_[i];
    const std::uint64_t h = hash_bytes(p, n);
    // The slot index comes from the low bits and the tag from the high 32, so most unequal tokens
    // are told apart without touching the blob.
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::uint64_t s = h & mask_;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (slot.entry == 0) {
        slot = Slot{tag, static_cast<std::uint32_t>(i + 1)};
        break;
      }
      const std::uint32_t e = slot.entry - 1;
      if (slot.tag == tag && length_[e] == n && std::memcmp(blob_.data() + offset_[e], p, n) == 0) {
        // Same bytes added again: the slot now points at the later index, so the later rank wins,
        // as it does in the two direct arrays.
        slot.entry = static_cast<std::uint32_t>(i + 1);
        break;
      }
    }
  }
}

std::uint32_t RankTable::find(const unsigned char* p, std::size_t n) const {
  if (n == 1) return byte_rank_[p[0]];
  if (n == 2) return pair_rank_[(p[0] << 8) | p[1]];
  return find_hashed(p, n);
}

std::uint32_t RankTable::find_hashed(const unsigned char* p, std::size_t n) const {
  // Before finalize() there are no slots and mask_ is 0, so probing would read out of bounds.
  if (slots_.empty()) return kNoRank;
  const std::uint64_t h = hash_bytes(p, n);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  for (std::uint64_t s = h & mask_;; s = (s + 1) & mask_) {
    const Slot& slot = slots_[s];
    if (slot.entry == 0) return kNoRank;
    const std::uint32_t e = slot.entry - 1;
    if (slot.tag == tag && length_[e] == n && std::memcmp(blob_.data() + offset_[e], p, n) == 0) return rank_[e];
  }
}

void RankTable::merge(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& bounds) const {
  bounds.clear();
  // Too short to hold a pair: an empty piece gives {0}, a single byte {0, 1}.
  if (n <= 1) {
    bounds.push_back(0);
    if (n == 1) bounds.push_back(1);
    return;
  }
  if (n <= kSmallPiece) {
    merge_small(p, n, bounds);
  } else {
    merge_large(p, n, bounds);
  }
}

void RankTable::merge_small(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& bounds) const {
  struct Part {
    std::uint32_t start;
    std::uint32_t rank;  // of this part joined with the next one
  };
  // One entry per byte plus an end marker at n, so a piece of 64 bytes fills all 65. The last two
  // entries keep kNoRank, as nothing follows them to join with.
  Part parts[kSmallPiece + 1];
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) parts[count++] = {static_cast<std::uint32_t>(i), find(p + i, 2)};
  parts[count++] = {static_cast<std::uint32_t>(n - 1), kNoRank};
  parts[count++] = {static_cast<std::uint32_t>(n), kNoRank};
  // Called while the part being absorbed is still in the array, hence i + 3: for "abc", joining at
  // 0 makes the next candidate run from start 0 to parts[3].start, which is all three bytes.
  auto joined_rank = [&](std::size_t i) {
    return i + 3 < count ? find(p + parts[i].start, parts[i + 3].start - parts[i].start) : kNoRank;
  };
  for (;;) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      // The strict comparison keeps the leftmost of equal ranks.
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == kNoRank) break;
    // Both ranks must be recomputed before the memmove below, because joined_rank counts on the
    // old positions.
    if (at > 0) parts[at - 1].rank = joined_rank(at - 1);
    parts[at].rank = joined_rank(at);
    std::memmove(&parts[at + 1], &parts[at + 2], (count - at - 2) * sizeof(Part));
    --count;
  }
  for (std::size_t i = 0; i < count; ++i) bounds.push_back(parts[i].start);
}

// Same merge order as merge_small: the queue orders by (rank, start), and a
// start never moves, so "leftmost" is the smallest start.
void RankTable::merge_large(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& bounds) const {
  // A linked list over start positions: next[i] is where the part after i begins, with n as the
  // end, and joining only relinks it instead of moving elements.
  std::vector<std::uint32_t> next(n), prev(n), rank(n, kNoRank);
  std::vector<bool> alive(n, true);
  using Entry = std::uint64_t;  // rank << 32 | start
  // With the rank in the high half, a plain integer comparison gives the merge order: rank 5 at
  // start 3 comes before rank 5 at start 9, and both before rank 6 at start 0.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i == 0 ? 0 : i - 1);
    if (i + 1 < n) {
      rank[i] = find(p + i, 2);
      if (rank[i] != kNoRank) queue.push((Entry{rank[i]} << 32) | i);
    }
  }
  auto pair_rank = [&](std::uint32_t i) {
    const std::uint32_t j = next[i];
    if (j >= n) return kNoRank;
    return find(p + i, next[j] - i);
  };
  while (!queue.empty()) {
    const Entry top = queue.top();
    queue.pop();
    const auto i = static_cast<std::uint32_t>(top & 0xFFFFFFFFu);
    const auto r = static_cast<std::uint32_t>(top >> 32);
    // Entries are not removed from the queue when a join outdates them. One is stale if its start
    // was absorbed or its rank has since changed, and is dropped here.
    if (!alive[i] || rank[i] != r) continue;
    const std::uint32_t j = next[i];
    alive[j] = false;
    next[i] = next[j];
    if (next[j] < n) prev[next[j]] = i;
    rank[i] = pair_rank(i);
    if (rank[i] != kNoRank) queue.push((Entry{rank[i]} << 32) | i);
    // The part before i now borders a longer one, so its rank changes too. Start 0 has no
    // predecessor; its prev is only a filler.
    if (i > 0) {
      const std::uint32_t h = prev[i];
      rank[h] = pair_rank(h);
      if (rank[h] != kNoRank) queue.push((Entry{rank[h]} << 32) | h);
    }
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) bounds.push_back(i);
  bounds.push_back(static_cast<std::uint32_t>(n));
}

}  // namespace qm::llm_budgeting
