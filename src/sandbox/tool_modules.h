// The thirteen built-in tool modules compiled into the executable, each named
// after its tool with the ending "_tool.wasm", in the order they are written.
#pragma once
#include <span>

#include "core/embedded_file.h"

namespace qm::embedded {

std::span<const EmbeddedFile> tool_modules();

}  // namespace qm::embedded
