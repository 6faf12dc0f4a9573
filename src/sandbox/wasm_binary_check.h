// A structural pass over a binary module before WABT's IR reader sees it.
// That reader (1.0.32) keeps one label stack across the whole module and
// aborts the process, in release builds too, when an init expression or a
// function body leaves a label open or closes one too many; so every init
// expression (global initialisers, data and element segment offsets) and
// every function body must end exactly at its own end marker, with no block
// left open and nothing after it. Element expressions are checked by WABT's
// binary reader itself. Part of the engine: include it only from its C++17
// sources.
#pragma once
#include <cstddef>

#include <wabt/binary-reader.h>
#include <wabt/error.h>

namespace qm::sandbox {

// Reads the module with WABT's own binary reader (so instructions are split
// exactly as the IR reader will split them) and checks where each expression
// ends. On failure `errors` holds the first fault found, located by offset.
wabt::Result check_binary_structure(const void* data, std::size_t size, const wabt::ReadBinaryOptions& options,
                                    wabt::Errors* errors);

}  // namespace qm::sandbox
