// Binary modules whose init expressions or function bodies do not end where
// they must are refused with an error before the IR reader sees them (some
// of these shapes made it abort the process), and well-formed nesting still
// loads.
#include "sandbox/wasm_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::sandbox {
namespace {

using Bytes = std::string;

Bytes leb(std::size_t n) {
  Bytes out;
  do {
    unsigned char b = n & 0x7f;
    n >>= 7;
    out += static_cast<char>(n ? (b | 0x80) : b);
  } while (n);
  return out;
}
Bytes section(int id, const Bytes& items, std::size_t count = 1) {
  const Bytes body = leb(count) + items;
  return Bytes(1, static_cast<char>(id)) + leb(body.size()) + body;
}
Bytes sized(const Bytes& body) { return leb(body.size()) + body; }

const Bytes kHeader("\0asm\1\0\0\0", 8);
const Bytes kVoidType = section(1, Bytes("\x60\x00\x00", 3));
const Bytes kOneFunc = section(3, Bytes(1, '\0'));
const Bytes kMemory = section(5, Bytes("\x00\x01", 2));
const Bytes kTable = section(4, Bytes("\x70\x00\x01", 3));
// An i32 global whose initialiser is `init`.
Bytes global(const Bytes& init) { return section(6, Bytes("\x7f\x00", 2) + init); }
// One function body (no locals) holding `code`.
Bytes body(const Bytes& code) { return section(10, sized(Bytes(1, '\0') + code)); }
const Bytes kDataAtZero = section(11, Bytes("\x00\x41\x00\x0b\x01" "a", 6));
const Bytes kNopBody = body(Bytes("\x0b", 1));

Bytes with_func(const Bytes& code) { return kHeader + kVoidType + kOneFunc + body(code); }

const Bytes kBlock("\x02\x40", 2), kLoop("\x03\x40", 2), kEnd("\x0b", 1), kI32Zero("\x41\x00", 2);

TEST(WasmBinaryCheck, ExpressionsThatDoNotEndWhereTheyMustAreRefused) {
  struct Case {
    const char* name;
    Bytes module;
    const char* message;  // after "Failed to load wasm module: "
  };
  const std::vector<Case> cases = {
      // An empty initialiser cut off by its section's end, then an end
      // marker in a later expression: the IR reader aborted on each of these.
      {"empty_init_then_data", kHeader + kMemory + global("") + kDataAtZero, "global 0 initializer lacks its end marker"},
      {"empty_init_then_body", kHeader + kVoidType + kOneFunc + global("") + kNopBody,
       "global 0 initializer lacks its end marker"},
      {"empty_init_then_elem",
       kHeader + kVoidType + kOneFunc + kTable + global("") + section(9, Bytes("\x00\x41\x00\x0b\x01\x00", 6)) + kNopBody,
       "global 0 initializer lacks its end marker"},
      // Shapes the IR reader took without a word.
      {"init_const_without_end", kHeader + kMemory + global(kI32Zero) + kDataAtZero,
       "global 0 initializer lacks its end marker"},
      {"init_block_closed_in_place_of_its_own_end", kHeader + global(kBlock + kEnd + kI32Zero + kEnd),
       "global 0 initializer lacks its end marker"},
      {"init_block_left_open", kHeader + global(kBlock), "global 0 initializer ends inside an unclosed block"},
      {"data_offset_without_end", kHeader + kMemory + section(11, Bytes("\x00", 1) + kI32Zero),
       "data segment 0 offset lacks its end marker"},
      {"elem_offset_without_end", kHeader + kVoidType + kOneFunc + kTable + section(9, Bytes("\x00", 1) + kI32Zero),
       "element segment 0 offset lacks its end marker"},
      {"body_closes_a_block_in_place_of_its_own_end", with_func(kBlock + kEnd),
       "function 0 body lacks its end marker"},
      {"body_leaves_blocks_open", with_func(kBlock + kLoop + kEnd), "function 0 body ends inside an unclosed block"},
      {"body_goes_on_after_its_end", with_func(kEnd + Bytes("\x01", 1) + kEnd),
       "function 0 body continues past its end marker"},
      {"body_ends_twice", with_func(kEnd + kEnd), "function 0 body continues past its end marker"},
      // The binary reader's own refusals still come through.
      {"body_without_any_end", with_func(Bytes("\x01", 1)), "function body must end with END opcode"},
      {"elem_expression_without_end",
       kHeader + kVoidType + kOneFunc + kTable + section(9, Bytes("\x05\x70\x01\xd2\x00", 5)) + kNopBody,
       "unable to read uint8_t: opcode"},
  };
  for (const auto& c : cases) {
    const auto loaded = WasmModule::compile(reinterpret_cast<const std::uint8_t*>(c.module.data()), c.module.size());
    ASSERT_FALSE(loaded.ok()) << c.name;
    const std::string& message = loaded.error().message();
    EXPECT_EQ(message.rfind("Failed to load wasm module: ", 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    // Only the first fault is told, not the reader's "callback failed" after it.
    EXPECT_EQ(message.find("callback failed"), std::string::npos) << c.name << ": " << message;
  }
}

TEST(WasmBinaryCheck, WellFormedNestingStillLoads) {
  struct Case {
    const char* name;
    Bytes module;
  };
  const std::vector<Case> cases = {
      {"empty", kHeader},
      {"nested_blocks_and_loops", with_func(kBlock + kLoop + kBlock + kEnd + kEnd + kEnd + kEnd)},
      {"if_else", with_func(kI32Zero + Bytes("\x04\x40\x01\x05\x01\x0b", 6) + kEnd)},
      {"globals_data_and_elem",
       kHeader + kVoidType + kOneFunc + kTable + kMemory + section(6, Bytes("\x7f\x00\x41\x05\x0b\x7e\x00\x42\x07\x0b", 10), 2) +
           section(9, Bytes("\x00\x41\x00\x0b\x01\x00", 6)) + kNopBody + kDataAtZero},
  };
  for (const auto& c : cases) {
    const auto loaded = WasmModule::compile(reinterpret_cast<const std::uint8_t*>(c.module.data()), c.module.size());
    EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().display();
  }
}

}  // namespace
}  // namespace qm::sandbox
