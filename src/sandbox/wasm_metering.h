// The rewrite that meters a module before the interpreter reads it: a check
// at every function entry and loop header, charged to a budget global, and a
// bound on what the live frames of one call hold. Part of the engine: include
// it only from its C++17 sources.
#pragma once
#include <cstdint>

#include <wabt/ir.h>

namespace qm::sandbox {

// Function indices 0 and 1 of a metered module: qm.meter(i64)->i64, which
// grants the next slice of cost units or traps, and qm.stack_exhausted(),
// which traps.
inline constexpr wabt::Index kHostFuncs = 2;
inline constexpr wabt::Index kStackExhaustedFunc = 1;

// The interpreter keeps every frame's locals and operands on one value stack
// that only the number of frames bounds, so recursion through large frames
// could take gigabytes; the frames of one call may hold this many values
// (16 bytes each) between them.
inline constexpr std::uint64_t kMaxStackValues = std::uint64_t{4} << 20;

struct MeterGlobals {
  wabt::Index budget;  // cost units left in the slice the host granted
  wabt::Index frames;  // values the live frames hold, charged by the trampolines
};

// Rewrites a validated module without imports whose resource limits were
// applied (apply_resource_limits): adds the two host imports and
// the two globals, charges every function entry and loop header to the
// budget, and enters every function through a trampoline that charges its
// frame to `frames`.
MeterGlobals inject_metering(wabt::Module& module);

}  // namespace qm::sandbox
