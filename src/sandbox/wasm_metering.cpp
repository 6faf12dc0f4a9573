// Compiled as C++17 with the rest of the engine (WABT's headers).
#include "sandbox/wasm_metering.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <wabt/cast.h>

namespace qm::sandbox {
namespace {

constexpr const char* kHostModule = "qm";
// These two names and the signatures given in inject_metering are what the host has to define when
// it instantiates a rewritten module; changing one side alone leaves the import unresolved.
constexpr const char* kMeterField = "meter";
constexpr const char* kStackField = "stack_exhausted";

// Shifts every function index past the host imports.
void shift_func_vars(wabt::ExprList& exprs);

// Call this once per reference, as a second pass would shift it again: index 3 becomes 5, then 7.
// Variables held as names carry no number and are left as they are.
void shift_var(wabt::Var& var) {
  if (var.is_index()) var.set_index(var.index() + kHostFuncs);
}

// Recurses into nested bodies, since a call inside a block, loop arm or catch uses the same
// function index space. An indirect call names a type and a table rather than a function, so it
// needs no shift.
void shift_func_vars(wabt::ExprList& exprs) {
  using namespace wabt;
  for (Expr& expr : exprs) {
    switch (expr.type()) {
      case ExprType::Call: shift_var(cast<CallExpr>(&expr)->var); break;
      case ExprType::ReturnCall: shift_var(cast<ReturnCallExpr>(&expr)->var); break;
      case ExprType::RefFunc: shift_var(cast<RefFuncExpr>(&expr)->var); break;
      case ExprType::Block: shift_func_vars(cast<BlockExpr>(&expr)->block.exprs); break;
      case ExprType::Loop: shift_func_vars(cast<LoopExpr>(&expr)->block.exprs); break;
      case ExprType::If: {
        auto* e = cast<IfExpr>(&expr);
        shift_func_vars(e->true_.exprs);
        shift_func_vars(e->false_);
        break;
      }
      case ExprType::Try: {
        auto* e = cast<TryExpr>(&expr);
        shift_func_vars(e->block.exprs);
        for (auto& c : e->catches) shift_func_vars(c.exprs);
        break;
      }
      default: break;
    }
  }
}

// Straight-line cost of a body: loops are metered at their own header.
std::int32_t cost_of(const wabt::ExprList& exprs) {
  using namespace wabt;
  // Summed in 64 bits because each nested result may already be near INT32_MAX. An `if` with arms
  // costing 5 and 2 adds 1 + 5 = 6, so the charge covers whichever arm runs. A loop adds 1 here,
  // whatever its body holds.
  std::int64_t cost = 0;
  for (const Expr& expr : exprs) {
    ++cost;
    switch (expr.type()) {
      case ExprType::Block: cost += cost_of(cast<BlockExpr>(&expr)->block.exprs); break;
      case ExprType::If: {
        auto* e = cast<IfExpr>(&expr);
        cost += std::max(cost_of(e->true_.exprs), cost_of(e->false_));
        break;
      }
      case ExprType::Try: cost += cost_of(cast<TryExpr>(&expr)->block.exprs); break;
      default: break;
    }
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(cost, INT32_MAX));
}

// Charges the straight-line cost to the budget global and calls the host only
// when the slice the host granted is spent: host calls are costly in the
// interpreter, a global decrement is not.
void prepend_meter(wabt::ExprList& exprs, wabt::Index budget) {
  using namespace wabt;
  // Computed before anything is pushed, so the check's own instructions are not charged. The
  // minimum of 1 makes an empty loop body spend budget too; at cost 0 it could spin without
  // reaching the host.
  const std::int32_t cost = std::max<std::int32_t>(1, cost_of(exprs));
  // Hands the host the overdrawn value and stores what it returns as the new budget. With 5 left
  // and a cost of 8, the host receives -3. A budget of exactly 0 does not trigger a refill.
  auto refill = std::make_unique<IfExpr>();
  refill->true_.exprs.push_back(std::make_unique<GlobalGetExpr>(Var(budget, Location())));
  refill->true_.exprs.push_back(std::make_unique<CallExpr>(Var(Index{0}, Location())));
  refill->true_.exprs.push_back(std::make_unique<GlobalSetExpr>(Var(budget, Location())));
  // Built back to front: each push_front lands before the previous one, so the last push below
  // runs first. The guest executes budget = budget - cost, then if (budget < 0) budget =
  // meter(budget). The sequence leaves the operand stack as it found it, so it can head a loop
  // that takes parameters.
  exprs.push_front(std::move(refill));
  // Signed on purpose: an overdrawn budget is negative, and an unsigned comparison with 0 would
  // never be true.
  exprs.push_front(std::make_unique<CompareExpr>(Opcode::I64LtS));
  exprs.push_front(std::make_unique<ConstExpr>(Const::I64(0)));
  exprs.push_front(std::make_unique<GlobalGetExpr>(Var(budget, Location())));
  exprs.push_front(std::make_unique<GlobalSetExpr>(Var(budget, Location())));
  exprs.push_front(std::make_unique<BinaryExpr>(Opcode::I64Sub));
  exprs.push_front(std::make_unique<ConstExpr>(Const::I64(static_cast<std::uint64_t>(cost))));
  exprs.push_front(std::make_unique<GlobalGetExpr>(Var(budget, Location())));
}

void inject_loops(wabt::ExprList& exprs, wabt::Index budget) {
  using namespace wabt;
  for (Expr& expr : exprs) {
    switch (expr.type()) {
      case ExprType::Block: inject_loops(cast<BlockExpr>(&expr)->block.exprs, budget); break;
      case ExprType::Loop: {
        auto& body = cast<LoopExpr>(&expr)->block.exprs;
        inject_loops(body, budget);
        // A branch to a loop label lands at the start of its body, so a check placed there runs
        // again on each iteration.
        prepend_meter(body, budget);
        break;
      }
      case ExprType::If: {
        auto* e = cast<IfExpr>(&expr);
        inject_loops(e->true_.exprs, budget);
        inject_loops(e->false_, budget);
        break;
      }
      case ExprType::Try: {
        auto* e = cast<TryExpr>(&expr);
        inject_loops(e->block.exprs, budget);
        for (auto& c : e->catches) inject_loops(c.exprs, budget);
        break;
      }
      default: break;
    }
  }
}

// A declaration may refer to a type by index or spell its signature inline; the referenced type
// wins, and the inline signature is used when there is no reference or it does not resolve.
wabt::Index results_of(const wabt::FuncDeclaration& decl, const wabt::Module& module) {
  if (decl.has_func_type) {
    if (const wabt::FuncType* type = module.GetFuncType(decl.type_var)) return type->sig.GetNumResults();
  }
  return decl.GetNumResults();
}

// An upper bound of the operands a body holds at once: the results of all
// its instructions together. Call targets are read by unshifted indices.
std::uint64_t operand_bound(const wabt::ExprList& exprs, const wabt::Module& module) {
  using namespace wabt;
  // Each instruction counts 1 for a possible result, plus the declared results of calls and
  // blocks. Two constants and an add count 3 although at most 2 values are live. Both arms of an
  // `if` are summed, unlike in cost_of: overestimating is harmless to the bound, underestimating
  // is not.
  std::uint64_t n = 0;
  for (const Expr& expr : exprs) {
    n += 1;
    switch (expr.type()) {
      case ExprType::Call:
        if (const Func* callee = module.GetFunc(cast<CallExpr>(&expr)->var)) n += callee->GetNumResults();
        break;
      case ExprType::CallIndirect: n += results_of(cast<CallIndirectExpr>(&expr)->decl, module); break;
      case ExprType::Block: {
        const Block& block = cast<BlockExpr>(&expr)->block;
        n += results_of(block.decl, module) + operand_bound(block.exprs, module);
        break;
      }
      case ExprType::Loop: {
        const Block& block = cast<LoopExpr>(&expr)->block;
        n += results_of(block.decl, module) + operand_bound(block.exprs, module);
        break;
      }
      case ExprType::If: {
        const auto* e = cast<IfExpr>(&expr);
        n += results_of(e->true_.decl, module) + operand_bound(e->true_.exprs, module) +
             operand_bound(e->false_, module);
        break;
      }
      case ExprType::Try: {
        const auto* e = cast<TryExpr>(&expr);
        n += results_of(e->block.decl, module) + operand_bound(e->block.exprs, module);
        for (const auto& c : e->catches) n += operand_bound(c.exprs, module);
        break;
      }
      default: break;
    }
  }
  return n;
}

// What one frame of the function can hold, with its trampoline's frame. The
// locals were bounded before, so their 32-bit count does not wrap.
std::uint64_t frame_weight(const wabt::Func& func, const wabt::Module& module) {
  // Parameters count twice, once in the trampoline's frame and once as arguments of the inner
  // function. A function that does nothing but call itself weighs 0 + 0 + 0 + 1 + 8 = 9, so its
  // 466034th nested frame takes the charge to 4194306, past the bound of 4194304.
  const std::uint64_t weight = 2 * std::uint64_t{func.GetNumParams()} + func.GetNumLocals() + func.GetNumResults() +
                               operand_bound(func.exprs, module) + 8;
  // One above the bound is enough to refuse the function on its first entry, and capping there
  // keeps the running sum in the global far from wrapping.
  return std::min(weight, kMaxStackValues + 1);
}

// Emits global = global op amount, with the global as left operand so that I64Sub subtracts the
// amount. Values already on the operand stack stay untouched beneath it.
void add_to_global(wabt::ExprList& body, wabt::Index global, std::uint64_t amount, wabt::Opcode op) {
  using namespace wabt;
  body.push_back(std::make_unique<GlobalGetExpr>(Var(global, Location())));
  body.push_back(std::make_unique<ConstExpr>(Const::I64(amount)));
  body.push_back(std::make_unique<BinaryExpr>(op));
  body.push_back(std::make_unique<GlobalSetExpr>(Var(global, Location())));
}

// Moves the function's body into a new function at `inner` and makes the
// function a trampoline to it that charges the frame weight to `frames` for
// the length of the call, calling qm.stack_exhausted (which traps) once the
// charge passes the bound. Every way in (calls, tables, exports, the start
// function) names the function, so every frame is charged.
void wrap_in_trampoline(wabt::Module& module, wabt::Func& func, wabt::Index inner, std::uint64_t weight,
                        wabt::Index frames) {
  using namespace wabt;
  // The signature is copied because both functions need it; locals, bindings and body move. `func`
  // refers to the function object, not to a slot of module.funcs, so it stays valid when
  // AppendField grows that vector.
  auto field = std::make_unique<FuncModuleField>();
  field->func.decl = func.decl;
  field->func.local_types = std::move(func.local_types);
  field->func.bindings = std::move(func.bindings);
  field->func.exprs = std::move(func.exprs);
  func.local_types = LocalTypes();
  func.bindings.clear();
  func.exprs.clear();
  module.AppendField(std::move(field));

  ExprList& body = func.exprs;
  // Charged before the comparison, so the frame being entered is included. Reaching the bound
  // exactly is still allowed.
  add_to_global(body, frames, weight, Opcode::I64Add);
  body.push_back(std::make_unique<GlobalGetExpr>(Var(frames, Location())));
  body.push_back(std::make_unique<ConstExpr>(Const::I64(kMaxStackValues)));
  body.push_back(std::make_unique<CompareExpr>(Opcode::I64GtU));
  auto exhausted = std::make_unique<IfExpr>();
  exhausted->true_.exprs.push_back(std::make_unique<CallExpr>(Var(kStackExhaustedFunc, Location())));
  body.push_back(std::move(exhausted));
  for (Index i = 0; i < func.GetNumParams(); ++i) {
    body.push_back(std::make_unique<LocalGetExpr>(Var(i, Location())));
  }
  body.push_back(std::make_unique<CallExpr>(Var(inner, Location())));
  // Runs with the inner call's results still on the stack, where they become the trampoline's own
  // results. A trap skips this step and leaves the unwound frames' charge in the global.
  add_to_global(body, frames, weight, Opcode::I64Sub);
}

wabt::Index func_type_index(wabt::Module& module, const wabt::FuncSignature& sig) {
  using namespace wabt;
  Index index = module.GetFuncTypeIndex(sig);
  if (index != kInvalidIndex) return index;
  auto field = std::make_unique<TypeModuleField>();
  auto type = std::make_unique<FuncType>();
  type->sig = sig;
  field->type = std::move(type);
  // Read before appending: the new type takes the index equal to the old size, and existing type
  // indices do not move.
  index = static_cast<Index>(module.types.size());
  module.AppendField(std::move(field));
  return index;
}

void append_host_import(wabt::Module& module, const char* field_name, const wabt::FuncSignature& sig) {
  using namespace wabt;
  auto import = std::make_unique<FuncImport>();
  import->module_name = kHostModule;
  import->field_name = field_name;
  import->func.decl.has_func_type = true;
  import->func.decl.type_var = Var(func_type_index(module, sig), Location());
  import->func.decl.sig = sig;
  module.AppendField(std::make_unique<ImportModuleField>(std::move(import)));
}

}  // namespace

MeterGlobals inject_metering(wabt::Module& module) {
  using namespace wabt;
  // Weighed first, while the bodies are still in place and call targets still match module.funcs;
  // after the shift, operand_bound would look up the wrong callees. weights[i] belongs to function
  // i.
  std::vector<std::uint64_t> weights;
  for (const Func* func : module.funcs) weights.push_back(frame_weight(*func, module));

  // All references are shifted before any code is injected, because injected calls already use
  // final indices and a shift would move them off their targets.
  for (Func* func : module.funcs) shift_func_vars(func->exprs);
  for (Global* global : module.globals) shift_func_vars(global->init_expr);
  for (ElemSegment* seg : module.elem_segments) {
    shift_func_vars(seg->offset);
    for (auto& e : seg->elem_exprs) shift_func_vars(e);
  }
  for (Export* exp : module.exports) {
    // Exports of other kinds index their own spaces, which the host functions do not change.
    if (exp->kind == ExternalKind::Func) shift_var(exp->var);
  }
  for (Var* start : module.starts) shift_var(*start);

  // Imports are refused, so the appended globals are the last of the index space.
  const MeterGlobals globals{static_cast<Index>(module.globals.size()), static_cast<Index>(module.globals.size() + 1)};
  // Budget is appended first, then frames, matching the indices above: a module with 3 globals
  // gets them at 3 and 4. Since the budget starts at 0 and each check costs at least 1, the first
  // check goes to the host unless the budget is set beforehand.
  for (int i = 0; i < 2; ++i) {
    auto global_field = std::make_unique<GlobalModuleField>();
    global_field->global.type = Type::I64;
    global_field->global.mutable_ = true;
    global_field->global.init_expr.push_back(std::make_unique<ConstExpr>(Const::I64(0)));
    module.AppendField(std::move(global_field));
  }

  // Fixed before the loop, which appends one function per pass. With 3 functions, function 0 ends
  // up at index 2 as a trampoline and its body at 2 + 3 + 0 = 5.
  const auto originals = static_cast<Index>(module.funcs.size());
  for (Index i = 0; i < originals; ++i) {
    wrap_in_trampoline(module, *module.funcs[i], kHostFuncs + originals + i, weights[i], globals.frames);
  }
  // Covers trampolines and moved bodies alike, so one guest call pays twice: 14 plus the parameter
  // count for the trampoline, then the body's own cost.
  for (Func* func : module.funcs) {
    inject_loops(func->exprs, globals.budget);
    prepend_meter(func->exprs, globals.budget);
  }

  FuncSignature meter;
  meter.param_types = {Type::I64};
  meter.result_types = {Type::I64};
  // Appended after the metering loop, so the checks go only into functions that have a body. The
  // order of the two calls decides their indices: meter 0, stack_exhausted 1.
  append_host_import(module, kMeterField, meter);
  append_host_import(module, kStackField, FuncSignature());
  // AppendField put the imports last; the index space has imports first.
  std::rotate(module.funcs.begin(), module.funcs.end() - kHostFuncs, module.funcs.end());
  return globals;
}

}  // namespace qm::sandbox
