// WABT runs an embedded module under the injected metering.
#include "sandbox/wasm_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>

#include "core/embedded_file.h"

namespace qm::embedded {
std::span<const EmbeddedFile> test_modules();
}

namespace qm::sandbox {
namespace {

// Linear search by exact name. An unknown name yields an empty span, so the caller passes a size
// of zero to the engine and the mistake shows up as a load failure.
std::span<const unsigned char> module_bytes(std::string_view name) {
  for (const auto& f : embedded::test_modules()) {
    if (f.name == name) return f.bytes;
  }
  return {};
}

// Turns a failed load into a recorded test failure and a null pointer. EXPECT does not end the
// calling test, so a caller has to assert the pointer before it dereferences it.
std::unique_ptr<WasmInstance> load(std::string_view name, WasmLimits limits) {
  const auto bytes = module_bytes(name);
  auto inst = WasmInstance::load(bytes.data(), bytes.size(), limits);
  EXPECT_TRUE(inst.ok()) << inst.error().display();
  return inst.ok() ? std::move(inst).value() : nullptr;
}

// Plays the host side of the guest's calling convention: alloc(size) gives a guest address, the
// input is copied there, and execute(address, size) returns the place of the answer. QM_TRY
// returns early on an error, so a trap inside the guest comes back as a failed Result that the
// tests can inspect.
Result<std::string> run(WasmInstance& inst, const std::string& input) {
  const auto ptr = QM_TRY(inst.call("alloc", {static_cast<std::int64_t>(input.size())}))[0];
  QM_TRY(inst.write_memory(static_cast<std::uint64_t>(ptr), reinterpret_cast<const std::uint8_t*>(input.data()),
                           input.size()));
  const auto packed = QM_TRY(inst.call("execute", {ptr, static_cast<std::int64_t>(input.size())}))[0];
  // The i64 packs the answer's address in the high 32 bits and its length in the low 32. For 15
  // bytes at address 1024 it is 0x000004000000000F, which splits into 0x400 and 15. The cast to
  // unsigned comes before the shift, so an address with its top bit set is not sign-extended.
  const auto out = QM_TRY(inst.read_memory(static_cast<std::uint64_t>(packed) >> 32, packed & 0xffffffff));
  return std::string(out.begin(), out.end());
}

TEST(WasmEngine, EmbeddedModuleAnswersJson) {
  auto inst = load("echo", {.fuel = 1'000'000, .timeout_ms = std::nullopt});
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->has_memory("memory"));
  EXPECT_TRUE(inst->has_function("alloc", {WasmType::I32}, {WasmType::I32}));
  EXPECT_TRUE(inst->has_function("dealloc", {WasmType::I32, WasmType::I32}, {}));
  EXPECT_TRUE(inst->has_function("execute", {WasmType::I32, WasmType::I32}, {WasmType::I64}));
  // The name exists but the parameter type differs, so this shows that the lookup compares
  // signatures and not just names.
  EXPECT_FALSE(inst->has_function("alloc", {WasmType::I64}, {WasmType::I32}));
  // 17 pages of 64 KiB are 1,114,112 bytes. The size is read before the first call, while the
  // guest has had no chance to grow its memory.
  EXPECT_EQ(inst->memory_size(), 17u * 65536u);

  const auto out = run(*inst, R"({"action":"list","user_id":"u1"})");
  ASSERT_TRUE(out.ok()) << out.error().display();
  // With exceptions turned off, a parse error yields a discarded value, which the next assertion
  // reports along with the raw output.
  const auto json = nlohmann::json::parse(*out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << *out;
  EXPECT_EQ(json["status"], "ok");
  EXPECT_EQ(json["echo"]["user_id"], "u1");
  // Strictly less than the starting amount: the call has to have been charged for the instructions
  // it ran.
  EXPECT_LT(*inst->fuel_left(), 1'000'000u);
}

TEST(WasmEngine, EndlessLoopIsStoppedByTheInstructionBudget) {
  // No timeout is set, so the budget is the one limit that can end the loop. The checks below
  // therefore want "fuel" and not "interrupt" in the message, and a budget used up to exactly
  // zero.
  auto inst = load("spin", {.fuel = 200'000, .timeout_ms = std::nullopt});
  ASSERT_TRUE(inst);
  const auto out = run(*inst, "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("fuel"), std::string::npos) << out.error().message();
  EXPECT_EQ(out.error().message().find("interrupt"), std::string::npos);
  EXPECT_EQ(*inst->fuel_left(), 0u);
}

// The spin module under a 50 ms deadline ends on the interrupt.
void expect_spin_stopped_by_the_deadline() {
  // The mirror image of the fuel test: no instruction budget, so the deadline is the one limit
  // set, and it is armed before the guest starts to loop.
  auto inst = load("spin", {.fuel = std::nullopt, .timeout_ms = 50});
  ASSERT_TRUE(inst);
  ASSERT_TRUE(inst->arm_deadline().ok());
  const auto out = run(*inst, "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("interrupt"), std::string::npos) << out.error().message();
}

TEST(WasmEngine, EndlessLoopIsStoppedByTheDeadline) { expect_spin_stopped_by_the_deadline(); }

// Linux lists one entry in this directory for each thread of the process, so counting the entries
// counts the live threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Deadlines share one watchdog: many armed instances leave no thread each
// behind, and a short deadline armed after a long one still fires in time.
TEST(WasmEngine, ArmedDeadlinesShareOneWatchdog) {
  {
    // Arms one deadline before the baseline is taken, so that a watchdog thread started on first
    // use is already part of the count. The block destroys this instance before the counting
    // starts.
    auto warm = load("echo", {.fuel = std::nullopt, .timeout_ms = 60'000});
    ASSERT_TRUE(warm);
    ASSERT_TRUE(warm->arm_deadline().ok());
  }
  const std::size_t before = thread_count();
  // Each pass destroys its instance at the closing brace, long before its 60 s deadline could
  // expire. The count after the loop thus shows whether arming or dropping an instance left a
  // thread behind.
  for (int i = 0; i < 50; ++i) {
    auto inst = load("echo", {.fuel = std::nullopt, .timeout_ms = 60'000});
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->arm_deadline().ok());
    ASSERT_TRUE(run(*inst, "{}").ok());
  }
  EXPECT_EQ(thread_count(), before);
  expect_spin_stopped_by_the_deadline();
}

TEST(WasmEngine, ImportsAndGarbageAreRefused) {
  const std::string importing = R"wat((module (import "env" "f" (func)) (memory (export "memory") 1)))wat";
  auto a = WasmInstance::load(reinterpret_cast<const std::uint8_t*>(importing.data()), importing.size(), {});
  ASSERT_FALSE(a.ok());
  // rfind with position 0 compares at the very start, so this is a prefix test. The prefix tells
  // the two stages apart: an unsatisfied import is reported as an instantiation failure, not a
  // load failure.
  EXPECT_EQ(a.error().message().rfind("Failed to instantiate wasm module: ", 0), 0u) << a.error().message();

  const std::string garbage = "\0asm\x01\x00\x00\x00\xff";
  auto b = WasmInstance::load(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size(), {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message().rfind("Failed to load wasm module: ", 0), 0u) << b.error().message();
}

// A text module that parses but does not validate: its error names the line
// and column of the text (the lexer that owns the locations is still alive
// when the error is written).
TEST(WasmEngine, InvalidTextModuleErrorNamesItsTextLocation) {
  const struct {
    std::string wat;
    std::string location;
  } cases[] = {
      {"(module (func (result i32)))", "module.wat:1:"},
      {"(module\n  (func (export \"f\") (result i32) (i64.const 1)))", "module.wat:2:"},
      {"(module (memory 1) (data (i32.const 0) \"x\") (func (i32.load (i64.const 0)) drop))", "module.wat:1:"},
  };
  for (const auto& c : cases) {
    auto r = WasmInstance::load(reinterpret_cast<const std::uint8_t*>(c.wat.data()), c.wat.size(), {});
    ASSERT_FALSE(r.ok()) << c.wat;
    const std::string message = r.error().message();
    EXPECT_EQ(message.rfind("Failed to load wasm module: " + c.location, 0), 0u) << message;
  }
}

TEST(WasmEngine, TextModulesWithCallsAndTablesKeepWorkingAfterMetering) {
  // Function indices shift when the meter import is added: calls, exports and
  // table entries must follow.
  const std::string wat = R"wat((module
    (type $t (func (param i32) (result i32)))
    (table 1 funcref) (elem (i32.const 0) $double)
    (func $double (param i32) (result i32) local.get 0 i32.const 2 i32.mul)
    (func (export "run") (param i32) (result i32)
      (local $i i32) (local $acc i32)
      (loop $l
        (local.set $acc (i32.add (local.get $acc) (call $double (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_s (local.get $i) (local.get 0))))
      (call_indirect (type $t) (local.get $acc) (i32.const 0)))))wat";
  auto inst = WasmInstance::load(reinterpret_cast<const std::uint8_t*>(wat.data()), wat.size(), {.fuel = 100000});
  ASSERT_TRUE(inst.ok()) << inst.error().display();
  // The loop tests its condition after the body, so i runs over 0, 1, 2 and 3. The direct calls
  // add 0 + 2 + 4 + 6 = 12, and the call through table slot 0 doubles that to 24. A wrong index in
  // either kind of call would change the result or trap.
  const auto out = (*inst)->call("run", {4});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.value()[0], 2 * 2 * (0 + 1 + 2 + 3));
}

// Hands back the Result unopened, unlike load(), so that a test can print its own context when
// loading fails.
Result<std::unique_ptr<WasmInstance>> load_text(const std::string& wat, WasmLimits limits = {}) {
  return WasmInstance::load(reinterpret_cast<const std::uint8_t*>(wat.data()), wat.size(), limits);
}

// Memories are capped at 1024 pages however large their declared maximum:
// growing past that fails the way a grow may fail, with -1.
TEST(WasmEngine, MemoryGrowsToItsBoundAndNoFurther) {
  // The first memory declares no maximum; the second declares 65536 pages, the full 4 GiB of a
  // 32-bit address space. Both have to stop at the same bound.
  for (const std::string limits : {"1", "1 65536"}) {
    auto inst = load_text("(module (memory (export \"memory\") " + limits +
                          ") (func (export \"grow\") (param i32) (result i32) (memory.grow (local.get 0))))");
    ASSERT_TRUE(inst.ok()) << limits << ": " << inst.error().display();
    // memory.grow returns the size before growing, in pages: from 1 page, adding 1023 reaches 1024
    // and returns 1. One page more is refused with -1 and leaves the size as it was, 1024 * 65536
    // = 67,108,864 bytes.
    EXPECT_EQ((*inst)->call("grow", {1023}).value(), std::vector<std::int64_t>{1}) << limits;
    EXPECT_EQ((*inst)->call("grow", {1}).value(), std::vector<std::int64_t>{-1}) << limits;
    EXPECT_EQ((*inst)->memory_size(), 1024u * 65536u) << limits;
  }
}

// The frames of one call share a bound on the values they hold: recursion
// through large frames stops with a trap instead of taking the memory a
// thousand-odd frames of 20000 locals would, and the next call starts afresh.
TEST(WasmEngine, DeepRecursionThroughLargeFramesIsStoppedAndTheNextCallRuns) {
  std::string locals;
  // At 8 bytes per i64, 20000 locals make 160,000 bytes of values in every frame.
  for (int i = 0; i < 20000; ++i) locals += " i64";
  // The function returns its own argument by recursion: f(0) is 0 and f(n) is 1 + f(n - 1). A
  // result of 150 therefore proves that the recursion went down 150 levels and came back.
  const std::string recursive =
      "(func $%s (export \"%s\") (param i32) (result i32) %s"
      " (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))"
      " (else (i32.add (i32.const 1) (call $%s (i32.sub (local.get 0) (i32.const 1)))))))";
  const auto func = [&](const std::string& name, const std::string& declared) {
    std::string text = recursive;
    // Fills the placeholders from left to right: function name, export name, extra locals, name of
    // the callee. Each search finds the next one because the previous has been replaced, so the
    // parts themselves must not contain "%s".
    for (const std::string& part : {name, name, declared, name}) text.replace(text.find("%s"), 2, part);
    return text;
  };
  auto inst = load_text("(module " + func("big", "(local" + locals + ")") + func("small", "") + ")");
  ASSERT_TRUE(inst.ok()) << inst.error().display();
  EXPECT_EQ((*inst)->call("big", {150}).value(), std::vector<std::int64_t>{150});
  const auto deep = (*inst)->call("big", {100000});
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "call stack exhausted");
  // Repeats the call that worked before the trap. If the trapped call's frames still counted
  // against the bound, this one could fail.
  EXPECT_EQ((*inst)->call("big", {150}).value(), std::vector<std::int64_t>{150});
  EXPECT_EQ((*inst)->call("small", {500}).value(), std::vector<std::int64_t>{500});
  // Small frames are bounded too: 500 levels fit, 100000 do not.
  EXPECT_FALSE((*inst)->call("small", {100000}).ok());
}

}  // namespace
}  // namespace qm::sandbox
