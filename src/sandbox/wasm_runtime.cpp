#include "sandbox/wasm_runtime.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/idle_threads.h"
#include "core/json_text.h"
#include "core/text.h"
#include "sandbox/file_util.h"
#include "sandbox/log.h"
#include "sandbox/wasm_engine.h"

namespace qm::sandbox {
namespace {

using nlohmann::json;

// A module's answer wraps its input (already within the bound) in the two
// levels of a capability request.
constexpr std::size_t kMaxOutputDepth = json_text::kMaxDepth + 2;

// Distinct module files seen by one process are few; the bound only stops a
// file rewritten over and over from growing the cache without end.
constexpr std::size_t kMaxCachedModules = 64;

struct ModuleCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const WasmModule>> modules;
};

ModuleCache& module_cache() {
  static ModuleCache cache;
  return cache;
}

std::string sha256(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The validated, metered module for these bytes, compiled at most once.
Result<std::shared_ptr<const WasmModule>> compiled_module(const std::vector<std::uint8_t>& bytes) {
  const std::string key = sha256(bytes);
  auto& cache = module_cache();
  if (!key.empty()) {
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.modules.find(key); it != cache.modules.end()) return it->second;
  }
  auto module = QM_TRY(WasmModule::compile(bytes.data(), bytes.size()));
  if (!key.empty()) {
    std::lock_guard lock(cache.mutex);
    if (cache.modules.size() >= kMaxCachedModules) cache.modules.erase(cache.modules.begin());
    cache.modules.emplace(key, module);
  }
  return module;
}

// One fresh instance made ahead for the next call of each module whose
// instantiation runs no guest code and whose instance starts small (at most
// 16 spares of about 4 MiB are held): making one zeroes the module's memory
// and copies its code and data, work the call need not wait for. An
// instance serves one call only, and its deadline is armed when the call
// takes it, before any guest code runs. Never destroyed: idle threads may
// still be making one while the process exits.
class SpareInstances {
 public:
  // The spare made for this module and these limits, if one is ready.
  std::unique_ptr<WasmInstance> take(const std::shared_ptr<const WasmModule>& module, const WasmLimits& limits) {
    std::lock_guard lock(mu_);
    const auto it = spares_.find(module.get());
    if (it == spares_.end()) return nullptr;
    it->second.used = ++uses_;
    if (!it->second.instance || !same(it->second.limits, limits)) return nullptr;
    return std::move(it->second.instance);
  }

  // Drops the instance a call used and makes the module's next spare, both
  // on an idle thread; when none can take them, the next call makes its own.
  // Never throws: it runs as a call ends, whatever its outcome.
  void after_call(std::unique_ptr<WasmInstance> used, std::shared_ptr<const WasmModule> module,
                  WasmLimits limits) noexcept {
    try {
      const bool spare = !module->has_start_function() && module->instance_bytes() <= kMaxSpareBytes;
      (void)shared_idle_threads().run(
          [this, used = std::shared_ptr<WasmInstance>(std::move(used)), module, limits, spare]() mutable {
            used.reset();
            if (spare) refill(module, limits);
          });
    } catch (...) {
      // Out of memory: the instance goes here and no spare is made.
    }
  }

  bool ready(const WasmModule* module, const WasmLimits& limits) {
    std::lock_guard lock(mu_);
    const auto it = spares_.find(module);
    return it != spares_.end() && it->second.instance && same(it->second.limits, limits);
  }

 private:
  struct Spare {
    std::shared_ptr<const WasmModule> module;  // keeps the key's module alive
    WasmLimits limits;
    std::unique_ptr<WasmInstance> instance;
    bool making = false;
    std::uint64_t used = 0;  // when a call last asked for it
  };
  // A file rewritten over and over must not keep a spare for each version,
  // nor a module whose instance starts large hold one between calls.
  static constexpr std::size_t kMaxSpares = 16;
  static constexpr std::uint64_t kMaxSpareBytes = 4 << 20;

  static bool same(const WasmLimits& a, const WasmLimits& b) { return a.fuel == b.fuel && a.timeout_ms == b.timeout_ms; }

  // The entry asked for longest ago, of those not being made.
  std::map<const WasmModule*, Spare>::iterator least_used() {
    auto oldest = spares_.end();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (!it->second.making && (oldest == spares_.end() || it->second.used < oldest->second.used)) oldest = it;
    }
    return oldest;
  }

  void refill(const std::shared_ptr<const WasmModule>& module, const WasmLimits& limits) noexcept {
    std::unique_ptr<WasmInstance> dropped;  // freed after the lock is let go
    try {
      {
        std::lock_guard lock(mu_);
        auto it = spares_.find(module.get());
        if (it == spares_.end()) {
          if (spares_.size() >= kMaxSpares) {
            const auto oldest = least_used();
            if (oldest == spares_.end()) return;  // every one is being made
            dropped = std::move(oldest->second.instance);
            spares_.erase(oldest);
          }
          it = spares_.emplace(module.get(), Spare{module, limits, nullptr, false, ++uses_}).first;
        }
        Spare& spare = it->second;
        if (spare.making || (spare.instance && same(spare.limits, limits))) return;
        spare.making = true;
      }
      auto made = WasmInstance::instantiate(module, limits, false);
      std::lock_guard lock(mu_);
      const auto it = spares_.find(module.get());
      if (it == spares_.end()) return;  // evicted meanwhile; `made` goes with this frame
      Spare& spare = it->second;
      spare.making = false;
      // A failure is the next call's to meet and report.
      if (!made.ok()) return;
      dropped = std::move(spare.instance);
      spare.limits = limits;
      spare.instance = std::move(made).value();
    } catch (...) {
      // Out of memory while making it: no spare, and the next refill may try again.
      std::lock_guard lock(mu_);
      if (const auto it = spares_.find(module.get()); it != spares_.end()) it->second.making = false;
    }
  }

  std::mutex mu_;
  std::map<const WasmModule*, Spare> spares_;
  std::uint64_t uses_ = 0;
};

SpareInstances& spare_instances() {
  static SpareInstances* const spares = new SpareInstances();
  return *spares;
}

// No fuel metering for zero or absent.
WasmLimits limits_of(const WasmToolConfig& wasm) {
  WasmLimits limits;
  limits.timeout_ms = WasmRuntime::time_limit_ms(wasm);
  if (wasm.fuel && *wasm.fuel > 0) limits.fuel = *wasm.fuel;
  return limits;
}

std::string entry_name(const WasmToolConfig& wasm) {
  if (!wasm.entrypoint) return "execute";
  const auto trimmed = text::trim(*wasm.entrypoint);
  return trimmed.empty() ? std::string("execute") : std::string(trimmed);
}

using text::ascii_lower;

}  // namespace

std::optional<std::uint64_t> WasmRuntime::time_limit_ms(const WasmToolConfig& wasm) {
  if (!wasm.timeout_ms) return kDefaultTimeoutMs;
  if (*wasm.timeout_ms == 0) return std::nullopt;
  return *wasm.timeout_ms;
}

Result<void> WasmRuntime::ensure_range(const WasmInstance& instance, std::int32_t address, std::int32_t length) {
  if (address < 0 || length < 0) return Error::runtime("Negative pointer/length from wasm");
  const std::uint64_t end = static_cast<std::uint64_t>(address) + static_cast<std::uint64_t>(length);
  if (end > instance.memory_size()) return Error::runtime("WASM memory range out of bounds");
  return {};
}

Result<std::pair<std::int32_t, std::int32_t>> WasmRuntime::split_ptr_len(std::int64_t value) {
  if (value < 0) return Error::runtime("Invalid output pointer from wasm");
  const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xffffffff));
  if (length < 0) return Error::runtime("Invalid output length from wasm");
  return std::pair{static_cast<std::int32_t>(value >> 32), length};
}

Result<void> WasmRuntime::validate_capability_abi(const std::string& tool_name, const ToolSandboxConfig& config) {
  const auto& version = config.capabilities.abi_version;
  if (version && *version != kCapabilityAbiVersion) {
    return Error::runtime("Tool '" + tool_name + "' uses unsupported capability ABI version " +
                          std::to_string(*version) + "; supported version is " +
                          std::to_string(kCapabilityAbiVersion));
  }
  return {};
}

std::size_t WasmRuntime::cached_module_count() {
  auto& cache = module_cache();
  std::lock_guard lock(cache.mutex);
  return cache.modules.size();
}

bool WasmRuntime::spare_instance_ready(const std::string& tool_name, const ToolSandboxConfig& config) {
  auto bytes = read_module_file(tool_name, resolve_existing_module_path(tool_name, config));
  if (!bytes.ok()) return false;
  auto module = compiled_module(*bytes);
  return module.ok() && spare_instances().ready(module->get(), limits_of(config.wasm));
}

Result<json> WasmRuntime::execute_sync(const std::string& tool_name, const ToolSandboxConfig& config,
                                       const json& input) {
  const std::string path = resolve_existing_module_path(tool_name, config);
  sandbox_log()->info("Executing tool in WASM runtime tool={} module_path={}", tool_name, path);
  if (!path_exists(path)) {
    return Error::runtime("WASM module path does not exist for tool '" + tool_name + "': " + path);
  }

  const std::string entry = entry_name(config.wasm);
  const WasmLimits limits = limits_of(config.wasm);
  const bool time_limited = limits.timeout_ms.has_value();

  auto bytes = read_module_file(tool_name, path);
  if (!bytes.ok()) return Error::runtime("Failed to load wasm module: " + bytes.error().message());
  auto module = QM_TRY(compiled_module(*bytes));
  // A fresh store per call; the deadline is armed before the guest can run.
  std::unique_ptr<WasmInstance> instance = spare_instances().take(module, limits);
  if (instance) {
    QM_TRY(instance->arm_deadline());
  } else {
    instance = QM_TRY(WasmInstance::instantiate(module, limits, true));
  }
  struct Used {
    std::unique_ptr<WasmInstance>& instance;
    std::shared_ptr<const WasmModule> module;
    WasmLimits limits;
    ~Used() { spare_instances().after_call(std::move(instance), std::move(module), limits); }
  } used{instance, module, limits};

  if (!instance->has_memory("memory")) return Error::runtime("WASM module missing exported memory");
  if (!instance->has_function("alloc", {WasmType::I32}, {WasmType::I32})) {
    return Error::runtime("WASM module missing `alloc(i32)->i32` export");
  }
  if (!instance->has_function("dealloc", {WasmType::I32, WasmType::I32}, {})) {
    return Error::runtime("WASM module missing `dealloc(i32,i32)->()` export");
  }
  if (!instance->has_function(entry, {WasmType::I32, WasmType::I32}, {WasmType::I64})) {
    return Error::runtime("WASM module missing `" + entry + "(i32,i32)->i64` export");
  }

  std::string text;
  try {
    text = input.dump();
  } catch (const json::exception& e) {
    return Error::serialization(e.what());
  }
  if (text.size() > kMaxInputBytes) {
    return Error::runtime("WASM tool input too large: " + std::to_string(text.size()) + " bytes (max " +
                          std::to_string(kMaxInputBytes) + ")");
  }
  const auto n = static_cast<std::int32_t>(text.size());

  // The deadline covers the whole call: on a loaded machine it can fire while
  // the input is still being allocated, which is the same timeout.
  auto timed_out = [&](const std::string& trap) {
    return time_limited && ascii_lower(trap).find("interrupt") != std::string::npos;
  };
  auto timeout_error = [&] {
    return Error::runtime("WASM tool '" + tool_name + "' timed out after " + std::to_string(*limits.timeout_ms) + "ms");
  };
  auto allocated = instance->call("alloc", {n});
  if (!allocated.ok()) {
    if (timed_out(allocated.error().message())) return timeout_error();
    return Error::runtime("WASM alloc failed: " + allocated.error().message());
  }
  const auto in_ptr = static_cast<std::int32_t>((*allocated)[0]);
  QM_TRY(ensure_range(*instance, in_ptr, n));
  auto written = instance->write_memory(static_cast<std::uint64_t>(in_ptr),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!written.ok()) return Error::runtime("WASM memory write failed: " + written.error().message());

  auto called = instance->call(entry, {in_ptr, n});
  if (!called.ok()) {
    const std::string& trap = called.error().message();
    if (timed_out(trap)) return timeout_error();
    return Error::runtime("WASM tool execute failed: " + trap);
  }
  const auto [out_ptr, out_len] = QM_TRY(split_ptr_len((*called)[0]));
  QM_TRY(ensure_range(*instance, out_ptr, out_len));
  auto output = instance->read_memory(static_cast<std::uint64_t>(out_ptr), static_cast<std::uint64_t>(out_len));
  if (!output.ok()) return Error::runtime("WASM memory read failed: " + output.error().message());
  // The instance is dropped next, so a failing dealloc changes nothing.
  (void)instance->call("dealloc", {in_ptr, n});
  (void)instance->call("dealloc", {out_ptr, out_len});

  if (output->empty()) return json::object();
  auto parsed = json_text::parse(
      std::string_view(reinterpret_cast<const char*>(output->data()), output->size()), kMaxOutputDepth);
  if (!parsed.ok()) return Error::runtime("WASM output must be valid JSON: " + parsed.error().message());
  return parsed;
}

}  // namespace qm::sandbox
