// A WebAssembly module file's bytes for tests of the sandbox: its execute
// answers fixed bytes whatever its input, so a test can play a module that
// asks the host for any capability.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/wasm_text.h"

namespace qm::test {

inline std::string answering_module_text(const std::string& output) {
  std::string data;
  for (unsigned char c : output) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "\\%02x", c);
    data += hex;
  }
  const auto packed = (std::uint64_t{16} << 32) | output.size();
  return "(module\n"
         "  (memory (export \"memory\") 1)\n"
         "  (global $next (mut i32) (i32.const 4096))\n"
         "  (func (export \"alloc\") (param i32) (result i32) (local i32)\n"
         "    global.get $next local.set 1\n"
         "    global.get $next local.get 0 i32.add global.set $next\n"
         "    local.get 1)\n"
         "  (func (export \"dealloc\") (param i32 i32))\n"
         "  (func (export \"execute\") (param i32 i32) (result i64) i64.const " +
         std::to_string(packed) +
         ")\n"
         "  (data (i32.const 16) \"" +
         data + "\"))\n";
}

inline std::string answering_module(const std::string& output) { return wasm_from_text(answering_module_text(output)); }

}  // namespace qm::test
