// A module written in the WebAssembly text format, as the binary module file
// the daemon loads: tests write their small hand-made modules as text.
#pragma once

#include <string>
#include <string_view>

namespace qm::test {

// The binary encoding of `wat`; empty when the text is no valid module.
std::string wasm_from_text(std::string_view wat);

}  // namespace qm::test
