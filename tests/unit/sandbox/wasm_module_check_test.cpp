// What the loader refuses before WABT builds anything: binary modules whose
// init expressions or function bodies do not end where they must, text
// modules in the shapes WABT's text parser aborts on, and memories, tables
// and functions larger than a module may declare; and that well-formed
// modules of each kind still load.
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

Result<std::shared_ptr<const WasmModule>> compile(const Bytes& module) {
  return WasmModule::compile(reinterpret_cast<const std::uint8_t*>(module.data()), module.size());
}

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
    const auto loaded = compile(c.module);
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
    const auto loaded = compile(c.module);
    EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().display();
  }
}

// Each of these made WABT's text parser abort the process.
TEST(WasmTextCheck, ShapesTheTextParserAbortsOnAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const char* kMalformed = "malformed element segment";
  const char* kScript = "`module binary` and `module quote` are script forms, not a module";
  const std::vector<Case> cases = {
      {"empty_item", "(module (elem funcref ( )))", kMalformed},
      {"item_of_a_var", "(module (func $f) (table funcref (elem ( $f ))))", kMalformed},
      {"offset_in_a_table_list", "(module (table funcref (elem (offset i32.const 0))))", kMalformed},
      {"table_after_the_type", "(module (elem declare funcref (table 0)))", kMalformed},
      {"cut_off_after_a_failed_field", "(module (elem) (elem funcref (", kMalformed},
      // The item's missing index made the parser read on into the next field.
      {"item_without_its_index", "(module (elem funcref (item ref.func) (ref.null func)) (table))", kMalformed},
      {"offset_without_its_index", "(module (elem (ref.func) funcref (ref.null func)) (", kMalformed},
      {"two_instructions_in_an_item", "(module (func) (elem funcref (item ref.func 0 ref.func 0)))", kMalformed},
      {"empty_quote", "(module quote \"\")", kScript},
      {"quote", "(module quote \"(module)\")", kScript},
      // Its bytes are the global initialiser without an end marker.
      {"binary", "(module binary \"\\00asm\\01\\00\\00\\00\\05\\03\\01\\00\\01\\06\\03\\01\\7f\\00\\0b\\07\\01\\00\\41\\00\\0b\\01\\61\")",
       kScript},
      {"annotation", "(module (@custom \"x\"))", "annotations are not enabled"},
  };
  for (const auto& c : cases) {
    const auto loaded = compile(c.text);
    ASSERT_FALSE(loaded.ok()) << c.name;
    const std::string& message = loaded.error().message();
    EXPECT_EQ(message.rfind("Failed to load wasm module: module.wat:1:", 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
  }
}

TEST(WasmTextCheck, EveryElementSegmentFormStillLoads) {
  const std::vector<std::string> modules = {
      "(module (table 2 funcref) (func $f) (elem (i32.const 0) $f $f))",
      "(module (table 2 funcref) (func $f) (elem (i32.const 0) 0))",
      "(module (table $t 2 funcref) (func $f) (elem (table $t) (offset (i32.const 0)) func $f))",
      "(module (table $t 2 funcref) (func $f) (elem (table $t) (offset i32.const 1) func $f))",
      "(module (func $f) (elem $e func $f))",
      "(module (func $f) (elem declare func $f))",
      "(module (func $f) (elem funcref (ref.func $f) (ref.null func)))",
      "(module (func $f) (elem funcref (item ref.func $f) (item (ref.null func))))",
      "(module (table 2 funcref) (func $f) (elem (i32.const 0) funcref (ref.func $f)))",
      "(module (elem externref (ref.null extern)))",
      "(module (func $f) (table funcref (elem $f $f)))",
      "(module (func $f) (table $t (export \"t\") funcref (elem (item ref.func $f))))",
      "(module (func $f) (elem func))",
  };
  for (const auto& m : modules) {
    const auto loaded = compile(m);
    EXPECT_TRUE(loaded.ok()) << m << ": " << loaded.error().display();
  }
}

// A declared size the interpreter would allocate in full is bounded; the
// bound itself still loads.
TEST(WasmResourceLimits, OversizedDeclarationsAreRefused) {
  // One function whose body declares n i32 locals.
  const auto locals = [](std::uint64_t n) {
    return kHeader + kVoidType + kOneFunc + section(10, sized(Bytes("\x01", 1) + leb(n) + Bytes("\x7f\x0b", 2)));
  };
  struct Case {
    const char* name;
    Bytes module;
    const char* message;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"memory_of_4_gib", "(module (memory 65536))", "memory 0 starts with 65536 pages; at most 1024 are allowed"},
      {"memory_at_the_bound", "(module (memory 1024))", ""},
      {"memory_with_a_maximum_past_the_bound", "(module (memory 1 65536))", ""},
      {"table_of_100m_elements", "(module (table 100000000 funcref))",
       "table 0 starts with 100000000 elements; at most 100000 are allowed"},
      {"table_at_the_bound", "(module (table 100000 funcref))", ""},
      {"function_of_2_pow_28_locals", locals(0x0fffffff), "function 0 declares 268435455 locals; at most 50000 are allowed"},
      {"function_at_the_bound", locals(50000), ""},
  };
  for (const auto& c : cases) {
    const auto loaded = compile(c.module);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().display();
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_EQ(loaded.error().message(), std::string("Failed to load wasm module: ") + c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::sandbox
