// The module runner over small hand-written modules: the host/module
// interface, the limits and the messages a caller sees.
#include "sandbox/wasm_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/embedded_file.h"
#include "sandbox_env.h"

namespace qm::embedded {
// Declared here by hand, so the signature must match the definition found at link time.
std::span<const EmbeddedFile> test_modules();
}

namespace qm::sandbox {
namespace {

using nlohmann::json;

// alloc hands out a fixed buffer; execute runs the given instructions, which
// usually answer a packed location inside the data segment.
std::string module_answering(const std::string& packed, const std::string& data = "", int pages = 8,
                             int data_at = 16) {
  // alloc answers 1024 whatever size is asked for, so the input lands there and data at 16
  // survives as long as it is under 1008 bytes. `packed` can be any instructions that leave an i64
  // or trap.
  return "(module (memory (export \"memory\") " + std::to_string(pages) +
         ")\n"
         "  (data (i32.const " + std::to_string(data_at) + ") \"" + data + "\")\n"
         "  (func (export \"alloc\") (param i32) (result i32) i32.const 1024)\n"
         "  (func (export \"dealloc\") (param i32 i32))\n"
         "  (func (export \"execute\") (param i32 i32) (result i64) " + packed + "))";
}

// The pointer goes in the high 32 bits and the length in the low ones: for "{}" at address 16 that
// is (16 << 32) | 2 = 68719476738. The length is taken from the unescaped text, because an escaped
// quote is two characters in the module source but one byte in memory.
std::string answer_data(const std::string& text) {
  return module_answering("i64.const " + std::to_string((16ll << 32) | static_cast<long long>(text.size())),
                          [&] {
                            std::string escaped;
                            // Only quotes are escaped. A backslash in the text would be read as
                            // the start of an escape by the text format, so callers pass text
                            // without any.
                            for (char c : text) escaped += (c == '"') ? std::string("\\\"") : std::string(1, c);
                            return escaped;
                          }());
}

// An unknown name gives an empty string rather than a failure here, so a misspelt one surfaces
// later, when the empty module is run.
std::string embedded_test_module(std::string_view name) {
  for (const auto& f : embedded::test_modules()) {
    if (f.name == name) return std::string(f.bytes.begin(), f.bytes.end());
  }
  return {};
}

class WasmRuntimeTest : public ::testing::Test {
 protected:
  // The config holds the path and not the bytes, so writing the same name again changes what the
  // next run with an existing config loads.
  ToolSandboxConfig with_module(const std::string& name, std::string_view text) {
    ToolSandboxConfig config;
    config.wasm.module = name.ends_with(".wat") ? env_.write_module(name, text) : env_.write(name, text);
    return config;
  }
  // The default tool name matches the one spare_ready asks about; a run under another name must
  // pass that name there too, as the spin steps do.
  Result<json> run(const ToolSandboxConfig& config, const json& input = json::object(),
                   const std::string& tool = "probe") {
    return WasmRuntime::execute_sync(tool, config, input);
  }
  // An unexpected success is turned into text that can't equal an expected message and shows the
  // answer in the failure output.
  static std::string error_of(const Result<json>& r) { return r.ok() ? "<ok: " + r->dump() + ">" : r.error().message(); }

  test::SandboxEnv env_;
};

TEST_F(WasmRuntimeTest, AnswersTheModulesJson) {
  const auto config = with_module("answer.wat", answer_data(R"({"status":"ok","n":1})"));
  const auto out = run(config);
  ASSERT_TRUE(out.ok()) << out.error().display();
  // Compared as JSON values, so the order of the keys doesn't matter.
  EXPECT_EQ(*out, (json{{"status", "ok"}, {"n", 1}}));
}

TEST_F(WasmRuntimeTest, OutputEdgeCases) {
  // One page is 65536 bytes. From 65534 a length of 2 ends exactly at the end of memory, and a
  // length of 3 is one byte too many.
  const std::int64_t end_of_memory = 65536 - 2;
  struct Case {
    std::string name, module, result;  // result: JSON text, or the error message
  };
  // In "negative" the high half is -1, a bad pointer. In "length_bit31" the pointer is 0, but the
  // low half, 0x80000000, is negative as a 32-bit length. "wrapped_at_bound" is one object around
  // 129 arrays, 130 levels in all; "too_deep" has 131 arrays.
  const std::vector<Case> cases = {
      {"zero", module_answering("i64.const 0"), "{}"},
      {"negative", module_answering("i64.const -1"), "Invalid output pointer from wasm"},
      {"length_bit31", module_answering("i64.const 2147483648"), "Invalid output length from wasm"},
      {"at_end", module_answering("i64.const " + std::to_string((end_of_memory << 32) | 2), "{}", 1, 65534), "{}"},
      {"past_end", module_answering("i64.const " + std::to_string((end_of_memory << 32) | 3), "", 1),
       "WASM memory range out of bounds"},
      {"not_json", answer_data("nope"), "WASM output must be valid JSON: "},
      // A capability request around input at the bound passes; one level more does not.
      {"wrapped_at_bound", answer_data("{\"a\":" + std::string(129, '[') + std::string(129, ']') + "}"),
       "{\"a\":" + std::string(129, '[') + std::string(129, ']') + "}"},
      {"too_deep", answer_data(std::string(131, '[') + std::string(131, ']')),
       "WASM output must be valid JSON: JSON nested deeper than 130 levels"},
      {"trap", module_answering("unreachable"), "WASM tool execute failed: "},
  };
  for (const auto& c : cases) {
    const auto out = run(with_module(c.name + ".wat", c.module));
    // A result starting with a brace marks a case that must succeed. The others are compared as
    // prefixes, since parser or trap detail may follow the fixed text.
    if (c.result.front() == '{') {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().display();
      EXPECT_EQ(out->dump(), c.result) << c.name;
    } else {
      EXPECT_EQ(error_of(out).rfind(c.result, 0), 0u) << c.name << ": " << error_of(out);
      if (!out.ok()) {
        EXPECT_EQ(out.error().kind(), Error::Kind::Runtime);
      }
    }
  }
}

TEST_F(WasmRuntimeTest, MissingOrMistypedExports) {
  // Each part is correct by itself. A case leaves out or swaps a single one, or adds an import, so
  // the message can be put down to that change.
  const std::string fn_alloc = "(func (export \"alloc\") (param i32) (result i32) i32.const 1024)";
  const std::string fn_dealloc = "(func (export \"dealloc\") (param i32 i32))";
  const std::string fn_execute = "(func (export \"execute\") (param i32 i32) (result i64) i64.const 0)";
  const std::string memory = "(memory (export \"memory\") 1)";
  struct Case {
    std::string name, body, message;
  };
  // The import case loads but can't be instantiated, which has its own message. In
  // "alloc_past_end" the input "{}" needs 2 bytes from 65535 and so would end one byte past the
  // single page.
  const std::vector<Case> cases = {
      {"no_memory", fn_alloc + fn_dealloc + fn_execute, "WASM module missing exported memory"},
      {"no_alloc", memory + fn_dealloc + fn_execute, "WASM module missing `alloc(i32)->i32` export"},
      {"alloc_i64", memory + "(func (export \"alloc\") (param i64) (result i32) i32.const 0)" + fn_dealloc + fn_execute,
       "WASM module missing `alloc(i32)->i32` export"},
      {"no_dealloc", memory + fn_alloc + fn_execute, "WASM module missing `dealloc(i32,i32)->()` export"},
      {"no_execute", memory + fn_alloc + fn_dealloc, "WASM module missing `execute(i32,i32)->i64` export"},
      {"execute_i32", memory + fn_alloc + fn_dealloc + "(func (export \"execute\") (param i32 i32) (result i32) i32.const 0)",
       "WASM module missing `execute(i32,i32)->i64` export"},
      {"imports", "(import \"env\" \"f\" (func))" + memory + fn_alloc + fn_dealloc + fn_execute,
       "Failed to instantiate wasm module: "},
      {"garbage", "", "Failed to load wasm module: "},
      {"negative_alloc",
       memory + "(func (export \"alloc\") (param i32) (result i32) i32.const -8)" + fn_dealloc + fn_execute,
       "Negative pointer/length from wasm"},
      {"alloc_past_end",
       memory + "(func (export \"alloc\") (param i32) (result i32) i32.const 65535)" + fn_dealloc + fn_execute,
       "WASM memory range out of bounds"},
      {"alloc_traps", memory + "(func (export \"alloc\") (param i32) (result i32) unreachable)" + fn_dealloc + fn_execute,
       "WASM alloc failed: "},
  };
  for (const auto& c : cases) {
    // The garbage case ignores its body and uses text with unclosed parentheses, which fails at
    // loading.
    const std::string text = c.name == "garbage" ? "(module (func" : "(module " + c.body + ")";
    const auto out = run(with_module(c.name + ".wat", text));
    EXPECT_EQ(error_of(out).rfind(c.message, 0), 0u) << c.name << ": " << error_of(out);
  }
}

TEST_F(WasmRuntimeTest, EntrypointIsTrimmedAndBlankMeansExecute) {
  // The two functions answer from different places, so "by" tells which one ran. The lengths are
  // counted by hand: {"by":"run"} is 12 bytes and {"by":"execute"} is 16. Both must be changed
  // along with the text.
  const std::string text =
      "(module (memory (export \"memory\") 1) (data (i32.const 16) \"{\\\"by\\\":\\\"run\\\"}\")"
      "(data (i32.const 64) \"{\\\"by\\\":\\\"execute\\\"}\")"
      "(func (export \"alloc\") (param i32) (result i32) i32.const 1024)"
      "(func (export \"dealloc\") (param i32 i32))"
      "(func (export \"run\") (param i32 i32) (result i64) i64.const " + std::to_string((16ll << 32) | 12) + ")"
      "(func (export \"execute\") (param i32 i32) (result i64) i64.const " + std::to_string((64ll << 32) | 16) + "))";
  auto config = with_module("entry.wat", text);
  for (const auto& [entry, by] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "execute"}, {"  ", "execute"}, {"", "execute"}, {" run\t", "run"}}) {
    config.wasm.entrypoint = entry;
    const auto out = run(config);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ((*out)["by"], by);
  }
  // A name that isn't found must be an error and must not fall back to execute, although the
  // module exports one.
  config.wasm.entrypoint = "missing";
  EXPECT_EQ(error_of(run(config)), "WASM module missing `missing(i32,i32)->i64` export");
}

TEST_F(WasmRuntimeTest, InputLimitIsExactly262144Bytes) {
  // {"k":"xxx..."} is 8 bytes of frame around the text.
  const auto config = with_module("sink.wat", module_answering("i64.const 0"));
  const json fits = {{"k", std::string(262144 - 8, 'x')}};
  // Guards the arithmetic: if the frame were not 8 bytes, the run below would no longer test the
  // exact bound.
  ASSERT_EQ(fits.dump().size(), 262144u);
  // The module's default 8 pages are needed here. The input ends at 1024 + 262144 = 263168, far
  // past a single page, and a smaller memory would give a range error instead.
  const auto ok = run(config, fits);
  EXPECT_TRUE(ok.ok()) << error_of(ok);
  const json over = {{"k", std::string(262145 - 8, 'x')}};
  EXPECT_EQ(error_of(run(config, over)), "WASM tool input too large: 262145 bytes (max 262144)");
}

TEST_F(WasmRuntimeTest, UnserialisableInputIsASerializationError) {
  const auto config = with_module("sink.wat", module_answering("i64.const 0"));
  // These bytes are not valid UTF-8. The json value accepts them, but dump() throws on them, and
  // that has to come back as an error of this kind instead of an exception.
  const auto out = run(config, json{{"k", std::string("\xff\xfe")}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Error::Kind::Serialization);
}

TEST_F(WasmRuntimeTest, EndlessLoopStoppedByTheDeadline) {
  auto config = with_module("spin.wasm", embedded_test_module("spin"));
  // Fuel is left unset, so that the deadline is what ends the loop.
  config.wasm.timeout_ms = 50;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(run(config, json::object(), "spin")), "WASM tool 'spin' timed out after 50ms");
  // Far looser than 50 ms so that a busy machine passes, yet it still catches a guest that runs on
  // well after its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(WasmRuntimeTest, OverBudgetModuleStoppedByTheFuelLimit) {
  auto config = with_module("spin.wasm", embedded_test_module("spin"));
  // With no timeout set, the default of 30000 ms applies, so this fuel has to run out well before
  // that.
  config.wasm.fuel = 100000;
  EXPECT_EQ(error_of(run(config, json::object(), "spin")),
            "WASM tool execute failed: wasm trap: all fuel consumed by WebAssembly");
  // A generous deadline does not turn a fuel stop into a timeout, nor does
  // one too long for the clock.
  for (const std::uint64_t generous : {std::uint64_t{60000}, std::uint64_t{1} << 62, UINT64_MAX}) {
    // 2^62 ms is about 4.6e24 ns, while a signed 64-bit count of nanoseconds ends near 9.2e18.
    // Adding such a limit to the current time without a check would overflow and could put the
    // deadline in the past.
    config.wasm.timeout_ms = generous;
    EXPECT_EQ(error_of(run(config, json::object(), "spin")),
              "WASM tool execute failed: wasm trap: all fuel consumed by WebAssembly")
        << generous;
  }
}

TEST_F(WasmRuntimeTest, ZeroLimitsMeanNoLimits) {
  auto config = with_module("answer.wat", answer_data(R"({"ok":true})"));
  // Taken literally, a zero deadline or a zero budget would stop the module at once; success shows
  // that both are read as switched off.
  config.wasm.timeout_ms = 0;
  config.wasm.fuel = 0;
  EXPECT_TRUE(run(config).ok());
}

// A module with no time limit configured runs under the default one; an
// explicit 0 still means none.
TEST(WasmRuntimeLimits, AnAbsentTimeLimitIsTheDefaultAndZeroIsNone) {
  struct Case {
    std::optional<std::uint64_t> configured, effective;
  };
  // Only an absent value and 0 are special. All else comes back unchanged, even UINT64_MAX, so
  // fitting the limit to the clock is not done by this function.
  const Case cases[] = {{std::nullopt, 30000}, {0, std::nullopt}, {50, 50}, {UINT64_MAX, UINT64_MAX}};
  for (const auto& c : cases) {
    WasmToolConfig wasm;
    wasm.timeout_ms = c.configured;
    // The 12345 is only a label in the failure output for the case with no configured value.
    EXPECT_EQ(WasmRuntime::time_limit_ms(wasm), c.effective) << c.configured.value_or(12345);
  }
  EXPECT_EQ(WasmRuntime::kDefaultTimeoutMs, 30000u);
}

// Each call bumps a global (from the start function too, when `start` is
// set) and answers {"n":<value>} with one digit.
std::string counting_module(bool start, int pages = 1, std::size_t passive_bytes = 0) {
  // The text {"n":0} starts at 16, so its digit is at 21, and the code stores 48 (the character 0)
  // plus the counter there. This works up to 9. The passive segment has no address and is never
  // copied into memory, so it makes the module larger while its memory stays the same.
  return "(module (memory (export \"memory\") " + std::to_string(pages) + ") (global $n (mut i32) (i32.const 0))" +
         (passive_bytes ? "(data \"" + std::string(passive_bytes, 'p') + "\")" : std::string()) +
         "(data (i32.const 16) \"{\\\"n\\\":0}\")" +
         (start ? "(func $bump (global.set $n (i32.add (global.get $n) (i32.const 1)))) (start $bump)" : "") +
         "(func (export \"alloc\") (param i32) (result i32) i32.const 1024)"
         "(func (export \"dealloc\") (param i32 i32))"
         "(func (export \"execute\") (param i32 i32) (result i64)"
         "  (global.set $n (i32.add (global.get $n) (i32.const 1)))"
         "  (i32.store8 (i32.const 21) (i32.add (i32.const 48) (global.get $n)))"
         "  i64.const " + std::to_string((16ll << 32) | 7) + "))";
}

TEST_F(WasmRuntimeTest, ModulesAreCompiledOnceAndInstancesNeverShareState) {
  const std::string counter = counting_module(false);
  const auto config = with_module("counter.wat", counter);
  // The cache outlives a single test, so counts are compared with this starting value and not with
  // fixed numbers.
  const auto before = WasmRuntime::cached_module_count();
  for (int i = 0; i < 3; ++i) {
    const auto out = run(config);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // An instance used twice would answer 2 on the second turn.
    EXPECT_EQ((*out)["n"], 1);
  }
  EXPECT_EQ(WasmRuntime::cached_module_count(), before + 1);
  // Changed bytes are a different module.
  env_.write_module("counter.wat", counting_module(false, 2));
  // The config still names the same path, but the file now declares two pages. The count below
  // grows by one more, so the entry for the old bytes is still held.
  EXPECT_TRUE(run(config).ok());
  EXPECT_EQ(WasmRuntime::cached_module_count(), before + 2);
}

// Until the tool's instance made ahead is ready, so the next call takes it.
bool spare_ready(const ToolSandboxConfig& config, const std::string& tool = "probe") {
  // Polls for about two seconds or more and then returns false without recording a failure, so
  // callers must check the result.
  for (int i = 0; i < 2000; ++i) {
    if (WasmRuntime::spare_instance_ready(tool, config)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Instances made ahead of a call: each serves one call, fresh, under the
// call's own limits, with its deadline running from the call; a module whose
// start function runs guest code gets none.
TEST_F(WasmRuntimeTest, AnInstanceMadeAheadServesOneCallFreshUnderItsOwnLimits) {
  const auto counter = with_module("ahead-counter.wat", counting_module(false));
  // The first run comes before any wait, because a spare is expected only once the module has been
  // called.
  ASSERT_TRUE(run(counter).ok());
  for (int i = 0; i < 5; ++i) {
    // Without this wait the call could come before the spare exists, and the loop would not test
    // taking one.
    ASSERT_TRUE(spare_ready(counter));
    const auto out = run(counter);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ((*out)["n"], 1);
  }
  std::vector<std::thread> callers;
  std::atomic<int> fresh{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Each of the 8 threads makes 20 calls, 160 in all. However a call gets its instance, an
        // answer other than 1 would mean that one was shared or used again.
        if (const auto out = run(counter); out.ok() && (*out)["n"] == 1) ++fresh;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(fresh.load(), 160);

  // A spare made under one set of limits never serves another, and the
  // deadline of a spare that was taken still stops the guest.
  auto spin = with_module("ahead-spin.wasm", embedded_test_module("spin"));
  struct Step {
    std::optional<std::uint64_t> fuel, timeout_ms;
    std::string error;
  };
  const std::string fuel_out = "WASM tool execute failed: wasm trap: all fuel consumed by WebAssembly";
  const std::string timed_out = "WASM tool 'spin' timed out after 50ms";
  // A repeated row can take a spare made under its own limits, while a changed row finds one
  // waiting that was made under the row before. The last row shows why that matters: a spare still
  // carrying the 100000 fuel of row five would report a fuel stop instead of the timeout.
  const Step steps[] = {{100000, std::nullopt, fuel_out}, {100000, std::nullopt, fuel_out},
                        {std::nullopt, 50, timed_out},    {std::nullopt, 50, timed_out},
                        {100000, 50, fuel_out},           {std::nullopt, 50, timed_out}};
  for (const auto& step : steps) {
    spin.wasm.fuel = step.fuel;
    spin.wasm.timeout_ms = step.timeout_ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(run(spin, json::object(), "spin")), step.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(spare_ready(spin, "spin"));  // made under this step's limits
  }

  // The start function runs at every call, inside the call; and an
  // instance starting above 4 MiB (its memory, or the code and data it
  // copies) is not held between calls.
  const auto started = with_module("ahead-start.wat", counting_module(true));
  // 65 pages are 4259840 bytes, just over the 4194304 of 4 MiB. The third module has one page of
  // memory but 5 MiB of passive data, so it passes the bound by its data alone.
  const std::vector<ToolSandboxConfig> unheld = {
      started, with_module("ahead-large-memory.wat", counting_module(false, 65)),
      with_module("ahead-large-data.wat", counting_module(false, 1, 5 << 20))};
  for (int i = 0; i < 3; ++i) {
    for (const auto& config : unheld) {
      const auto out = run(config);
      ASSERT_TRUE(out.ok()) << out.error().display();
      // The first config is the one with a start function, which bumps the counter before execute
      // does, hence 2. Comparing addresses works because the loop takes the configs by reference.
      EXPECT_EQ((*out)["n"], &config == &unheld.front() ? 2 : 1);
    }
    // An absence can't be polled for, so this pause gives a spare that should not exist time to
    // appear before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& config : unheld) EXPECT_FALSE(WasmRuntime::spare_instance_ready("probe", config));
  }
  // 63 pages are 4128768 bytes, just under the bound. This shows that the modules above are
  // refused for their size and not for being counting modules.
  const auto below_bound = with_module("ahead-below-bound.wat", counting_module(false, 63));
  ASSERT_TRUE(run(below_bound).ok());
  EXPECT_TRUE(spare_ready(below_bound));
}

// Past sixteen modules the spare asked for longest ago goes, not the one in use.
TEST_F(WasmRuntimeTest, TheModuleInUseKeepsItsSpareAmongManyOthers) {
  const auto hot = with_module("hot.wat", answer_data(R"({"hot":true})"));
  // By i = 15 at the latest, the hot module and the cold ones make seventeen, so from there on a
  // spare has to be dropped in each round.
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(run(hot).ok());
    ASSERT_TRUE(spare_ready(hot)) << i;
    // The number goes into the text as well as the name, because modules are told apart by their
    // bytes and equal ones could count as one.
    const auto cold = with_module("cold-" + std::to_string(i) + ".wat", answer_data(R"({"cold":)" + std::to_string(i) + "}"));
    ASSERT_TRUE(run(cold).ok());
    ASSERT_TRUE(spare_ready(cold)) << i;
    // The hot module was asked for just before this round's cold one, so dropping by age of
    // request must spare it; dropping by age of first use would take it early.
    EXPECT_TRUE(WasmRuntime::spare_instance_ready("probe", hot)) << i;
  }
}

TEST_F(WasmRuntimeTest, CapabilityAbiCheck) {
  ToolSandboxConfig config;
  // A config that leaves the version alone has to pass, just like one that names version 1.
  EXPECT_TRUE(WasmRuntime::validate_capability_abi("todo", config).ok());
  config.capabilities.abi_version = 1;
  EXPECT_TRUE(WasmRuntime::validate_capability_abi("todo", config).ok());
  config.capabilities.abi_version = 2;
  const auto r = WasmRuntime::validate_capability_abi("todo", config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "runtime error: Tool 'todo' uses unsupported capability ABI version 2; supported version is 1");
}

// 0x7fffffff is the largest length accepted. In -1 both halves are negative, and the message names
// the pointer, so that half is judged first. 0x80000000 has pointer 0 and fails on its length
// only.
TEST(WasmRuntimeSplit, PackedResults) {
  EXPECT_EQ(*WasmRuntime::split_ptr_len((std::int64_t{5} << 32) | 7), (std::pair<std::int32_t, std::int32_t>{5, 7}));
  EXPECT_EQ(*WasmRuntime::split_ptr_len(0), (std::pair<std::int32_t, std::int32_t>{0, 0}));
  EXPECT_EQ(*WasmRuntime::split_ptr_len(0x7fffffff), (std::pair<std::int32_t, std::int32_t>{0, 0x7fffffff}));
  EXPECT_EQ(WasmRuntime::split_ptr_len(-1).error().message(), "Invalid output pointer from wasm");
  EXPECT_EQ(WasmRuntime::split_ptr_len(0x80000000).error().message(), "Invalid output length from wasm");
}

}  // namespace
}  // namespace qm::sandbox
