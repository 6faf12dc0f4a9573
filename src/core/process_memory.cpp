#include "core/process_memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qm::process_memory {

namespace {

constexpr int kMmapThreshold = 256 * 1024;
constexpr int kMaxArenas = 4;
constexpr std::chrono::seconds kQuietBeforeTrim{2};

std::atomic<std::uint64_t> g_large_requests{0};

// Trims once the large requests have stopped for a moment: trimming while
// they still come would only be undone by the next one.
void trim_when_quiet() {
  std::uint64_t seen = 0;
  bool pending = false;
  for (;;) {
    std::this_thread::sleep_for(kQuietBeforeTrim);
    const std::uint64_t now = g_large_requests.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      pending = true;
    } else if (pending) {
      pending = false;
      malloc_trim(0);
    }
  }
}

}  // namespace

void tune() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);  // a fixed value also turns the raising off
  mallopt(M_ARENA_MAX, kMaxArenas);
  std::thread(trim_when_quiet).detach();
}

void note_large_request() { g_large_requests.fetch_add(1, std::memory_order_relaxed); }

}  // namespace qm::process_memory
