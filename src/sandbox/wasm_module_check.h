// The checks a module passes before the engine builds anything from it:
// the shape of a binary module before WABT's IR reader sees it, and the
// sizes a module may declare before the interpreter allocates them. Part of
// the engine: include it only from its C++17 sources.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <wabt/binary-reader.h>
#include <wabt/error.h>
#include <wabt/ir.h>
#include <wabt/wast-lexer.h>

namespace qm::sandbox {

// WABT's IR reader (1.0.32) keeps one label stack across the whole module
// and aborts the process, in release builds too, when an init expression or
// a function body leaves a label open or closes one too many. So every init
// expression (global initialisers, data and element segment offsets) and
// every function body must end exactly at its own end marker, with no block
// left open and nothing after it; element expressions are checked by WABT's
// binary reader itself. The module is read with that binary reader, so
// instructions are split exactly as the IR reader will split them. On
// failure `errors` holds the first fault found, located by offset.
wabt::Result check_binary_structure(const void* data, std::size_t size, const wabt::ReadBinaryOptions& options,
                                    wabt::Errors* errors);

// WABT's text parser (1.0.32) aborts the process when, inside an element
// segment's list, an item starts with anything but `item` or an instruction;
// it gets there directly or after losing its place on a malformed item or
// offset. So every `elem` group must have one of the element segment forms
// of the text format, its offset and items each one constant instruction
// (which is all the format lets them be). The script forms `module binary`
// (whose bytes would skip check_binary_structure) and `module quote` (on
// which the parser aborts too) are refused, and so are annotations, which
// are not enabled. Reads the tokens of `lexer` to its end; the errors point
// into it, so it must outlive them.
wabt::Result check_text_structure(wabt::WastLexer& lexer, wabt::Errors* errors);

// The interpreter allocates (and zeroes) a memory's or a table's whole size,
// and a frame's locals, as soon as they are declared or grown. A tool's
// module serves one JSON call of at most 256 KiB; these bounds are far above
// what that needs and keep one module from making the daemon allocate
// gigabytes.
inline constexpr std::uint64_t kMaxMemoryPages = 1024;  // 64 MiB
inline constexpr std::uint64_t kMaxTableElements = 100000;
inline constexpr std::uint64_t kMaxFunctionLocals = 50000;

// Refuses a memory or table that starts above its bound and a function with
// more locals than allowed (the message says which); caps every memory's and
// table's maximum at its bound, so growing past it fails the way the format
// lets any grow fail. An empty answer means the module passed.
std::string apply_resource_limits(wabt::Module& module);

}  // namespace qm::sandbox
