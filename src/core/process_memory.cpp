#include "core/process_memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qm::process_memory {

namespace {

// Above a tool module's linear memory (17 pages of 64 KiB, made afresh for
// every call) and below the 2 MiB request bodies: mapped on its own, that
// memory would come back zeroed page by page on every call (about 4 ms of
// page faults on a virtual machine); an arena hands back pages it still has.
constexpr int kMmapThreshold = 1280 * 1024;
// Free memory an arena keeps at its top before giving it back: room for one
// such linear memory, so the next call finds it there.
constexpr int kTrimThreshold = 2560 * 1024;
constexpr std::chrono::milliseconds kPoll{250};
constexpr int kPollsBeforeTrim = 8;  // 2 s without a large request
// While they keep coming (clients that do not read large answers, asking
// again and again, event streams that make large snapshots every second),
// trimmed this often all the same: otherwise what the arenas keep free
// between them is never handed back.
constexpr int kBusyRoundsAtMost = 4;
// Held answers and requests given back since the last trim: the blocks under
// the mapping threshold stay free in the arenas, scattered between blocks in
// use where the top-of-arena threshold never reaches them. Past this much
// they are handed back at the next poll, so what the budgets bound is not
// kept again as free memory (unread answers dropped and rebuilt, event
// snapshots replaced every second).
constexpr std::uint64_t kFreedBeforeTrim = 4u << 20;
constexpr std::size_t kGivenBackAtLeast = 256u << 10;

// Two arenas a core, four to eight: each arena costs idle memory, while
// fewer arenas than threads running at once make them queue on the arena
// locks (the database engine allocates for every page it journals).
int max_arenas() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(2 * static_cast<int>(cores == 0 ? 2 : cores), 4, 8);
}

std::atomic<std::uint64_t> g_large_requests{0};
std::atomic<std::uint64_t> g_freed{0};

// Trims once the large requests have stopped for a moment (trimming while
// they still come would mostly be undone by the next one), and every few
// rounds while they go on.
void trim_when_quiet() {
  std::uint64_t seen = 0;
  bool pending = false;
  int busy_rounds = 0;
  int polls = 0;
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    if (g_freed.load(std::memory_order_relaxed) >= kFreedBeforeTrim) {
      g_freed.store(0, std::memory_order_relaxed);
      malloc_trim(0);
      continue;
    }
    if (++polls < kPollsBeforeTrim) continue;
    polls = 0;
    const std::uint64_t now = g_large_requests.load(std::memory_order_relaxed);
    const bool quiet = now == seen;
    seen = now;
    if (!quiet) {
      pending = true;
      if (++busy_rounds < kBusyRoundsAtMost) continue;
    } else if (!pending) {
      continue;
    }
    pending = !quiet;
    busy_rounds = 0;
    malloc_trim(0);
  }
}

}  // namespace

void tune() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);  // a fixed value also turns the raising off
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, max_arenas());
  std::thread(trim_when_quiet).detach();
}

void note_large_request() { g_large_requests.fetch_add(1, std::memory_order_relaxed); }

void note_given_back(std::size_t bytes) {
  // Small blocks go back to the threads' caches and are reused at once.
  if (bytes >= kGivenBackAtLeast) g_freed.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace qm::process_memory
