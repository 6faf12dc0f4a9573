// How the daemon's allocator hands memory back. Left to its defaults, glibc
// raises its mapping threshold after the first large block is freed, so
// later 2 MiB request bodies (and their copies on the blocking pool) are
// carved from per-thread arenas, and each arena keeps its peak for good.
#pragma once
#include <cstddef>

namespace qm::process_memory {

// Call first in main, before any other thread exists: blocks of 1.25 MiB and
// more are mapped on their own and unmapped when freed, an arena keeps at
// most 2.5 MiB free at its top, the number of arenas is bounded, and a
// trimming thread is started (see note_large_request).
void tune();

// A request with a large body or answer was served (or a large event-stream
// snapshot made): a few seconds after the last such
// request the free memory left in the arenas is returned to the system, and
// every eight seconds while they go on.
void note_large_request();

// Bytes held for clients were given back: once a few MiB have been (in
// pieces of 256 KiB or more), the arenas' free memory is returned within a
// quarter of a second.
void note_given_back(std::size_t bytes);

}  // namespace qm::process_memory
