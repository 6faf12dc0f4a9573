// Compiled as C++17: WABT's headers do not build in C++20 mode with g++ 12.
#include "sandbox/wasm_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include "sandbox/wasm_metering.h"
#include "sandbox/wasm_module_check.h"

namespace qm::sandbox {
namespace interp = wabt::interp;

namespace {

// The type must match how the module was read, since text errors carry line positions and binary
// ones offsets. The fallback text keeps a message from ending at its bare prefix.
std::string format_errors(const wabt::Errors& errors, wabt::Location::Type type = wabt::Location::Type::Binary) {
  std::string text = wabt::FormatErrorsToString(errors, type);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("invalid module") : text;
}

// Input shorter than four bytes or without the "\0asm" magic is not rejected here; compile then
// parses it as module text.
bool looks_binary(const std::uint8_t* bytes, std::size_t size) {
  return size >= 4 && bytes[0] == 0 && bytes[1] == 'a' && bytes[2] == 's' && bytes[3] == 'm';
}

interp::ValueType to_interp(WasmType t) { return t == WasmType::I32 ? wabt::Type::I32 : wabt::Type::I64; }

}  // namespace

// Cost units the guest may spend between two host checks: bounds how late a
// fired deadline is noticed.
constexpr std::int64_t kMeterSlice = 10000;

struct WasmModule::Impl {
  interp::ModuleDesc desc;
  std::uint64_t module_bytes = 0;  // of the metered binary, which every instance copies
  wabt::Index budget_global = 0;
  wabt::Index frames_global = 0;
};

WasmModule::WasmModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WasmModule::~WasmModule() = default;

bool WasmModule::has_start_function() const { return !impl_->desc.starts.empty(); }

// What a new instance needs at its start: the binary, the initial memory pages and the initial
// table slots. A memory with an initial size of 2 pages adds 131072 bytes. Later growth is not
// included.
std::uint64_t WasmModule::instance_bytes() const {
  std::uint64_t bytes = impl_->module_bytes;
  for (const auto& memory : impl_->desc.memories) bytes += memory.type.limits.initial * WABT_PAGE_SIZE;
  for (const auto& table : impl_->desc.tables) bytes += table.type.limits.initial * sizeof(interp::Ref);
  return bytes;
}

// Both input forms end as one IR module, which is validated, limited, metered, encoded to binary
// again and read by the interpreter. Validation comes before metering, so the injected code goes
// into a module already known to be well typed, and the guest's own errors are reported against
// its own source.
Result<std::shared_ptr<const WasmModule>> WasmModule::compile(const std::uint8_t* bytes, std::size_t size) {
  using namespace wabt;
  const std::string load_prefix = "Failed to load wasm module: ";
  Features features;
  Errors errors;
  std::unique_ptr<Module> module;
  // The structure check lexes the text once more; its lexing errors would
  // only repeat the parser's.
  Errors check_lexing_errors;
  // A text module's locations point into its lexers, so they live as long as
  // any error may still be formatted.
  std::unique_ptr<WastLexer> lexer, check_lexer;
  Location::Type locations = Location::Type::Binary;
  if (looks_binary(bytes, size)) {
    module = std::make_unique<Module>();
    // No log stream and no debug names; reading stops at the first error, and a damaged custom
    // section does not fail the load.
    ReadBinaryOptions options(features, nullptr, false, true, false);
    // The order matters: the short-circuit keeps a module that fails the structure check away from
    // the IR reader.
    if (Failed(check_binary_structure(bytes, size, options, &errors)) ||
        Failed(ReadBinaryIr("module", bytes, size, options, &errors, module.get()))) {
      return Error::runtime(load_prefix + format_errors(errors));
    }
  } else {
    // The structure check consumes the tokens of its lexer, so the parser needs a second one
    // starting again at the first byte.
    check_lexer = WastLexer::CreateBufferLexer("module.wat", bytes, size, &check_lexing_errors);
    lexer = WastLexer::CreateBufferLexer("module.wat", bytes, size, &errors);
    locations = Location::Type::Text;
    WastParseOptions options(features);
    if (Failed(check_text_structure(*check_lexer, &errors)) ||
        Failed(ParseWatModule(lexer.get(), &module, &errors, &options))) {
      return Error::runtime(load_prefix + format_errors(errors, locations));
    }
  }
  if (Failed(ValidateModule(module.get(), &errors, ValidateOptions(features)))) {
    return Error::runtime(load_prefix + format_errors(errors, locations));
  }
  // Must run before metering. An instance is given just the meter and the stack trap as imports,
  // so a guest import could never be resolved.
  if (!module->imports.empty()) {
    const Import* first = module->imports.front();
    return Error::runtime("Failed to instantiate wasm module: unknown import: `" + first->module_name +
                          "::" + first->field_name + "` has not been defined");
  }

  // An empty text means the module was accepted; otherwise it is the reason for refusal.
  if (const std::string refused = apply_resource_limits(*module); !refused.empty()) {
    return Error::runtime(load_prefix + refused);
  }

  // Changes the IR in place. The returned global indices are kept with the module because
  // instances later find the budget and frame counters by them.
  const MeterGlobals meter_globals = inject_metering(*module);
  MemoryStream stream;
  WriteBinaryOptions write_options;
  if (Failed(WriteBinaryModule(&stream, module.get(), write_options))) {
    return Error::runtime(load_prefix + "could not encode the metered module");
  }
  const auto& metered = stream.output_buffer().data;
  auto impl = std::make_unique<Impl>();
  impl->module_bytes = metered.size();
  impl->budget_global = meter_globals.budget;
  impl->frames_global = meter_globals.frames;
  // The interpreter is built from the metered encoding, not from the caller's bytes, so no
  // instance can run the guest code without its meter checks.
  if (Failed(interp::ReadBinaryInterp("module", metered.data(), metered.size(),
                                      ReadBinaryOptions(features, nullptr, false, true, false), &errors,
                                      &impl->desc))) {
    // The locations are now offsets into the metered binary even when the source was text, hence
    // the default binary formatting.
    return Error::runtime(load_prefix + format_errors(errors));
  }
  return std::shared_ptr<const WasmModule>(new WasmModule(std::move(impl)));
}

namespace {

// One thread for every armed deadline of the process, rather than a thread
// per call sleeping out its whole limit: a deadline that passes while its
// instance still runs sets the instance's flag. An entry whose instance
// ended first is dropped when its time comes, or sooner: every call has a
// deadline, most end long before it, and the entries they leave are swept
// out whenever the queue has doubled since the last sweep.
class DeadlineWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // Throws std::system_error when the thread cannot be started.
  void arm(Clock::time_point at, Flag expired, Flag done) {
    std::lock_guard<std::mutex> lock(mutex_);
    // If starting the thread throws, started_ is still false and the queue is untouched, so a
    // later call can try again.
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    if (queue_.size() >= sweep_at_) sweep();
    // The thread already sleeps until the front entry's time, so it needs waking only for an
    // earlier one. With the front due in 5 s, a deadline in 9 s just joins the queue, while one in
    // 2 s must cut the sleep short.
    const bool earliest = queue_.empty() || at < queue_.front().at;
    queue_.push_back(Entry{at, std::move(expired), std::move(done)});
    std::push_heap(queue_.begin(), queue_.end(), std::greater<Entry>());
    if (earliest) wake_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point at;
    Flag expired;
    Flag done;
    // The standard heap functions keep the largest element in front; comparing with greater turns
    // that round, so the earliest deadline is in front.
    bool operator>(const Entry& other) const { return at > other.at; }
  };
  static constexpr std::size_t kFirstSweep = 1024;

  // Drops the entries of instances that have ended; the lock is held.
  void sweep() {
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.done->load(); }),
                 queue_.end());
    // Removing entries from the middle breaks the heap order, so it is rebuilt before anyone reads
    // the front again.
    std::make_heap(queue_.begin(), queue_.end(), std::greater<Entry>());
    // Doubling keeps the cost of sweeping small per armed call: 1500 survivors put the next sweep
    // at 3000 entries, while 100 survivors leave it at 1024.
    sweep_at_ = std::max(kFirstSweep, 2 * queue_.size());
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        // Waiting releases the mutex, which lets arm add the entry that ends the wait.
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point at = queue_.front().at;
      if (Clock::now() < at) {
        // The loop starts over after every wake, because an earlier entry may have arrived or a
        // sweep may have removed this one while the lock was released.
        wake_.wait_until(lock, at);
        continue;
      }
      // Moves the earliest entry to the back of the vector, from where it is taken out.
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<Entry>());
      const Entry due = std::move(queue_.back());
      queue_.pop_back();
      if (!due.done->load()) due.expired->store(true);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  std::vector<Entry> queue_;  // a min-heap on `at`
  std::size_t sweep_at_ = kFirstSweep;
};

// Never destroyed: its thread runs until the process ends.
DeadlineWatchdog& deadline_watchdog() {
  static DeadlineWatchdog* const watchdog = new DeadlineWatchdog();
  return *watchdog;
}

}  // namespace

// The store is declared first and so destroyed last: the instance and module pointers are roots
// registered in it and must let go of them while it still exists.
struct WasmInstance::Impl {
  interp::Store store;
  interp::Instance::Ptr instance;
  interp::Module::Ptr module;
  std::shared_ptr<const WasmModule> compiled;
  WasmLimits limits;
  // Counts fuel up to the last meter call; what the guest has spent of its current slice is not
  // yet taken off.
  std::uint64_t fuel_left = 0;
  std::int64_t slice = 0;  // what the budget global was last set to
  bool armed = false;
  // Shared with the deadline watchdog, whose entry may outlive the instance.
  std::shared_ptr<std::atomic<bool>> expired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

  // Export types and the instance's exports run in the same order, so an index found in one is
  // used in the other. A matching name of another kind does not count, and no match gives the null
  // reference.
  interp::Ref find_export(std::string_view name, interp::ExternKind kind) const {
    const auto& types = module->export_types();
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i].name == name && types[i].type->kind == kind) return instance->exports()[i];
    }
    return interp::Ref::Null;
  }

  interp::Memory* memory() const {
    const interp::Ref ref = find_export("memory", interp::ExternKind::Memory);
    if (ref == interp::Ref::Null) return nullptr;
    // The store's lookup is not a const method; the cast serves only to reach the memory object
    // from const callers.
    return const_cast<interp::Store&>(store).UnsafeGet<interp::Memory>(ref).get();
  }

  // The watchdog only flags; the injected meter check turns the flag into a trap.
  Result<void> arm() {
    // A missing or zero timeout means no deadline and is not an error. Once armed, further calls
    // change nothing, so the first deadline stands.
    if (armed || !limits.timeout_ms || *limits.timeout_ms == 0) return {};
    using Clock = DeadlineWatchdog::Clock;
    const auto now = Clock::now();
    // A limit past what the clock can count is never reached (as a signed
    // count of milliseconds it would be in the past).
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
    const std::uint64_t ms = *limits.timeout_ms;
    // Compared as unsigned before the cast: a limit of 18446744073709551615 ms would turn into -1
    // as a signed count and expire at once, but here it is at least as large as the room left and
    // selects the clock's maximum.
    const auto at = ms >= static_cast<std::uint64_t>(room)
                        ? Clock::time_point::max()
                        : now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    try {
      deadline_watchdog().arm(at, expired, done);
    } catch (const std::exception& e) {
      return Error::runtime(std::string("Failed to start the wasm deadline watchdog: ") + e.what());
    }
    armed = true;
    return {};
  }
};

WasmInstance::WasmInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WasmInstance::~WasmInstance() {
  // Tells the watchdog that its entry is finished, so a sweep can drop it and its flag is not
  // raised later.
  if (impl_) impl_->done->store(true);
}

// Passes false for arm_now, so neither compiling nor a start function counts against the time
// limit; the clock starts when arm_deadline is called.
Result<std::unique_ptr<WasmInstance>> WasmInstance::load(const std::uint8_t* bytes, std::size_t size,
                                                         const WasmLimits& limits) {
  auto compiled = WasmModule::compile(bytes, size);
  if (!compiled.ok()) return std::move(compiled).error();
  return instantiate(std::move(compiled).value(), limits, false);
}

Result<std::unique_ptr<WasmInstance>> WasmInstance::instantiate(std::shared_ptr<const WasmModule> compiled,
                                                                const WasmLimits& limits, bool arm_now) {
  using namespace wabt;
  auto impl = std::make_unique<Impl>();
  impl->compiled = std::move(compiled);
  impl->limits = limits;
  impl->fuel_left = limits.fuel.value_or(0);
  impl->module = interp::Module::New(impl->store, impl->compiled->impl_->desc);

  // The host functions keep this raw pointer. It stays valid when the unique_ptr moves into the
  // WasmInstance, because the Impl itself does not move.
  Impl* self = impl.get();
  // The guest passes what is left of its budget and receives the next slice. With 25000 fuel, a
  // slice of 10000 and -5 passed in, 10005 was used, 14995 remains and 10000 is granted. If -5
  // comes again, 4990 remains and becomes the slice; a third -5 means 4995 used, more than
  // remains, and traps.
  auto meter = interp::HostFunc::New(
      impl->store, interp::FuncType({Type::I64}, {Type::I64}),
      [self](interp::Thread&, const interp::Values& params, interp::Values& results, interp::Trap::Ptr* trap) {
        // Checked before the fuel, so a call that has run out of both reports the time limit.
        if (self->expired->load(std::memory_order_relaxed)) {
          *trap = interp::Trap::New(self->store, "wasm trap: interrupt (time limit reached)");
          return wabt::Result::Error;
        }
        // The value travels as unsigned but is read as signed, since a block's cost can push the
        // budget below zero before the check sees it.
        const auto left = static_cast<std::int64_t>(params[0].Get<std::uint64_t>());
        const auto used = static_cast<std::uint64_t>(self->slice - left);
        if (self->limits.fuel) {
          // Using exactly what remains is allowed and leaves a slice of 0; the next cost charged
          // then traps.
          if (used > self->fuel_left) {
            self->fuel_left = 0;
            *trap = interp::Trap::New(self->store, "wasm trap: all fuel consumed by WebAssembly");
            return wabt::Result::Error;
          }
          self->fuel_left -= used;
          // Fuel is first capped at INT64_MAX, as a larger amount would turn negative in the cast
          // and win the comparison with the slice size.
          self->slice = std::min<std::int64_t>(kMeterSlice, static_cast<std::int64_t>(
                                                                 std::min<std::uint64_t>(self->fuel_left, INT64_MAX)));
        } else {
          // Without a fuel limit the guest still gets finite slices, because coming back here is
          // the only way it notices an expired deadline.
          self->slice = kMeterSlice;
        }
        const auto granted = interp::Value::Make(static_cast<std::uint64_t>(self->slice));
        // Handles a result list that arrives empty as well as one already sized for the function's
        // single result.
        if (results.empty()) {
          results.push_back(granted);
        } else {
          results[0] = granted;
        }
        return wabt::Result::Ok;
      });
  // Armed before instantiation so that a start function is already under the deadline.
  if (arm_now) {
    auto armed = impl->arm();
    if (!armed.ok()) return std::move(armed).error();
  }
  auto stack_exhausted = interp::HostFunc::New(
      impl->store, interp::FuncType({}, {}),
      [self](interp::Thread&, const interp::Values&, interp::Values&, interp::Trap::Ptr* trap) {
        *trap = interp::Trap::New(self->store, "call stack exhausted");
        return wabt::Result::Error;
      });
  // Imports are matched by position, so the meter and then the stack trap must keep the order in
  // which metering declares them.
  interp::RefVec imports{meter->self(), stack_exhausted->self()};
  interp::Trap::Ptr trap;
  // Also runs the module's start function, whose trap ends the load like any other instantiation
  // failure.
  impl->instance = interp::Instance::Instantiate(impl->store, impl->module->self(), imports, &trap);
  if (!impl->instance) {
    // No WasmInstance exists yet whose destructor would do this, so an already armed deadline is
    // marked as finished by hand.
    impl->done->store(true);
    return Error::runtime("Failed to instantiate wasm module: " +
                          (trap ? trap->message() : std::string("instantiation failed")));
  }
  return std::unique_ptr<WasmInstance>(new WasmInstance(std::move(impl)));
}

Result<void> WasmInstance::arm_deadline() { return impl_->arm(); }

bool WasmInstance::has_memory(std::string_view name) const {
  return impl_->find_export(name, interp::ExternKind::Memory) != interp::Ref::Null;
}

// The signature must match exactly in count, order and type. Export names are unique within a
// module, so the first mismatch settles the answer without looking further.
bool WasmInstance::has_function(std::string_view name, const std::vector<WasmType>& params,
                                const std::vector<WasmType>& results) const {
  const auto& types = impl_->module->export_types();
  for (const auto& t : types) {
    if (t.name != name || t.type->kind != interp::ExternKind::Func) continue;
    const auto* ft = wabt::cast<interp::FuncType>(t.type.get());
    if (ft->params.size() != params.size() || ft->results.size() != results.size()) return false;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (ft->params[i] != to_interp(params[i])) return false;
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (ft->results[i] != to_interp(results[i])) return false;
    }
    return true;
  }
  return false;
}

std::uint64_t WasmInstance::memory_size() const {
  const interp::Memory* mem = impl_->memory();
  return mem ? mem->ByteSize() : 0;
}

Result<void> WasmInstance::write_memory(std::uint64_t address, const std::uint8_t* bytes, std::size_t size) {
  interp::Memory* mem = impl_->memory();
  if (mem == nullptr) return Error::runtime("module has no exported memory");
  // The whole range is checked before the first byte is copied, so a refused write leaves the
  // guest's memory unchanged.
  if (!mem->IsValidAccess(address, 0, size)) return Error::runtime("out of bounds memory access");
  std::copy(bytes, bytes + size, mem->UnsafeData() + address);
  return {};
}

Result<std::vector<std::uint8_t>> WasmInstance::read_memory(std::uint64_t address, std::uint64_t length) const {
  interp::Memory* mem = impl_->memory();
  if (mem == nullptr) return Error::runtime("module has no exported memory");
  if (!mem->IsValidAccess(address, 0, length)) return Error::runtime("out of bounds memory access");
  const std::uint8_t* base = mem->UnsafeData() + address;
  // The bytes are copied out, so the result stays valid if the guest later changes or grows its
  // memory.
  return std::vector<std::uint8_t>(base, base + length);
}

// Arguments and results cross as signed 64-bit numbers and are converted by the export's own
// signature. A trap, including those of the meter and the stack check, comes back as an error
// carrying the trap's message.
Result<std::vector<std::int64_t>> WasmInstance::call(std::string_view name,
                                                     const std::vector<std::int64_t>& args) {
  const interp::Ref ref = impl_->find_export(name, interp::ExternKind::Func);
  if (ref == interp::Ref::Null) return Error::runtime("no exported function `" + std::string(name) + "`");
  auto func = impl_->store.UnsafeGet<interp::Func>(ref);
  const auto& type = func->type();
  if (type.params.size() != args.size()) return Error::runtime("argument count mismatch");
  interp::Values params;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (type.params[i] == wabt::Type::I32) {
      // Only the low 32 bits are passed on: -1 and 4294967295 both arrive as 0xFFFFFFFF.
      params.push_back(interp::Value::Make(static_cast<std::uint32_t>(args[i])));
    } else if (type.params[i] == wabt::Type::I64) {
      params.push_back(interp::Value::Make(static_cast<std::uint64_t>(args[i])));
    } else {
      return Error::runtime("unsupported parameter type");
    }
  }
  // A trap leaves the frames it unwound charged.
  const interp::Ref frames = impl_->instance->globals()[impl_->compiled->impl_->frames_global];
  // Without this reset, charges left by trapped calls would add up, and a later call would be
  // reported as exhausting the stack too early.
  impl_->store.UnsafeGet<interp::Global>(frames)->UnsafeSet(interp::Value::Make(std::uint64_t{0}));
  interp::Values results;
  interp::Trap::Ptr trap;
  if (wabt::Failed(func->Call(impl_->store, params, results, &trap))) {
    return Error::runtime(trap ? trap->message() : std::string("call failed"));
  }
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (type.results[i] == wabt::Type::I32) {
      // Sign-extends: 0xFFFFFFFF comes back as -1, and an address of 0x80000000 as -2147483648, so
      // a caller expecting an unsigned value must convert it back to 32 bits.
      out.push_back(static_cast<std::int32_t>(results[i].Get<std::uint32_t>()));
    } else {
      out.push_back(static_cast<std::int64_t>(results[i].Get<std::uint64_t>()));
    }
  }
  return out;
}

std::optional<std::uint64_t> WasmInstance::fuel_left() const {
  // No value means there is no fuel limit, which differs from 0, a limit fully used.
  if (!impl_->limits.fuel) return std::nullopt;
  // The part of the current slice already spent is still in the global.
  const interp::Ref ref = impl_->instance->globals()[impl_->compiled->impl_->budget_global];
  const auto left = static_cast<std::int64_t>(
      const_cast<interp::Store&>(impl_->store).UnsafeGet<interp::Global>(ref)->Get().Get<std::uint64_t>());
  // With a slice of 10000 and 7000 left in the global, 3000 is spent, so a recorded 14995 is
  // reported as 11995. The lower bound of 0 covers a global holding more than the slice.
  const auto spent = static_cast<std::uint64_t>(std::max<std::int64_t>(0, impl_->slice - left));
  // An overdrawn slice may have spent more than is recorded, for example 4995 of 4990; the answer
  // is then 0 rather than an unsigned wrap to a huge number.
  return impl_->fuel_left > spent ? impl_->fuel_left - spent : 0;
}

}  // namespace qm::sandbox
