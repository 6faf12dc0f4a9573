// A file whose bytes were compiled into the executable (see cmake/Wasm.cmake).
#pragma once
#include <span>
#include <string_view>

namespace qm {

struct EmbeddedFile {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

}  // namespace qm
